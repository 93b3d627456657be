/*
 * Stores texts and request-entry addresses in string hashes under case-folded user keys, so names
 * that differ only in case share one slot. Every store and lookup goes through UserKey first.
 * SetUserPtr refuses a name already present, then writes the entry's address as hex text.
 * GetUserPtrByKey parses that text back into a pointer. The set holds only text, so the entries it
 * points to are not owned by it.
 */
#include "sdk/user_sets.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "velq/errors.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

namespace velq::account {
namespace {

constexpr int kKeySize = 1004;

}  // namespace

std::optional<std::string> UserKey(const char* name) {
    if (name == nullptr) return std::nullopt;
    char key[kKeySize];
    int length = VLIBUnicodeUTF8StrUpper(name, key, kKeySize);
    // A length of 1004 or more leaves no room for the NUL in the 1004-byte buffer, so it counts as
    // not fitting, like any negative result.
    if (length < 0 || length >= kKeySize) return std::nullopt;
    return std::string(key, static_cast<size_t>(length));
}

Lookup GetUserText(PVLIB_SZHASH set, const char* name, const char** text) {
    std::optional<std::string> key = UserKey(name);
    // On failure the text pointer is left as the caller had it.
    if (set == nullptr || !key) return Lookup::kFailed;
    *text = SzVLIBSzHashGetValue(set, key->c_str());
    return *text != nullptr ? Lookup::kFound : Lookup::kAbsent;
}

int SetUserText(PVLIB_SZHASH* set, const char* name, const char* text) {
    std::optional<std::string> key = UserKey(name);
    if (!key) return -1;
    return VLIBSzHashSetValue(set, key->c_str(), text) < 0 ? -1 : 0;
}

int SetUserPtr(PVLIB_SZHASH* set, const char* name, const VELQUSERSET* entry) {
    if (set == nullptr || *set == nullptr || entry == nullptr) return -1;
    const char* present = nullptr;
    Lookup found = GetUserText(*set, name, &present);
    if (found == Lookup::kFailed) return -1;
    if (found == Lookup::kFound) {
        VELQSysLog(LOG_ERR, "velquser: SDKISetUserPtr(): Duplicate user names\n");
        VLIBErrSet(ERR_INVALID_USER);
        return -1;
    }
    // Two hex digits per pointer byte plus the NUL, for example 17 bytes on a 64-bit build, always
    // enough for any uintptr_t.
    char address[2 * sizeof(uintptr_t) + 1];
    std::snprintf(address, sizeof address, "%" PRIxPTR, reinterpret_cast<uintptr_t>(entry));
    return SetUserText(set, name, address);
}

Lookup GetUserPtrByKey(PVLIB_SZHASH set, const char* key, const VELQUSERSET** entry) {
    if (set == nullptr || key == nullptr) return Lookup::kFailed;
    const char* address = SzVLIBSzHashGetValue(set, key);
    if (address == nullptr) return Lookup::kAbsent;
    char* end = nullptr;
    errno = 0;
    uintmax_t value = std::strtoumax(address, &end, 16);
    // Rejects empty text, trailing characters, overflow, zero and values wider than a pointer. A
    // stored address is never zero, because SetUserPtr refuses a null entry.
    if (*address == '\0' || *end != '\0' || errno != 0 || value == 0 || value > UINTPTR_MAX) {
        return Lookup::kFailed;
    }
    *entry = reinterpret_cast<const VELQUSERSET*>(static_cast<uintptr_t>(value));
    return Lookup::kFound;
}

Lookup GetUserPtr(PVLIB_SZHASH set, const char* name, const VELQUSERSET** entry) {
    std::optional<std::string> key = UserKey(name);
    if (!key) return Lookup::kFailed;
    return GetUserPtrByKey(set, key->c_str(), entry);
}

}  // namespace velq::account
