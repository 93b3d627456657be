#include "platform/sim/session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/full_io.hpp"
#include "platform/sim/device_time.hpp"
#include "platform/sim/power_cut.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {
namespace {

using base::Fd;
using sim::Hex;

// How a file differs from the window of the chip it should show: its
// length, and the first and one past the last differing offset within the
// common length (equal when none differs). Both are read a chunk at a time
// so that a session's memory does not grow with the partition or the chip;
// nothing on a read error.
struct Difference {
    size_t fileSize = 0;
    size_t first = 0;
    size_t last = 0;
};
std::optional<Difference> CompareFile(int fd, const ChipFile& chip, uint64_t offset, size_t size, std::string* mine) {
    mine->resize(ChipFile::kChunk);
    Difference diff;
    bool found = false;
    for (;;) {
        ssize_t got = ::read(fd, mine->data(), mine->size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        size_t at = diff.fileSize;
        diff.fileSize += static_cast<size_t>(got);
        if (at >= size) continue;
        size_t common = std::min(static_cast<size_t>(got), size - at);
        auto theirs = chip.Chunk(offset + at, common);
        if (!theirs) return std::nullopt;
        const char* a = mine->data();
        const char* b = theirs->data();
        if (std::memcmp(a, b, common) == 0) continue;
        size_t lo = 0, hi = common;
        while (a[lo] == b[lo]) ++lo;
        while (a[hi - 1] == b[hi - 1]) --hi;
        if (!found) diff.first = at + lo;
        diff.last = at + hi;
        found = true;
    }
    return diff;
}

// A range written through a partition file: the file, where its window
// begins on the chip, and the changed range within the window; after the
// take-in, how many of its bytes landed on bytes that were not erased.
struct Written {
    Fd file;
    uint64_t windowOffset;
    size_t first;
    size_t last;
    size_t unerased = 0;
    size_t firstUnerased = 0;  // within the window
};

// Takes the written bytes onto the chip, a chunk of the chip at a time.
// Each file is compared with the chip as it was before any of them, so two
// windows written over the same flash do not undo each other: a byte
// changes where a file differs from the old chip, the later window winning
// where both changed it. NOR programming only clears bits: there a byte
// becomes the AND of the old and the written one, and a written byte that
// needed a bit set (the old byte was not erased) is counted.
bool TakeOntoChip(ChipFile& chip, std::vector<Written>& writes, bool nor, std::string* fileChunk) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& w : writes) ranges.emplace_back(w.windowOffset + w.first, w.windowOffset + w.last);
    std::sort(ranges.begin(), ranges.end());
    fileChunk->resize(ChipFile::kChunk);
    std::string after;
    std::vector<Written*> here;
    // A file's bytes of the chip range [lo, hi) into *fileChunk.
    auto piece = [&](const Written& w, uint64_t lo, uint64_t hi) {
        size_t n = static_cast<size_t>(hi - lo);
        return base::PreadFull(w.file.Get(), fileChunk->data(), n, static_cast<off_t>(lo - w.windowOffset)) ==
               static_cast<ssize_t>(n);
    };
    uint64_t done = 0;  // the chip up to here is taken care of
    for (auto [from, to] : ranges) {
        for (uint64_t at = std::max(from, done); at < to; done = at) {
            size_t length = static_cast<size_t>(std::min<uint64_t>(ChipFile::kChunk, to - at));
            uint64_t end = at + length;
            here.clear();
            for (auto& w : writes) {
                if (w.windowOffset + w.first < end && at < w.windowOffset + w.last) here.push_back(&w);
            }
            auto before = chip.Chunk(at, length);
            if (!before) return false;
            after.assign(*before);
            for (Written* w : here) {
                uint64_t lo = std::max(at, w->windowOffset + w->first);
                uint64_t hi = std::min(end, w->windowOffset + w->last);
                if (!piece(*w, lo, hi)) return false;
                size_t into = static_cast<size_t>(lo - at);
                for (size_t i = 0; i < hi - lo; ++i) {
                    const auto mine = static_cast<unsigned char>((*fileChunk)[i]);
                    const auto old = static_cast<unsigned char>((*before)[into + i]);
                    if (mine == old) continue;
                    if (nor && (mine & ~old) != 0) {
                        if (w->unerased++ == 0) w->firstUnerased = static_cast<size_t>(lo - w->windowOffset) + i;
                    }
                    after[into + i] = static_cast<char>(nor ? (mine & old) : mine);
                }
            }
            if (after != *before && !chip.Write(at, after.data(), length)) return false;
            at = end;
        }
    }
    return true;
}

}  // namespace

