// One COPY FROM field to the stored value of its column: text and CSV
// fields as the column type's input reads them, binary fields from the
// type's wire form. Integers, floats, booleans and text are read here
// directly (the common columns of bulk loads); every other type goes
// through the planner's cast from text, as a quoted literal would, so a
// COPY stores exactly what INSERT stores.
//
// Thread safety: the casts read the calling thread's planner registries
// (user types), which the caller installs.
#pragma once

#include <string_view>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgserver {

// How the text-form fields of a column of planner type `type` are read:
// worked out once per column, not per field.
enum class CopyTextKind { Text, Integer, Float8, Float4, Bool, Cast };
CopyTextKind copy_text_kind(std::string_view type);

// A text-form field (already unescaped) of a column of planner type `type`.
halvern::Result<morvalen_core::BsonValue> copy_text_value(
    std::string_view text, std::string_view type, const morvalen_pgplan::TimeZoneSetting& zone);
// The same with the column's kind already worked out (copy_text_kind).
halvern::Result<morvalen_core::BsonValue> copy_text_value(
    std::string_view text, CopyTextKind kind, std::string_view type,
    const morvalen_pgplan::TimeZoneSetting& zone);

// A binary-form field: the wire bytes of one value of `type`. Types
// without a binary reader here fail with 0A000.
halvern::Result<morvalen_core::BsonValue> copy_binary_value(
    std::string_view bytes, std::string_view type, const morvalen_pgplan::TimeZoneSetting& zone);

}  // namespace morvalen_pgserver
