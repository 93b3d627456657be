// One-time configuration changes for packages installed over older releases.
#pragma once

int UPDTUpdateConfig();
int UpdateFTPPassivePortRange();
int UpdateRsyncdConf();
int UPDTUpdatePhotoDB();
