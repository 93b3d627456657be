// The simulated appliance around the flash: files, scripts and the confined
// stand-ins of the programs the system runs by absolute path.
#pragma once

#include <cstdint>
#include <string>

namespace velq::sim {

struct InitOptions {
    std::string board;
    std::string model;  // default by board
    std::string version = "2.0.3.420";
    std::string hwVersion;  // default by board
    uint32_t chipSize = 0;  // 0: the board's own
    bool driver = false;    // the flash driver's buffer call is provided
};

// False with the reason when the options cannot make an appliance (an
// unknown board, a malformed version ...); nothing is touched.
bool CheckInitOptions(const InitOptions& options, std::string* error);
bool InitAppliance(const std::string& root, const InitOptions& options, std::string* error);

// Stand-ins, called by the scripts that init writes; each returns the exit
// status of the program it stands for. The appliance's dd, rm, mkdir, mv and
// cp are a program of their own (appliance_command.cpp).
int RunPs(const std::string& root, int argc, char** argv);
int RunKill(const std::string& root, int argc, char** argv);
int RunKillall(const std::string& root, int argc, char** argv);
int RunIfconfig(const std::string& root, int argc, char** argv);
// su [-l] USER [-c COMMAND] for a user of the appliance's /etc/passwd.
int RunSu(const std::string& root, int argc, char** argv);
// The appliance's psql or dropdb: records the call, then runs the host's tool
// against the server of ROOT/sim/pgsql.conf when that file exists.
int RunPgTool(const std::string& root, const char* tool, int argc, char** argv);

}  // namespace velq::sim
