#include "platform/sim/power_cut.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.hpp"
#include "platform/sim/session.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {
namespace {

constexpr std::string_view kOff = "off ";

// SIGKILL cannot be caught, so no handler of the program runs and nothing it
// buffered reaches a file. A process may start another between the scan and
// the kill (a child inherits VELQ_ROOT): scan again until none is left.
void KillOthers(const std::string& root) {
    const pid_t self = ::getpid();
    for (;;) {
        bool any = false;
        for (pid_t pid : ProcessesWithRoot(root)) {
            if (pid == self) continue;
            any = true;
            ::kill(pid, SIGKILL);
        }
        if (!any) return;
        // Killed processes leave the scan once the kernel has ended them.
        std::this_thread::yield();
    }
}

}  // namespace

std::string PowerPath(const std::string& root) { return StateDir(root) + "/power"; }

void EndApplianceProcesses(const std::string& root) { KillOthers(root); }

void PowerCut(Session& s, const Fault& cut) {
    KillOthers(s.root());
    // No process is left to write through a partition file: what the files
    // show from here on is what the chip holds.
    s.Regenerate();
    s.Store();
    sim::ReplaceFile(PowerPath(s.root()), std::string(kOff) + DescribeCut(cut) + "\n");
    if (!RunsWithRoot(::getpid(), s.root())) return;
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

std::optional<std::string> PowerOffReason(const std::string& root) {
    std::string text;
    if (sim::ReadStatePrefix(PowerPath(root), 4096, &text) != sim::ReadResult::Read) return std::nullopt;
    if (!text.starts_with(kOff)) return std::nullopt;
    text.erase(0, kOff.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool PowerOn(const std::string& root) { return ::unlink(PowerPath(root).c_str()) == 0 || errno == ENOENT; }

}  // namespace velq::platform::flashsim
