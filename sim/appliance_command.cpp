// The simulated appliance's own programs: its /bin/dd, /bin/rm, /bin/mkdir,
// /bin/mv and /bin/cp, and its ps, kill, killall, ifconfig, su, psql and
// dropdb (appliance_programs.cpp, database_tools.cpp). velq-sim init links
// this one program under each name. The name it was started by picks the
// program, and the folder that many levels above the link's folder is the
// appliance, so that an appliance moved as a whole keeps working. Every
// operand of the file commands must stay inside the appliance. dd copies
// itself, and holds the simulator's lock from its fault check to the
// agreement of chip and partition files after its copy; rm, mkdir, mv and
// cp become the host's program in this same process once their operands
// pass.
#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/root.hpp"
#include "platform/sim/device_time.hpp"
#include "platform/sim/flash_driver.hpp"
#include "platform/sim/power_cut.hpp"
#include "platform/sim/session.hpp"
#include "sim/appliance_programs.hpp"

namespace {

namespace flashsim = velq::platform::flashsim;
using velq::platform::NormalisePath;

std::string Parent(const std::string& normal) {
    size_t slash = normal.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : normal.substr(0, slash);
}

// The path the kernel was given to start this program: what a script saw as
// $0. A shell that found the link through PATH passes only the name as
// argv[0].
std::string StartedThrough(const char* argv0) {
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    return path != nullptr && path[0] != '\0' ? path : argv0;
}

// The link's name up to its first dot: a test that wraps /bin/dd starts the
// original as dd.real.
std::string CommandName(std::string_view path) {
    if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path.substr(0, path.find('.')));
}

// A normalised absolute path with its links resolved as far as it exists;
// the rest is taken as written. The last component's link is followed only
// when asked: rm and mv act on a link itself, cp into its target.
std::optional<std::string> Resolve(const std::string& normal, bool followLast) {
    std::vector<std::string> pending;  // components still to walk, the next one last
    auto push = [&pending](std::string_view path) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= path.size();) {
            size_t slash = std::min(path.find('/', at), path.size());
            if (slash > at) parts.emplace_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(normal);
    std::string done;  // resolved so far, "" for "/"
    bool missing = false;
    for (int links = 0; !pending.empty();) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            done.resize(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st {};
        if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
        if (!missing && S_ISLNK(st.st_mode) && (followLast || !pending.empty())) {
            if (++links > 40) return std::nullopt;
            std::string target(PATH_MAX, '\0');
            ssize_t got = ::readlink(next.c_str(), target.data(), target.size());
            if (got <= 0) return std::nullopt;
            target.resize(static_cast<size_t>(got));
            if (target.front() == '/') done.clear();
            push(target);
            continue;
        }
        done = next;
    }
    return done.empty() ? "/" : done;
}

class Appliance {
public:
    explicit Appliance(std::string root) : root_(std::move(root)) {}
    const std::string& root() const { return root_; }

    // True when the path lies inside the appliance both as written and with
    // its links resolved: a link planted inside must not lead a command out.
    bool Holds(std::string_view operand, bool followLast) const {
        std::string normal = NormalisePath(operand);
        if (!Under(normal, root_)) return false;
        if (!real_) real_ = Resolve(root_, true).value_or(root_);
        bool trailingSlash = !operand.empty() && operand.back() == '/';
        auto resolved = Resolve(normal, followLast || trailingSlash);
        return resolved && Under(*resolved, *real_);
    }

private:
    static bool Under(const std::string& path, const std::string& root) {
        return path == root || (path.starts_with(root) && path[root.size()] == '/');
    }
    std::string root_;
    mutable std::optional<std::string> real_;
};

