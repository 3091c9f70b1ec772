#include "kept_cursors.h"

namespace morvalen_wt {

namespace {

// Enough for the tables and configurations a session's statements cycle
// through; each kept cursor holds some engine memory while it is kept.
constexpr size_t kMostKept = 16;
constexpr size_t kMostConfigs = 8;

}  // namespace

int KeptCursors::config_id(std::string_view uri, const std::optional<std::string_view>& config) {
  if (!uri.starts_with("table:")) return kUncached;
  if (!config) return kNoConfig;
  // Closing a bulk cursor ends its load, and a checkpoint's cursor holds
  // that checkpoint: both must end when released.
  if (config->find("bulk") != std::string_view::npos ||
      config->find("checkpoint") != std::string_view::npos) {
    return kUncached;
  }
  for (size_t i = 0; i < configs_.size(); ++i) {
    if (configs_[i] == *config) return static_cast<int>(i);
  }
  if (configs_.size() >= kMostConfigs) return kUncached;
  configs_.emplace_back(*config);
  return static_cast<int>(configs_.size() - 1);
}

WT_CURSOR* KeptCursors::take(std::string_view uri, int config_id) {
  if (config_id == kUncached) return nullptr;
  for (size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].config_id != config_id || kept_[i].uri != uri) continue;
    WT_CURSOR* cursor = kept_[i].cursor;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    return cursor;
  }
  return nullptr;
}

bool KeptCursors::keep(WT_CURSOR* cursor, int config_id) {
  if (config_id == kUncached) return false;
  if (cursor->reset(cursor) != 0) return false;
  // The longest unused goes, so that cursors a session no longer opens
  // do not hold the places of those it does.
  if (kept_.size() >= kMostKept) {
    kept_.front().cursor->close(kept_.front().cursor);
    kept_.erase(kept_.begin());
  }
  kept_.push_back({std::string_view(cursor->uri), config_id, cursor});
  return true;
}

void KeptCursors::close_all() {
  for (const Kept& k : kept_) k.cursor->close(k.cursor);
  kept_.clear();
}

}  // namespace morvalen_wt
