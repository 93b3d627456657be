// Colon escaping: encoding then decoding gives the text back whenever the
// encoding fits; decoding any input never writes past the stated size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velq/strlist.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A heap buffer of exactly cb bytes, so that a write past it is caught.
std::unique_ptr<char[]> Buffer(size_t cb) { return std::make_unique<char[]>(cb == 0 ? 1 : cb); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: how much room to give, relative to the text.
    int slack = static_cast<int>(data[0] % 8) - 2;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* in = text.c_str();
    size_t n = std::strlen(in);

    size_t escapes = 0;
    for (size_t i = 0; i < n; ++i) escapes += (in[i] == ':' || in[i] == ';') ? 1 : 0;
    int cbEncoded = static_cast<int>(n + escapes) + 1 + slack;
    if (cbEncoded >= 0) {
        auto encoded = Buffer(static_cast<size_t>(cbEncoded));
        int length = VLIBStrEncodeColon(in, encoded.get(), cbEncoded);
        if (slack >= 0) {
            Check(length == static_cast<int>(n + escapes));
            auto decoded = Buffer(static_cast<size_t>(length) + 1);
            Check(VLIBStrDecodeColon(encoded.get(), decoded.get(), length + 1) == static_cast<int>(n));
            Check(std::strcmp(decoded.get(), in) == 0);
        } else {
            Check(length == -1);
        }
    }

    int cbDecoded = static_cast<int>(n) + slack;
    if (cbDecoded >= 0) {
        auto decoded = Buffer(static_cast<size_t>(cbDecoded));
        int length = VLIBStrDecodeColon(in, decoded.get(), cbDecoded);
        Check(length >= -1 && length <= static_cast<int>(n));
        if (length >= 0) Check(std::strlen(decoded.get()) == static_cast<size_t>(length));
    }
    return 0;
}
