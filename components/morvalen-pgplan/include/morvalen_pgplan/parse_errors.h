// Shaping planner errors from libpg_query: parse failures, the short
// description of a parse node that "is not supported yet" messages name,
// and where an identifier stands in the statement text.
//
// Thread safety: pure functions; libpg_query keeps its working memory per
// thread.
#pragma once

#include <pg_query.h>

#include <optional>
#include <string>
#include <string_view>

#include "morvalen_pgplan/error.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// A parse, scan or split failure reported by libpg_query: kind Parse with
// the library's message unchanged ("syntax error at or near ...").
Error parse_error(const PgQueryError& error);
// Any other failure (text the library cannot take, a result that cannot be
// decoded): kind Parse with that description.
Error parse_error(std::string_view description);

// "function name()" for a FuncCall (the last String of its name), else the
// node kind's name in UpperCamelCase ("AExpr", "SubLink"), "?" for none.
std::string disc(const PgQuery__Node& node);

// The 1-based character position of the first IDENT token that names
// `name` (quoted identifiers keep their case, others are lower-cased);
// nothing when none does or the text does not scan.
std::optional<size_t> identifier_position(std::string_view sql, std::string_view name);

}  // namespace morvalen_pgplan
