// The bucket stages: `$bucket` groups documents into ranges between given
// boundaries, `$bucketAuto` cuts the documents sorted by a value into a
// number of buckets of about equal size, optionally rounding the bounds to a
// preferred-number series. Both compare without collation and answer
// specifications they cannot handle with the bare fall-back signal; the
// aggregate command checks the specifications with messages beforehand.
//
// Thread safety: pure functions over borrowed values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::group {

// `$bucket`: one document per non-empty bucket, `_id` its lower boundary
// (or the default value) followed by the `output` accumulators.
fallback::Result<std::vector<BsonDocument>> bucket_stage(const BsonValue& spec,
                                                         std::span<const BsonDocument> docs,
                                                         const BsonDocument& vars);

// `$bucketAuto`: one document per bucket, `_id` {min, max} followed by the
// `output` accumulators.
fallback::Result<std::vector<BsonDocument>> bucket_auto_stage(const BsonValue& spec,
                                                              std::span<const BsonDocument> docs,
                                                              const BsonDocument& vars);

// One document of `$bucketAuto` with its `groupBy` value, in sorted order.
struct BucketItem {
  const BsonDocument* doc = nullptr;
  BsonValue value;
  std::string key;  // the value's sort key
};

// The buckets of sorted items with bounds rounded to the named series.
fallback::Result<std::vector<BsonDocument>> bucket_auto_granular(std::span<const BucketItem> items,
                                                                 uint64_t buckets,
                                                                 std::string_view granularity,
                                                                 const BsonDocument& output,
                                                                 const BsonDocument& vars);

// Whether `name` is "POWERSOF2" or the name of a preferred-number series.
bool is_valid_granularity(std::string_view name);

// The held values of a series (its numbers scaled to whole numbers), or an
// empty span for an unknown name and for "POWERSOF2".
std::span<const double> series_for(std::string_view name);

// Rounding to the preferred numbers of a granularity: the largest strictly
// below and the smallest strictly above `v`; 0 and infinities round to
// themselves.
double granularity_round_down(std::string_view granularity, double v);
double granularity_round_up(std::string_view granularity, double v);

}  // namespace morvalen_core::group
