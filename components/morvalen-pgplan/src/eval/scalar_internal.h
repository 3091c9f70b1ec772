// Shared pieces of the scalar function families: the handler signature, the
// arity error and the family entry points the dispatch table names.
#pragma once

#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::scalar::detail {

using Args = std::span<const morvalen_core::BsonValue>;
using Value = morvalen_core::BsonValue;

// "function <name> does not exist with that argument list" (Parse).
Error arity(std::string_view name);

// Results beyond this many bytes are refused ("requested length too large").
inline constexpr size_t kMaxResultBytes = size_t{1} << 30;
Error too_long();

// String family (scalar_strings.cpp).
Result<Value> string_function(std::string_view name, Args args);
bool is_string_function(std::string_view name);
// format and quote_ident.
Result<Value> format_function(Args args);
Result<Value> quote_ident_function(Args args);
// The ten hstore functions (scalar_hstore.cpp).
Result<Value> hstore_function(std::string_view name, Args args);
// The six geometry functions (scalar_geometry.cpp).
Result<Value> geometry_function(std::string_view name, Args args);

}  // namespace morvalen_pgplan::scalar::detail
