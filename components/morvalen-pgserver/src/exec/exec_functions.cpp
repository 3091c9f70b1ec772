// Function creation and removal. A function is a catalog entry naming one
// of the built-in input or output routines; nothing runs. At most one
// function exists per name and number of parameters.
#include "executor_internal.h"
#include "catalog/function_catalog.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Creates and drops function entries in the functions collection, and keeps them in step with the
// base types that name them as input or output routine. Creation may record a shell for a return
// type that does not exist yet, which lets a type's routines be made before the type itself.
// Dropping first settles on one target, then gathers the defined types that rely on it and the
// functions that use those types. Without CASCADE such dependents stop the drop; with it they are
// deleted ahead of the target. Both branches build a function's key from its name and number of
// parameters, so the key must be formed alike in each.
constexpr std::string_view kCreateFunctionTag = "CREATE FUNCTION";
constexpr std::string_view kDropFunctionTag = "DROP FUNCTION";
constexpr std::string_view kLanguage = "internal";
constexpr std::string_view kPublic = "public";

// array_in, array_out, and <builtin>in / <builtin>out.
bool is_builtin_routine(std::string_view body) {
  if (body == "array_in" || body == "array_out") return true;
  // The length test makes the prefix and suffix meet exactly. For a type named int4 and the suffix
  // out, the body must have 4 + 3 = 7 characters, so int4out passes and int4xout does not.
  for (const auto& t : morvalen_pgplan::pgtypes::BUILTIN_TYPES)
    for (std::string_view suffix : {"in", "out"})
      if (body.size() == t.name.size() + suffix.size() && body.starts_with(t.name) &&
          body.ends_with(suffix))
        return true;
  return false;
}

ExecResult tag(std::string_view text) {
  return completed(halvern::api::results::Tag(std::string(text)));
}

