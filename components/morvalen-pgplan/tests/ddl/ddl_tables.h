// The tables the DDL tests plan against, the same ones oracle_ddl.py
// creates in PostgreSQL: those of plan_tables.h, p (id primary key, code
// text UNIQUE, x, y integers) and q (a integer, no primary key).
#pragma once

#include <optional>
#include <string_view>

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/planner.h"
#include "../plan/plan_tables.h"

namespace morvalen_pgplan::ddl_tables {

inline std::optional<morvalen_pgcatalog::TableDef> table(std::string_view name) {
  if (name == "t" || name == "u") return plan_tables::table(name);
  morvalen_pgcatalog::TableDef def;
  def.table = std::string(name);
  auto add = [&](std::string column, std::string type, bool pk = false) {
    morvalen_pgcatalog::Column c;
    c.name = std::move(column);
    c.type = std::move(type);
    c.pk = pk;
    c.nullable = !pk;
    def.columns.push_back(std::move(c));
  };
  if (name == "p") {
    add("id", "int4", true);
    add("code", "text");
    add("x", "int4");
    add("y", "int4");
    def.unique_constraints.push_back({"p_code_key", {"code"}, {}, false, false, false});
  } else if (name == "q") {
    add("a", "int4");
  } else {
    return std::nullopt;
  }
  return def;
}

inline const TableLookup kLookup = [](std::string_view name) { return table(name); };

inline Result<Statement> plan(std::string_view sql) {
  return plan_with_session_types(sql, kLookup, {}, {}, TimeZoneSetting::utc());
}

}  // namespace morvalen_pgplan::ddl_tables
