// TTL expiry: an index whose options carry a non-negative numeric
// expireAfterSeconds makes its first key-pattern field a TTL field, and a
// document whose TTL field holds a date more than that many seconds before
// "now" is deleted by the sweep (Storage::prune_ttl_all_collections and
// Storage::prune_ttl, storage.h). Nothing in the store runs the sweep on a
// timer: the daemon's interval thread and the pruneTtl command call it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/index_catalog.h"

namespace morvalen_storage {

// One TTL index's field and its lifetime in seconds.
struct TtlField {
  std::string path;
  double seconds = 0;
  friend bool operator==(const TtlField&, const TtlField&) = default;
};

// The TTL fields of a collection's index rows, in catalog order: an
// expireAfterSeconds that is an int32, int64 or double and not negative
// (NaN is not), and a key pattern with at least one field.
std::vector<TtlField> ttl_spec_of(const std::vector<IndexRow>& rows);

// Whether one of the fields holds a date older than its lifetime at
// `now_millis`: (now - date) / 1000 strictly greater than the seconds. A
// missing field, another type or an array never expires a document.
bool ttl_expired(const morvalen_core::BsonDocument& doc, const std::vector<TtlField>& spec,
                 int64_t now_millis);

}  // namespace morvalen_storage
