// `$setWindowFields`: adds fields computed over windows of neighbouring
// documents. Documents are split into partitions by the value of
// `partitionBy` (compared as encoded bytes, so 1, Int64 1 and 1.0 are three
// partitions), each partition is sorted by `sortBy`, and each output field
// is computed for every document from a frame of its partition: by document
// offsets, by sort-value ranges (numbers, or dates with a time unit), or the
// whole partition.
//
// The stage never raises a message of its own: a specification or value it
// cannot take gives the bare fall-back signal; evaluation errors pass through
// unchanged. Expressions always read the documents as they came in, so no
// output field sees another output field of the same stage. Sorting and tie
// tests use the collation-free total order.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::windowfields {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;
using Documents = std::vector<BsonDocument>;

// One output field of the stage; every member borrows from the stage value.
struct OutField {
  std::string_view path;
  std::string_view function;
  const BsonValue* argument = nullptr;
  const BsonDocument* window = nullptr;  // absent when null
};

// Document number, rank and dense rank of every slot of one partition.
struct Ranks {
  std::vector<int32_t> document_number;
  std::vector<int32_t> rank;
  std::vector<int32_t> dense_rank;
};

// An inclusive range of slots; empty when high is below low.
struct Frame {
  int64_t low = 0;
  int64_t high = -1;
  bool empty() const { return high < low; }
};

// Slot values of a range window or of the time-series functions.
using RangeVector = std::optional<std::vector<double>>;

// The stage over `documents`, which it takes over.
Result<Documents> set_window_fields_stage(const BsonValue& spec, Documents documents,
                                          const BsonDocument& vars);

// The stage over stored documents' bytes, which it reads in place without
// decoding them: each output document's bytes, in output order, with the
// outputs written into them as the stage writes them. Serves the stages
// whose partition key, sort keys and arguments are top-level fields and
// whose outputs are ranks and accumulators over document windows, written
// to top-level names. None for any other stage, and whenever the stage
// fails (bad bytes, an error, an interruption): the caller then runs
// set_window_fields_stage over the decoded documents, which gives the same
// documents or words the error.
//
// `then_match`, the filter of a `$match` right after the stage, is applied
// here when it reads nothing but the stage's outputs (`filtered` tells):
// it then answers over the outputs alone as over the whole document, so
// only the documents it keeps are written out.
struct StoredWindow {
  std::vector<std::string> docs;
  bool filtered = false;
};
std::optional<StoredWindow> set_window_fields_raw(const BsonValue& spec,
                                                  std::span<const std::string> stored,
                                                  const BsonDocument& vars,
                                                  const BsonDocument* then_match = nullptr,
                                                  const collation::Collation* collation = nullptr);

// The bytes that identify a partition: those of {k: value}, with a missing
// value as null. Equal bytes, same partition: 1, Int64 1 and 1.0 differ.
// `$fill` partitions with it too.
std::string partition_key(const BsonValue& value);

// Whether a sort direction is descending: only the integers -1 are.
bool sort_descending(const BsonValue& direction);

// The order of `docs` under `sort_by` (null or empty: input order), stable,
// as indexes into `docs`. The bare signal when a sort value is not
// comparable. `$fill` sorts its partitions with it too.
Result<std::vector<size_t>> sort_order(std::span<const BsonDocument* const> docs,
                                       const BsonDocument* sort_by);

// The positions of one partition in sort order.
Result<std::vector<size_t>> sorted_slots(std::span<const size_t> positions,
                                         std::span<const BsonDocument> docs,
                                         const BsonDocument* sort_by);

Ranks compute_ranks(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                    const BsonDocument* sort_by);

// The numeric sort values of the slots (one ascending key of numbers only),
// or the dates as milliseconds (one ascending key of dates only).
RangeVector range_values(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                         const BsonDocument* sort_by);
RangeVector range_dates(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                        const BsonDocument* sort_by);

// The frame of slot `slot` of `n` by document offsets; the whole partition
// without a `documents` key.
Result<Frame> window_bounds(int64_t slot, int64_t n, const BsonDocument* window);

// The frame of slot `slot` by sort values (`window` has a `range` key).
Result<Frame> range_window_bounds(int64_t slot, int64_t n, const BsonDocument& window,
                                  const RangeVector& values, const RangeVector& dates);

// Milliseconds of a window time unit, from "millisecond" to "week".
std::optional<int64_t> window_unit_ms(std::string_view unit);

// ---------------------------------------------------------------------------
// Window functions.

// `$shift` for slot `slot` of the partition whose sorted positions are
// `slots`.
Result<BsonValue> shift_value(const BsonDocument& arg, size_t slot, std::span<const size_t> slots,
                              std::span<const BsonDocument> docs, const BsonDocument& vars);

// The smoothing factor of `$expMovingAvg`: 2 / (N + 1), or `alpha`.
Result<double> ema_alpha(const BsonDocument& arg);

// `$derivative` or `$integral` over a frame.
Result<BsonValue> ts_window_value(std::string_view name, const BsonDocument& arg, Frame frame,
                                  std::span<const size_t> slots, std::span<const BsonDocument> docs,
                                  const RangeVector& values, const RangeVector& dates,
                                  const BsonDocument& vars);

// The values of `$locf`, `$linearFill` or `$expMovingAvg` for every slot of
// a partition.
Result<std::vector<BsonValue>> partition_sequence(const OutField& field,
                                                  std::span<const size_t> slots,
                                                  std::span<const BsonDocument> docs,
                                                  const RangeVector& values,
                                                  const BsonDocument& vars);

// Whether a function is computed for a whole partition at once.
bool is_partition_sequence(std::string_view function);

// Checks one output field by its function; the bare signal when the stage
// cannot run it. `has_sort_by` tells whether the stage has a `sortBy`.
Result<void> check_out_field(const OutField& field, bool has_sort_by);

}  // namespace morvalen_core::windowfields
