// Drives the string list and string hash with operations chosen by the input
// and checks, after each one, the block layout and a plain C++ model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velq/strlist.h"

namespace {

// Bounds that keep one input fast; growth is reached well below them.
constexpr int32_t kMaxListSize = 1 << 18;
constexpr int32_t kMaxHashData = 1 << 18;
constexpr int32_t kMaxCount = 160;
// Both containers are checked whole after every operation, so an input
// costs its operations times the containers' size: inputs of thousands of
// operations took tens of milliseconds each. Short sequences let the fuzzer
// try well over a thousand a second, and still reach the hash's first slot
// growth (its 28th key) and the list's (one long string). Bytes after the
// last operation are left unread.
constexpr int kMaxOperations = 32;

void Check(bool ok) {
    if (!ok) std::abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A string of up to 63 bytes, or now and then a long one; cut at a NUL
    // as C callers would see it.
    std::string String() {
        uint8_t head = Byte();
        size_t n = head & 0x3F;
        if ((head & 0xC0) == 0xC0)
            return std::string(static_cast<size_t>(Byte()) * 16, static_cast<char>('a' + (head & 7)));
        std::string s;
        for (size_t i = 0; i < n && pos_ < size_; ++i) s.push_back(static_cast<char>(data_[pos_++]));
        return std::string(s.c_str());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

struct Item {
    std::string text;
    bool placeholder = false;
};

bool SortedMode(int32_t mode) { return (mode & (VLIB_SZLIST_SORTED | VLIB_SZLIST_SORTED_CASE)) != 0; }

// What the model says item i reads as: a placeholder reads as "".
const char* Expected(const Item& item) { return item.placeholder ? "" : item.text.c_str(); }

// The checks run after every operation, so they read the blocks in place:
// copying every item into strings and sorting them made each check cost as
// much as the whole operation sequence and the target crawl.
void CheckList(PVLIB_SZLIST list, std::vector<Item>& model) {
    char* base = reinterpret_cast<char*>(list);
    char* end = base + list->nSize;
    char* itemsEnd = reinterpret_cast<char*>(list->pszItem + list->nItem);
    Check(list->nItem >= 0 && list->nFree >= 0);
    Check(list->nFree == list->EndofFree - itemsEnd);
    Check(list->EndofFree <= end);
    Check(list->szEmpty == end - 1 && *list->szEmpty == '\0');
    for (int32_t i = 0; i < list->nItem; ++i) {
        char* item = list->pszItem[i];
        Check(item >= list->EndofFree && item < end);
        Check(std::memchr(item, '\0', static_cast<size_t>(end - item)) != nullptr);
    }
    Check(static_cast<size_t>(list->nItem) == model.size());
    const size_t n = model.size();
    size_t first = 0;
    while (first < n && std::strcmp(list->pszItem[first], Expected(model[first])) == 0) ++first;
    if (first < n) {
        // Only the order of a sorted list is the container's business: the
        // same items, in any order, and the model takes the list's order.
        Check(SortedMode(list->fMode));
        std::vector<size_t> listOrder(n);
        std::vector<size_t> modelOrder(n);
        for (size_t i = 0; i < n; ++i) listOrder[i] = modelOrder[i] = i;
        std::sort(listOrder.begin(), listOrder.end(),
                  [&](size_t a, size_t b) { return std::strcmp(list->pszItem[a], list->pszItem[b]) < 0; });
        std::sort(modelOrder.begin(), modelOrder.end(),
                  [&](size_t a, size_t b) { return std::strcmp(Expected(model[a]), Expected(model[b])) < 0; });
        std::vector<Item> adopted(n);
        for (size_t k = 0; k < n; ++k) {
            Check(std::strcmp(list->pszItem[listOrder[k]], Expected(model[modelOrder[k]])) == 0);
            adopted[listOrder[k]] = std::move(model[modelOrder[k]]);
        }
        model.swap(adopted);
    }
    // Adopt the list's placeholders (an empty string stored at the block's
    // last byte reads as one).
    for (size_t i = 0; i < n; ++i) {
        const bool placeholder = list->pszItem[i] == list->szEmpty;
        if (placeholder) model[i].text.clear();
        model[i].placeholder = placeholder;
    }
}

void CheckHash(PVLIB_SZHASH hash, const std::map<std::string, std::string>& model) {
    char* area = reinterpret_cast<char*>(hash->rgSlot + hash->nSlot);
    char* end = area + hash->cbData;
    Check(hash->cbFree >= 0 && hash->pNextFree + hash->cbFree == end);
    int32_t used = 0;
    for (int32_t i = 0; i < hash->nSlot; ++i) {
        const VLIB_SZHASH_SLOT& slot = hash->rgSlot[i];
        if (slot.szKey == nullptr) continue;
        ++used;
        Check(slot.szKey >= area && slot.szKey < hash->pNextFree);
        Check(slot.szValue >= area && slot.szValue < hash->pNextFree);
    }
    // With the counts equal, every key being found with its value also rules
    // out a key held in two slots.
    Check(used == hash->nKey);
    Check(static_cast<size_t>(used) == model.size());
    for (const auto& [key, value] : model) {
        const char* found = SzVLIBSzHashGetValue(hash, key.c_str());
        Check(found != nullptr && std::strcmp(found, value.c_str()) == 0);
    }
}

void InsertModel(std::vector<Item>& model, size_t at, const std::string& text) {
    if (at > model.size()) model.resize(at, Item{"", true});
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), Item{text, false});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    PVLIB_SZLIST list = PslVLIBSzListAlloc(in.Byte() * 8);
    PVLIB_SZHASH hash = PshVLIBSzHashAlloc(in.Byte() * 8);
    if (list == nullptr || hash == nullptr) std::abort();
    std::vector<Item> model;
    std::map<std::string, std::string> hashModel;

    for (int count = 0; count < kMaxOperations && !in.Empty(); ++count) {
        uint8_t op = in.Byte() % 20;
        int32_t n = list->nItem;
        bool roomy =
            list->nSize < kMaxListSize && hash->cbData < kMaxHashData && n < kMaxCount && hash->nKey < kMaxCount;
        switch (op) {
            case 0:
            case 1:
            case 2: {
                if (!roomy) break;
                std::string s = in.String();
                int idx = op == 0 ? n : op == 2 ? 0 : static_cast<int>(in.Byte() % static_cast<uint32_t>(n + 4));
                int r = op == 0   ? VLIBSzListPush(&list, s.c_str())
                        : op == 2 ? VLIBSzListUnshift(&list, s.c_str())
                                  : VLIBSzListInsert(&list, idx, s.c_str());
                Check(r >= 0 && s == SzVLIBSzListGet(list, r));
                if (!SortedMode(list->fMode)) Check(r == idx);
                InsertModel(model, static_cast<size_t>(r), s);
                break;
            }
            case 3: {
                if (!roomy) break;
                std::string s = in.String();
                int idx = static_cast<int>(in.Byte() % static_cast<uint32_t>(n + 1));
                int r = VLIBSzListSet(&list, idx, s.c_str());
                if (idx >= n) {
                    Check(r == -1);
                    break;
                }
                model[static_cast<size_t>(idx)] = Item{s, false};
                if (!SortedMode(list->fMode)) Check(r == idx);
                if ((list->fMode & VLIB_SZLIST_SORTED) != 0) Check(r >= 0 && s == SzVLIBSzListGet(list, r));
                break;
            }
            case 4: {
                int idx = static_cast<int>(in.Byte() % static_cast<uint32_t>(n + 1));
                const char* got = SzVLIBSzListGet(list, idx);
                Check((got != nullptr) == (idx < n));
                break;
            }
            case 5:
            case 6:
            case 7: {
                int idx = op == 5 ? static_cast<int>(in.Byte() % static_cast<uint32_t>(n + 1)) : op == 6 ? n - 1 : 0;
                const char* got = op == 5   ? SzVLIBSzListRemove(list, idx)
                                  : op == 6 ? SzVLIBSzListPop(list)
                                            : SzVLIBSzListShift(list);
                Check((got != nullptr) == (n > 0 && idx < n));
                if (got != nullptr) model.erase(model.begin() + idx);
                break;
            }
            case 8: {
                std::string s = in.String();
                int r = VLIBSzListFind(list, s.c_str());
                int rc = VLIBSzListFindCase(list, s.c_str());
                Check(r >= -1 && r < n && rc >= -1 && rc < n);
                if (r >= 0) Check(s == SzVLIBSzListGet(list, r));
                if (!SortedMode(list->fMode)) {
                    int expected = -1;
                    for (int32_t i = 0; i < n; ++i) {
                        if (!model[static_cast<size_t>(i)].placeholder && model[static_cast<size_t>(i)].text == s) {
                            expected = i;
                            break;
                        }
                    }
                    Check(r == expected);
                }
                break;
            }
            case 9: {
                static constexpr int kModes[] = {VLIB_SZLIST_UNSORTED, VLIB_SZLIST_SORTED, VLIB_SZLIST_SORTED_CASE};
                int mode = kModes[in.Byte() % 3];
                bool sorts = !SortedMode(list->fMode) && SortedMode(mode);
                if (sorts) std::erase_if(model, [](const Item& item) { return item.placeholder; });
                VLIBSzListSort(list, mode);
                Check(VLIBSzListGetMode(list) == mode);
                // A list already sorted keeps its order under a new mode.
                if (sorts && mode == VLIB_SZLIST_SORTED) {
                    for (int32_t i = 1; i < list->nItem; ++i) {
                        Check(std::strcmp(list->pszItem[i - 1], list->pszItem[i]) <= 0);
                    }
                }
                break;
            }
            case 10:
                VLIBSzListCompact(list);
                std::erase_if(model, [](const Item& item) { return item.placeholder; });
                break;
            case 11:
                VLIBSzListRemoveAll(list);
                model.clear();
                break;
            case 12: {
                if (!roomy) break;
                std::string k = in.String();
                std::string v = in.String();
                int r = VLIBSzHashSetValue(&hash, k.c_str(), v.c_str());
                Check(r >= 0 && r < hash->nSlot && k == hash->rgSlot[r].szKey && v == hash->rgSlot[r].szValue);
                hashModel[k] = v;
                break;
            }
            case 13: {
                std::string k = in.String();
                const char* got = SzVLIBSzHashGetValue(hash, k.c_str());
                auto it = hashModel.find(k);
                Check((got != nullptr) == (it != hashModel.end()));
                if (got != nullptr) Check(it->second == got);
                break;
            }
            case 14: {
                std::string k = in.String();
                const char* got = SzVLIBSzHashRemoveKey(hash, k.c_str());
                auto it = hashModel.find(k);
                Check((got != nullptr) == (it != hashModel.end()));
                if (got != nullptr) {
                    Check(it->second == got);
                    hashModel.erase(it);
                }
                break;
            }
            case 15: {
                if (!roomy) break;
                int r = VLIBSzHashEnumKey(hash, &list);
                Check(r == hash->nKey && list->nItem - n == r);
                // Slot order; CheckHash compares the slots' keys with the model.
                for (int32_t i = 0; i < hash->nSlot; ++i) {
                    if (hash->rgSlot[i].szKey != nullptr) InsertModel(model, model.size(), hash->rgSlot[i].szKey);
                }
                break;
            }
            case 16:
                VLIBSzHashRemoveAll(hash);
                hashModel.clear();
                break;
            case 17: {
                if (!roomy) break;
                std::string text = in.String();
                std::string delim = in.String();
                bool keepEmpty = (in.Byte() & 1) != 0;
                std::vector<std::string> fields;
                std::string field;
                for (size_t i = 0; i <= text.size(); ++i) {
                    if (i < text.size() && delim.find(text[i]) == std::string::npos) {
                        field.push_back(text[i]);
                        continue;
                    }
                    if (keepEmpty || !field.empty()) fields.push_back(field);
                    field.clear();
                }
                // A long text of one repeated delimiter splits into thousands
                // of items: the bound on the list holds for them too.
                if (n + static_cast<int32_t>(fields.size()) > kMaxCount) break;
                int r = keepEmpty ? VLIBStrSep(text.c_str(), delim.c_str(), &list)
                                  : VLIBStrSepNonEmpty(text.c_str(), delim.c_str(), &list);
                Check(r >= 0 && r == list->nItem - n);
                for (const std::string& f : fields) InsertModel(model, model.size(), f);
                break;
            }
            case 18: {
                // An argument that points into the block that may move.
                if (!roomy || n == 0) break;
                int idx = static_cast<int>(in.Byte() % static_cast<uint32_t>(n));
                std::string s = list->pszItem[idx];
                int r = VLIBSzListPush(&list, list->pszItem[idx]);
                Check(r >= 0 && s == SzVLIBSzListGet(list, r));
                InsertModel(model, static_cast<size_t>(r), s);
                break;
            }
            case 19: {
                if (!roomy || hashModel.empty()) break;
                auto it = hashModel.begin();
                std::advance(it, in.Byte() % hashModel.size());
                std::string k = in.String();
                const char* value = SzVLIBSzHashGetValue(hash, it->first.c_str());
                std::string v = value;
                Check(VLIBSzHashSetValue(&hash, k.c_str(), value) >= 0);
                hashModel[k] = v;
                break;
            }
        }
        CheckList(list, model);
        CheckHash(hash, hashModel);
    }
    VLIBSzListFree(list);
    VLIBSzHashFree(hash);
    return 0;
}
