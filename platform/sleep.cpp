/*
 * Sleeps for the requested duration. When Root() names a directory, it first creates var/log under
 * it and appends one line per call to sleep.calls. It then scales the wait by
 * VELQ_SIM_SLEEP_SCALE.
 */
#include "platform/sleep.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/sleep.hpp"
#include "platform/root.hpp"

namespace velq::platform {
namespace {

// EEXIST counts as success, so later calls reuse the directory. A real failure is ignored here;
// the log open below then fails and the line is dropped.
bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

void Sleep(std::chrono::milliseconds duration) {
    std::string root = Root();
    if (!root.empty()) {
        MakeDir(root + "/var");
        MakeDir(root + "/var/log");
        std::ofstream(root + "/var/log/sleep.calls", std::ios::app) << "sleep " << duration.count() << "\n";
        // Without a valid scale in (0, 1] the factor stays 0 and the wait becomes nothing. For
        // example, 1500 ms with a scale of 0.5 becomes 750 ms.
        double scale = 0;
        if (const char* text = std::getenv("VELQ_SIM_SLEEP_SCALE"); text != nullptr) {
            char* end = nullptr;
            double parsed = std::strtod(text, &end);
            if (end != text && *end == '\0' && parsed > 0 && parsed <= 1) scale = parsed;
        }
        duration = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(duration.count()) * scale));
    }
    base::SleepFor(duration);
}

}  // namespace velq::platform
