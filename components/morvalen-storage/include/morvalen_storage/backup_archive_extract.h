// Extraction of backup archives and base snapshots back into a data
// directory that a store can open.
//
// Archives come from clients and from files on disk, so nothing in one is
// trusted: only regular files and directories are unpacked, an entry path
// that is absolute or climbs with ".." is refused, and every component of a
// destination is opened under the target directory's descriptor without
// following symbolic links, so neither the archive nor a link already in
// an overlaid target can make a write land outside the target. Files are
// created 0600 and directories 0700; runs of zero bytes become holes.
//
// Extraction is not transactional: a failure leaves what was unpacked so
// far. Nothing here touches an open store.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "morvalen_storage/error.h"

struct archive;

namespace morvalen_storage {

inline constexpr std::string_view kUnsafePathText = "unsafe path in backup archive: ";
inline constexpr std::string_view kUnsupportedEntryText = "unsupported entry in backup archive: ";
inline constexpr std::string_view kOversizedEntryText =
    "backup archive entry does not fit the target's free space: ";
inline constexpr std::string_view kShortWriteText = "failed to write whole buffer";
inline constexpr std::string_view kArchiveNotFoundText = "archive not found: ";
inline constexpr std::string_view kTargetNotEmptyText =
    "target directory is not empty (pass allowExisting=true to overlay): ";
inline constexpr std::string_view kTargetNotDirText = "target exists and is not a directory: ";
// Between the quoted archive path's two halves.
inline constexpr std::string_view kNotBackupText =
    " is not a MorvalenDB backup (no WiredTiger metadata file inside)";

// What extract_backup_archive_ex unpacked: canonical target and archive
// paths (invalid UTF-8 replaced) and the number of tar entries.
struct ExtractSummary {
  std::string target_dir;
  std::string archive_path;
  uint64_t entries = 0;
};

// Unpacks every entry of `reader` (opened, at its start) into the existing
// directory `target_dir`. The error is the cause's text.
std::expected<void, std::string> unpack_sparse(struct archive* reader,
                                               const std::string& target_dir);

// Creates `target_dir` (and missing parents) and unpacks the archive file
// into it. Internal "extract_backup_archive: <cause>".
std::expected<void, StorageError> extract_backup_archive(const std::string& archive_path,
                                                         const std::string& target_dir);

// The restoreArchive extraction: refuses a non-empty target unless
// `allow_existing`, and an archive without the engine's metadata file.
// Internal "restoreArchive: <cause>".
std::expected<ExtractSummary, StorageError> extract_backup_archive_ex(
    const std::string& archive_path, const std::string& target_dir, bool allow_existing);

// Internal "restoreArchive: <cause>".
StorageError archive_err(std::string_view cause);

}  // namespace morvalen_storage
