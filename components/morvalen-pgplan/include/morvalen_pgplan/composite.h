// Composite values: SQL rows and values of the session's composite types,
// held as a record value {__record: [fields...]} with an optional
// __record_types list of the fields' type names.
//
// Pure functions of their arguments; composite_value casts each field and
// so reads the calling thread's session registries and time zone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

// A document of exactly __record (an Array), or of __record and
// __record_types.
bool is_record_value(const morvalen_core::BsonValue& value);

// The parenthesised text of a record's fields: "(1,,"a b","",t)". Never
// fails; a field that cannot be rendered is written as "".
std::string record_text(std::span<const morvalen_core::BsonValue> fields);
// record_text of a record value's fields; nothing for any other value.
std::optional<std::string> record_value_text(const morvalen_core::BsonValue& value);
// The __record_types of a record value when every entry is a String.
std::optional<std::vector<std::string>> record_field_types(const morvalen_core::BsonValue& value);

// A record literal (String) or a record value cast to the composite type
// `type` whose fields are `fields` (name, type name): {__record: [...]}.
Result<morvalen_core::BsonValue> composite_value(
    morvalen_core::BsonValue value, std::string_view type,
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace morvalen_pgplan
