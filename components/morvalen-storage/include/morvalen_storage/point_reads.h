// Reads of the one document a filter of one `_id` equality names, by two
// point searches (the natural-order row of the key, then the record),
// where the general read would plan, list candidates and copy them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {

class Storage;

// What a read of `filter` finds when the filter is one `_id` equality (a
// value, or {$eq: value}) on a collection that is not time-series: the
// document under that `_id`, found by two point searches, kept when the
// filter matches it as every read checks. Reads as the general reads do:
// on the thread's operation session, again when a drop or rename overlaps
// it. None when the filter or the namespace is of another kind, for the
// general read to answer.
std::expected<std::optional<std::vector<std::string>>, StorageError> find_by_id_point(
    Storage& store, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const morvalen_core::BsonDocument& variables);

// The same read handing the document to `visit` in the engine's buffer,
// copied nowhere; the view lasts only for the call. `restart` is called
// before every pass, as a read that overlapped a drop or rename runs
// again. False when the read is of another kind (nothing was visited).
std::expected<bool, StorageError> visit_by_id_point(
    Storage& store, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const morvalen_core::BsonDocument& variables,
    const std::function<void()>& restart, const std::function<bool(std::string_view)>& visit);

}  // namespace morvalen_storage
