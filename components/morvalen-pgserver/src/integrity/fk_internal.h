// What the two halves of the foreign-key module share: texts, the key
// text of error details and the identity of a key value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_pgserver {
class PgHandler;
}

namespace morvalen_pgserver::fk {

inline constexpr std::string_view kForeignKeyState = "23503";
inline constexpr std::string_view kCouldNotRead = "could not read";
inline constexpr std::string_view kCouldNotDecode = "could not decode a row";
inline constexpr std::string_view kCouldNotDelete = "could not delete";
inline constexpr std::string_view kCascade = "CASCADE";
inline constexpr std::string_view kSetNull = "SET NULL";

// `s` in double quotes.
std::string quoted(std::string_view s);
// A key value as error details show it: its text cast; empty when that
// fails.
std::string key_text(const morvalen_core::BsonValue& value);
// Equal for values same_key takes as one key, different otherwise.
std::string key_ident(const morvalen_core::BsonValue& value);
// Present and not null.
bool has_value(const morvalen_core::BsonValue* v);

// The decoded rows of `table` that `filter` selects, in store order; a
// row that does not decode fails the read when `strict`, else is left out.
halvern::Result<std::vector<morvalen_core::BsonDocument>> read_rows(
    PgHandler& session, std::string_view table, const morvalen_core::BsonDocument& filter,
    bool strict);

// 23502 for a primary key made null, in the form of every NOT NULL
// violation of the row.
halvern::HalvernError null_key_error(const morvalen_pgcatalog::TableDef& def,
                                     const morvalen_core::BsonDocument& row);

}  // namespace morvalen_pgserver::fk
