// One-time configuration changes for packages installed over older releases.
#pragma once

int UPDTUpdateConfig();
int UpdateFTPPassivePortRange();
int UpdateRsyncdConf();
int UPDTUpdatePhotoDB();

// Provisions the FTP system accounts: 0, or negative on failure. Not
// available yet: reports -1 and says so in the system log.
int UPDTIAddFTPAccounts();