std::optional<std::string> HostProgram(std::string_view name) {
    for (const char* dir : {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/"}) {
        std::string path = dir + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// ---- rm, mkdir, mv, cp ----------------------------------------------------

// Checks every operand, then becomes the host's program.
int RunConfined(const Appliance& appliance, const std::string& name, int argc, char** argv) {
    bool moves = name == "mv" || name == "cp";
    struct Operand {
        const char* text;
        bool target;  // written into: its own link is followed
    };
    std::vector<Operand> operands;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && moves && (arg == "-t" || arg == "--target-directory") && i + 1 < argc) {
            operands.push_back({argv[++i], true});
        } else if (options && moves && arg.starts_with("--target-directory=")) {
            operands.push_back({argv[i] + std::strlen("--target-directory="), true});
        } else if (options && name == "mkdir" && arg == "-m" && i + 1 < argc) {
            ++i;
        } else if (!(options && arg.starts_with("-") && arg.size() > 1)) {
            operands.push_back({argv[i], name == "mkdir"});
        }
    }
    bool explicitTarget = std::any_of(operands.begin(), operands.end(), [&](const Operand& o) { return o.target; });
    if (moves && !explicitTarget && !operands.empty()) operands.back().target = true;
    for (const Operand& operand : operands) {
        if (!appliance.Holds(operand.text, operand.target)) {
            std::fprintf(stderr, "%s: refused outside the simulated appliance: %s\n", name.c_str(), operand.text);
            return 1;
        }
    }
    auto host = HostProgram(name);
    if (!host) {
        std::fprintf(stderr, "%s: not found on the host\n", name.c_str());
        return 127;
    }
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(name.c_str());
    args.push_back(nullptr);
    ::execv(host->c_str(), args.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", name.c_str(), host->c_str(), std::strerror(errno));
    return 126;
}

// ---- dd ---------------------------------------------------------------------

struct DdOperands {
    std::string in, out;  // empty: standard input, standard output
    bool hasIn = false, hasOut = false;
    uint64_t ibs = 512, obs = 512;
    bool reblock = true;  // false once bs= is given: each record is written as read
    std::optional<uint64_t> count;
    uint64_t skip = 0, seek = 0;
    bool countBytes = false, skipBytes = false, seekBytes = false, fullBlock = false;
    bool notrunc = false, excl = false, nocreat = false, fsync = false, fdatasync = false;
    enum class Status { Default, NoTransfer, None } status = Status::Default;
};

[[noreturn]] void Usage(const char* what, std::string_view value) {
    std::fprintf(stderr, "dd: %s '%.*s'\nTry 'dd --help' for more information.\n", what, static_cast<int>(value.size()),
                 value.data());
    std::exit(1);
}

// A count with dd's multiplier suffixes, and products like 2x512.
std::optional<uint64_t> ParseCount(std::string_view text) {
    uint64_t product = 1;
    for (;;) {
        size_t x = text.find('x');
        std::string_view factor = text.substr(0, x);
        size_t digits = 0;
        while (digits < factor.size() && factor[digits] >= '0' && factor[digits] <= '9') ++digits;
        if (digits == 0) return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(factor[i] - '0');
        }
        std::string_view suffix = factor.substr(digits);
        struct Unit {
            std::string_view suffix;
            uint64_t size;
        };
        static constexpr Unit kUnits[] = {
            {"", 1},
            {"c", 1},
            {"w", 2},
            {"b", 512},
            {"k", 1024},
            {"K", 1024},
            {"KiB", 1024},
            {"kB", 1000},
            {"M", 1u << 20},
            {"MiB", 1u << 20},
            {"MB", 1000000},
            {"G", 1u << 30},
            {"GiB", 1u << 30},
            {"GB", 1000000000},
            {"T", uint64_t{1} << 40},
            {"TiB", uint64_t{1} << 40},
            {"TB", 1000000000000},
        };
        auto unit =
            std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.suffix == suffix; });
        if (unit == std::end(kUnits)) return std::nullopt;
        if (value != 0 && unit->size > UINT64_MAX / value) return std::nullopt;
        value *= unit->size;
        if (value != 0 && product > UINT64_MAX / value) return std::nullopt;
        product *= value;
        if (x == std::string_view::npos) return product;
        text.remove_prefix(x + 1);
    }
}

