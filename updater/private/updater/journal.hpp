// The update journal: what the next start needs to put a board back after
// the run lost its power. One home for its format, its writer and its
// reader.
//
// The journal is "b@ckup.journal" beside the backup folder "b@ckup" in the
// package folder; "/etc/velqupdate.pending" (replaced whole, synced) holds
// the package folder's path, so that a start finds it without knowing the
// package. One record a line, each written and synced before the change it
// announces:
//
//   run ID BOARD JUNIOR FOLDER         the run (BOARD "nor" or "msys")
//   saved I NAME BASE SIZE LENGTH BYTES CRC
//                                      entry I as it was, and its backup file
//   complete COUNT                     the backup holds COUNT partitions whole;
//                                      nothing in the flash changed before it
//   begin I STEP START SIZE            a change of plan record I begins
//   end I STEP                         ... and has ended
//   finished | undone                  the run ended; the backup may go
//
// STEP: geometry, erase, write, verify, entry (RedBoot flash); format (I is
// -1), copy (flash disk). Numbers are hexadecimal, names %-escaped. Every
// line ends with a tab and the CRC-32 of what precedes it: a last line
// without its newline was torn by the cut and is ignored; any other line
// that does not check out makes the journal damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velq/mtd.h"

namespace velq::updater::journal {

inline constexpr char kPendingFile[] = "/etc/velqupdate.pending";
inline constexpr char kJournalName[] = "b@ckup.journal";

enum class Board { kNor, kMsys };
enum class Step { kGeometry, kErase, kWrite, kVerify, kEntry, kFormat, kCopy };

struct Saved {
    int index = 0;
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
    uint64_t bytes = 0;  // of the backup file
    uint32_t crc = 0;    // of the backup file
};

struct Change {
    bool begin = true;
    int index = 0;
    Step step = Step::kGeometry;
    uint32_t start = 0;
    uint32_t size = 0;
};

struct Contents {
    std::string runId;
    Board board = Board::kNor;
    bool junior = false;
    std::string folder;
    std::vector<Saved> saved;
    bool complete = false;
    std::vector<Change> changes;
    bool finished = false;
    bool undone = false;
};

// The journal's path in a package folder.
std::string PathIn(std::string_view folder);

// CRC-32 (the IEEE polynomial, as zip uses), continued from `crc`.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);
// The CRC-32 and length of a whole file; false when it cannot be read.
bool FileCrc(const std::string& path, uint64_t* bytes, uint32_t* crc);

// ---- reading ----

enum class ReadResult { kRead, kMissing, kLink, kNotRegular, kUnreadable, kDamaged };
// Parses journal text. kDamaged (with the line number in *line) for a
// record that does not check out, a first record that is not "run", a
// record after "finished"/"undone", or one out of order.
ReadResult Parse(std::string_view text, Contents* contents, int* line);
// Reads the journal at an appliance path: never through a link, only a
// regular file.
ReadResult Read(const std::string& path, Contents* contents, int* line);
// The package folder named by the pending file; nullopt when there is none
// (a missing file). *refusal says why a file that is there is not used.
std::optional<std::string> PendingFolder(std::string* refusal);

// ---- writing (the run's own journal; one at a time) ----

// Makes a fresh journal in the package folder (gszUpdateDir) with its run
// record, then points the pending file at it. False when either cannot be
// written: the run must then not change the flash.
bool Start(Board board);
bool IsOpen();
// Opens the journal of a package folder to add its last record.
bool Reopen(const std::string& folder);
bool RecordSaved(int index, const FIS_ENTRY& entry, const std::string& backupFile);
bool Complete(int count);
// Records one step of plan record `index`; true when no journal is open.
bool Begin(int index, Step step, uint32_t start = 0, uint32_t size = 0);
bool End(int index, Step step);
// "finished" or "undone": the backup is no longer needed.
bool Close(bool undone);
// Removes the journal and then the pending file (each name synced away);
// the journal of the folder given, or the run's own.
void Remove(const std::string& folder);
// Forgets the open journal, leaving it on the disk (a kept backup).
void Leave();

// Text for the journal records, shared with the tests.
std::string Record(std::string_view body);
std::string Escape(std::string_view name);

}  // namespace velq::updater::journal