bool ChipFile::Open(const std::string& path, uint64_t size) {
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
        fd_ = Fd();
        errno = EIO;
        return false;
    }
    size_ = size;
    return true;
}

bool ChipFile::Inside(uint64_t offset, uint64_t length) const {
    if (offset <= size_ && length <= size_ - offset) return true;
    errno = EINVAL;
    return false;
}

bool ChipFile::Read(uint64_t offset, char* out, size_t length) const {
    if (!Inside(offset, length)) return false;
    ssize_t got = base::PreadFull(fd_.Get(), out, length, static_cast<off_t>(offset));
    if (got == static_cast<ssize_t>(length)) return true;
    if (got >= 0) errno = EIO;  // the image was cut short under us
    return false;
}

bool ChipFile::Write(uint64_t offset, const char* bytes, size_t length) {
    return Inside(offset, length) && base::PwriteFull(fd_.Get(), bytes, length, static_cast<off_t>(offset));
}

bool ChipFile::Fill(uint64_t offset, uint64_t length, char byte) {
    if (!Inside(offset, length)) return false;
    buffer_.assign(static_cast<size_t>(std::min<uint64_t>(kChunk, length)), byte);
    for (uint64_t done = 0; done < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), length - done));
        if (!base::PwriteFull(fd_.Get(), buffer_.data(), n, static_cast<off_t>(offset + done))) return false;
        done += n;
    }
    return true;
}

std::optional<std::string_view> ChipFile::Chunk(uint64_t offset, size_t length) const {
    if (length > kChunk) {
        errno = EINVAL;
        return std::nullopt;
    }
    buffer_.resize(kChunk);
    if (!Read(offset, buffer_.data(), length)) return std::nullopt;
    return std::string_view(buffer_.data(), length);
}

bool ChipFile::Scan(uint64_t offset, uint64_t length,
                    const std::function<bool(std::string_view chunk, uint64_t at)>& visit) const {
    if (!Inside(offset, length)) return false;
    for (uint64_t done = 0; done < length;) {
        auto chunk = Chunk(offset + done, static_cast<size_t>(std::min<uint64_t>(kChunk, length - done)));
        if (!chunk) return false;
        if (!visit(*chunk, done)) return true;
        done += chunk->size();
    }
    return true;
}