DdOperands ParseDd(int argc, char** argv) {
    DdOperands o;
    std::optional<uint64_t> bs, ibs, obs;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string_view::npos) Usage("unrecognized operand", arg);
        std::string_view key = arg.substr(0, eq), value = arg.substr(eq + 1);
        auto number = [&](bool positive) {
            auto n = ParseCount(value);
            if (!n || (positive && *n == 0)) {
                std::fprintf(stderr, "dd: invalid number: '%.*s'\n", static_cast<int>(value.size()), value.data());
                std::exit(1);
            }
            return *n;
        };
        // A comma-separated list of words, each set by `apply`.
        auto words = [&](const char* what, auto apply) {
            for (size_t at = 0; at <= value.size();) {
                size_t comma = std::min(value.find(',', at), value.size());
                std::string_view word = value.substr(at, comma - at);
                if (!apply(word)) Usage(what, word);
                at = comma + 1;
            }
        };
        if (key == "if") {
            o.in = std::string(value);
            o.hasIn = true;
        } else if (key == "of") {
            o.out = std::string(value);
            o.hasOut = true;
        } else if (key == "bs") {
            bs = number(true);
        } else if (key == "ibs") {
            ibs = number(true);
        } else if (key == "obs") {
            obs = number(true);
        } else if (key == "count") {
            o.count = number(false);
        } else if (key == "skip" || key == "iseek") {
            o.skip = number(false);
        } else if (key == "seek" || key == "oseek") {
            o.seek = number(false);
        } else if (key == "conv") {
            words("invalid conversion:", [&o](std::string_view w) {
                if (w == "notrunc") return o.notrunc = true;
                if (w == "excl") return o.excl = true;
                if (w == "nocreat") return o.nocreat = true;
                if (w == "fsync") return o.fsync = true;
                if (w == "fdatasync") return o.fdatasync = true;
                return false;
            });
        } else if (key == "iflag") {
            words("invalid input flag:", [&o](std::string_view w) {
                if (w == "count_bytes") return o.countBytes = true;
                if (w == "skip_bytes") return o.skipBytes = true;
                if (w == "fullblock") return o.fullBlock = true;
                return false;
            });
        } else if (key == "oflag") {
            words("invalid output flag:",
                  [&o](std::string_view w) { return w == "seek_bytes" && (o.seekBytes = true); });
        } else if (key == "status") {
            if (value == "none")
                o.status = DdOperands::Status::None;
            else if (value == "noxfer")
                o.status = DdOperands::Status::NoTransfer;
            else if (value == "progress")
                o.status = DdOperands::Status::Default;
            else
                Usage("invalid status level:", value);
        } else {
            Usage("unrecognized operand", arg);
        }
    }
    if (bs) {
        o.ibs = o.obs = *bs;
        o.reblock = false;
    } else {
        if (ibs) o.ibs = *ibs;
        if (obs) o.obs = *obs;
    }
    if (o.nocreat && o.excl) {
        std::fprintf(stderr, "dd: cannot combine excl and nocreat\nTry 'dd --help' for more information.\n");
        std::exit(1);
    }
    return o;
}

// Sizes as dd reports them: "3.1 MB", "118 kB".
std::string Human(double value, double base, const char* const* units, int digits) {
    int unit = 0;
    while (value >= base && units[unit + 1] != nullptr) {
        value /= base;
        ++unit;
    }
    char text[32];
    int decimals = unit > 0 && value < (digits == 2 ? 10 : 100) ? 1 : 0;
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

struct Records {
    uint64_t full = 0, partial = 0;
};

class DdCopy {
public:
    explicit DdCopy(const DdOperands& o) : o_(o) {}

    // Bytes read from the input when it is a simulated partition device:
    // flash reads that a real board's chip would take time for.
    uint64_t deviceBytesRead = 0;
    // A power cut in the middle of the copy: the bytes copied before it.
    uint64_t stopAfter = UINT64_MAX;

    int Run(bool inputIsDevice) {
        auto started = std::chrono::steady_clock::now();
        bool ok = Copy();
        if (inputIsDevice) deviceBytesRead = bytesIn_;
        if (o_.status != DdOperands::Status::None) {
            std::fprintf(stderr, "%" PRIu64 "+%" PRIu64 " records in\n%" PRIu64 "+%" PRIu64 " records out\n", in_.full,
                         in_.partial, out_.full, out_.partial);
        }
        if (ok && o_.status == DdOperands::Status::Default) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            static const char* const kSi[] = {"B", "kB", "MB", "GB", "TB", nullptr};
            static const char* const kIec[] = {"B", "KiB", "MiB", "GiB", "TiB", nullptr};
            auto bytes = static_cast<double>(bytesOut_);
            std::string sizes = bytesOut_ < 1000
                                    ? std::string()
                                    : " (" + Human(bytes, 1000, kSi, 2) + ", " + Human(bytes, 1024, kIec, 2) + ")";
            std::string rate = seconds > 0 ? Human(bytes / seconds, 1000, kSi, 3) : "Infinity B";
            std::fprintf(stderr, "%" PRIu64 " bytes%s copied, %g s, %s/s\n", bytesOut_, sizes.c_str(), seconds,
                         rate.c_str());
        }
        return ok ? 0 : 1;
    }

private:
    const char* InName() const { return o_.hasIn ? o_.in.c_str() : "standard input"; }
    const char* OutName() const { return o_.hasOut ? o_.out.c_str() : "standard output"; }

    bool Fail(const char* what, const char* name) {
        std::fprintf(stderr, "dd: %s '%s': %s\n", what, name, std::strerror(errno));
        return false;
    }

    bool Open() {
        if (o_.hasIn) {
            in_fd_ = velq::base::Fd(::open(o_.in.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in_fd_) return Fail("failed to open", InName());
        }
        uint64_t seekTo = o_.seekBytes ? o_.seek : o_.seek * o_.obs;
        if (o_.hasOut) {
            int flags = O_WRONLY | O_CLOEXEC | (o_.nocreat ? 0 : O_CREAT) | (o_.excl ? O_EXCL : 0) |
                        (o_.seek == 0 && !o_.notrunc ? O_TRUNC : 0);
            out_fd_ = velq::base::Fd(::open(o_.out.c_str(), flags, 0666));
            if (!out_fd_) return Fail("failed to open", OutName());
        }
        int in = o_.hasIn ? in_fd_.Get() : 0, out = o_.hasOut ? out_fd_.Get() : 1;
        struct stat st {};
        inRegular_ = ::fstat(in, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
        if (seekTo != 0) {
            if (::lseek(out, static_cast<off_t>(seekTo), SEEK_CUR) < 0) return Fail("cannot seek in", OutName());
            if (!o_.notrunc && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode) &&
                ::ftruncate(out, static_cast<off_t>(seekTo)) != 0) {
                return Fail("failed to truncate to " + std::to_string(seekTo) + " bytes in output file", OutName());
            }
        }
        uint64_t skipBy = o_.skipBytes ? o_.skip : o_.skip * o_.ibs;
        if (skipBy != 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && skipBy > static_cast<uint64_t>(st.st_size) &&
            o_.status != DdOperands::Status::None) {
            std::fprintf(stderr, "dd: %s: cannot skip to specified offset\n", InName());
        }
        if (skipBy != 0 && ::lseek(in, static_cast<off_t>(skipBy), SEEK_CUR) < 0) {
            // A pipe: read past what is skipped.
            std::string scrap(std::min<uint64_t>(skipBy, 1u << 16), '\0');
            while (skipBy > 0) {
                ssize_t got = ::read(in, scrap.data(), std::min<uint64_t>(skipBy, scrap.size()));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return Fail("error reading", InName());
                if (got == 0) break;
                skipBy -= static_cast<uint64_t>(got);
            }
        }
        return true;
    }
    bool Fail(const std::string& what, const char* name) { return Fail(what.c_str(), name); }

    // Reads up to `want` bytes; a regular file or fullblock keeps reading
    // until it has them or the input ends, as one record of a pipe is one read.
    ssize_t Fill(int fd, char* into, size_t want, bool whole) {
        size_t have = 0;
        while (have < want) {
            ssize_t got = ::read(fd, into + have, want - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return have > 0 ? static_cast<ssize_t>(have) : -1;
            if (got == 0) break;
            have += static_cast<size_t>(got);
            if (!whole) break;
        }
        return static_cast<ssize_t>(have);
    }

    bool Copy() {
        if (!Open()) return false;
        int in = o_.hasIn ? in_fd_.Get() : 0, out = o_.hasOut ? out_fd_.Get() : 1;
        uint64_t byteLimit = !o_.count ? UINT64_MAX : o_.countBytes ? *o_.count : UINT64_MAX;
        if (o_.count && !o_.countBytes && inRegular_) {
            byteLimit = *o_.count > UINT64_MAX / o_.ibs ? UINT64_MAX : *o_.count * o_.ibs;
        }
        byteLimit = std::min(byteLimit, stopAfter);
        // Regular input is read many records at a time: its reads come back
        // whole, so the records are counted from the byte count alone. The
        // buffer is left unfilled and no larger than the input: clearing and
        // faulting in pages cost more than the copy of a small partition.
        constexpr uint64_t kLarge = 256u << 10;
        uint64_t perRead = o_.ibs;
        struct stat st {};
        if (inRegular_ && ::fstat(in, &st) == 0) {
            uint64_t left = std::min<uint64_t>(byteLimit, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
            uint64_t wanted = std::min(kLarge, std::max<uint64_t>(left, 1));
            perRead = (wanted + o_.ibs - 1) / o_.ibs * o_.ibs;
        }
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(perRead)]);
        uint64_t recordsLeft = o_.count && !o_.countBytes && !inRegular_ ? *o_.count : UINT64_MAX;
        bool ok = true;
        while (bytesIn_ < byteLimit && recordsLeft > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(perRead, byteLimit - bytesIn_));
            ssize_t got = Fill(in, buffer.get(), want, inRegular_ || o_.fullBlock);
            if (got < 0) {
                ok = Fail("error reading", InName());
                break;
            }
            if (got == 0) break;
            auto n = static_cast<uint64_t>(got);
            bytesIn_ += n;
            --recordsLeft;
            in_.full += n / o_.ibs;
            in_.partial += n % o_.ibs != 0 ? 1 : 0;
            uint64_t before = bytesOut_;
            for (size_t done = 0; done < n;) {
                ssize_t put = ::write(out, buffer.get() + done, n - done);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    if (put == 0) errno = ENOSPC;
                    ok = Fail("error writing", OutName());
                    break;
                }
                done += static_cast<size_t>(put);
                bytesOut_ += static_cast<uint64_t>(put);
            }
            if (!o_.reblock) {
                uint64_t written = bytesOut_ - before;
                out_.full += written / o_.obs;
                out_.partial += written % o_.obs != 0 ? 1 : 0;
            }
            if (!ok) break;
        }
        if (o_.reblock) out_ = {bytesOut_ / o_.obs, bytesOut_ % o_.obs != 0 ? 1u : 0u};
        if (ok && (o_.fsync || o_.fdatasync) && (o_.fsync ? ::fsync(out) : ::fdatasync(out)) != 0) {
            ok = Fail("fsync failed for", OutName());
        }
        if (o_.hasOut && out_fd_.Close() != 0 && ok) ok = Fail("closing output file", OutName());
        return ok;
    }

    const DdOperands& o_;
    velq::base::Fd in_fd_, out_fd_;
    bool inRegular_ = false;
    uint64_t bytesIn_ = 0, bytesOut_ = 0;
    Records in_, out_;
};

