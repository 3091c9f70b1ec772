// Stored values in the PostgreSQL binary wire forms: the writer of one
// result field (encode_binary) and the byte builders it uses for numerics,
// JSON, extension values, arrays, ranges, multiranges and records.
//
// All integers are big-endian; dates count days and timestamps
// microseconds from 2000-01-01. A stored value is never cast to rescue a
// write: a kind the column type does not accept is ERROR 22P03 for the
// whole field. The byte builders give nothing instead of an error; the
// field writer turns that into its 22P03.
//
// Thread safety: pure functions of their arguments. A user type is written
// from the detail it carries (with_session_detail), so rows are written on
// any thread; only type_for_name, array_member_type of a type without
// detail, and the field types a record value names read the calling
// thread's planner registries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/api/results.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// ERROR 22P03 "cannot send this value as a binary <type name>".
halvern::HalvernError binary_value_error(const WireType& type);

// Appends one field for the encoder's current column: the value's binary
// form in a binary column, the same typed value's text form in a text
// column (only array columns come here in text format). A null `value`
// and a BSON Null are SQL NULL.
halvern::Result<void> encode_binary(halvern::api::results::DataRowEncoder& encoder,
                                    const WireType& type, const morvalen_core::BsonValue* value);

// The numeric wire form of a numeric text ("12345.678", "NaN", "-inf");
// nothing for text it cannot read or numbers beyond the form's limits.
std::optional<std::string> numeric_binary(std::string_view text);
// The text of a stored value as a numeric column sends it; nothing for
// kinds that hold no number.
std::optional<std::string> numeric_text_of(const morvalen_core::BsonValue& value);
// jsonb: the version byte 1 and the text; json: the text. Never fails.
std::string json_binary(std::string_view text, bool jsonb);
// hstore pairs or geometry EWKB of the stored text; nothing when the text
// does not read.
std::optional<std::string> extension_binary(morvalen_pgplan::ExtensionType kind,
                                            std::string_view text);

// The binary form of one stored value of `type` (array elements, range
// bounds, record fields, and the interval, timetz, range and record
// columns); nothing when the value has none. Never given SQL NULL by its
// callers; a BSON Null gives nothing.
std::optional<std::string> element_binary(const morvalen_core::BsonValue& value,
                                          const WireType& type);
// The array form of a stored array of any depth; nothing when an element
// has no binary form or the array is not rectangular.
std::optional<std::string> array_binary(std::span<const morvalen_core::BsonValue> elements,
                                        const WireType& element_type);
// One range from its literal text, bounds in the subtype's form.
std::optional<std::string> range_binary(std::string_view text, std::string_view range_name);

// The element type of an array type: built-in by OID, a user type from the
// array's detail or else the session's registries; nothing when unknown.
std::optional<WireType> array_member_type(const WireType& array_type);
// The type a planner name denotes, the session's user types first (with
// their detail), then the built-in table.
WireType type_for_name(std::string_view name);

}  // namespace morvalen_pgserver
