// Arbitrary bytes through every Unicode helper. Byte 0 picks the code page
// index (34 is out of range), byte 1 the split point of the comparison and
// the character count; the rest is the text (up to its first NUL for the
// UTF-8 and code page calls, whole for the UTF-16 call).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velq/unicode.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Runs a buffer-filling call with the sizes around the length it reports and
// checks the length query convention on each.
template <typename Call>
void Deliveries(Call call) {
    int needed = call(nullptr, 0);
    if (needed < 0) return;
    for (int size : {1, 8, needed, needed + 1}) {
        if (size <= 0) continue;
        std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
        Check(call(buffer.data(), size) == needed);
        Check(buffer[static_cast<size_t>(size)] == '#');
        if (needed < size) {
            Check(buffer[static_cast<size_t>(needed)] == '\0');
        } else {
            Check(buffer[0] == '\0');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int index = data[0] % 35;
    const unsigned control = data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const char* s = text.c_str();
    const size_t length = std::strlen(s);

    Deliveries([&](char* dst, int cb) { return VLIBUnicodeUTF8StrUpper(s, dst, cb); });

    const size_t split = control % (length + 1);
    const std::string a(s, split);
    const std::string b(s + split);
    int ab = VLIBUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
    int ba = VLIBUnicodeUTF8StrCaseCmp(b.c_str(), a.c_str());
    Check(ab >= -2 && ab <= 1);
    if (ab != -2 && ba != -2) Check(ab == -ba);
    if (ab != -2) Check(VLIBUnicodeUTF8StrCaseCmp(a.c_str(), a.c_str()) == 0);
    if (control == 0xFF) VLIBUnicodeResetCollator();

    int count = VLIBUnicodeUTF8StrCountChar(s);
    Check(count >= -1 && static_cast<size_t>(count < 0 ? 0 : count) <= length);

    const char* pos = VLIBUnicodeUTF8StrCharPos(s, static_cast<int>(control % 17) + 1);
    Check(pos != nullptr && pos >= s && pos <= s + length);

    Deliveries([&](char* dst, int cb) { return VLIBUnicodeStrUTF8ToCP(index, s, dst, cb); });

    // UTF-16: the whole input, padded to whole code units, then a zero unit.
    std::vector<char> utf16(text.begin(), text.end());
    if (utf16.size() % 2 != 0) utf16.push_back('\x01');
    utf16.push_back('\0');
    utf16.push_back('\0');
    // Index 33 reads its source as UTF-16 text too.
    const char* source = index == VLIB_CODEPAGE_UTF16 ? utf16.data() : s;
    Deliveries([&](char* dst, int cb) { return VLIBUnicodeStrCPToUTF8(index, source, dst, cb); });
    Deliveries([&](char* dst, int cb) { return VLIBUnicodeStrUTF16ToUTF8(utf16.data(), dst, cb); });
    return 0;
}
