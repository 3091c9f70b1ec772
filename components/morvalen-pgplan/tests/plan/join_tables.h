// The tables the join tests plan against, the same ones
// oracle_join_agg_errors.py creates: t and u of plan_tables.h, plus
// a (id primary key, x integer, flag boolean, tags integer[]) and
// b (id primary key, aid integer, y integer).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plan_tables.h"

namespace morvalen_pgplan::join_tables {

inline morvalen_pgcatalog::TableDef table(std::string_view name) {
  if (name == "t" || name == "u") return plan_tables::table(name);
  morvalen_pgcatalog::TableDef def;
  def.table = std::string(name);
  int16_t number = 0;
  auto add = [&](std::string column, std::string type, bool pk = false) {
    morvalen_pgcatalog::Column c;
    c.name = std::move(column);
    c.type = std::move(type);
    c.pk = pk;
    c.nullable = !pk;
    c.origin = morvalen_pgcatalog::ColumnOrigin{name == "a" ? 16001 : 16002, ++number};
    def.columns.push_back(std::move(c));
  };
  add("id", "int4", true);
  if (name == "a") {
    add("x", "int4");
    add("flag", "bool");
    add("tags", "int4[]");
  } else {
    add("aid", "int4");
    add("y", "int4");
  }
  return def;
}

inline const TableLookup kLookup = [](std::string_view name) {
  if (name == "t" || name == "u" || name == "a" || name == "b") return std::optional(table(name));
  return std::optional<morvalen_pgcatalog::TableDef>();
};

inline Result<Statement> plan(std::string_view sql,
                              std::span<const morvalen_core::BsonValue> params = {}) {
  return plan_with_session_types(sql, kLookup, params, {}, TimeZoneSetting::utc());
}

}  // namespace morvalen_pgplan::join_tables
