// The tables the planner tests plan against, the same ones the PostgreSQL
// oracle script creates: t (id primary key, a, b, c integers, s text,
// ts timestamp) and u (x integer, y text).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan::plan_tables {

inline morvalen_pgcatalog::TableDef table(std::string_view name) {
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
  if (name == "t") {
    add("id", "int4", true);
    add("a", "int4");
    add("b", "int4");
    add("c", "int4");
    add("s", "text");
    add("ts", "timestamp");
  } else {
    add("x", "int4");
    add("y", "text");
  }
  return def;
}

inline const TableLookup kLookup = [](std::string_view name) {
  if (name == "t" || name == "u") return std::optional(table(name));
  return std::optional<morvalen_pgcatalog::TableDef>();
};

inline Result<Statement> plan(std::string_view sql,
                              std::span<const morvalen_core::BsonValue> params = {}) {
  return plan_with_session_types(sql, kLookup, params, {}, TimeZoneSetting::utc());
}

}  // namespace morvalen_pgplan::plan_tables
