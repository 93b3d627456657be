// The appliance's database tools and the su they are run through, on a
// simulated appliance: su runs the command for a user of the appliance's own
// /etc/passwd, and psql/dropdb reach the PostgreSQL server that
// ROOT/sim/pgsql.conf names (docs/simulated-database.md).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/appliance_programs.hpp"

namespace velq::sim {
namespace {

struct Account {
    std::string name;
    std::string home;
};

// Splits each /etc/passwd line at every colon and takes the first line whose first field equals
// name and that has at least six fields. The sixth field is the home, so
// "pg:x:26:26::/var/lib/pg:/bin/sh" gives "/var/lib/pg". An empty name never matches.
std::optional<Account> FindAccount(const std::string& root, std::string_view name) {
    std::ifstream in(root + "/etc/passwd");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t colon; (colon = line.find(':', from)) != std::string::npos; from = colon + 1) {
            fields.push_back(line.substr(from, colon - from));
        }
        fields.push_back(line.substr(from));
        if (fields.size() >= 6 && !fields[0].empty() && fields[0] == name) return Account{fields[0], fields[5]};
    }
    return std::nullopt;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// KEY VALUE lines, # comments.
std::map<std::string, std::string> ReadSettings(const std::string& path, bool* present) {
    std::map<std::string, std::string> settings;
    std::ifstream in(path);
    *present = in.is_open();
    for (std::string line; std::getline(in, line);) {
        // The key is the first word and the value is the rest of the line, with trailing spaces,
        // tabs and CR removed: "  port  5433 \r" gives port = "5433". A line with only a key is
        // skipped, a later key replaces an earlier one, and present tells whether the file opened.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t space = line.find_first_of(" \t", start);
        if (space == std::string::npos) continue;
        size_t value = line.find_first_not_of(" \t", space);
        size_t end = line.find_last_not_of(" \t\r");
        if (value == std::string::npos) continue;
        settings[line.substr(start, space - start)] = line.substr(value, end + 1 - value);
    }
    return settings;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The appliance's server is an older release, on which "WITH OIDS" is a
// table option; the host's server (12 and later) refuses it. The option adds
// only the hidden oid column, which nothing of the system reads, so it is
// dropped on the way.
std::string DropWithOids(std::string sql) {
    // Matching runs on an upper-cased copy of the same length, so positions found in it apply to
    // sql; both strings are cut alike to stay aligned.
    std::string upper = sql;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    constexpr std::string_view kOption = "WITH OIDS";
    for (size_t at = upper.find(kOption); at != std::string::npos; at = upper.find(kOption, at)) {
        size_t end = at + kOption.size();
        // Only the whole phrase is dropped, together with the spaces and tabs before it: "... (a
        // int) WITH OIDS;" becomes "... (a int);", while "WITH OIDSX" is kept. Only a single space
        // between WITH and OIDS matches.
        bool whole = (at == 0 || !IsWordChar(upper[at - 1])) && (end == upper.size() || !IsWordChar(upper[end]));
        if (!whole) {
            at = end;
            continue;
        }
        size_t from = at;
        while (from > 0 && (upper[from - 1] == ' ' || upper[from - 1] == '\t')) --from;
        sql.erase(from, end - from);
        upper.erase(from, end - from);
        at = from;
    }
    return sql;
}

}  // namespace

// Options are -, -l or --login, -c CMD or --command=CMD, and one user name, which defaults to
// root. Anything else, including a second name, fails with status 1. The account only sets HOME,
// USER and LOGNAME. On success the process becomes /bin/sh, given -c CMD when a command was
// passed, and 126 is returned only if that exec fails.
int RunSu(const std::string& root, int argc, char** argv) {
    bool login = false;
    std::optional<std::string> command;
    std::string user = "root";
    bool named = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-" || arg == "-l" || arg == "--login") {
            login = true;
        } else if ((arg == "-c" || arg == "--command") && i + 1 < argc) {
            command = argv[++i];
        } else if (arg.starts_with("--command=")) {
            command = std::string(arg.substr(10));
        } else if (!arg.starts_with("-") && !named) {
            user = arg;
            named = true;
        } else {
            std::fprintf(stderr, "su: unsupported argument %s\n", argv[i]);
            return 1;
        }
    }
    std::optional<Account> account = FindAccount(root, user);
    if (!account) {
        std::fprintf(stderr, "su: user %s does not exist\n", user.c_str());
        return 1;
    }

    // The appliance's programs first; the command belongs to the appliance.
    std::string path = root + "/bin:" + root + "/usr/bin:" + root + "/sbin:" + root + "/usr/sbin";
    const char* host = std::getenv("PATH");
    // A PATH that already begins with the appliance's folders is kept as it is, so nested su calls
    // do not prepend them again; without a host PATH, /usr/bin:/bin follows.
    if (host != nullptr && std::string_view(host).starts_with(path + ":")) {
        path = host;
    } else {
        path += std::string(":") + (host != nullptr ? host : "/usr/bin:/bin");
    }
    std::string home = root + account->home;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("VELQ_ROOT", root.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", account->name.c_str(), 1);
    ::setenv("LOGNAME", account->name.c_str(), 1);
    // A login changes to the home when it is a directory and otherwise to the root; failing to
    // change only warns.
    if (login && ::chdir(IsDirectory(home) ? home.c_str() : root.c_str()) != 0) {
        std::fprintf(stderr, "su: cannot change to %s\n", home.c_str());
    }

    std::vector<char*> args;
    std::string shell = "sh";
    std::string dashC = "-c";
    args.push_back(shell.data());
    if (command) {
        args.push_back(dashC.data());
        args.push_back(command->data());
    }
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    std::perror("su: /bin/sh");
    return 126;
}

// Every call is first appended to var/log/programs.calls, written under the appliance's own
// program path; without sim/pgsql.conf nothing more happens. Otherwise host, port and user become
// PGHOST, PGPORT and PGUSER, with user falling back to USER as su sets it. The process then
// becomes the tool from the configured bin folder, and 127 means that exec failed.
int RunPgTool(const std::string& root, const char* tool, int argc, char** argv) {
    std::string call = root + "/usr/velq/pgsql/bin/" + tool;
    for (int i = 0; i < argc; ++i) call += " " + std::string(argv[i]);
    std::ofstream(root + "/var/log/programs.calls", std::ios::app) << call << "\n";

    bool present = false;
    auto settings = ReadSettings(root + "/sim/pgsql.conf", &present);
    if (!present) return 0;  // no server: the call is only recorded

    if (settings.count("host") != 0) ::setenv("PGHOST", settings["host"].c_str(), 1);
    if (settings.count("port") != 0) ::setenv("PGPORT", settings["port"].c_str(), 1);
    if (settings.count("user") != 0) {
        ::setenv("PGUSER", settings["user"].c_str(), 1);
    } else if (const char* user = std::getenv("USER")) {
        ::setenv("PGUSER", user, 1);
    }
    std::string bin = settings.count("bin") != 0 ? settings["bin"] : "/usr/lib/postgresql/15/bin";
    std::string program = bin + "/" + tool;

    std::vector<std::string> words{tool};
    for (int i = 0; i < argc; ++i) {
        // For psql, every argument passes through DropWithOids, not only SQL text.
        words.emplace_back(std::strcmp(tool, "psql") == 0 ? DropWithOids(argv[i]) : std::string(argv[i]));
    }
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", tool, program.c_str(), std::strerror(errno));
    return 127;
}

}  // namespace velq::sim
