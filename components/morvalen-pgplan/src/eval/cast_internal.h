// Shared pieces of the cast branches (cast.cpp, cast_datetime.cpp,
// cast_oid.cpp, cast_types.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::cast_detail {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

inline std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// "invalid input syntax for type <word>: "<text>"".
Error syntax_error(std::string_view word, std::string_view text);

// Reads an optional sign and ASCII digits into 64 bits with overflow
// checking; nothing for anything else.
std::optional<int64_t> read_int64(std::string_view text);

bool is_text_target(std::string_view type);  // text, name, bpchar, varchar

// The date and time targets; nothing when the type is not one of them.
std::optional<Result<BsonValue>> cast_datetime(const BsonValue& value, std::string_view type);
// Whether a cast to timestamp gives the value back as it is: a stored
// instant of the years 1 to 9999 in its shortest form (a date, or the date
// with a sub-millisecond part of 1 to 999).
bool timestamp_keeps(const BsonValue& value);

// Stored regtype and regclass documents (resolution step 7); nothing for
// other values.
std::optional<Result<BsonValue>> cast_stored_oid_document(const BsonValue& value,
                                                          std::string_view type);
Result<BsonValue> cast_to_oid(const BsonValue& value);
Result<BsonValue> cast_to_regtype(const BsonValue& value);
Result<BsonValue> cast_to_regclass(const BsonValue& value);

// Session base types and composites, boxes, records, enums, arrays and
// ranges (resolution steps 2-5, 8, 10 and the array and range branches);
// nothing when the branch does not apply.
std::optional<Result<BsonValue>> cast_user_type(const BsonValue& value, std::string_view type);
std::optional<Result<BsonValue>> cast_box(const BsonValue& value, std::string_view type);
std::optional<Result<BsonValue>> cast_record(const BsonValue& value, std::string_view type);
std::optional<Result<BsonValue>> cast_enum(const BsonValue& value, std::string_view type);
Result<BsonValue> cast_array(BsonValue value, std::string_view type);
std::optional<Result<BsonValue>> cast_range(const BsonValue& value, std::string_view type);

}  // namespace morvalen_pgplan::cast_detail
