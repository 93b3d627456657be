// The photo database step against a real PostgreSQL server: a cluster of its
// own in a temporary folder, reached through the simulated appliance's su and
// psql exactly as the appliance's commands are written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/migration.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::platform::ShellQuote;
using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

// Folder of the PostgreSQL 15 server programs; when initdb, pg_ctl or psql is missing there, every
// test is skipped rather than failed.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// The exit code, or -1 when the command could not be started or ended abnormally, and the merged
// output.
struct Output {
    int status;
    std::string text;
};

Output Shell(const std::string& command) {
    // Appending 2>&1 puts the command's error messages into the same pipe, so assertions can print
    // them.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string text;
    char buffer[4096];
    // Reads until fread returns 0, collecting output of any length in 4096-byte chunks.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    int status = ::pclose(pipe);
    // pclose returns a wait status; a command that did not exit normally is reported as -1, the
    // same as a failed popen.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The server refuses to run as root: then the cluster belongs to nobody.
std::string AsServerUser(const std::string& command) {
    // The prefix is added only when the effective user is root; otherwise the current user runs
    // the server and owns the cluster.
    return ::geteuid() == 0 ? "runuser -u nobody -- " + command : command;
}

class PhotoDatabaseTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. Each early return leaves running_ false: SetUp turns a
    // missing cluster_ into a skip and a failed setup into a failure carrying setupError_.
    static void SetUpTestSuite() {
        if (!Exists(std::string(kPgBin) + "/initdb") || !Exists(std::string(kPgBin) + "/pg_ctl") ||
            !Exists(std::string(kPgBin) + "/psql")) {
            return;
        }
        // cluster_ is created only once the programs are found, so a null cluster_ is what tells
        // SetUp to skip.
        cluster_ = std::make_unique<TempDir>();
        ::chmod(cluster_->Path().c_str(), 0711);
        // Folder() needs cluster_, so it must follow its creation.
        std::string folder = Folder();
        ::mkdir(folder.c_str(), 0700);
        // As root the server runs as nobody, so nobody must own the cluster folder; the 0711 on
        // the temporary folder lets nobody pass through it.
        if (::geteuid() == 0) {
            struct passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                setupError_ = "cannot give the cluster folder to nobody";
                return;
            }
        }
        std::string data = folder + "/data";
        // LC_ALL=C keeps initdb independent of the host's locale; trust authentication with
        // superuser admin lets psql connect without a password.
        Output init = Shell(AsServerUser("env LC_ALL=C " + std::string(kPgBin) + "/initdb -D " + ShellQuote(data) +
                                         " -U admin --auth=trust -E UTF8 --no-sync"));
        if (init.status != 0) {
            setupError_ = "initdb failed: " + init.text;
            return;
        }
        // Only a Unix socket, in the cluster's own folder; a throw-away
        // cluster needs no durability.
        std::ofstream(data + "/postgresql.conf", std::ios::app)
            << "listen_addresses = ''\nunix_socket_directories = '" << folder << "'\n"
            << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
        // -w makes pg_ctl wait until the server accepts connections, so the first statements in
        // SetUp do not race its start.
        Output start = Shell(AsServerUser(std::string(kPgBin) + "/pg_ctl -D " + ShellQuote(data) + " -w -l " +
                                          ShellQuote(folder + "/server.log") + " start"));
        if (start.status != 0) {
            // The server log is appended because pg_ctl's own output seldom says why the start
            // failed.
            setupError_ = "the server did not start: " + start.text + ReadFile(folder + "/server.log");
            return;
        }
        running_ = true;
    }

    // Stops the server before cluster_.reset() removes its folder; fast mode disconnects any
    // clients still attached.
    static void TearDownTestSuite() {
        if (running_) {
            Shell(AsServerUser(std::string(kPgBin) + "/pg_ctl -D " + ShellQuote(Folder() + "/data") +
                               " -m fast -w stop"));
        }
        running_ = false;
        cluster_.reset();
    }

    // Parent of the data folder and the Unix socket folder that PGHOST points at.
    static std::string Folder() { return cluster_->Path() + "/pg"; }

    void SetUp() override {
        if (cluster_ == nullptr) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed in " << kPgBin;
        ASSERT_TRUE(running_) << setupError_;
        // Each test gets a fresh simulated appliance on the standard board; its root is what the
        // updater reaches through VELQ_ROOT.
        box_.emplace(std::vector<std::string>{"--board", "standard"});
        ASSERT_FALSE(HasFailure()) << "velq-sim init";
        root_ = box_->Root();
        // Points the simulated appliance's psql at this suite's socket folder, so the updater's
        // commands reach the real server.
        WriteFile(root_ + "/sim/pgsql.conf", "# the test's own server\nhost " + Folder() + "\n");

        // A photo database as an older release left it, with rows.
        Sql("postgres", "DROP DATABASE IF EXISTS photo");
        // Both databases are dropped and recreated for every test, since all tests share one
        // cluster and earlier ones migrate or drop them.
        Sql("postgres", "DROP DATABASE IF EXISTS mediaserver");
        Sql("postgres", "CREATE DATABASE photo");
        Sql("postgres", "CREATE DATABASE mediaserver");
        // The older layout: timetaken is a timestamp and photo_user has no admin column; one row
        // in each table shows the data survives the migration.
        Sql("photo",
            "CREATE TABLE photo_image(id serial PRIMARY KEY, path text NOT NULL UNIQUE, name varchar(255), "
            "timetaken timestamp, width int, height int);"
            "CREATE TABLE photo_user(id serial PRIMARY KEY, username varchar(64) NOT NULL UNIQUE, "
            "password varchar(64));"
            "INSERT INTO photo_image(path, name, timetaken) VALUES ('/volume1/photo/a.jpg', 'a', "
            "'2006-05-01 10:20:30');"
            "INSERT INTO photo_user(username) VALUES ('guest');");
        // mediaserver gets a table so its later absence shows the drop really ran.
        Sql("mediaserver", "CREATE TABLE media(id serial PRIMARY KEY, path text)");
    }

    // Runs SQL as the cluster's superuser; the rows, fields split by '|'.
    std::string Sql(const std::string& database, const std::string& sql) {
        // -X skips any psqlrc, -At gives unaligned output without headers, and ON_ERROR_STOP=1
        // makes a failing statement exit non-zero so the expectation below reports it.
        Output out = Shell("PGHOST=" + ShellQuote(Folder()) + " PGUSER=admin " + kPgBin + "/psql -X -q -At -v " +
                           "ON_ERROR_STOP=1 " + ShellQuote(database) + " -c " + ShellQuote(sql));
        EXPECT_EQ(out.status, 0) << sql << "\n" << out.text;
        return out.text;
    }

    // One line "data_type|max_length|default|is_nullable", or an empty string when the column does
    // not exist; table and column are placed inside SQL quotes as given.
    std::string Column(const std::string& table, const std::string& column) {
        return Sql("photo",
                   "SELECT data_type, coalesce(character_maximum_length::text, ''), coalesce(column_default, ''), "
                   "is_nullable FROM information_schema.columns WHERE table_name = '" +
                       table + "' AND column_name = '" + column + "'");
    }

    // The simulated appliance's log of the programs it ran, one command line each, read to check
    // what was invoked and in which order.
    std::string Calls() const { return ReadFile(root_ + "/var/log/programs.calls"); }

    // Shared by the whole suite, while box_ and root_ are rebuilt for each test.
    static std::unique_ptr<TempDir> cluster_;
    static bool running_;
    static std::string setupError_;
    std::optional<velq::test::Appliance> box_;
    std::string root_;
};

