// The memory a statement may hold in state that cannot stream: the rows a
// sort needs all at once, the groups of a GROUP BY, the rows a set
// operation or DISTINCT compares, a join's rows gathered for its order.
//
// Each holder counts about what it keeps as it grows, into one total for
// the statement, and gives it back when it is dropped. The statement fails
// with 53200 "out of memory" once that total passes the session's
// morvalen.statement_memory_limit, naming in the DETAIL the holder that
// grew past it, so a runaway query ends alone instead of taking the
// server's memory from every other session, however its state is split.
//
// Thread safety: a holder belongs to the statement's thread; the total is
// the session's and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

class PgHandler;

// The setting's name, and its default as SET and SHOW spell it.
inline constexpr std::string_view kStatementMemorySetting = "morvalen.statement_memory_limit";
inline constexpr std::string_view kStatementMemoryDefault = "256MB";

// Bytes of the setting's text ("256MB", "1GB", "64kB", a bare number of
// kB); nothing when it is no memory size.
std::optional<uint64_t> parse_memory_size(std::string_view text);

// About what holding the value costs: its bytes and the tree's overhead.
size_t held_bytes(const morvalen_core::BsonValue& v);
size_t held_bytes(const morvalen_core::BsonDocument& doc);
size_t held_bytes(const std::vector<std::optional<morvalen_core::BsonValue>>& row);

class StatementMemory {
 public:
  // `what` names the state in the DETAIL ("rows to sort", "groups", ...).
  StatementMemory(PgHandler& session, std::string_view what);
  // Gives back what it counted: the state is dropped with it.
  ~StatementMemory();
  StatementMemory(const StatementMemory&) = delete;
  StatementMemory& operator=(const StatementMemory&) = delete;

  // Counts `bytes` more held, in this holder and in the statement's total;
  // 53200 once the total passes the limit.
  halvern::Result<void> add(size_t bytes);
  halvern::Result<void> add(const morvalen_core::BsonDocument& doc) { return add(held_bytes(doc)); }

  // Counts a whole list of rows, measured on a sample: one row in 16
  // stands for itself and the 15 after it.
  template <typename Row>
  halvern::Result<void> add_rows(const std::vector<Row>& rows) {
    constexpr size_t kMeasureEvery = 16;
    for (size_t i = 0; i < rows.size(); i += kMeasureEvery) {
      const size_t stand_for = rows.size() - i < kMeasureEvery ? rows.size() - i : kMeasureEvery;
      if (auto ok = add(held_bytes(rows[i]) * stand_for); !ok) return ok;
    }
    return {};
  }

  uint64_t held() const { return held_; }
  // Gives back what was counted: the state was dropped to be built again.
  void reset();

 private:
  PgHandler& session_;
  uint64_t epoch_;
  uint64_t limit_;
  std::string limit_shown_;
  std::string_view what_;
  uint64_t held_ = 0;
};

}  // namespace morvalen_pgserver
