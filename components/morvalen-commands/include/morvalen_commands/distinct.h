// The distinct command: the distinct values found at one dotted path of the
// documents that match a query, in the order they first appear.
//
// Thread safety: stateless functions.
#pragma once

#include <vector>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"

namespace morvalen_commands::distinct {

// Appends a copy of `candidate` unless an equal value is already listed.
// Values of different types differ (1, 1L and 1.0 are three values); under a
// collation, strings compare by it, falling back to their bytes when it
// cannot decide.
void push_distinct(std::vector<morvalen_core::BsonValue>& values,
                   const morvalen_core::BsonValue& candidate,
                   const morvalen_core::collation::Collation* collation);

// The distinct command handler.
HandlerResult distinct(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::distinct
