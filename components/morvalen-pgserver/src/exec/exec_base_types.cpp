// Shell and base type creation. A shell is a name with an OID; defining
// it names an input function (cstring to the type) and an output function
// (the type to cstring), both recorded beforehand with CREATE FUNCTION.
#include "executor_internal.h"
#include "catalog/function_catalog.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;

constexpr std::string_view kCreateTypeTag = "CREATE TYPE";
constexpr std::string_view kPublic = "public";
constexpr std::string_view kCstring = "cstring";
constexpr std::string_view kShellHint =
    "Create the type as a shell type, then create its I/O functions, then do a full CREATE "
    "TYPE.";

ExecResult created() { return completed(halvern::api::results::Tag(std::string(kCreateTypeTag))); }

// A shell is the first step of a base type: only a superuser takes it.
halvern::Result<void> require_superuser(PgHandler& session) {
  // A failed lookup of the role is passed on as its own error, apart from the 42501 given to a
  // session that is not a superuser.
  auto super = is_superuser(session);
  if (!super) return std::unexpected(std::move(super.error()));
  if (!*super)
    return std::unexpected(user_error("42501", "must be superuser to create a base type"));
  return {};
}

}  // namespace

// Reserves a name for a base type to be defined later. The lookup by qualified key finds shells as
// well as defined types, so creating the same shell twice fails.
ExecResult branch(ExecContext& cx, St::CreateShellType&& s) {
  PgHandler& session = cx.session;
  if (auto allowed = require_superuser(session); !allowed)
    return std::unexpected(std::move(allowed.error()));
  const std::string schema = s.schema.value_or(std::string(kPublic));
  const std::string key = qualified_type_name(schema, s.name);
  auto found = session.type_resolver().base_type_named(key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::unexpected(type_already_exists(s.name));
  // A name given without a schema must also be free as a bare name; with a schema, only the
  // qualified key counts.
  if (!s.schema) {
    auto taken = session.type_resolver().type_name_taken(s.name);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(type_already_exists(s.name));
  }
  if (auto ok = record_shell_type(session, schema, s.name); !ok)
    return std::unexpected(std::move(ok.error()));
  return created();
}

// Completes an existing shell into a usable type. The shell, both functions and their return types
// are all checked before the first write, so a failed check leaves the shell as it was.
ExecResult branch(ExecContext& cx, St::CreateBaseType&& s) {
  PgHandler& session = cx.session;
  if (auto allowed = require_superuser(session); !allowed)
    return std::unexpected(std::move(allowed.error()));
  const std::string schema = s.schema.value_or(std::string(kPublic));
  const std::string key = qualified_type_name(schema, s.name);
  const std::string quoted = morvalen_pgplan::scalar::quote_identifier(s.name);
  auto found = session.type_resolver().base_type_named(key);
  if (!found) return std::unexpected(std::move(found.error()));
  // A shell that is not yet defined passes on: it is the record this statement completes.
  if (*found && (*found)->defined) return std::unexpected(type_already_exists(s.name));
  // With no shell there is nothing to complete. A bare name held by another type is reported as a
  // duplicate; otherwise the hint explains the order of steps.
  if (!*found) {
    if (!s.schema) {
      auto taken = session.type_resolver().type_name_taken(s.name);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) return std::unexpected(type_already_exists(s.name));
    }
    return std::unexpected(ddl_error("42710", "type " + dquoted(s.name) + " does not exist",
                                     std::nullopt, std::string(kShellHint)));
  }
  if (!s.input)
    return std::unexpected(user_error("42P17", "type input function must be specified"));
  if (!s.output)
    return std::unexpected(user_error("42P17", "type output function must be specified"));
  auto functions = user_functions(session);
  if (!functions) return std::unexpected(std::move(functions.error()));
  // Matches the name and exactly one parameter type, so overloads with other parameters are passed
  // over. The pointer leads into functions, which must stay unchanged while in and out are in use.
  auto find = [&](const std::string& fname, std::string_view param) -> const UserFunction* {
    for (const auto& f : *functions)
      if (f.name == fname && f.param_types.size() == 1 && f.param_types[0] == param) return &f;
    return nullptr;
  };
  const UserFunction* in = find(*s.input, kCstring);
  if (in == nullptr)
    return std::unexpected(
        user_error("42883", "function " + *s.input + "(cstring) does not exist"));
  // Function records hold the type by its qualified key, so the comparison uses key, while the
  // message shows the quoted bare name.
  if (in->return_tag != key)
    return std::unexpected(
        user_error("42P17", "type input function " + *s.input + " must return type " + quoted));
  // The output function is looked up by the type's key as its parameter, the mirror of the input
  // function, which takes a cstring and returns the type.
  const UserFunction* out = find(*s.output, key);
  if (out == nullptr)
    return std::unexpected(
        user_error("42883", "function " + *s.output + "(" + quoted + ") does not exist"));
  if (out->return_tag != kCstring)
    return std::unexpected(
        user_error("42P17", "type output function " + *s.output + " must return type cstring"));
  // The OID is carried over from the shell, so the type keeps its identity when it becomes
  // defined.
  BsonDocument doc{{"_id", key},           {"base", s.name},  {"schema", schema},
                   {"oid", (*found)->oid}, {"defined", true}, {"input", *s.input},
                   {"output", *s.output}};
  // The shell's record has the same key as the full one, so it is removed before the insert.
  if (auto gone = session.delete_type_doc(kBaseTypesCollection, key); !gone)
    return std::unexpected(std::move(gone.error()));
  if (auto put = session.insert_type_doc(kBaseTypesCollection, key, doc); !put)
    return std::unexpected(std::move(put.error()));
  return created();
}

}  // namespace morvalen_pgserver::exec