int RunDd(const Appliance& appliance, int argc, char** argv) {
    DdOperands o = ParseDd(argc, argv);
    if (o.hasOut && !appliance.Holds(o.out, true)) {
        std::fprintf(stderr, "dd: refused to write outside the simulated appliance: %s\n", o.out.c_str());
        return 1;
    }
    auto device = [&](bool has, const std::string& path) -> std::optional<int> {
        if (!has) return std::nullopt;
        auto ref = flashsim::Identify(NormalisePath(path));
        if (!ref || ref->root != appliance.root()) return std::nullopt;
        return ref->index;
    };
    std::optional<int> from = device(o.hasIn, o.in), to = device(o.hasOut, o.out);
    DdCopy copy(o);
    if (!from && !to) return copy.Run(false);

    // One session from the fault check to the end: the lock also keeps a
    // second dd from copying through a file this one is still writing.
    flashsim::Session s;
    auto syncFailed = [](const char* when) {
        std::fprintf(stderr, "dd: cannot sync the simulated flash %s: %s\n", when, std::strerror(errno));
        return 1;
    };
    if (!s.Open(appliance.root())) return syncFailed("before the copy");
    // Each device counts its dd, also when the other one's fault strikes.
    std::optional<std::pair<int, int>> struck;  // device, errno
    for (const auto& dev : {from, to}) {
        if (!dev) continue;
        const flashsim::Fault* fault = s.Count(flashsim::Operation::Dd, *dev);
        if (fault != nullptr && !struck) struck = std::pair{*dev, fault->error};
    }
    if (struck) {
        s.Store();
        std::fprintf(stderr, "dd: simulated failure on /dev/mtd%d: %s\n", struck->first, std::strerror(struck->second));
        return 1;
    }
    const flashsim::Fault* cut = nullptr;
    for (const auto& dev : {from, to}) {
        if (dev && cut == nullptr) cut = s.StruckCut(flashsim::Operation::Dd, *dev);
    }
    if (!s.Reconcile()) {
        s.Store();
        return syncFailed("before the copy");
    }
    if (cut != nullptr && cut->moment == flashsim::CutMoment::NotBegun) flashsim::PowerCut(s, *cut);
    if (cut != nullptr && cut->moment == flashsim::CutMoment::Torn) {
        // Half of what the copy would have read: a prefix on the flash or in
        // the file it writes.
        struct stat st {};
        const uint64_t size = from                                        ? s.config().Find(*from)->size
                              : o.hasIn && ::stat(o.in.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                                          : 0;
        copy.stopAfter = size / 2;
    }
    int status = copy.Run(from.has_value());
    // The device time of the copy: what it read of the flash, and, when it
    // saved a device into a file, that file, so that copying it back onto a
    // device is known as the roll-back's restore.
    if (const flashsim::Window* w = from ? s.config().Find(*from) : nullptr; w != nullptr) {
        flashsim::ChargeRead(s, *w, copy.deviceBytesRead);
        if (status == 0 && o.hasOut && !to && cut == nullptr) flashsim::NoteBackupFile(s, *w, NormalisePath(o.out));
    }
    if (to && !from && o.hasIn && flashsim::runlog::SavedByThisRun(appliance.root(), NormalisePath(o.in)))
        s.MarkRestore();
    // What dd wrote is on the chip (and in every overlapping window) now.
    if (!s.Reconcile() || !s.Store()) return syncFailed("after the copy");
    if (cut != nullptr) flashsim::PowerCut(s, *cut);
    return status;
}

// Where each program's link sits: how many folders below the appliance's
// root its folder is.
struct Program {
    std::string_view name;
    int depth;
    int (*run)(const Appliance& appliance, const std::string& name, int argc, char** argv);
};

// The programs that stand in for the appliance's own take the arguments
// after their name.
template <int (*kRun)(const std::string& root, int argc, char** argv)>
int StandIn(const Appliance& appliance, const std::string&, int argc, char** argv) {
    return kRun(appliance.root(), argc - 1, argv + 1);
}

int PgTool(const Appliance& appliance, const std::string& name, int argc, char** argv) {
    return velq::sim::RunPgTool(appliance.root(), name.c_str(), argc - 1, argv + 1);
}

constexpr Program kPrograms[] = {
    {"dd", 1, [](const Appliance& a, const std::string&, int argc, char** argv) { return RunDd(a, argc, argv); }},
    {"rm", 1, RunConfined},
    {"mkdir", 1, RunConfined},
    {"mv", 1, RunConfined},
    {"cp", 1, RunConfined},
    {"ps", 1, StandIn<velq::sim::RunPs>},
    {"kill", 1, StandIn<velq::sim::RunKill>},
    {"killall", 2, StandIn<velq::sim::RunKillall>},
    {"ifconfig", 1, StandIn<velq::sim::RunIfconfig>},
    {"su", 1, StandIn<velq::sim::RunSu>},
    {"psql", 4, PgTool},
    {"dropdb", 4, PgTool},
};

}  // namespace

int main(int argc, char** argv) {
    std::string path = NormalisePath(StartedThrough(argc > 0 ? argv[0] : ""));
    std::string name = CommandName(path);
    const Program* program =
        std::find_if(std::begin(kPrograms), std::end(kPrograms), [&name](const Program& p) { return p.name == name; });
    if (program == std::end(kPrograms)) {
        std::string names;
        for (const Program& p : kPrograms) names += (names.empty() ? "" : ", ") + std::string(p.name);
        std::fprintf(stderr, "%s: not a program of the simulated appliance (%s)\n", name.c_str(), names.c_str());
        return 2;
    }
    std::string root = Parent(path);
    for (int level = 0; level < program->depth; ++level) root = Parent(root);
    if (root == "/") {
        std::fprintf(stderr, "%s: started outside a simulated appliance's program folders: %s\n", name.c_str(),
                     path.c_str());
        return 2;
    }
    return program->run(Appliance(root), name, argc, argv);
}
