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

#include <cstddef>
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
  // Returns about how many bytes the call's state grew by: an array or
  // text being built, rows held for ORDER BY, DISTINCT's seen values.
  size_t add(const morvalen_core::BsonDocument& row);

  // One row's argument value (null for NULL), for a call without FILTER,
  // ORDER BY or expression argument: the row itself is not needed. Returns
  // the growth as add does.
  size_t add_value(const morvalen_core::BsonValue* value);

  // add_value for an int4 (`int32`) or int8 argument, without building a
  // value where count, sum and avg only add it in.
  size_t add_integer(int64_t value, bool int32) {
    if (!adds_integers_) return add_integer_value(value, int32);
    ++rows_;
    ++values_;
    int_sum_ += value;
    double_sum_ += static_cast<double>(value);
    return 0;
  }

  // add_value for a call without an argument (count(*)): the row counts.
  void count_row() { ++rows_; }

  // Whether add_value serves this call.
  static bool takes_values(const morvalen_pgplan::AggItem& item) {
    return !item.filter && item.order.empty() && !item.expr;
  }

  // Takes in what `later`, an accumulator of the same call, took from rows
  // that come after this one's, when the two combine exactly as one
  // accumulator fed every row would stand: counts, integer sums and
  // boolean results. False, with nothing changed, for any other state.
  bool merge(const AggregateAccumulator& later);

  // The call's value over every row added. Call once.
  morvalen_core::BsonValue finish();

 private:
  struct Extra;
  Extra& extra();
  // `dedupe`: skip a value whose identity was fed before.
  // Returns about how many bytes the state grew by.
  size_t feed(const morvalen_core::BsonValue* value, bool dedupe);
  // add_integer for the calls that take the integer as a value.
  size_t add_integer_value(int64_t value, bool int32);
  __int128 int_sum_ = 0;
  const morvalen_pgplan::AggItem* item_;
  int64_t rows_ = 0;    // rows that passed FILTER
  int64_t values_ = 0;  // values fed (non-null, after DISTINCT)
  double double_sum_ = -0.0;
  bool any_double_ = false;
  bool any_numeric_ = false;
  bool numeric_failed_ = false;
  bool any_textless_ = false;
  bool all_true_ = true;
  bool any_true_ = false;
  bool any_string_ = false;
  // count, sum or avg of an argument without DISTINCT: an integer only
  // adds to the counts and the exact sum.
  bool adds_integers_ = false;
  std::unique_ptr<Extra> extra_;
};

// The call over a list of rows, in their order.
morvalen_core::BsonValue compute_aggregate(const morvalen_pgplan::AggItem& item,
                                           const std::vector<morvalen_core::BsonDocument>& rows);

// The n of a character(n) argument, to which its texts are shown padded;
// 0 for an argument of any other type.
size_t char_width(const morvalen_pgplan::AggItem& item);

// The width min or max of a character(n) column shows its result padded
// to, as the column's values are; 0 for any other call.
size_t shown_pad_width(const morvalen_pgplan::AggItem& item);

}  // namespace morvalen_pgserver
