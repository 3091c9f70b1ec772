// Store updates: the request an update carries to the executor, the apply
// steps that turn one stored document into its updated version, the
// resolution of "$currentDate", the seed an upsert takes from its filter,
// the field order of an upserted document and the outcome of an update.
// The operations themselves (update_matching, update_matching_leveled,
// update_matching_pipeline and their executor) are methods of Storage.
//
// Thread safety: everything here is pure; apply steps touch no engine and
// may run again when the executor repeats a transaction after a conflict.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_core::collation {
struct Collation;
}

namespace morvalen_storage {

// The result of a store update. An upsert that inserted reports matched 0
// and modified 0.
struct UpdateOutcome {
  // Documents that matched the filter and went through the apply step.
  uint64_t matched = 0;
  // Documents rewritten because the apply step changed them.
  uint64_t modified = 0;
  // The `_id` of the document an upsert inserted.
  std::optional<morvalen_core::BsonValue> upserted_id;
  // With return_new: the document a single-document update left (also when
  // it changed nothing), or the upserted document.
  std::optional<morvalen_core::BsonDocument> new_document;
};

// One stored document (with the insert flag, set only while an upsert
// builds its document) to its updated version.
using ApplyStep = std::function<std::expected<morvalen_core::BsonDocument, StorageError>(
    const morvalen_core::BsonDocument& doc, bool insert)>;

// What the executor needs of one update call. Everything it points to must
// outlive the call.
struct UpdateRequest {
  std::string_view db;
  std::string_view coll;
  const morvalen_core::BsonDocument* filter = nullptr;
  // Let variables for matching; never null.
  const morvalen_core::BsonDocument* variables = nullptr;
  const morvalen_core::collation::Collation* collation = nullptr;
  bool multi = false;
  bool upsert = false;
  // The update is a whole replacement document.
  bool replacement = false;
  // The resolved update document; null for a pipeline update.
  const morvalen_core::BsonDocument* update = nullptr;
  // The update carries array filters (which the apply step must see used).
  bool has_array_filters = false;
  // Written documents must satisfy it; null when validation does not apply.
  const morvalen_core::BsonDocument* validator = nullptr;
  // Validation level "moderate": a document that failed the validator
  // before the update may keep failing it.
  bool moderate = false;
  bool return_new = false;
};

// Whether an update document is a whole replacement: empty, or its first
// field name is empty or does not begin with "$".
bool is_replacement_update(const morvalen_core::BsonDocument& update);

// Milliseconds since the Unix epoch by the real-time clock; 0 before it.
int64_t current_date_millis();

// The update with "$currentDate" folded into a trailing "$set" holding the
// date (or timestamp) of `now_millis` for each field; an update without
// "$currentDate" comes back unchanged. QueryUnsupported when "$currentDate"
// or "$set" is not a document; QueryError code 2 for a bad specification.
std::expected<morvalen_core::BsonDocument, StorageError> resolve_current_date(
    const morvalen_core::BsonDocument& update, int64_t now_millis);

// Whether an operator's argument document names "_id" or a path inside it.
bool update_would_change_id(const morvalen_core::BsonDocument& argument);

// The apply step of an operator-form update or a replacement: refuses any
// change of an existing `_id` (ImmutableField), applies the update with the
// filter's positional matches and the array filters, and explains the
// core's failures. Borrows its arguments.
ApplyStep operator_update_step(const morvalen_core::BsonDocument& update,
                               const morvalen_core::BsonDocument& filter,
                               const std::vector<morvalen_core::BsonDocument>& array_filters);

// The apply step of a pipeline update: the first document the pipeline
// makes of the stored one, its `_id` put back at the end when the pipeline
// dropped it; a different `_id` is ImmutableField, an empty result
// QueryUnsupported. Borrows its arguments.
ApplyStep pipeline_update_step(const std::vector<morvalen_core::BsonValue>& pipeline,
                               const morvalen_core::BsonDocument& variables);

// (dotted path, value) pairs an upsert takes from its filter.
using UpsertSeeds = std::vector<std::pair<std::string, morvalen_core::BsonValue>>;

// Fills `seeds` from the filter's equality conditions (top level, "$and"
// and a one-element "$or"); returns the first path seeded twice (or an
// "$all" of several elements), which makes the upsert fail.
std::optional<std::string> collect_upsert_seed(const morvalen_core::BsonDocument& filter,
                                               UpsertSeeds& seeds, std::set<std::string>& seen);

// The message of a path that collect_upsert_seed returned (code 54).
std::string upsert_seed_twice_message(std::string_view path);

// `_id` first, then the fields named in `seed_names`, then the rest, each
// group by field name in byte order.
morvalen_core::BsonDocument order_upserted_doc(const morvalen_core::BsonDocument& doc,
                                               const std::vector<std::string>& seed_names);

}  // namespace morvalen_storage