std::unique_ptr<TempDir> PhotoDatabaseTest::cluster_;
bool PhotoDatabaseTest::running_ = false;
std::string PhotoDatabaseTest::setupError_;

// Resets the updater's global run state, sets the photo update and media server drop values, and
// resets again when it goes out of scope so later tests start clean.
class RunState {
public:
    RunState(int32_t photo, int32_t drop) {
        UPDTIResetRunState();
        gPhotoDBUpdate = photo;
        gDropMediaServerDB = drop;
    }
    ~RunState() { UPDTIResetRunState(); }
};

TEST_F(PhotoDatabaseTest, MigratesTheTablesDropsTheMediaServerAndReindexes) {
    ScopedEnv env("VELQ_ROOT", root_);
    // Photo value 3 with drop value 1 runs the full migration, the drop and the re-indexing.
    RunState state(3, 1);
    EXPECT_EQ(UPDTUpdatePhotoDB(), 0);

    // timetaken becomes varchar(64) with no default; the next query shows the timestamp's text is
    // kept.
    EXPECT_EQ(Column("photo_image", "timetaken"), "character varying|64||YES\n");
    EXPECT_EQ(Sql("photo", "SELECT timetaken FROM photo_image"), "2006-05-01 10:20:30\n") << "kept as text";
    // The new admin column is a boolean defaulting to false, so the existing guest row reads f.
    EXPECT_EQ(Column("photo_user", "admin"), "boolean||false|YES\n");
    EXPECT_EQ(Sql("photo", "SELECT username, admin FROM photo_user"), "guest|f\n");

    EXPECT_EQ(Sql("photo",
                  "SELECT column_name FROM information_schema.columns WHERE table_name = "
                  "'video_comment' ORDER BY ordinal_position"),
              "id\npath\nname\nemail\ncomment\ndate\nupdated\n");
    EXPECT_EQ(Sql("photo",
                  "SELECT column_name FROM information_schema.columns WHERE table_name = "
                  "'video_desc' ORDER BY ordinal_position"),
              "id\npath\ntitle\ndescription\nupdated\n");
    // Contype p is a primary key and u a unique constraint; video_desc's unique one is named
    // video_path_key.
    EXPECT_EQ(Sql("photo",
                  "SELECT conrelid::regclass, conname, contype FROM pg_constraint WHERE conrelid IN "
                  "('video_comment'::regclass, 'video_desc'::regclass) ORDER BY 1, 2"),
              "video_comment|video_comment_pkey|p\nvideo_desc|video_path_key|u\nvideo_desc|video_pkey|p\n");
    EXPECT_EQ(Sql("photo", "SELECT tablename, tableowner FROM pg_tables WHERE tablename LIKE 'video%' ORDER BY 1"),
              "video_comment|admin\nvideo_desc|admin\n");
    Sql("photo", "INSERT INTO video_desc(path, title) VALUES ('/v/a.avi', 'a')");
    // Runs psql without ON_ERROR_STOP or -At; the duplicate path breaks the unique constraint and
    // psql exits 1.
    EXPECT_EQ(Shell("PGHOST=" + ShellQuote(Folder()) + " PGUSER=admin " + kPgBin + "/psql -X -q photo -c " +
                    ShellQuote("INSERT INTO video_desc(path) VALUES ('/v/a.avi')"))
                  .status,
              1)
        << "the path is unique";

    EXPECT_EQ(Sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'mediaserver'"), "0\n");

    std::string calls = Calls();
    EXPECT_NE(calls.find(root_ + "/usr/velq/bin/velqindex -R all\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find(root_ + "/usr/velq/pgsql/bin/dropdb mediaserver\n"), std::string::npos) << calls;
    // The SQL reached the log as one command line, the CREATE TABLE with WITH OIDS followed by the
    // change of owner.
    EXPECT_NE(calls.find("PRIMARY KEY (id)) WITH OIDS;ALTER TABLE video_comment OWNER TO admin;\n"), std::string::npos)
        << "the command as the system sent it\n"
        << calls;
    // Both finds succeed per the checks above, so comparing their positions checks the order.
    EXPECT_LT(calls.find("dropdb"), calls.find("velqindex")) << "re-indexing comes last";

    // A second run finds everything done; its failing commands change nothing.
    EXPECT_EQ(UPDTUpdatePhotoDB(), 0);
    // The column is unchanged and the row inserted earlier is still there, so the repeated
    // statements recreated nothing.
    EXPECT_EQ(Column("photo_image", "timetaken"), "character varying|64||YES\n");
    EXPECT_EQ(Sql("photo", "SELECT count(*) FROM video_desc"), "1\n");
}

TEST_F(PhotoDatabaseTest, DropOnlyLeavesThePhotoTablesAlone) {
    ScopedEnv env("VELQ_ROOT", root_);
    // With photo value 0 only the drop and re-indexing happen.
    RunState state(0, 1);
    EXPECT_EQ(UPDTUpdatePhotoDB(), 0);
    EXPECT_EQ(Sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'mediaserver'"), "0\n");
    EXPECT_EQ(Column("photo_image", "timetaken"), "timestamp without time zone|||YES\n");
    // An empty result means the admin column was never added.
    EXPECT_EQ(Column("photo_user", "admin"), "");
    EXPECT_EQ(Sql("photo", "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'video%'"), "0\n");
    EXPECT_NE(Calls().find("velqindex -R all"), std::string::npos);
}

TEST_F(PhotoDatabaseTest, NothingHappensForAnAdminTheApplianceDoesNotKnow) {
    // A passwd with only root leaves the appliance without its admin account.
    WriteFile(root_ + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    ScopedEnv env("VELQ_ROOT", root_);
    RunState state(3, 1);
    // The step still returns 0 although nothing was migrated or dropped.
    EXPECT_EQ(UPDTUpdatePhotoDB(), 0) << "results are not examined";
    EXPECT_EQ(Column("photo_image", "timetaken"), "timestamp without time zone|||YES\n");
    EXPECT_EQ(Sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'mediaserver'"), "1\n");
    std::string calls = Calls();
    // No psql call was made at all, and mediaserver still exists.
    EXPECT_EQ(calls.find("psql"), std::string::npos) << calls;
    EXPECT_NE(calls.find("velqindex -R all"), std::string::npos) << "re-indexing needs no su";
}

}  // namespace