void AppendFinding(const std::string& root, const std::string& text) {
    std::string line = text + "\n";
    Fd fd(::open(FindingsPath(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) base::WriteFull(fd.Get(), line.data(), line.size());
}

bool Session::Open(const std::string& root) {
    root_ = root;
    lock_ = Fd(::open((StateDir(root) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_) return false;
    while (::flock(lock_.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    std::string error;
    if (!LoadConfig(root, &config_, &error)) {
        errno = EIO;
        return false;
    }
    stored_ = config_;
    std::vector<std::string> lines;
    if (sim::ReadStateLines(CountersPath(root), &lines) == sim::ReadResult::Read) {
        for (const auto& line : lines) {
            auto words = sim::Words(line);
            if (words.size() != 3) continue;
            auto count = sim::ParseNumber(words[2]);
            if (count) counters_[std::string(words[0]) + " " + std::string(words[1])] = *count;
        }
    }
    if (sim::ReadStateLines(FaultsPath(root), &lines) == sim::ReadResult::Read) {
        for (const auto& line : lines) {
            if (auto fault = ParseFault(line, nullptr)) faults_.push_back(*fault);
        }
    }
    if (sim::ReadStateLines(StampsPath(root), &lines) == sim::ReadResult::Read) {
        for (const auto& line : lines) {
            Stamp st{};
            long long seconds = 0;
            unsigned long long fileSize = 0, inode = 0;
            int index = 0;
            if (std::sscanf(line.c_str(), "%d %x %x %llu %llu %lld %ld", &index, &st.start, &st.size, &fileSize, &inode,
                            &seconds, &st.nanoseconds) == 7) {
                st.fileSize = fileSize;
                st.inode = inode;
                st.seconds = seconds;
                stamps_[index] = st;
            }
        }
    }
    return true;
}

std::string Session::CounterKey(Operation op, int device) {
    return std::string(OperationName(op)) + " " + std::to_string(device);
}

const Fault* Session::Count(Operation op, int device) {
    long count = ++counters_[CounterKey(op, device)];
    countersChanged_ = true;
    for (const auto& fault : faults_) {
        if (fault.kind == FaultKind::Fail && fault.op == op && fault.device == device && fault.Strikes(count)) {
            return &fault;
        }
    }
    return nullptr;
}

const Fault* Session::StruckCut(Operation op, int device) const {
    long count = Counted(op, device);
    for (const auto& fault : faults_) {
        if (fault.kind == FaultKind::Cut && fault.op == op && fault.device == device && fault.Strikes(count)) {
            return &fault;
        }
    }
    return nullptr;
}

long Session::Counted(Operation op, int device) const {
    auto found = counters_.find(CounterKey(op, device));
    return found == counters_.end() ? 0 : found->second;
}

long Session::CountOnly(Operation op, int device) {
    countersChanged_ = true;
    return ++counters_[CounterKey(op, device)];
}

std::vector<uint32_t> Session::Corruptions(int device, long readOpen) const {
    std::vector<uint32_t> offsets;
    for (const auto& fault : faults_) {
        if (fault.kind == FaultKind::Corrupt && fault.device == device && fault.Strikes(readOpen)) {
            offsets.push_back(fault.value);
        }
    }
    return offsets;
}

const Fault* Session::Answer(FaultKind kind) const {
    const Fault* last = nullptr;
    for (const auto& fault : faults_) {
        if (fault.kind == kind) last = &fault;
    }
    return last;
}

bool Session::LoadChip() {
    if (chipLoaded_) return true;
    if (!chip_.Open(ChipPath(root_), config_.size)) return false;
    chipLoaded_ = true;
    return true;
}

bool Session::Store() {
    bool ok = true;
    chipChanged_ = false;
    // Most calls change no window: a dd that reads, a device opened again.
    if (config_ != stored_) {
        ok = SaveConfig(root_, config_) && ok;
        if (ok) stored_ = config_;
    }
    if (stampsChanged_) {
        std::string text;
        char line[160];
        for (const auto& [index, st] : stamps_) {
            std::snprintf(line, sizeof line, "%d %x %x %llu %llu %lld %ld\n", index, st.start, st.size,
                          static_cast<unsigned long long>(st.fileSize), static_cast<unsigned long long>(st.inode),
                          static_cast<long long>(st.seconds), st.nanoseconds);
            text += line;
        }
        ok = sim::ReplaceFile(StampsPath(root_), text) && ok;
        stampsChanged_ = false;
    }
    if (countersChanged_) {
        std::string text;
        for (const auto& [key, count] : counters_) text += key + " " + std::to_string(count) + "\n";
        ok = sim::ReplaceFile(CountersPath(root_), text) && ok;
        countersChanged_ = false;
    }
    return ok;
}

void Session::Clobber(const Window& writer, uint64_t from, uint64_t to) {
    for (auto& other : config_.windows) {
        if (other.index == writer.index || !config_.OnChip(other) || other.size == 0) continue;
        uint64_t start = other.start;
        if (start < to && from < start + other.size) {
            other.state = WindowState::Clobbered;
            other.clobberedBy = writer.index;
        }
    }
}

bool Session::Reconcile() {
    struct Change {
        Window* window;
        size_t fileSize;
        size_t first;
        size_t last;
        size_t written;  // index into writes
    };
    std::vector<Change> changes;
    for (auto& w : config_.windows) {
        if (!config_.OnChip(w) || IsClean(w)) continue;
        Fd fd(::open(DevicePath(root_, w.index).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // regenerated below
        if (!LoadChip()) return false;
        auto diff = CompareFile(fd.Get(), chip_, ChipOffset(w), w.size, &fileChunk_);
        if (!diff) continue;
        if (diff->fileSize > w.size) {
            AppendFinding(root_, std::to_string(diff->fileSize - w.size) + " bytes were written beyond the end of " +
                                     Label(w) + " (size " + Hex(w.size) + ")");
        }
        // Every file agreed with the chip after the last call, so a
        // difference is a write through that file since then.
        if (diff->first == diff->last) {
            if (diff->fileSize == w.size) seenEqual_[w.index] = {w.start, w.size};
            continue;
        }
        changes.push_back(Change{&w, diff->fileSize, diff->first, diff->last, 0});
    }
    std::vector<Written> writes;
    const Fault* cut = nullptr;
    for (auto& change : changes) {
        Window& w = *change.window;
        if (w.locked) {
            AppendFinding(root_, "write to locked partition " + Label(w) + " at offset " +
                                     Hex(static_cast<uint32_t>(change.first)) + " was ignored");
            continue;
        }
        CountOnly(Operation::Write, w.index);
        if (const Fault* struck = StruckCut(Operation::Write, w.index); struck != nullptr && cut == nullptr) {
            cut = struck;
            // What the power left of this write: nothing, or a prefix.
            if (cut->moment == CutMoment::NotBegun) continue;
            if (cut->moment == CutMoment::Torn) change.last = change.first + (change.last - change.first) / 2;
            if (change.last == change.first) continue;
        }
        Fd fd(::open(DevicePath(root_, w.index).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        change.written = writes.size() + 1;
        writes.push_back(Written{std::move(fd), ChipOffset(w), change.first, change.last});
    }
    if (!TakeOntoChip(chip_, writes, config_.kind == Kind::Nor, &fileChunk_)) return false;
    for (const auto& change : changes) {
        if (change.written == 0) continue;
        Window& w = *change.window;
        const Written& written = writes[change.written - 1];
        ChipChanged(uint64_t{w.start} + change.first, uint64_t{w.start} + change.last);
        ChargeProgram(*this, w, static_cast<uint32_t>(change.first), static_cast<uint32_t>(change.last - change.first));
        if (written.unerased != 0) {
            AppendFinding(root_, "write to " + Label(w) + " at offset " +
                                     Hex(static_cast<uint32_t>(written.firstUnerased)) + " programmed " +
                                     std::to_string(written.unerased) +
                                     " bytes that were not erased: the flash keeps the AND of old and new");
            NoteUnerased(*this, w, static_cast<uint32_t>(written.firstUnerased), written.unerased);
        }
        // The file now shows the chip, unless another file changed the same
        // bytes, the flash kept less than was written, or it is not the
        // window's size.
        const uint64_t from = uint64_t{w.start} + change.first, to = uint64_t{w.start} + change.last;
        const bool overlaps = std::any_of(changes.begin(), changes.end(), [&](const Change& other) {
            return &other != &change && other.written != 0 && uint64_t{other.window->start} + other.first < to &&
                   from < uint64_t{other.window->start} + other.last;
        });
        const bool whole = written.unerased == 0 && !(cut != nullptr && cut->device == w.index);
        if (!overlaps && whole && change.fileSize == w.size) seenEqual_[w.index] = {w.start, w.size};
        Clobber(w, uint64_t{w.start} + change.first, uint64_t{w.start} + change.last);
        w.state = WindowState::Ok;
        w.dataLength = change.fileSize < w.size && whole ? static_cast<uint32_t>(change.fileSize)
                                                         : std::max(w.dataLength, static_cast<uint32_t>(change.last));
    }
    if (!Regenerate()) return false;
    if (cut != nullptr) PowerCut(*this, *cut);
    return true;
}

// Rewrites every partition file that does not show its window of the chip,
// and remembers the files known to agree.
bool Session::Regenerate() {
    bool ok = true;
    for (const auto& w : config_.windows) {
        if (!config_.OnChip(w)) continue;
        if (IsClean(w)) continue;
        if (!LoadChip()) return false;
        std::string path = DevicePath(root_, w.index);
        auto seen = seenEqual_.find(w.index);
        bool same = seen != seenEqual_.end() && seen->second == std::pair{w.start, w.size};
        if (!same) {
            Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            auto diff = in ? CompareFile(in.Get(), chip_, ChipOffset(w), w.size, &fileChunk_) : std::nullopt;
            same = diff && diff->fileSize == w.size && diff->first == diff->last;
        }
        if (!same) {
            Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            bool written = static_cast<bool>(fd);
            bool read = written && chip_.Scan(ChipOffset(w), w.size, [&](std::string_view chunk, uint64_t at) {
                written = base::PwriteFull(fd.Get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
                return written;
            });
            if (!read || !written || ::ftruncate(fd.Get(), static_cast<off_t>(w.size)) != 0) {
                ok = false;
                continue;
            }
        }
        MarkClean(w);
    }
    seenEqual_.clear();
    return ok;
}

// A partition file whose size, inode and modification time are those seen
// when it last agreed with the chip has not been written since. The time
// is trusted only when it is older than the clock tick of that moment: a
// write within the same tick could leave it unchanged.
bool Session::IsClean(const Window& w) const {
    auto stamp = stamps_.find(w.index);
    if (stamp == stamps_.end()) return false;
    struct stat st {};
    if (::stat(DevicePath(root_, w.index).c_str(), &st) != 0) return false;
    const Stamp& s = stamp->second;
    return s.start == w.start && s.size == w.size && s.fileSize == static_cast<uint64_t>(st.st_size) &&
           s.inode == st.st_ino && s.seconds == st.st_mtim.tv_sec && s.nanoseconds == st.st_mtim.tv_nsec;
}

void Session::MarkClean(const Window& w) {
    std::string path = DevicePath(root_, w.index);
    struct stat st {};
    struct timespec now {};
    if (::stat(path.c_str(), &st) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        stampsChanged_ = stamps_.erase(w.index) != 0 || stampsChanged_;
        return;
    }
    // A file written in the current clock tick could be written again
    // within it without its time moving, so its time says nothing yet. Set
    // back by more than any file system's time granularity, it moves on the
    // next write; this is what makes the file just checked or written by
    // this call (a dd's device, a file regenerated) stampable at once.
    if (!(st.st_mtim.tv_sec < now.tv_sec || (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec < now.tv_nsec))) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 2, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 || ::stat(path.c_str(), &st) != 0) {
            stampsChanged_ = stamps_.erase(w.index) != 0 || stampsChanged_;
            return;
        }
    }
    Stamp stamp{w.start,
                w.size,
                static_cast<uint64_t>(st.st_size),
                static_cast<uint64_t>(st.st_ino),
                st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec};
    auto [at, added] = stamps_.try_emplace(w.index, stamp);
    if (added || !(at->second == stamp)) {
        at->second = stamp;
        stampsChanged_ = true;
    }
}

void Session::ChipChanged(uint64_t from, uint64_t to) {
    chipChanged_ = true;
    for (const auto& w : config_.windows) {
        if (w.start < to && from < uint64_t{w.start} + w.size) {
            stampsChanged_ = stamps_.erase(w.index) != 0 || stampsChanged_;
            seenEqual_.erase(w.index);
        }
    }
}

}  // namespace velq::platform::flashsim
