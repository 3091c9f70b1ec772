// Sample values and type modifiers of column types.
//
// Pure functions; they never fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvalen_core/bson.h"

typedef struct PgQuery__TypeName PgQuery__TypeName;

namespace morvalen_pgplan {

// A value of the type text ("int4", "text", ...) for evaluating an
// expression once against a sample row while planning: 1, true, "", 1.0
// or numeric 1 for the common scalar types, null for every other type.
morvalen_core::BsonValue sample_value_for_type(std::string_view type);

// The atttypmod of a column definition's type reference (varchar(10)
// gives 14, numeric(10,2) gives 655366); -1 when it carries none.
int32_t declared_typmod(const PgQuery__TypeName& type);

}  // namespace morvalen_pgplan
