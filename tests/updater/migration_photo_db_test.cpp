// The configuration migration's photo database commands, as the simulated
// appliance's su, psql, dropdb and indexer receive them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/updater/migration_fixture.hpp"
#include "updater/migration.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::test::Contains;
using velq::test::migration_fixture::Appliance;

// ---------------------------------------------------------------------------
// The photo database commands, as the appliance's programs receive them.

constexpr const char* kAlterTimeTaken = "ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)";
// Together with kAlterTimeTaken, these are the commands for bit 1 of gPhotoDBUpdate, sent in that
// order.
constexpr const char* kAddAdmin = "ALTER TABLE photo_user ADD COLUMN admin bool DEFAULT false";
// The outer shell takes the double quotes around comment away.
constexpr const char* kVideoComment =
    "CREATE TABLE video_comment(id serial NOT NULL,path text NOT NULL,name varchar(100),email "
    "varchar(128),comment text,date timestamp,updated char(1),CONSTRAINT video_comment_pkey PRIMARY KEY "
    "(id)) WITH OIDS;ALTER TABLE video_comment OWNER TO admin;";
// With kVideoComment sent before it, these are the commands for bit 2.
constexpr const char* kVideoDesc =
    "CREATE TABLE video_desc(id serial NOT NULL,path text NOT NULL, title text, description "
    "text,updated char(1),CONSTRAINT video_pkey PRIMARY KEY (id),CONSTRAINT video_path_key UNIQUE (path)) "
    "WITH OIDS;ALTER TABLE video_desc OWNER TO admin;";

// photo and drop are the values given to gPhotoDBUpdate and gDropMediaServerDB.
struct PhotoCase {
    const char* name;
    int32_t photo;
    int32_t drop;
    std::vector<std::string> calls;  // "psql ARG|ARG" or "dropdb ARG" as the tools see them
};

void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class PhotoDBTest : public ::testing::TestWithParam<PhotoCase> {};

// The appliance's su (as admin) and tools record their arguments, one call a
// line, arguments separated by '|'.
void InstallRecorders(const Appliance& a) {
    // Appends each argument, followed by '|', to a file under var/log; each caller completes the
    // file name and its closing quote. An argument that holds spaces stays one field.
    const std::string record = "for arg in \"$@\"; do printf '%s|' \"$arg\"; done >> \"$VELQ_ROOT/var/log/";
    // The only su accepted is "su -l admin -c CMD". Any other form exits 1 and records nothing, so
    // a call made another way shows up as a missing line.
    a.Program("bin/su",
              "[ \"$1\" = -l ] && [ \"$2\" = admin ] && [ \"$3\" = -c ] || exit 1\n"
              "exec sh -c \"$4\"\n");
    // psql and dropdb start their line with their own name and end it with a newline, so both
    // write into one file in call order.
    a.Program("usr/velq/pgsql/bin/psql", "printf 'psql ' >> \"$VELQ_ROOT/var/log/db.calls\"\n" + record +
                                             "db.calls\"\necho >> \"$VELQ_ROOT/var/log/db.calls\"\n");
    a.Program("usr/velq/pgsql/bin/dropdb", "printf 'dropdb ' >> \"$VELQ_ROOT/var/log/db.calls\"\n" + record +
                                               "db.calls\"\necho >> \"$VELQ_ROOT/var/log/db.calls\"\n");
    // The indexer writes no prefix and no newline; its file holds only the '|'-ended arguments.
    a.Program("usr/velq/bin/velqindex", record + "index.calls\"\n");
}

// Each call gets the '|' after its last argument and a newline, so "dropdb mediaserver" becomes
// "dropdb mediaserver|\n". An empty list gives "".
std::string Calls(const std::vector<std::string>& calls) {
    std::string text;
    for (const auto& call : calls) text += call + "|\n";
    return text;
}

TEST_P(PhotoDBTest, RunsTheCommandsForTheFlagsInOrderThenReindexes) {
    const PhotoCase& c = GetParam();
    // A root with characters that would break an unquoted or badly nested path.
    for (const char* subfolder : {"", "app 'x\"$HOME`true`\\"}) {
        // The second root holds a single quote, a double quote, $HOME, backticks and a backslash.
        // The commands must reach the tools unchanged from either root.
        Appliance a(subfolder);
        InstallRecorders(a);
        gPhotoDBUpdate = c.photo;
        gDropMediaServerDB = c.drop;
        EXPECT_EQ(UPDTUpdatePhotoDB(), 0);
        EXPECT_EQ(a.Read("var/log/db.calls"), Calls(c.calls)) << subfolder;
        // The reindex runs whatever the flags.
        EXPECT_EQ(a.Read("var/log/index.calls"), "-R|all|");
        // The video-table message is logged exactly when bit 2 is set.
        EXPECT_EQ(Contains(a.Log(), "Update photo db to add video tables\n"), (c.photo & 2) != 0) << a.Log();
    }
}

// Everything fixes the order: bit 1 commands first, then bit 2, then dropdb. DropNeedsExactlyOne
// shows that a gDropMediaServerDB of 2 drops nothing.
INSTANTIATE_TEST_SUITE_P(
    Flags, PhotoDBTest,
    ::testing::ValuesIn(std::vector<PhotoCase>{
        {.name = "NothingButTheIndex", .photo = 0, .drop = 0, .calls = {}},
        {.name = "PhotoTables",
         .photo = 1,
         .drop = 0,
         .calls = {std::string("psql photo|-c|") + kAlterTimeTaken, std::string("psql photo|-c|") + kAddAdmin}},
        {.name = "VideoTables",
         .photo = 2,
         .drop = 0,
         .calls = {std::string("psql photo|-c|") + kVideoComment, std::string("psql photo|-c|") + kVideoDesc}},
        {.name = "DropOnly", .photo = 0, .drop = 1, .calls = {"dropdb mediaserver"}},
        {.name = "DropNeedsExactlyOne", .photo = 0, .drop = 2, .calls = {}},
        {.name = "Everything",
         .photo = 3,
         .drop = 1,
         .calls = {std::string("psql photo|-c|") + kAlterTimeTaken, std::string("psql photo|-c|") + kAddAdmin,
                   std::string("psql photo|-c|") + kVideoComment, std::string("psql photo|-c|") + kVideoDesc,
                   "dropdb mediaserver"}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// su and the indexer both fail, and UPDTUpdatePhotoDB still returns 0.
TEST(PhotoDBTest, FailingToolsDoNotChangeTheResult) {
    Appliance a;
    a.Program("bin/su", "exit 1\n");
    a.Program("usr/velq/bin/velqindex", "exit 3\n");
    gPhotoDBUpdate = 3;
    gDropMediaServerDB = 1;
    EXPECT_EQ(UPDTUpdatePhotoDB(), 0);
}

}  // namespace
