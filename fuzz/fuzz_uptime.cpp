// The simulated uptime file, which tests and tools write and the reboot
// check of the update run reads: any content gives a number or a failure.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velq::fuzz::Check;
    static const std::string root = [] {
        std::string folder = velq::fuzz::Folder();
        ::mkdir((folder + "/sim").c_str(), 0755);
        setenv("VELQ_ROOT", folder.c_str(), 1);
        return folder;
    }();
    std::string input(reinterpret_cast<const char*>(data), size);
    velq::fuzz::Write(root + "/sim/uptime", input);

    long seconds = -1;
    errno = 0;
    int result = velq::platform::UptimeSeconds(&seconds);
    Check(result == 0 || result == -1, "0 or -1");
    if (result == 0) {
        Check(seconds >= 0, "an uptime is not negative");
        Check(input.find_first_not_of("0123456789 \t\r\n") == std::string::npos,
              "only digits and blanks read as a number");
    } else {
        Check(errno == EIO, "a failed query says EIO");
    }
    return 0;
}
