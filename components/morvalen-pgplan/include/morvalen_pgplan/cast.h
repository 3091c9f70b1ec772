// Casts: the one conversion routine of the SQL side. A value held in its
// stored form (a BsonValue) becomes the stored form of a named SQL type.
//
// Casts read the calling thread's registries and session time zone
// (registry.h) and nothing else; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan {

// The value cast to the type name (canonical: "int4", "timestamptz",
// "mood", "int4[]"). Null casts to Null for every name.
Result<morvalen_core::BsonValue> cast_value(morvalen_core::BsonValue value, std::string_view type);
// A value cast_value gave for `type`, fitted to the cast's type modifier
// (the atttypmod form; below 0 for none) as an explicit cast fits it:
// varchar(n) cuts to n characters, character(n) cuts and pads to n,
// numeric(p,s) rounds to s places ("numeric field overflow" past p), and
// the date-time types round their fraction of a second; the elements of
// an array of one of these each fit.
Result<morvalen_core::BsonValue> apply_cast_typmod(morvalen_core::BsonValue value,
                                                   std::string_view type, int32_t typmod);
// `micros` rounded to `digits` (0 to 6) fraction digits of a second, halves
// away from zero.
int64_t round_micros_to_digits(int64_t micros, int32_t digits);

// The kinds of value cast_value gives back unchanged for `type` with the
// session's types as installed now: an Int32 for a 32-bit integer type, a
// String for a text type, unless a session type takes the name. Callers
// that cast many values to one type ask once.
struct KeptKinds {
  bool int32 = false;
  bool string = false;
};
KeptKinds kept_kinds(std::string_view type);

// A String of the text cast with `zone` in force for the call.
Result<morvalen_core::BsonValue> cast_text_to(std::string_view text, std::string_view type,
                                              const TimeZoneSetting& zone);
// Text input of an integer type ("int2", "int4", "int8" or their SQL
// names): an Int32 for the two narrower ones, an Int64 for bigint.
Result<morvalen_core::BsonValue> integer_text_to(std::string_view text, std::string_view type);
// cast_value with `zone` in force for the call.
Result<morvalen_core::BsonValue> cast_value_with_tz(morvalen_core::BsonValue value,
                                                    std::string_view type,
                                                    const TimeZoneSetting& zone);

// The nearest integer (half away from zero) of a stored numeric value.
std::optional<__int128> decimal_to_integer(const morvalen_core::BsonValue& value);

// The text form of a value that text-reading casts read and errors quote.
std::string cast_source_text(const morvalen_core::BsonValue& value);

// The date of a timestamptz instant (a DateTime or the in-flight document)
// on the zone's calendar; nothing for any other value.
std::optional<morvalen_core::BsonValue> zoned_date_of(const morvalen_core::BsonValue& value,
                                                      const TimeZoneSetting& zone);
// The wall clock of a timestamptz instant in the zone, as a timestamp
// value; nothing for a value that is no instant.
std::optional<morvalen_core::BsonValue> zoned_timestamp_of(const morvalen_core::BsonValue& value,
                                                           const TimeZoneSetting& zone);

// Whether a type name names a type at all: a built-in type (ours or one of
// PostgreSQL's that we do not convert to), a session or extension type, a
// relation's row type, or an array of one.
bool type_name_exists(std::string_view type);
// The error of a type name that names nothing.
Error no_such_type(std::string_view type);

// The word naming a value's stored kind in messages ("int32", "numeric").
std::string_view value_kind_name(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan
