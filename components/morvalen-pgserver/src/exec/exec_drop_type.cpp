// DROP TYPE execution. Base types are refused while an extension owns
// them; every user type drops the user functions that use it only under
// CASCADE; a table's row type is refused always. A type that a table column uses is
// refused too: dropping it would leave the column with a type that no
// longer exists.
#include "catalog/function_catalog.h"
#include "executor_internal.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kDropTypeTag = "DROP TYPE";
constexpr std::string_view kDropType = "could not drop the type";

// 2BP01 when table columns use the type; under CASCADE 0A000, as
// removing columns is not done here.
halvern::Result<void> refuse_used_by_columns(PgHandler& session, std::string_view name,
                                             bool cascade) {
  auto columns = columns_of_type(session, name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) return {};
  if (cascade)
    return std::unexpected(user_error(
        "0A000",
        "DROP TYPE " + std::string(name) +
            " CASCADE is not supported while a column depends on it; drop the table first"));
  std::string detail;
  for (const auto& c : *columns) {
    if (!detail.empty()) detail += '\n';
    detail += c + " depends on type " + std::string(name);
  }
  return std::unexpected(ddl_error(
      "2BP01", "cannot drop type " + std::string(name) + " because other objects depend on it",
      std::move(detail), std::string(kDependentsHint)));
}

// The user functions whose signature names the type (or its array type):
// 2BP01 listing them, or under CASCADE a notice and their removal, so that
// no function is left naming a type that is gone.
halvern::Result<void> drop_dependent_functions(PgHandler& session, const std::string& name,
                                               std::string_view shown, bool cascade) {
  const std::string quoted = morvalen_pgplan::scalar::quote_identifier(shown);
  const std::string array = name + "[]";
  auto functions = user_functions(session);
  if (!functions) return std::unexpected(std::move(functions.error()));
  std::vector<std::pair<const UserFunction*, bool>> dependents;  // and whether by its array
  for (const auto& f : *functions) {
    bool uses = f.return_tag == name;
    bool by_array = f.return_tag == array;
    for (const auto& p : f.param_types) {
      uses = uses || p == name;
      by_array = by_array || p == array;
    }
    if (uses || by_array) dependents.emplace_back(&f, !uses);
  }
  if (dependents.empty()) return {};
  if (!cascade) {
    std::string detail;
    for (const auto& [f, by_array] : dependents) {
      if (!detail.empty()) detail += '\n';
      detail += "function " + function_signature(*f) + " depends on type " + quoted +
                (by_array ? "[]" : "");
    }
    return std::unexpected(
        ddl_error("2BP01", "cannot drop type " + quoted + " because other objects depend on it",
                  std::move(detail), std::string(kDependentsHint)));
  }
  std::vector<std::string> objects;
  for (const auto& [f, by_array] : dependents)
    objects.push_back("function " + function_signature(*f));
  session.cascade_notice(objects);
  for (const auto& [f, by_array] : dependents)
    if (auto gone = session.delete_type_doc(kFunctionsCollection,
                                            function_key(f->name, f->param_types.size()));
        !gone)
      return gone;
  return {};
}

halvern::Result<void> drop_base_type(PgHandler& session, const std::string& name,
                                     const BaseType& base, bool cascade) {
  if (base.extension)
    return std::unexpected(ddl_error(
        "2BP01",
        "cannot drop type " + base.name + " because extension " + *base.extension + " requires it",
        std::nullopt, "You can drop extension " + *base.extension + " instead."));
  if (auto ok = refuse_used_by_columns(session, name, cascade); !ok) return ok;
  if (auto ok = drop_dependent_functions(session, name, base.name, cascade); !ok) return ok;
  return session.delete_type_doc(kBaseTypesCollection, name);
}

