// The readers of a package's signature from any bytes: the checksum list, a
// public key file and a signature file. Whatever they accept is exactly
// what the writers write again (one spelling for each), and a signature
// file's message is the rest of its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "lib/checksum_list.hpp"
#include "lib/signify.hpp"

using velq::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;

    if (auto list = velq::checksum::ParseList(text, &error)) {
        std::string again;
        for (const auto& entry : *list) again += velq::checksum::FormatLine(entry.name, entry.digest);
        Check(again == text, "a checksum list is read as written");
    }

    std::string_view comment;
    if (text.starts_with(velq::signify::kCommentPrefix)) {
        comment = text.substr(velq::signify::kCommentPrefix.size());
        comment = comment.substr(0, comment.find('\n'));
    }
    if (auto key = velq::signify::ParsePublicKey(text, &error)) {
        Check(velq::signify::FormatPublicKey(*key, comment) == text, "a key file is read as written");
    }
    if (auto signed_ = velq::signify::ParseSignedMessage(text, &error)) {
        Check(velq::signify::FormatSignedMessage(signed_->signature, comment, signed_->message) == text,
              "a signature file is read as written");
    }
    return 0;
}
