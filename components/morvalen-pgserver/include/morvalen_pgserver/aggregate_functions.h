// The nine aggregate functions (count, sum, min, max, avg, array_agg,
// bool_and, bool_or, string_agg), with FILTER, DISTINCT and ORDER BY
// inside the call, computed by an accumulator fed one row at a time.
//
// Integer sums are exact: they are kept in 128 bits and come out as an
// int8 while they fit, else as a numeric, never wrapped. A call that
// cannot be computed gives NULL; nothing here fails.
//
// Thread safety: an accumulator belongs to one statement's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgserver {

class AggregateAccumulator {
 public:
  // `item` must outlive the accumulator.
  explicit AggregateAccumulator(const morvalen_pgplan::AggItem& item);
  AggregateAccumulator(AggregateAccumulator&&) noexcept;
  AggregateAccumulator& operator=(AggregateAccumulator&&) noexcept;
  ~AggregateAccumulator();

  // One source row of the group, in source order (its expression argument
  // already stored under the call's field). FILTER is applied here.
  void add(const morvalen_core::BsonDocument& row);

  // The call's value over every row added. Call once.
  morvalen_core::BsonValue finish();

 private:
  struct State;
  // `dedupe`: skip a value whose identity was fed before.
  void feed(const morvalen_core::BsonValue* value, bool dedupe);
  const morvalen_pgplan::AggItem* item_;
  std::unique_ptr<State> s_;
};

// The call over a list of rows, in their order.
morvalen_core::BsonValue compute_aggregate(const morvalen_pgplan::AggItem& item,
                                           const std::vector<morvalen_core::BsonDocument>& rows);

}  // namespace morvalen_pgserver
