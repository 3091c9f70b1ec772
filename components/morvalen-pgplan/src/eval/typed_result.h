// Results of expressions brought to the stored form of their static type
// where the evaluator's own form would not show as that type.
#pragma once

#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_pgplan {

// A date-time, interval or array under a text result becomes its text
// form, as text results show it, so binary results can send it as well.
// Timestamp arithmetic gives its instant as UTC timestamp text; under a
// timestamptz result that text would reach the client without an offset,
// so it goes on as the instant itself, shown in the session's zone like
// every other timestamptz value. Any other type or value is returned as it
// is.
morvalen_core::BsonValue typed_result(std::string_view type, morvalen_core::BsonValue value);

}  // namespace morvalen_pgplan
