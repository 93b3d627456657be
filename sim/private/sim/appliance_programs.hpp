// The appliance's programs that appliance-command runs besides its file
// commands, each given the appliance's root (the folder its link was found
// in, that many levels up) and the arguments after the program's name.
// Each returns the exit status of the program it stands for.
#pragma once

#include <string>

namespace velq::sim {

// ps, kill and killall see and signal only processes started with this
// VELQ_ROOT.
int RunPs(const std::string& root, int argc, char** argv);
int RunKill(const std::string& root, int argc, char** argv);
int RunKillall(const std::string& root, int argc, char** argv);
// Records its call, keeps the MTU of eth0 in ROOT/sim/eth0.mtu.
int RunIfconfig(const std::string& root, int argc, char** argv);
// su [-l] USER [-c COMMAND] for a user of the appliance's /etc/passwd.
int RunSu(const std::string& root, int argc, char** argv);
// The appliance's psql or dropdb: records the call, then runs the host's tool
// against the server of ROOT/sim/pgsql.conf when that file exists.
int RunPgTool(const std::string& root, const char* tool, int argc, char** argv);

}  // namespace velq::sim
