// Cursors and prepared statements (notifications: notifications.cpp):
// FETCH and MOVE over the rows DECLARE CURSOR kept, CLOSE, DEALLOCATE.
//
// A cursor's position is 0 before its first row, n on row n and N + 1
// after its last row N; its rows never change.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "executor_internal.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/wire_types.h"
#include "protocol/param_decode.h"

namespace morvalen_pgserver::exec {
namespace {

namespace results = halvern::api::results;
using halvern::messages::data::DataRow;
using Direction = morvalen_pgplan::FetchDirection;

constexpr std::string_view kTagFetch = "FETCH";
constexpr std::string_view kTagMove = "MOVE";
constexpr std::string_view kTagClose = "CLOSE CURSOR";
constexpr std::string_view kTagDeallocate = "DEALLOCATE";
constexpr std::string_view kTagDeallocateAll = "DEALLOCATE ALL";

halvern::HalvernError missing_cursor(std::string_view name) {
  return user_error("34000", "cursor \"" + std::string(name) + "\" does not exist");
}

int64_t magnitude(int64_t k) {
  return k == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -k;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The rows a move chooses (1-based, in sending order) and where it leaves
// the cursor; an error when it goes backward on a forward-only cursor.
struct Move {
  std::vector<int64_t> rows;
  int64_t position = 0;
};

halvern::Result<Move> plan_move(const St::Fetch& f, int64_t n, int64_t p, bool scrollable) {
  enum class Kind { Forward, Backward, Target } kind = Kind::Forward;
  int64_t k = f.count;
  int64_t target = 0;
  switch (f.direction) {
    case Direction::Forward:
    case Direction::Backward: {
      const bool forward = f.direction == Direction::Forward;
      if (k < 0) k = magnitude(k);
      kind = (forward == (f.count >= 0)) ? Kind::Forward : Kind::Backward;
      break;
    }
    case Direction::Absolute:
      kind = Kind::Target;
      target = k >= 0 ? std::min(k, n + 1) : std::max<int64_t>(n + 1 + std::max(k, -n - 1), 0);
      break;
    case Direction::Relative:
      kind = Kind::Target;
      target = std::clamp<int64_t>(saturating_add(p, k), 0, n + 1);
      break;
  }
  const bool backward = (kind == Kind::Backward && k > 0) || (kind == Kind::Target && target < p);
  if (backward && !scrollable)
    return std::unexpected(user_error("55000", "cursor can only scan forward"));
  Move m;
  switch (kind) {
    case Kind::Forward: {
      const int64_t end = std::min(saturating_add(p, k), n);
      for (int64_t r = p + 1; r <= end; ++r) m.rows.push_back(r);
      m.position = k == 0 ? p : std::min(saturating_add(p, k), n + 1);
      break;
    }
    case Kind::Backward: {
      const int64_t low = std::max(saturating_add(p, k == 0 ? 0 : -k), int64_t{1});
      for (int64_t r = std::min(p - 1, n); k > 0 && r >= low; --r) m.rows.push_back(r);
      m.position = k == 0 ? p : std::max<int64_t>(saturating_add(p, -k), 0);
      break;
    }
    case Kind::Target:
      if (target >= 1 && target <= n) m.rows.push_back(target);
      m.position = target;
      break;
  }
  return m;
}

// The values of a row the cursor kept only as text (its query's rows were
// not captured as values), read back through each column's text input.
halvern::Result<OptionalValues> values_from_text(const CursorState& c, const DataRow& row,
                                                 encoding::Kind client_encoding) {
  OptionalValues out;
  const auto fields = row_fields(row);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) {
      out.emplace_back(std::nullopt);
      continue;
    }
    std::optional<WireType> type;
    if (i < c.fields.size()) type = c.fields[i].type;
    auto v = decode_parameter(*fields[i], type, false, c.time_zone, client_encoding);
    if (!v) return std::unexpected(std::move(v.error()));
    out.emplace_back(std::move(*v));
  }
  return out;
}

// The chosen rows encoded again over binary-capable descriptions, from
// the values the cursor kept, or else from its text rows read back: a
// client that asked for binary rows reads them as binary whatever the
// cursor's query was.
halvern::Result<std::vector<DataRow>> encode_binary(const CursorState& c,
                                                    const results::Schema& schema,
                                                    const std::vector<int64_t>& chosen,
                                                    const ValueFormat& format) {
  const bool kept = c.captured && c.captured->size() == c.rows.size();
  std::vector<DataRow> out;
  for (int64_t r : chosen) {
    const auto at = static_cast<size_t>(r - 1);
    OptionalValues read;
    if (!kept) {
      auto values = values_from_text(c, c.rows[at], format.encoding);
      if (!values) return std::unexpected(std::move(values.error()));
      read = std::move(*values);
    }
    const OptionalValues& values = kept ? (*c.captured)[at] : read;
    results::DataRowEncoder encoder(schema);
    for (size_t i = 0; i < schema->size(); ++i) {
      const morvalen_core::BsonValue* v = nullptr;
      if (i < values.size() && values[i] && !values[i]->is_null()) v = &*values[i];
      if (auto ok = encode_field_value(encoder, (*schema)[i], v, format); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    out.push_back(encoder.finish());
  }
  return out;
}

// The last row number a move may reach, which the cursor must hold (or
// know it has not) before the move is planned: the move's farthest row
// forward, or every row for a target counted from the end.
int64_t reach_of(const St::Fetch& f, int64_t p) {
  constexpr int64_t kEveryRow = std::numeric_limits<int64_t>::max();
  const int64_t k = f.count;
  switch (f.direction) {
    case Direction::Forward:
    case Direction::Backward: {
      const bool forward = (f.direction == Direction::Forward) == (k >= 0);
      return forward ? saturating_add(p, k < 0 ? magnitude(k) : k) : p;
    }
    case Direction::Absolute:
      return k >= 0 ? k : kEveryRow;
    case Direction::Relative:
      return std::max(saturating_add(p, k), p);
  }
  return kEveryRow;
}

// The first row a forward move needs once it is made: the first it sends,
// or for MOVE the row it ends on; the cursor's next row when that is not
// known before the end is (a target counted from the end).
int64_t first_needed(const St::Fetch& f, int64_t p) {
  const int64_t k = f.count;
  switch (f.direction) {
    case Direction::Forward:
    case Direction::Backward:
      return f.is_move ? reach_of(f, p) : saturating_add(p, 1);
    case Direction::Absolute:
      return k >= 0 ? k : saturating_add(p, 1);
    case Direction::Relative:
      return k > 0 ? saturating_add(p, k) : p;
  }
  return p;
}

// Lets go of the rows before row `keep_from` (numbered from 1); the
// values DECLARE captured go with their rows.
void drop_before(CursorState& c, int64_t keep_from) {
  if (keep_from <= static_cast<int64_t>(c.dropped) + 1) return;
  const size_t drop =
      std::min(static_cast<size_t>(keep_from - 1) - c.dropped, c.rows.size());
  c.rows.erase(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(drop));
  if (c.captured) {
    const size_t held = std::min(drop, c.captured->size());
    c.captured->erase(c.captured->begin(), c.captured->begin() + static_cast<std::ptrdiff_t>(held));
  }
  c.dropped += drop;
}

// Pulls the query's rows until the cursor holds row `reach` or has them
// all. A cursor without SCROLL keeps none of them before `keep_from`, so
// a long move forward holds no more than a short one. Rows pulled now are
// not among the values DECLARE captured, so the capture no longer covers
// the rows and binary rows are read back from the text ones.
constexpr int64_t kCursorRowsPerPull = 1024;

halvern::Result<void> pull_to(CursorState& c, int64_t reach, int64_t keep_from) {
  if (!c.pending) return {};
  if (!c.scroll) drop_before(c, keep_from);
  // A batch at a time: a stream with a fixed cost per pull pays it once
  // per batch, never pulling past `reach`.
  std::vector<halvern::Result<DataRow>> taken;
  while (c.pending && static_cast<int64_t>(c.dropped + c.rows.size()) < reach) {
    const int64_t missing = reach - static_cast<int64_t>(c.dropped + c.rows.size());
    taken.clear();
    const bool spent = c.pending->next_batch(
        taken, static_cast<size_t>(std::min<int64_t>(missing, kCursorRowsPerPull)));
    if (spent) c.pending.reset();
    for (auto& item : taken) {
      if (!item) return std::unexpected(std::move(item.error()));
      c.captured.reset();
      const int64_t number = static_cast<int64_t>(c.dropped + c.rows.size()) + 1;
      if (!c.scroll && c.rows.empty() && number < keep_from) {
        ++c.dropped;
        continue;
      }
      c.rows.push_back(std::move(*item));
    }
  }
  return {};
}

// A cursor that cannot go back lets go of the rows before its position
// (the row it rests on may be fetched again).
void release_passed(CursorState& c) {
  if (c.scroll || c.position <= c.dropped + 1) return;
  const size_t drop = std::min(c.position - 1 - c.dropped, c.rows.size());
  c.rows.erase(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(drop));
  if (c.captured) {
    const size_t held = std::min(drop, c.captured->size());
    c.captured->erase(c.captured->begin(), c.captured->begin() + static_cast<std::ptrdiff_t>(held));
  }
  c.dropped += drop;
}

}  // namespace

ExecResult branch(ExecContext& cx, St::Fetch&& s) {
  PgHandler& session = cx.session;
  std::lock_guard lock(session.cursors.mu);
  auto it = session.cursors.value.find(s.cursor);
  if (it == session.cursors.value.end()) return std::unexpected(missing_cursor(s.cursor));
  CursorState& c = it->second;
  const auto p = static_cast<int64_t>(c.position);
  // Only a move forward lets go of rows as it pulls them.
  const int64_t reach = reach_of(s, p);
  if (auto pulled = pull_to(c, reach, reach > p ? first_needed(s, p) : 0); !pulled)
    return std::unexpected(std::move(pulled.error()));
  // While rows are still to come, the count is that of the rows held: the
  // move reaches no farther, so it plans as over the whole result.
  const auto n = static_cast<int64_t>(c.dropped + c.rows.size());
  auto move = plan_move(s, n, static_cast<int64_t>(c.position), c.scroll);
  if (!move) return std::unexpected(std::move(move.error()));
  // Rows are numbered from the first the cursor still holds.
  for (int64_t& r : move->rows) r -= static_cast<int64_t>(c.dropped);
  c.position = static_cast<size_t>(move->position);
  if (s.is_move) {
    release_passed(c);
    return completed(results::Tag(std::string(kTagMove)).with_rows(move->rows.size()));
  }

  results::QueryResponse response;
  response.tag = std::string(kTagFetch);
  std::vector<DataRow> rows;
  if (session.binary_results.load()) {
    std::vector<results::FieldInfo> fields;
    for (const auto& f : c.fields) fields.push_back(rebind_field_format(f));
    response.schema = std::make_shared<const std::vector<results::FieldInfo>>(std::move(fields));
    ValueFormat format{c.time_zone, PgHandler::session_datestyle(*session.settings()),
                       session.client_encoding()};
    auto encoded = encode_binary(c, response.schema, move->rows, format);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    rows = std::move(*encoded);
  } else {
    response.schema = std::make_shared<const std::vector<results::FieldInfo>>(c.fields);
    for (int64_t r : move->rows) rows.push_back(c.rows[static_cast<size_t>(r - 1)]);
  }
  release_passed(c);
  response.rows = std::make_unique<EncodedRows>(std::move(rows));
  return rows_response(std::move(response));
}

ExecResult branch(ExecContext& cx, St::CloseCursor&& s) {
  PgHandler& session = cx.session;
  std::map<std::string, CursorState> closed;
  {
    std::lock_guard lock(session.cursors.mu);
    auto& cursors = session.cursors.value;
    if (s.name.empty()) {
      closed.swap(cursors);
    } else {
      auto it = cursors.find(s.name);
      if (it == cursors.end()) return std::unexpected(missing_cursor(s.name));
      closed.insert(cursors.extract(it));
    }
  }
  return completed(results::Tag(std::string(kTagClose)));
}

ExecResult branch(ExecContext& cx, St::DeallocateAll&&) {
  std::vector<PreparedRecord> dropped;
  {
    std::lock_guard lock(cx.session.prepared.mu);
    dropped.swap(cx.session.prepared.value);
  }
  return completed(results::Tag(std::string(kTagDeallocateAll)));
}

ExecResult branch(ExecContext& cx, St::Deallocate&& s) {
  std::lock_guard lock(cx.session.prepared.mu);
  auto& list = cx.session.prepared.value;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const PreparedRecord& r) { return r.name == s.name; });
  if (it == list.end())
    return std::unexpected(
        user_error("26000", "prepared statement \"" + s.name + "\" does not exist"));
  list.erase(it);
  return completed(results::Tag(std::string(kTagDeallocate)));
}

}  // namespace morvalen_pgserver::exec
