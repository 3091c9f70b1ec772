// What the type and function statements share: the recorded user
// functions and their display signatures, the table columns that use a
// type, and errors with a detail and a hint.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {

class PgHandler;

inline constexpr std::string_view kFunctionsCollection = "__sql_functions__";
inline constexpr std::string_view kDependentsHint =
    "Use DROP ... CASCADE to drop the dependent objects too.";

// One recorded function; records order by these fields, left to right.
struct UserFunction {
  std::string name;
  std::vector<std::string> param_types;
  std::string return_tag;
  std::string language;

  friend auto operator<=>(const UserFunction&, const UserFunction&) = default;
  friend bool operator==(const UserFunction&, const UserFunction&) = default;
};

// The functions of raw stored documents, sorted (stably). A missing or
// mistyped field gives an empty value; a non-text parameter type gives an
// empty entry.
std::vector<UserFunction> user_functions(const std::vector<std::string>& docs);
// The functions the session sees (its open transaction's changes
// included), sorted.
halvern::Result<std::vector<UserFunction>> user_functions(PgHandler& session);

// "f(integer, text)": built-in names, cstring and arrays in their SQL
// spelling, other type names quoted where SQL needs it.
std::string signature_of(std::string_view name, const std::vector<std::string>& types);
inline std::string function_signature(const UserFunction& f) {
  return signature_of(f.name, f.param_types);
}
// "f/1": a function's document key.
std::string function_key(std::string_view name, size_t params);

// "column <c> of table <t>" for every table column whose type, with one
// trailing "[]" removed, is `type_key`; tables and columns in definition
// order.
halvern::Result<std::vector<std::string>> columns_of_type(PgHandler& session,
                                                          std::string_view type_key);

// The base types the session sees, sorted.
halvern::Result<std::vector<BaseType>> session_base_types(PgHandler& session);

// Records a shell base type (a name and a fresh OID, not yet defined)
// under its qualified name.
halvern::Result<void> record_shell_type(PgHandler& session, std::string_view schema,
                                        std::string_view name);

// ERROR with the SQLSTATE, message and the optional detail and hint.
halvern::HalvernError ddl_error(std::string_view code, std::string message,
                                std::optional<std::string> detail = std::nullopt,
                                std::optional<std::string> hint = std::nullopt);
// The text in double quotes, as messages name objects.
std::string dquoted(std::string_view s);
// ERROR 42710 "type "<name>" already exists".
halvern::HalvernError type_already_exists(std::string_view name);

// A listing over one type collection as the session sees it: `make`
// applied to its documents.
template <typename Session, typename F>
auto listed_types(Session& session, std::string_view coll, F&& make)
    -> halvern::Result<decltype(make(std::vector<std::string>{}))> {
  auto docs = session.type_catalog_docs(coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return make(**docs);
}

}  // namespace morvalen_pgserver
