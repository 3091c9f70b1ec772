// Helpers shared by the type and function DDL planners.
#pragma once

#include <string>
#include <string_view>

namespace morvalen_pgplan::type_ddl {

// ASCII letters lowered; other bytes unchanged. Option names compare this
// way whatever the quoting, as PostgreSQL compares them.
std::string ascii_lower(std::string_view s);

}  // namespace morvalen_pgplan::type_ddl
