// Table cursors a session has released, reset and kept for its next open of
// the same table with the same configuration. Taking one back is a short
// scan, where the engine's open looks the table up and parses the
// configuration each time, which costs about as much as a point read. A
// kept cursor holds no position, so it pins no page and no snapshot. Used
// by one thread at a time, as its session is.
#pragma once

#include <wiredtiger.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen_wt {

class KeptCursors {
 public:
  // A cursor's configuration: its place in the configurations seen so
  // far, kNoConfig for none, or kUncached (the cursor is closed when
  // released) once there are too many.
  static constexpr int kNoConfig = -1;
  static constexpr int kUncached = -2;

  KeptCursors() = default;
  KeptCursors(const KeptCursors&) = delete;
  KeptCursors& operator=(const KeptCursors&) = delete;
  ~KeptCursors() = default;

  // The configuration's id; kUncached for a cursor that must end when
  // released: one on a uri that is not a table's (a backup cursor, for
  // one), a bulk cursor or a checkpoint's.
  int config_id(std::string_view uri, const std::optional<std::string_view>& config);
  // A kept cursor of `uri` opened with `config_id`, taken out; null if none.
  WT_CURSOR* take(std::string_view uri, int config_id);
  // Resets and keeps `cursor`, closing the longest kept one when enough
  // are; false (the caller closes it) when the reset fails or the id is
  // kUncached.
  bool keep(WT_CURSOR* cursor, int config_id);
  // Closes every kept cursor; the session closes next.
  void close_all();

 private:
  struct Kept {
    std::string_view uri;  // the engine's copy, alive with the cursor
    int config_id;
    WT_CURSOR* cursor;
  };
  std::vector<Kept> kept_;
  std::vector<std::string> configs_;
};

}  // namespace morvalen_wt
