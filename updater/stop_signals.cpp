/*
 * Turns SIGTERM, SIGHUP and SIGINT into requests the run polls rather than ends on: the handler
 * records only the first signal, and StopRequested reports it. Hold and Release block and unblock
 * the three around steps that must not be cut short; ResetStopRequests unblocks them and forgets
 * an earlier request.
 */
#include "updater/stop_signals.hpp"

#include <signal.h>

#include <csignal>

namespace velq::updater {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void RecordStop(int signal) {
    if (gStopSignal == 0) gStopSignal = signal;
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void InstallStopRequests() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(SIGCHLD, &defaults, nullptr);

    struct sigaction record {};
    record.sa_handler = RecordStop;
    sigemptyset(&record.sa_mask);
    record.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) sigaction(signal, &record, nullptr);

    sigset_t unblock = StopSet();
    sigaddset(&unblock, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void HoldStopRequests() {
    sigset_t set = StopSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseStopRequests() {
    sigset_t set = StopSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int StopRequested() {
    if (gStopSignal != 0) return gStopSignal;
    sigset_t pending;
    sigemptyset(&pending);
    // A held signal stays pending without reaching the handler, so the pending set is read too; if
    // that call fails, no request is reported.
    if (sigpending(&pending) != 0) return 0;
    for (int signal : kStopSignals) {
        if (sigismember(&pending, signal) == 1) return signal;
    }
    return 0;
}

void ResetStopRequests() {
    ReleaseStopRequests();
    gStopSignal = 0;
}

}  // namespace velq::updater
