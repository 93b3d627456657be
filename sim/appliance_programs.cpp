// The appliance's ps, kill, killall and ifconfig, confined to the simulated
// appliance: its processes are those started with its VELQ_ROOT, and its
// network interface is a record under ROOT/sim.
#include "sim/appliance_programs.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/root.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::sim {
namespace {

bool BelongsTo(const std::string& root, pid_t pid) { return velq::platform::RunsWithRoot(pid, root); }

std::vector<pid_t> AppliancePids(const std::string& root) { return velq::platform::ProcessesWithRoot(root); }

// Joins the NUL-separated arguments of /proc/PID/cmdline with single spaces; a vanished process,
// or one with an empty cmdline, yields an empty string.
std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line, arg;
    while (std::getline(in, arg, '\0')) line += (line.empty() ? "" : " ") + arg;
    return line;
}

// First line of /proc/PID/comm, empty when it cannot be read; killall compares names to it
// exactly.
std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Accepts a name with or without SIG, or a decimal number from 0 to 64: "SIGKILL" and "KILL" give
// SIGKILL and "15" gives 15, while "", "99" or "9x" give nothing. The copy gives strtol a
// NUL-terminated string, which a string_view need not be.
std::optional<int> ParseSignal(std::string_view text) {
    if (text.starts_with("SIG")) text.remove_prefix(3);
    struct Name {
        const char* name;
        int value;
    };
    for (const Name& n :
         {Name{"HUP", SIGHUP}, Name{"INT", SIGINT}, Name{"QUIT", SIGQUIT}, Name{"KILL", SIGKILL}, Name{"USR1", SIGUSR1},
          Name{"USR2", SIGUSR2}, Name{"TERM", SIGTERM}, Name{"CONT", SIGCONT}, Name{"STOP", SIGSTOP}}) {
        if (text == n.name) return n.value;
    }
    char* end = nullptr;
    std::string copy(text);
    long value = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || value < 0 || value > 64) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

// Arguments are ignored. Every column but PID and COMMAND is a fixed placeholder, and a process
// with no command line shows its comm name in brackets.
int RunPs(const std::string& root, int, char**) {
    std::printf("  PID TTY      STAT   TIME COMMAND\n");
    for (pid_t pid : AppliancePids(root)) {
        std::string line = CommandLine(pid);
        if (line.empty()) line = "[" + Comm(pid) + "]";
        std::printf("%5d ?        S      0:00 %s\n", static_cast<int>(pid), line.c_str());
    }
    return 0;
}

// Options count only before the first pid: in "kill -9 12" the -9 is the signal, but in "kill 12
// -9" it is read as a pid and rejected. A malformed pid, one not of the appliance or one whose
// kill fails sets status 1, and the rest are still tried. An unknown signal stops at once,
// including a trailing "-s", which is read as the name "s".
int RunKill(const std::string& root, int argc, char** argv) {
    int signal = SIGTERM;
    int status = 0;
    bool any = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-s" && i + 1 < argc)
            arg = std::string_view(argv[++i]);
        else if (arg.starts_with("-") && !any)
            arg.remove_prefix(1);
        else {
            char* end = nullptr;
            long pid = std::strtol(argv[i], &end, 10);
            any = true;
            if (end == argv[i] || *end != '\0' || pid <= 0) {
                std::fprintf(stderr, "kill: %s: arguments must be process ids\n", argv[i]);
                status = 1;
            } else if (!BelongsTo(root, static_cast<pid_t>(pid))) {
                std::fprintf(stderr, "kill: (%ld) - Operation not permitted\n", pid);
                status = 1;
            } else if (::kill(static_cast<pid_t>(pid), signal) != 0) {
                std::fprintf(stderr, "kill: (%ld) - %s\n", pid, std::strerror(errno));
                status = 1;
            }
            continue;
        }
        auto parsed = ParseSignal(arg);
        if (!parsed) {
            std::fprintf(stderr, "kill: unknown signal %s\n", argv[i]);
            return 1;
        }
        signal = *parsed;
    }
    if (!any) {
        std::fprintf(stderr, "usage: kill [-SIGNAL] PID...\n");
        return 1;
    }
    return status;
}

// Each name signals every appliance process whose comm equals it, except this process itself; as
// with kill, options count only before the first name. A name with no match is reported and sets
// status 1, while a failed kill sets it silently.
int RunKillall(const std::string& root, int argc, char** argv) {
    int signal = SIGTERM;
    int status = 0;
    bool any = false;
    pid_t self = ::getpid();
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("-") && !any) {
            auto parsed = ParseSignal(arg.substr(1));
            if (!parsed) {
                std::fprintf(stderr, "killall: unknown signal %s\n", argv[i]);
                return 1;
            }
            signal = *parsed;
            continue;
        }
        any = true;
        bool found = false;
        for (pid_t pid : AppliancePids(root)) {
            if (pid == self || Comm(pid) != arg) continue;
            found = true;
            if (::kill(pid, signal) != 0) status = 1;
        }
        if (!found) {
            std::fprintf(stderr, "%s: no process found\n", argv[i]);
            status = 1;
        }
    }
    if (!any) {
        std::fprintf(stderr, "usage: killall [-SIGNAL] NAME...\n");
        return 1;
    }
    return status;
}

// Every call is appended to var/log/ifconfig.calls before any check, so rejected calls are
// recorded too. Only "IF mtu N" changes anything: it stores N in sim/eth0.mtu when N lies in
// 68..65535, so "eth0 mtu 9000" stores "9000\n" and "eth0 mtu 50" fails. Every other accepted form
// prints the eth0 record, with MTU 1500 when no value file exists.
int RunIfconfig(const std::string& root, int argc, char** argv) {
    std::string line = "ifconfig";
    for (int i = 0; i < argc; ++i) line += " " + std::string(argv[i]);
    std::ofstream(root + "/var/log/ifconfig.calls", std::ios::app) << line << "\n";
    std::string mtuFile = root + "/sim/eth0.mtu";
    if (argc >= 1 && std::strcmp(argv[0], "eth0") != 0 && std::strcmp(argv[0], "lo") != 0) {
        std::fprintf(stderr, "%s: error fetching interface information: Device not found\n", argv[0]);
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "mtu") == 0) {
        char* end = nullptr;
        long mtu = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || mtu < 68 || mtu > 65535) {
            std::fprintf(stderr, "SIOCSIFMTU: Invalid argument\n");
            return 1;
        }
        if (!platform::sim::ReplaceFile(mtuFile, std::to_string(mtu) + "\n")) {
            std::fprintf(stderr, "SIOCSIFMTU: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    long mtu = 1500;
    std::ifstream(mtuFile) >> mtu;
    std::printf(
        "eth0      Link encap:Ethernet  HWaddr 00:11:32:00:00:01\n"
        "          UP BROADCAST RUNNING MULTICAST  MTU:%ld  Metric:1\n",
        mtu);
    return 0;
}

}  // namespace velq::sim
