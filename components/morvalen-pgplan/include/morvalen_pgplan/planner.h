// The door of the SQL planner: the planning entry with its per-thread
// planning context, the statement dispatcher it calls, and the small
// helpers every planner uses on parse nodes.
//
// Planning code never receives the session: what it needs sits in
// per-thread cells, installed before planning and read during it. Each
// cell belongs to the thread that plans; no lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/tzsetting.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// One optional type name per parameter, $1 first.
using ParamTypes = std::vector<std::optional<std::string>>;
// Table name (the last part of a written name) to its definition.
using TableLookup =
    std::function<std::optional<morvalen_pgcatalog::TableDef>(std::string_view table)>;

// The statement's parameter types, installed by the entry for one call;
// shorter stretches (type inference) install their own and put it back.
extern thread_local ParamTypes PLAN_PARAM_TYPES;
// The statement's clock (microseconds since 1970-01-01 UTC) that now() and
// its kin read. The entry fills it from the wall clock once per planned
// statement unless the session has preset it (a transaction's start).
extern thread_local std::optional<int64_t> PLAN_STATEMENT_CLOCK;

// Plans one statement with the session's time zone and parameter types
// installed; every cell holds its previous value again on return.
Result<Statement> plan_with_session_types(std::string_view text, const TableLookup& lookup,
                                          std::span<const morvalen_core::BsonValue> params,
                                          const ParamTypes& param_types,
                                          const TimeZoneSetting& time_zone);

// The statement dispatcher: parses the text (exactly one statement) and
// hands its top-level node to the planner of its kind. Node kinds without
// a planner fail with Unsupported naming the node.
Result<Statement> plan_with_params(std::string_view text, const TableLookup& lookup,
                                   std::span<const morvalen_core::BsonValue> params);

// A rendering of the node's structure without source positions: two
// expressions that differ only in where they stand print alike. Iterative,
// so any tree the parser accepted prints.
std::string node_print(const PgQuery__Node& node);

// The texts of the String nodes of a list, in order; others are skipped.
std::vector<std::string> string_list(std::span<PgQuery__Node* const> list);

// A TypeName's canonical name, a String's text, a List's last String
// (searching from the end); nothing for any other node.
std::optional<std::string> type_name_of_node(const PgQuery__Node& node);

}  // namespace morvalen_pgplan
