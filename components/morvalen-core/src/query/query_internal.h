// Shared by the filter engine's source files; not part of the public API.
#pragma once

#include <optional>
#include <string_view>

#include "morvalen_core/query.h"

namespace morvalen_core::query {

// Server error codes of the query operators.
inline constexpr int32_t kBadValue = 2;
inline constexpr int32_t kFailedToParse = 9;
inline constexpr int32_t kTypeMismatch = 14;

// One operator of an operator document, as the dispatch table hands it on.
struct OpCall {
  Cands cands;
  std::string_view name;
  const BsonValue& arg;
  const BsonDocument& ops;  // the whole operator document ($options, $maxDistance, ...)
  const collation::Collation* coll;
  std::string_view path;
  bool expand;
};

// A non-empty document whose every field name is non-empty and starts
// with "$".
bool is_operator_document(const BsonValue& v);

// The whole text read as a double ("1.5", "-Infinity", "NaN", "1E+400"),
// none when it is not a number's text.
std::optional<double> read_double_text(std::string_view text);

}  // namespace morvalen_core::query
