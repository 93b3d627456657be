// The programs built with the tests, and running one of them as the
// appliance would: its own environment, folder and output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velq::test {

std::string UpdaterProgram();
std::string SimProgram();
// A program of the host (/bin, else /usr/bin), for an appliance that reaches
// it as its own; the bare name when neither has it.
std::string HostProgram(const char* name);

struct ProcessResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output and error together
};

struct ProcessRequest {
    std::string program;
    std::vector<std::string> argv;                         // argv[0] included
    std::string cwd;                                       // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;  // added to the test's environment
    bool separateStderr = false;                           // true: output holds standard output only
    // When set: the program runs in its own mount namespace where every file
    // system is read-only but this folder, so that a path the program fails
    // to map into its root fails loudly instead of touching the host. Runs
    // unconfined where namespaces are not permitted.
    std::string confineTo;
    // A folder inside confineTo that is read-only too (as an appliance's
    // /tmp mounted read-only).
    std::string readOnly;
};

// Runs a program and waits for it.
ProcessResult RunProcess(const ProcessRequest& request);

}  // namespace velq::test
