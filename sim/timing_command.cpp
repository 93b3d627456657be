// `velq-sim timing ROOT [--package DIR [--before CHIP]]`: its options read,
// the report made by ShowTiming (sim/timing_report.cpp).
#include <cstdio>
#include <string_view>

#include "sim/timing_report.hpp"

namespace velq::sim::timing {

int TimingCommand(const std::string& root, int argc, char** argv) {
    TimingOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--package" || arg == "--before") && i + 1 < argc) {
            (arg == "--package" ? options.packageDir : options.before) = argv[++i];
            continue;
        }
        std::fprintf(stderr, "velq-sim timing: unknown argument %s (--package DIR, --before CHIP)\n", argv[i]);
        return 2;
    }
    if (!options.before.empty() && options.packageDir.empty()) {
        std::fprintf(stderr, "velq-sim timing: --before needs --package DIR\n");
        return 2;
    }
    return ShowTiming(root, options);
}

}  // namespace velq::sim::timing
