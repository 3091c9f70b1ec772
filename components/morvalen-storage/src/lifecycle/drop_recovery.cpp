// Finishing, at open, the purges that a crash or a failed batch left
// behind. Every tombstone is handled alike, whichever operation wrote it.
#include <fmt/format.h>

#include <cstdio>

#include "morvalen_storage/drops.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

std::expected<void, StorageError> Storage::recover_pending_drops() {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    // Every tombstone is known before any purge starts; the session is
    // closed before the purges open their own.
    auto session = conn().open_session();
    if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
    auto listed = list_drop_tombstones(*session);
    if (!listed) return std::unexpected(std::move(listed.error()));
    pending = std::move(*listed);
  }
  for (const auto& [db, coll] : pending) {
    std::string line = fmt::format(
        "morvalen-storage: finishing interrupted drop of {}.{} (crash-left tombstone)\n", db, coll);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (auto r = purge_dropped_collection(db, coll); !r) return r;
  }
  return {};
}

}  // namespace morvalen_storage
