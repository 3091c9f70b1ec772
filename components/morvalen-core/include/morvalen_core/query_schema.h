// $jsonSchema: validation of a value against a schema, the keyword checker
// that names the first problem of a schema, and the uniqueness key of
// "uniqueItems".
//
// The schema is interpreted afresh on every call. Validation never raises
// an error of its own: a construct it does not handle, or a keyword value
// of an unusable kind, gives the bare fall-back signal, and the keyword
// checker then explains it to the client.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::query {

// True when `value` satisfies `schema` (a schema that is not a document
// matches nothing), false, an error passed up from a nested evaluation, or
// the bare fall-back signal.
fallback::Result<bool> validate_json_schema(const BsonValue& value, const BsonValue& schema);
// The same for a whole document, without copying it into a value.
fallback::Result<bool> validate_json_schema(const BsonDocument& doc, const BsonValue& schema);

// The first keyword problem of a schema.
struct SchemaKeywordError {
  std::string code_name;  // "FailedToParse" or "TypeMismatch"
  int32_t code = 0;       // 9 or 14
  std::string message;
  friend bool operator==(const SchemaKeywordError&, const SchemaKeywordError&) = default;
};

// Checks a schema without any document: unknown and unsupported keywords,
// keyword values of the wrong kind, depth first through nested schemas.
std::optional<SchemaKeywordError> json_schema_keyword_error(const BsonValue& schema);

// A byte string equal for two values exactly when "uniqueItems" counts them
// as the same item: numbers by value whatever their kinds, arrays and
// documents element by element (field order counts). The bare signal for a
// value the sort-key encoding refuses.
fallback::Result<std::string> unique_items_key(const BsonValue& v);

}  // namespace morvalen_core::query
