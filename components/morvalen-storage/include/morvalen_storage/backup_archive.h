// Backup archives and base snapshots: one gzip-compressed GNU tar file
// holding a consistent copy of the engine's files and, last, the manifest
// "pitr-manifest.json" that describes the oplog of the copy. A base
// snapshot is such an archive in a point-in-time archive directory, named
// "base-<head seq, 20 digits>.tar.gz" after the last oplog entry whose
// effect the copy holds.
//
// Archive files are written 0600 under a temporary name in their
// directory, flushed with the directory to stable storage and renamed over
// the target: an archive that exists is whole. Engine files with holes are
// stored as plain entries (the zeros compress away).
//
// Clients name the paths of the archive commands, so every one must lie
// under the configured --oplog-archive-dir once symbolic links are
// resolved, and a restore target must keep clear of the live data
// directory.
//
// Thread safety: stateless functions; the writers run under the store's
// ddl_mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_storage/error.h"

namespace morvalen_storage {

// What a backup archive or base snapshot writer produced: the file's path
// and its size in bytes (0 when the size cannot be read).
struct ArchiveSummary {
  std::string path;
  uint64_t bytes = 0;
};

}  // namespace morvalen_storage

namespace morvalen_storage::backup_archive {

inline constexpr std::string_view kManifestName = "pitr-manifest.json";
inline constexpr std::string_view kBasePrefix = "base-";
inline constexpr std::string_view kBaseSuffix = ".tar.gz";

// "base-" + `seq` zero-filled to 20 digits + ".tar.gz".
std::string base_snapshot_name(int64_t seq);
// The number of a base snapshot's file name: an optional sign and digits
// between the prefix and the suffix that fit a signed 64-bit integer.
std::optional<int64_t> parse_base_snapshot_name(std::string_view name);

// The base snapshots of `dir` as (number, path), ascending by number then
// path; empty when the directory cannot be read.
std::vector<std::pair<int64_t, std::string>> list_base_snapshots(const std::string& dir);

// The manifest of an archive, or none when the file, its compression, its
// tar stream, its manifest entry or the JSON is missing or bad.
std::optional<nlohmann::ordered_json> read_base_manifest(const std::string& path);

// The last base whose manifest head is not after the target: by "ts" when
// a timestamp is given, else by "wall" (milliseconds); with neither, the
// highest-numbered base.
struct TargetTs {
  uint32_t secs = 0;
  uint32_t inc = 0;
};
std::optional<std::pair<int64_t, std::string>> select_base(const std::string& dir,
                                                           std::optional<TargetTs> ts,
                                                           std::optional<int64_t> wall_ms);

// UTC instant in RFC 3339 text with milliseconds only when non-zero (no
// trailing zeros); none outside years 0000-9999.
std::optional<std::string> rfc3339_millis(int64_t millis);
// RFC 3339 text with an offset as milliseconds since the epoch (sub-
// millisecond digits dropped).
std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

inline constexpr std::string_view kNoArchiveDirText =
    "archive commands are disabled: the server was started without --oplog-archive-dir";
inline constexpr std::string_view kOutsideText = "path is not under --oplog-archive-dir: ";
inline constexpr std::string_view kLiveDataText =
    "restore target overlaps the live data directory: ";

// `path` with every symbolic link resolved. A path that does not exist yet
// resolves through its parent directory, which must exist; its last
// component must be a plain name.
std::expected<std::string, StorageError> resolve_path(std::string_view path);

// `path` resolved, when it is `archive_dir` or lies under it (both
// resolved); the Internal refusals above otherwise.
std::expected<std::string, StorageError> confine_path(const std::optional<std::string>& archive_dir,
                                                      std::string_view path);

// Whether either resolved path is the other or lies inside it.
bool paths_overlap(std::string_view a, std::string_view b);

}  // namespace morvalen_storage::backup_archive
