// Segment files of a point-in-time archive directory: the oplog entries
// the pruner removed, kept for later restores.
//
// File name: "oplog-<first seq>-<last seq>.seg", each number zero-filled to
// 20 digits, so name order is sequence order. The pruner's range may reach
// past the entries it holds, over numbers whose transactions rolled back
// and so never reach any segment. Content: records with no
// header or trailer, each a 4-byte big-endian length N and then one BSON
// document of N bytes, {s: Int64 seq, e: entry document, p: pre-image
// document (absent without one)}.
//
// A segment is written under ".<name>.part" and renamed into place after
// the file and then its directory have been flushed to stable storage, so
// a segment that exists is whole and survives a crash. Files are created
// 0600 and directories 0700: they hold every document the oplog held.
//
// Thread safety: the functions touch only files and take no lock; the
// pruner's sweep lock keeps segment writes one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/replay.h"

namespace morvalen_storage {

struct ArchivedEntry {
  int64_t seq = 0;
  morvalen_core::BsonDocument entry;
  std::optional<morvalen_core::BsonDocument> image;

  friend bool operator==(const ArchivedEntry&, const ArchivedEntry&) = default;
};

namespace pitr_archive {

inline constexpr std::string_view kSegmentPrefix = "oplog-";
inline constexpr std::string_view kSegmentSuffix = ".seg";
// Standard error line of a restore without a target that ends at a hole:
// the last sequence number and the timestamp restored.
inline constexpr std::string_view kGapNoticeFormat =
    "morvalen-storage: archived oplog has a gap after seq {0}: restored up to seq {0} (ts {1})";

// "oplog-<first>-<last>.seg".
std::string segment_name(int64_t first, int64_t last);

// Internal "write_segment: <cause>".
StorageError io_err(const std::error_code& cause);

// A closed range of sequence numbers.
struct SegmentRange {
  int64_t first = 0;
  int64_t last = 0;
};

// Writes the entries as one segment, creating the directory (and missing
// parents); an existing segment of that name is replaced whole. The name
// gives `covers` when given: a range around the entries whose numbers
// outside them were never written (rolled back); otherwise the first and
// last entry's numbers. No entries: nothing is touched and no path
// returned. Errors: Bson for an entry that does not serialise (nothing
// written), Internal "write_segment: ..." for I/O.
std::expected<std::optional<std::string>, StorageError> write_segment(
    const std::string& dir, const std::vector<ArchivedEntry>& entries,
    std::optional<SegmentRange> covers = std::nullopt);

// The ranges the segment names in `dir` give, in name order; names that
// do not parse are left out.
std::vector<SegmentRange> segment_ranges(const std::string& dir);

// Paths in `dir` whose names begin with `prefix` and end with `suffix`,
// sorted by byte order; empty when the directory cannot be read.
std::vector<std::string> glob_suffixed(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix);

// Whether `path` is a directory holding at least one base snapshot or
// segment.
bool is_archive_dir(const std::string& path);

// Every record of every segment, files in name order, records in file
// order. A torn last record of a file is ignored. Internal
// "read_segment: ..." when a file does not read; Bson when a record is
// not a document.
std::expected<std::vector<ArchivedEntry>, StorageError> iter_archived_oplog(const std::string& dir);

// Rebuilds `target_dir` from the newest base snapshot not after the target
// time, extracted into it, and the archived entries after that base
// (segments first, then the newest base's own oplog) replayed up to the
// target time while they run without a hole. A missing archive is an
// empty one. Internal "archived oplog has a gap after seq N: ..." when a
// target time was given, the entries stop short at a hole, and the whole
// run before the hole was replayed; without a target such a restore ends
// at the hole and says so on standard error. With `preserve_oplog` the
// replayed entries keep their archive numbers and timestamps in the
// target's oplog.
std::expected<replay::RestoreSummary, StorageError> restore_from_archive_dir(
    const std::string& archive_dir, const std::string& target_dir,
    const std::optional<replay::TsBound>& ts, bool use_wall, int64_t wall_millis,
    bool preserve_oplog);

}  // namespace pitr_archive
}  // namespace morvalen_storage