// Whether the name is a table's row type, as this session sees them.
halvern::Result<bool> is_row_type(PgHandler& session, std::string_view name) {
  auto docs = session.type_catalog_docs(kCompositesCollection);
  if (!docs) return std::unexpected(std::move(docs.error()));
  for (const auto& bytes : **docs) {
    auto d = morvalen_core::decode_document(bytes);
    if (!d) continue;
    const BsonValue* id = d->get("_id");
    const BsonValue* relation = d->get("relation");
    if (id != nullptr && id->is_string() && id->as_string() == name && relation != nullptr &&
        relation->is_bool() && relation->as_bool())
      return true;
  }
  return false;
}

// The owner of the enum, composite or range document with the key (the
// built-in superuser for one recorded before owners were); none when no
// such document exists.
halvern::Result<std::optional<std::string>> user_type_owner(PgHandler& session,
                                                            std::string_view name) {
  for (std::string_view coll : {kEnumsCollection, kCompositesCollection, kRangesCollection}) {
    auto docs = session.type_catalog_docs(coll);
    if (!docs) return std::unexpected(std::move(docs.error()));
    for (const auto& bytes : **docs) {
      auto d = morvalen_core::decode_document(bytes);
      if (!d) continue;
      const BsonValue* id = d->get("_id");
      if (id == nullptr || !id->is_string() || id->as_string() != name) continue;
      const BsonValue* owner = d->get("owner");
      return std::optional<std::string>(owner != nullptr && owner->is_string()
                                            ? std::string(owner->as_string())
                                            : std::string(kBuiltInRoleName));
    }
  }
  return std::optional<std::string>{};
}

// Only a type's owner or a superuser drops it.
halvern::Result<void> require_type_owner(PgHandler& session, std::string_view name,
                                         std::string_view owner) {
  if (owner == session.session_user_name()) return {};
  auto super = is_superuser(session);
  if (!super) return std::unexpected(std::move(super.error()));
  if (*super) return {};
  return std::unexpected(insufficient_privilege("must be owner of type " + std::string(name)));
}

}  // namespace

ExecResult branch(ExecContext& cx, St::DropType&& s) {
  PgHandler& session = cx.session;
  const std::string db = session.current_database();
  for (std::string_view coll : {kEnumsCollection, kCompositesCollection, kRangesCollection})
    if (auto made = session.ensure_collection(coll); !made)
      return std::unexpected(std::move(made.error()));
  for (const auto& name : s.names) {
    auto base = session.type_resolver().base_type_named(name);
    if (!base) return std::unexpected(std::move(base.error()));
    if (*base) {
      // Only superusers make base types, and they record no owner.
      if (auto ok = require_type_owner(session, name, kBuiltInRoleName); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto ok = drop_base_type(session, name, **base, s.cascade); !ok)
        return std::unexpected(std::move(ok.error()));
      continue;
    }
    auto row_type = is_row_type(session, name);
    if (!row_type) return std::unexpected(std::move(row_type.error()));
    if (*row_type)
      return std::unexpected(
          ddl_error("2BP01", "cannot drop type " + name + " because table " + name + " requires it",
                    std::nullopt, "You can drop table " + name + " instead."));
    auto owner = user_type_owner(session, name);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner) {
      if (auto ok = require_type_owner(session, name, **owner); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto ok = refuse_used_by_columns(session, name, s.cascade); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto ok = drop_dependent_functions(session, name, name, s.cascade); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    uint64_t total = 0;
    for (std::string_view coll : {kEnumsCollection, kCompositesCollection, kRangesCollection}) {
      auto gone =
          session.storage().delete_matching(db, coll, BsonDocument{{"_id", name}}, 0, {}, nullptr);
      if (!gone) return std::unexpected(PgHandler::storage_err(kDropType, std::move(gone.error())));
      if (*gone > 0) session.note_uncommitted_type(coll, name, std::nullopt);
      total += *gone;
    }
    if (total > 0) continue;
    if (!s.if_exists)
      return std::unexpected(user_error("42704", "type " + dquoted(name) + " does not exist"));
    session.notice("00000", "type " + dquoted(name) + " does not exist, skipping");
  }
  return completed(halvern::api::results::Tag(std::string(kDropTypeTag)));
}

}  // namespace morvalen_pgserver::exec
