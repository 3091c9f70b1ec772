// CREATE FUNCTION planning. Only functions that name a built-in
// implementation (LANGUAGE internal) are planned; the plan records the
// body, the signature and the volatility as written, and the executor
// checks who may create such a function.
#include <pg_query/pg_query.pb-c.h>

#include <string_view>

#include "morvalen_pgplan/type_ddl.h"
#include "parse/planner_walk.h"
#include "type_ddl_internal.h"

namespace morvalen_pgplan {
namespace {

// Reads a CREATE FUNCTION node in one pass: name, parameter types, return type, then options,
// returning at the first check that fails. Options are collected before they are judged, because
// AS and LANGUAGE may be written in either order. A plan is returned only when the language is
// internal and a body was given.
constexpr std::string_view kProcedure = "CREATE PROCEDURE";
constexpr std::string_view kNoName = "CREATE FUNCTION without a name";
constexpr std::string_view kMalformedParameter = "malformed CREATE FUNCTION parameter";
constexpr std::string_view kUntypedParameter = "CREATE FUNCTION parameter without a type";
constexpr std::string_view kNoReturns = "CREATE FUNCTION without RETURNS";
constexpr std::string_view kLanguage = "CREATE FUNCTION in language ";
constexpr std::string_view kNoBody = "no function body specified";
constexpr std::string_view kInternal = "internal";
constexpr std::string_view kDefaultVolatility = "volatile";

using type_ddl::ascii_lower;
using type_ddl::type_text;

}  // namespace

// The table lookup and the bound values are left unnamed because nothing in the planning of a
// function uses them.
Result<Statement> plan_create_function(const PgQuery__Node& node, const TableLookup&,
                                       std::span<const morvalen_core::BsonValue>) {
  // The union member is read without testing node_case, so the caller must pass a node that holds
  // a CreateFunctionStmt.
  const PgQuery__CreateFunctionStmt& stmt = *node.create_function_stmt;
  // CREATE PROCEDURE shares this node type and is told apart only by the flag.
  if (stmt.is_procedure) return std::unexpected(Error::unsupported(std::string(kProcedure)));

  Statement::CreateFunction out;
  out.or_replace = stmt.replace;
  // The schema part of a qualified name is dropped: functions live in one
  // namespace per database.
  const char* name = nullptr;
  // Runs from the end and stops at the first string found, so app.add gives "add". An empty name
  // list leaves name null, which is rejected below.
  for (size_t i = stmt.n_funcname; i-- > 0 && name == nullptr;) {
    name = walk::string_of(stmt.funcname[i]);
  }
  if (name == nullptr) return std::unexpected(Error::parse(std::string(kNoName)));
  out.name = name;

  for (size_t i = 0; i < stmt.n_parameters; ++i) {
    const PgQuery__Node* item = stmt.parameters[i];
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_FUNCTION_PARAMETER) {
      return std::unexpected(Error::parse(std::string(kMalformedParameter)));
    }
    if (item->function_parameter->arg_type == nullptr) {
      return std::unexpected(Error::parse(std::string(kUntypedParameter)));
    }
    // Types are appended in parameter order, so the position in arg_types is the argument's
    // position.
    out.arg_types.push_back(type_text(*item->function_parameter->arg_type));
  }

  // Reported as unsupported, not as a parse error, because PostgreSQL's grammar allows RETURNS to
  // be left out.
  if (stmt.return_type == nullptr)
    return std::unexpected(Error::unsupported(std::string(kNoReturns)));
  out.return_type = type_text(*stmt.return_type);

  // Both stay unset until their option is seen, which lets the checks after the loop detect a
  // missing one.
  std::optional<std::string> body;
  std::optional<std::string> language;
  out.volatility = kDefaultVolatility;
  for (size_t i = 0; i < stmt.n_options; ++i) {
    const PgQuery__Node* item = stmt.options[i];
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
    const PgQuery__DefElem& option = *item->def_elem;
    std::optional<std::string> value;
    if (option.arg != nullptr) value = type_name_of_node(*option.arg);
    // A missing option name becomes empty text, which matches none of the keys below.
    const std::string key = ascii_lower(option.defname != nullptr ? option.defname : "");
    if (key == "as") {
      body = std::move(value);
    } else if (key == "language") {
      language = std::move(value);
    } else if (key == "volatility" && value) {
      // The default of "volatile" is replaced only when the option carried a value.
      out.volatility = std::move(*value);
    }
  }

  // The comparison ignores ASCII case, so INTERNAL is accepted. The message shows the language as
  // written, or empty quotes when none was given. This check runs before the body check, so a
  // statement lacking both reports the language.
  if (!language || ascii_lower(*language) != kInternal) {
    return std::unexpected(
        Error::unsupported(std::string(kLanguage) + "\"" + language.value_or("") + "\""));
  }
  if (!body) return std::unexpected(Error::parse(std::string(kNoBody)));
  out.body = std::move(*body);
  return out;
}

}  // namespace morvalen_pgplan
