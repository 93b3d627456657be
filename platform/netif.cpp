#include "platform/netif.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/root.hpp"

namespace velq::platform {
namespace {

// A state file is a handful of short lines; anything past this is not ours.
constexpr std::streamsize kMaxStateBytes = 64 * 1024;

struct SimAnswers {
    int socketErrno = 0;
    int ethtoolErrno = 0;
    int mtuErrno = 0;
    uint32_t speed = 1000;
    uint8_t duplex = 1;
};

std::optional<int> ParseErrnoWord(std::string_view word) {
    if (word == "ok") return 0;
    if (!word.starts_with("errno:")) return std::nullopt;
    word.remove_prefix(6);
    struct Name {
        std::string_view name;
        int value;
    };
    for (const Name& n : {Name{"EOPNOTSUPP", EOPNOTSUPP}, Name{"ENODEV", ENODEV}, Name{"EIO", EIO},
                          Name{"EPERM", EPERM}, Name{"EMFILE", EMFILE}, Name{"EINVAL", EINVAL}}) {
        if (word == n.name) return n.value;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size() || value <= 0) return std::nullopt;
    return value;
}

template <typename T>
std::optional<T> ParseUnsigned(std::string_view word) {
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::string_view Trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool KnownInterface(const char* interface) {
    return interface != nullptr && (std::strcmp(interface, "eth0") == 0 || std::strcmp(interface, "lo") == 0);
}

std::string StatePath(const std::string& root, const char* interface, const char* suffix) {
    return root + "/sim/" + interface + suffix;
}

// A malformed line is ignored and leaves the default answer in place.
SimAnswers ReadAnswers(const std::string& root, const char* interface) {
    SimAnswers answers;
    std::ifstream in(StatePath(root, interface, ".conf"), std::ios::binary);
    std::string line;
    std::streamsize seen = 0;
    while (seen < kMaxStateBytes && std::getline(in, line)) {
        seen += static_cast<std::streamsize>(line.size()) + 1;
        std::string_view text = line;
        if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
        text = Trim(text);
        size_t gap = text.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        std::string_view key = text.substr(0, gap);
        std::string_view value = Trim(text.substr(gap));
        if (key == "socket" || key == "ethtool" || key == "mtu") {
            auto err = ParseErrnoWord(value);
            if (!err) continue;
            (key == "socket" ? answers.socketErrno : key == "ethtool" ? answers.ethtoolErrno : answers.mtuErrno) = *err;
        } else if (key == "speed") {
            if (auto speed = ParseUnsigned<uint32_t>(value)) answers.speed = *speed;
        } else if (key == "duplex") {
            if (auto duplex = ParseUnsigned<uint8_t>(value)) answers.duplex = *duplex;
        }
    }
    return answers;
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ::unlink(path.c_str());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

Fd OpenNetSocket() {
    std::string root = Root();
    if (!root.empty()) {
        if (int err = ReadAnswers(root, "eth0").socketErrno; err != 0) {
            errno = err;
            return Fd();
        }
    }
    // A socket changes nothing on the host; the requests made on it do, and
    // those are answered from the simulated state under a root.
    return Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

int QueryEthLink(const Fd& socket, const char* interface, EthLink* link) {
    std::string root = Root();
    if (!root.empty()) {
        if (!KnownInterface(interface)) {
            errno = ENODEV;
            return -1;
        }
        SimAnswers answers = ReadAnswers(root, interface);
        if (answers.ethtoolErrno != 0) {
            errno = answers.ethtoolErrno;
            return -1;
        }
        link->speed = answers.speed;
        link->duplex = answers.duplex;
        return 0;
    }
    struct ethtool_cmd command {};
    command.cmd = ETHTOOL_GSET;
    struct ifreq request {};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&command);
    if (::ioctl(socket.Get(), SIOCETHTOOL, &request) != 0) return -1;
    link->speed = ethtool_cmd_speed(&command);
    link->duplex = command.duplex;
    return 0;
}

int QueryMtu(const Fd& socket, const char* interface) {
    std::string root = Root();
    if (!root.empty()) {
        if (!KnownInterface(interface)) {
            errno = ENODEV;
            return -1;
        }
        if (int err = ReadAnswers(root, interface).mtuErrno; err != 0) {
            errno = err;
            return -1;
        }
        int mtu = ReadSimMtu(root, interface);
        if (mtu < 0) errno = EIO;
        return mtu;
    }
    struct ifreq request {};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    if (::ioctl(socket.Get(), SIOCGIFMTU, &request) != 0) return -1;
    return request.ifr_mtu;
}

void Sleep(std::chrono::milliseconds duration) {
    std::string root = Root();
    if (!root.empty()) {
        MakeDir(root + "/var");
        MakeDir(root + "/var/log");
        std::ofstream(root + "/var/log/sleep.calls", std::ios::app) << "sleep " << duration.count() << "\n";
        double scale = 0;
        if (const char* text = std::getenv("VELQ_SIM_SLEEP_SCALE"); text != nullptr) {
            char* end = nullptr;
            double parsed = std::strtod(text, &end);
            if (end != text && *end == '\0' && parsed > 0 && parsed <= 1) scale = parsed;
        }
        duration = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(duration.count()) * scale));
    }
    if (duration.count() <= 0) return;
    struct timespec left {
        .tv_sec = static_cast<time_t>(duration.count() / 1000),
        .tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L,
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool WriteSimEth(const std::string& root, const char* interface, const SimEthState& state) {
    if (!MakeDir(root + "/sim")) return false;
    std::string conf = "# Simulated " + std::string(interface) + ": how its driver answers.\n" +
                       "socket " + state.socket + "\nethtool " + state.ethtool + "\nspeed " +
                       std::to_string(state.speed) + "\nduplex " + std::to_string(state.duplex) + "\nmtu " +
                       state.mtuQuery + "\n";
    return WriteText(StatePath(root, interface, ".conf"), conf) &&
           WriteText(StatePath(root, interface, ".mtu"), std::to_string(state.mtu) + "\n");
}

int ReadSimMtu(const std::string& root, const char* interface) {
    std::ifstream in(StatePath(root, interface, ".mtu"), std::ios::binary);
    if (!in) return 1500;
    char text[32] = {};
    in.read(text, sizeof text - 1);
    std::string_view value = Trim(std::string_view(text, static_cast<size_t>(in.gcount())));
    auto mtu = ParseUnsigned<int>(value);
    return mtu && *mtu > 0 ? *mtu : -1;
}

bool InstallSimIfconfig(const std::string& root) {
    if (!MakeDir(root + "/sbin") || !MakeDir(root + "/sim") || !MakeDir(root + "/var") ||
        !MakeDir(root + "/var/log")) {
        return false;
    }
    const std::string script =
        "#!/bin/sh\n"
        "# ifconfig of the simulated appliance: records its call, sets the MTU of eth0.\n"
        "root=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
        "echo \"ifconfig $*\" >> \"$root/var/log/ifconfig.calls\"\n"
        "[ \"$1\" = eth0 ] || { echo \"$1: error fetching interface information: Device not found\" >&2; exit 1; }\n"
        "if [ \"$#\" -eq 3 ] && [ \"$2\" = mtu ]; then\n"
        "  case \"$3\" in ''|*[!0-9]*) echo 'SIOCSIFMTU: Invalid argument' >&2; exit 1;; esac\n"
        "  echo \"$3\" > \"$root/sim/eth0.mtu\"\n"
        "fi\n"
        "exit 0\n";
    return WriteText(root + "/sbin/ifconfig", script, 0755);
}

}  // namespace velq::platform
