// What the store itself reads in a collection's options document, the
// options of the oplog collection, capped bounds and the id-key suffix of
// time-series collections. The option operations (get, set, collMod) and
// capped eviction are methods of Storage.
//
// Fields the store interprets (all others are kept as given):
//   "uuid"                          the collection UUID (see catalog.h)
//   "capped"                        capped only when the boolean true
//   "size", "max"                   capped bounds: int32, int64 or double;
//                                   any other type counts as absent
//   "timeseries"                    present: a time-series collection
//   "changeStreamPreAndPostImages"  {enabled: true} records pre-images
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The oplog collection, whose options are made up while the oplog is on.
inline constexpr std::string_view kOplogDb = "local";
inline constexpr std::string_view kOplogColl = "oplog.rs";
// Bytes per entry in the oplog collection's reported "size".
inline constexpr int64_t kOplogBytesPerEntry = 16384;

// Length of the suffix appended to the id key of time-series documents.
inline constexpr size_t kTimeseriesSuffixBytes = 10;
using TimeseriesSuffix = std::array<uint8_t, kTimeseriesSuffixBytes>;

// A capped bound as a signed 64-bit number: int32 and int64 as they are, a
// double truncated toward zero and saturated (NaN is 0); none for a
// missing field or any other type.
std::optional<int64_t> capped_bound(const morvalen_core::BsonValue* value);

// Whether the options make a capped collection: "capped" is boolean true.
bool options_capped(const morvalen_core::BsonDocument& options);

// The trimming of a capped collection during one insert statement: its
// bounds and its records oldest first with their total size, read once and
// then kept in step with what the statement writes and evicts.
struct CappedTrim {
  struct Record {
    int64_t record_id = 0;
    std::string id_key;
    std::string doc;
  };
  std::optional<int64_t> size;
  std::optional<int64_t> max;
  std::deque<Record> records;
  int64_t total = 0;
  bool record_images = false;

  // Over a bound: "size" present and total above it, or "max" present and
  // more records than it (signed comparisons).
  bool over() const {
    return (size && total > *size) || (max && static_cast<int64_t>(records.size()) > *max);
  }
};

// The options of local.oplog.rs for a pruning limit of `max_entries`:
// {capped: true, size: max_entries * 16384, max: max_entries}, both int64
// (the product saturates).
morvalen_core::BsonDocument oplog_collection_options(int64_t max_entries);

// The suffix: bytes 0-7 the wall clock in nanoseconds since the epoch
// (wrapping; 0 before it), bytes 8-9 the low 16 bits of `counter`, both
// big-endian.
TimeseriesSuffix timeseries_suffix(uint64_t wall_nanos, uint64_t counter);

// Nanoseconds since the Unix epoch by the wall clock, 0 before the epoch.
uint64_t wall_clock_nanos();

}  // namespace morvalen_storage