// Creates the shell for an unknown return type, split at its first dot.
halvern::Result<void> shell_for_return_type(PgHandler& session, const std::string& ret) {
  // With no dot the schema is public: "pt" gives public and "pt", "app.pt" gives app and "pt", and
  // "app.a.b" gives app and "a.b".
  size_t dot = ret.find('.');
  std::string schema = dot == std::string::npos ? std::string(kPublic) : ret.substr(0, dot);
  std::string bare = dot == std::string::npos ? ret : ret.substr(dot + 1);
  if (auto ok = record_shell_type(session, schema, bare); !ok) return ok;
  // Sent only after the shell is recorded, so a failed write does not announce a type that was not
  // made.
  session.notice("42704", "type " + dquoted(ret) + " is not yet defined",
                 "Creating a shell type definition.");
  return {};
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CreateFunction&& s) {
  PgHandler& session = cx.session;
  // Every function is of the internal language, which only a superuser
  // may use.
  auto super = is_superuser(session);
  if (!super) return std::unexpected(std::move(super.error()));
  if (!*super)
    return std::unexpected(user_error("42501", "permission denied for language internal"));
  if (!is_builtin_routine(s.body))
    return std::unexpected(
        user_error("42883", "there is no built-in function named " + dquoted(s.body)));
  TypeResolver types = session.type_resolver();
  auto ret_kind = types.type_kind(s.return_type);
  if (!ret_kind) return std::unexpected(std::move(ret_kind.error()));
  // A missing return type gets a shell, while a missing argument type below is an error. So pt_in
  // returning pt can come first and create the shell pt, and pt_out taking pt is then accepted
  // with a notice.
  if (*ret_kind == TypeKindOfName::Shell) {
    session.notice("42809", "return type " + s.return_type + " is only a shell");
  } else if (*ret_kind == TypeKindOfName::None) {
    if (auto ok = shell_for_return_type(session, s.return_type); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  for (const auto& t : s.arg_types) {
    auto kind = types.type_kind(t);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == TypeKindOfName::None)
      return std::unexpected(user_error("42704", "type " + t + " does not exist"));
    if (*kind == TypeKindOfName::Shell)
      session.notice("42809", "argument type " + t + " is only a shell");
  }
  // The key holds the number of arguments but not their types, so two functions of one name and
  // count would collide on it. That is why the loop below refuses a different argument list of the
  // same length even under OR REPLACE.
  const std::string key = function_key(s.name, s.arg_types.size());
  auto functions = user_functions(session);
  if (!functions) return std::unexpected(std::move(functions.error()));
  for (const auto& f : *functions) {
    if (f.name != s.name || f.param_types.size() != s.arg_types.size()) continue;
    if (f.param_types != s.arg_types)
      return std::unexpected(user_error("0A000", "overloading function " + dquoted(s.name) +
                                                     " at the same number of arguments is not "
                                                     "supported yet"));
    if (!s.or_replace)
      return std::unexpected(user_error(
          "42723", "function " + dquoted(s.name) + " already exists with same argument types"));
    // The old entry has the same key as the new one, so it is removed before the insert.
    if (auto gone = session.delete_type_doc(kFunctionsCollection, key); !gone)
      return std::unexpected(std::move(gone.error()));
    // The key allows one function per name and count, so no later entry can match.
    break;
  }
  // One default value for each argument, which keeps this array as long as param_types and nargs.
  BsonArray params(s.arg_types.size(), BsonValue());
  BsonArray param_types;
  param_types.reserve(s.arg_types.size());
  for (const auto& t : s.arg_types) param_types.emplace_back(t);
  BsonDocument doc{{"_id", key},
                   {"name", s.name},
                   {"nargs", static_cast<int64_t>(s.arg_types.size())},
                   {"params", std::move(params)},
                   {"param_types", std::move(param_types)},
                   {"return_tag", s.return_type},
                   {"is_table", false},
                   {"body", s.body},
                   {"language", kLanguage},
                   {"returns_trigger", false}};
  if (auto put = session.insert_type_doc(kFunctionsCollection, key, doc); !put)
    return std::unexpected(std::move(put.error()));
  return tag(kCreateFunctionTag);
}

ExecResult branch(ExecContext& cx, St::DropFunction&& s) {
  PgHandler& session = cx.session;
  TypeResolver types = session.type_resolver();
  // The argument types are resolved before any function is looked up. Under IF EXISTS the first
  // unknown type ends the statement with a notice and the normal tag; a shell type counts as
  // known, since functions can be declared on one.
  if (s.arg_types)
    for (const auto& t : *s.arg_types) {
      auto kind = types.type_kind(t);
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind != TypeKindOfName::None) continue;
      if (!s.if_exists)
        return std::unexpected(user_error("42704", "type " + dquoted(t) + " does not exist"));
      session.notice("00000", "type " + dquoted(t) + " does not exist, skipping");
      return tag(kDropFunctionTag);
    }
  auto functions = user_functions(session);
  if (!functions) return std::unexpected(std::move(functions.error()));
  // These pointers, like target and the lists in each Dependent, point into the functions vector,
  // which must stay alive and unchanged until the last delete.
  std::vector<const UserFunction*> candidates;
  for (const auto& f : *functions)
    if (f.name == s.name) candidates.push_back(&f);

  const UserFunction* target = nullptr;
  if (!s.arg_types) {
    if (candidates.empty()) {
      if (!s.if_exists)
        return std::unexpected(
            user_error("42883", "could not find a function named " + dquoted(s.name)));
      session.notice("00000", "function " + s.name + "() does not exist, skipping");
      return tag(kDropFunctionTag);
    }
    // Without an argument list the name alone has to pick the function, so pt_in with one
    // parameter and pt_in with two is ambiguous.
    if (candidates.size() > 1)
      return std::unexpected(
          ddl_error("42725", "function name " + dquoted(s.name) + " is not unique", std::nullopt,
                    "Specify the argument list to select the function unambiguously."));
    target = candidates.front();
  } else {
    // The argument types must match in number, order and spelling.
    for (const auto* f : candidates)
      if (f->param_types == *s.arg_types) {
        target = f;
        break;
      }
    if (target == nullptr) {
      std::string sig = signature_of(s.name, *s.arg_types);
      if (!s.if_exists)
        return std::unexpected(user_error("42883", "function " + sig + " does not exist"));
      session.notice("00000", "function " + sig + " does not exist, skipping");
      return tag(kDropFunctionTag);
    }
  }
  const std::string sig = function_signature(*target);
  auto bases = session_base_types(session);
  if (!bases) return std::unexpected(std::move(bases.error()));

  // The defined base types whose input or output routine this is, each
  // with the other functions that use it.
  struct Dependent {
    // The catalog key, used for comparing, for the column lookup and for the delete; the quoted
    // form is only for messages.
    std::string key;
    std::string quoted;
    std::vector<const UserFunction*> functions;
  };
  std::vector<Dependent> dependents;
  for (const auto& b : *bases) {
    // Shell types are passed over, and a type counts as dependent when either of its two routines
    // has the dropped name.
    if (!b.defined || (b.input != s.name && b.output != s.name)) continue;
    Dependent d{qualified_type_name(b.schema, b.name),
                morvalen_pgplan::scalar::quote_identifier(b.name),
                {}};
    for (const auto& f : *functions) {
      // The target itself is deleted by the last step, and would otherwise be listed as depending
      // on its own type.
      if (f.name == s.name) continue;
      bool uses = f.return_tag == d.key;
      for (const auto& p : f.param_types) uses = uses || p == d.key;
      if (uses) d.functions.push_back(&f);
    }
    dependents.push_back(std::move(d));
  }
  if (!dependents.empty()) {
    // Dropping pt_in, the input routine of type pt, while pt_out takes a pt gives two detail
    // lines: type pt depends on the function, then pt_out depends on type pt.
    if (!s.cascade) {
      std::string detail;
      for (const auto& d : dependents) {
        if (!detail.empty()) detail += '\n';
        detail += "type " + d.quoted + " depends on function " + sig;
        for (const auto* f : d.functions)
          detail += "\nfunction " + function_signature(*f) + " depends on type " + d.quoted;
      }
      return std::unexpected(
          ddl_error("2BP01", "cannot drop function " + sig + " because other objects depend on it",
                    std::move(detail), std::string(kDependentsHint)));
    }
    // Dropping a type that table columns use would leave them with a type
    // that no longer exists; removing columns is not done here.
    for (const auto& d : dependents) {
      // The columns of every dependent type are checked before the notice and the first delete, so
      // a refusal here leaves the catalog as it was.
      auto columns = columns_of_type(session, d.key);
      if (!columns) return std::unexpected(std::move(columns.error()));
      if (!columns->empty())
        return std::unexpected(user_error(
            "0A000", "DROP FUNCTION " + sig +
                         " CASCADE is not supported while a column depends on it; drop the "
                         "table first"));
    }
    // Lists each type followed by the functions that use it, the same order as the detail text
    // above.
    std::vector<std::string> objects;
    for (const auto& d : dependents) {
      objects.push_back("type " + d.quoted);
      for (const auto* f : d.functions) objects.push_back("function " + function_signature(*f));
    }
    session.cascade_notice(objects);
    for (const auto& d : dependents)
      if (auto gone = session.delete_type_doc(kBaseTypesCollection, d.key); !gone)
        return std::unexpected(std::move(gone.error()));
    for (const auto& d : dependents)
      for (const auto* f : d.functions)
        if (auto gone = session.delete_type_doc(kFunctionsCollection,
                                                function_key(f->name, f->param_types.size()));
            !gone)
          return std::unexpected(std::move(gone.error()));
  }
  // Runs with or without dependents. The key comes from the target's own parameter count, as the
  // statement may have given no argument list.
  if (auto gone = session.delete_type_doc(kFunctionsCollection,
                                          function_key(target->name, target->param_types.size()));
      !gone)
    return std::unexpected(std::move(gone.error()));
  return tag(kDropFunctionTag);
}

}  // namespace morvalen_pgserver::exec
