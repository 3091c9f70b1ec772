// The system catalog relations this server emulates for drivers and tools:
// their definitions, one column list per relation name. Rows are made
// elsewhere, keyed by column name.
//
// Thread safety: pure; a fresh definition per call.
#pragma once

#include <optional>
#include <string_view>

#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_pgserver {

// The definition of an emulated relation, matched byte for byte (no case
// folding, no schema prefix); none for every other name.
std::optional<morvalen_pgcatalog::TableDef> virtual_table(std::string_view name);

}  // namespace morvalen_pgserver
