// The SQL function regexp_replace(source, pattern, replacement [, flags])
// on known values. Patterns use the linear-time engine's syntax (RE2), so no
// pattern can make a call run for exponential time; flags "g" and "i" are
// read anywhere in the flags text and other letters are ignored.
//
// A pure function; any thread may call it.
#pragma once

#include <span>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

Result<morvalen_core::BsonValue> regexp_replace(std::span<const morvalen_core::BsonValue> args);

}  // namespace morvalen_pgplan
