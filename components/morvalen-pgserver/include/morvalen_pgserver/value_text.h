// One result field of a DataRow from a stored value: binary columns go to
// the binary writer, text columns get the value's PostgreSQL text form in
// the session's DateStyle and time zone, and LATIN1/LATIN9 sessions get
// the bytes converted, a character the encoding lacks failing with 22P05.
//
// Value to text never fails: a value no renderer accepts becomes NULL or
// the empty text. A value is never cast to the column type first; outside
// the few column-type rules, the stored kind decides the text.
//
// Thread safety: pure functions; casts read the calling thread's planner
// registries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvern/api/results.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// What every value writer of a statement formats with, captured when the
// statement starts.
struct ValueFormat {
  morvalen_pgplan::TimeZoneSetting zone = morvalen_pgplan::TimeZoneSetting::utc();
  morvalen_pgplan::DateStyle style{};
  encoding::Kind encoding = encoding::Kind::Utf8;
};

// Appends exactly one field for `field` (the encoder's current column);
// a null `value` is SQL NULL. On failure the caller abandons the row.
halvern::Result<void> encode_field_value(halvern::api::results::DataRowEncoder& encoder,
                                         const halvern::api::results::FieldInfo& field,
                                         const morvalen_core::BsonValue* value,
                                         const ValueFormat& format);

// The ISO text of a stored timestamp column with its sub-millisecond
// companion; nothing when the column is absent or not a DateTime.
std::optional<std::string> timestamp_text(const morvalen_core::BsonDocument& row,
                                          std::string_view column);
// The same instant of a timestamptz column, shown in `zone` with its offset.
std::optional<std::string> timestamptz_text(const morvalen_core::BsonDocument& row,
                                            std::string_view column,
                                            const morvalen_pgplan::TimeZoneSetting& zone);
// A column's value ready for output: a timestamp or timestamptz DateTime
// with a companion of 1..999 becomes {__subms_d, __subms_u}; anything else
// is a copy; nothing when the row lacks the column.
std::optional<morvalen_core::BsonValue> copy_reassemble(const morvalen_core::BsonDocument& row,
                                                        std::string_view column,
                                                        const WireType& type);

// ERROR 22P05 for a character the client encoding lacks.
inline halvern::HalvernError untranslatable_char(char32_t c, encoding::Kind kind) {
  return encoding::untranslatable(kind, c);
}

// The value cast to text (records in their composite text), or the empty
// text when the cast fails.
std::string value_text_form(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgserver
