#include "morvalen_pgserver/session_types.h"

#include <algorithm>

#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/sessions.h"
#include "session/installed_types.h"

namespace morvalen_pgserver {
namespace {

namespace plan = morvalen_pgplan;

thread_local std::optional<InstalledTypesMark> INSTALLED_USER_TYPES;
thread_local uint64_t TYPE_INSTALLS = 0;

template <typename F>
auto read_or_empty(const TypeDocSource& source, std::string_view coll, F&& make)
    -> decltype(make(std::vector<std::string>{})) {
  auto docs = source(coll);
  if (!docs) return {};
  return make(**docs);
}

std::vector<plan::UserRelation> relations(const TypeDocSource& source,
                                          const TempTablesFn& temp_tables_of) {
  std::vector<plan::UserRelation> out;
  auto docs = source(kCompositesCollection);
  if (!docs) return out;
  const std::vector<std::string> temp_tables = temp_tables_of();
  for (const auto& bytes : **docs) {
    auto d = morvalen_core::decode_document(bytes);
    if (!d) continue;
    const auto* rel = d->get("relation");
    const auto* id = d->get("_id");
    const auto* oid = d->get("oid");
    if (rel == nullptr || !rel->is_bool() || !rel->as_bool()) continue;
    if (id == nullptr || !id->is_string() || oid == nullptr) continue;
    int64_t value = 0;
    if (oid->is_int64())
      value = oid->as_int64();
    else if (oid->is_int32())
      value = oid->as_int32();
    else
      continue;
    bool temp =
        std::find(temp_tables.begin(), temp_tables.end(), id->as_string()) != temp_tables.end();
    out.push_back({id->as_string(), value, temp});
  }
  return out;
}

}  // namespace

void install_type_lists(const TypeDocSource& source, const TempTablesFn& temp_tables) {
  ++TYPE_INSTALLS;
  std::vector<plan::UserEnumType> types;
  for (auto& [schema, name, oid, labels] :
       read_or_empty(source, kEnumsCollection, enums_with_schema))
    types.push_back({qualified_type_name(schema, name), oid, std::move(labels)});
  std::vector<plan::UserCompositeType> comps;
  for (auto& [schema, name, oid, fields] :
       read_or_empty(source, kCompositesCollection, composites_with_schema)) {
    types.push_back({qualified_type_name(schema, name), oid, {}});
    comps.push_back({qualified_type_name(schema, name), oid, std::move(fields)});
  }
  plan::set_user_types(std::move(types));
  plan::set_user_composites(std::move(comps));

  std::vector<plan::UserRangeType> ranges;
  std::vector<plan::UserMultirangeType> multis;
  for (auto& [schema, name, oid, subtype] :
       read_or_empty(source, kRangesCollection, ranges_with_schema)) {
    std::string q = qualified_type_name(schema, name);
    multis.push_back(
        {qualified_type_name(schema, plan::range::multirange_name_for(name)), oid + 200000, q});
    ranges.push_back({std::move(q), std::move(subtype), oid});
  }
  plan::set_user_ranges(std::move(ranges));
  plan::set_user_multiranges(std::move(multis));

  std::vector<plan::UserBaseType> bases;
  std::vector<std::string> extension_types;
  for (const auto& b : read_or_empty(source, kBaseTypesCollection, base_types)) {
    bases.push_back({qualified_type_name(b.schema, b.name), b.oid, b.defined});
    if (b.extension) extension_types.push_back(qualified_type_name(b.schema, b.name));
  }
  plan::set_user_base_types(std::move(bases));
  plan::set_extension_types(std::move(extension_types));
  plan::set_user_relations(relations(source, temp_tables));
}

bool install_user_types(const TypeDocSource& source, const TempTablesFn& temp_tables,
                        const InstalledTypesMark& mark, std::string session_user,
                        bool bound_to_user_transaction) {
  ++TYPE_INSTALLS;
  plan::set_session_user(std::move(session_user));
  if (INSTALLED_USER_TYPES && *INSTALLED_USER_TYPES == mark) return false;
  install_type_lists(source, temp_tables);
  if (bound_to_user_transaction)
    INSTALLED_USER_TYPES.reset();
  else
    INSTALLED_USER_TYPES = mark;
  return true;
}

void forget_installed_user_types() {
  ++TYPE_INSTALLS;
  INSTALLED_USER_TYPES.reset();
}

uint64_t marked_type_installs() { return INSTALLED_USER_TYPES ? TYPE_INSTALLS : 0; }

namespace {

// Whether this thread's lists were last built for these inputs, compared
// in place (no mark is built).
bool installed_types_match(std::string_view database, uint64_t store, uint64_t generation,
                           uint64_t overlay) {
  const auto& m = INSTALLED_USER_TYPES;
  return m && m->store == store && m->generation == generation && m->overlay == overlay &&
         m->database == database;
}

// Sets a per-thread name cell only when it differs: the cell already holds
// the session's name on every statement after the first.
void assign_if_changed(std::optional<std::string>& cell, const std::string& value) {
  if (!cell || *cell != value) cell = value;
}

}  // namespace

TypeDocSource PgHandler::type_doc_source() {
  return [this](std::string_view collection) { return type_catalog_docs(collection); };
}

bool PgHandler::install_user_types() {
  ++TYPE_INSTALLS;
  // Folding and per-row evaluation read the calendar of the session's zone
  // (a timestamptz's date, calendar days of an interval).
  morvalen_pgplan::set_plan_timezone(session_timezone());
  bool overlaid = false;
  {
    std::lock_guard lock(catalog.types.mu);
    overlaid = !catalog.types.value.empty();
  }
  // The session's own uncommitted types, and its temporary tables' row
  // types, make lists no other session may reuse: the mark is then this
  // session's number, never 0.
  const uint64_t generation = catalog_cache::cache().generation();
  const uint64_t overlay = overlaid || holds_temporary_names() ? session_id_ : 0;
  const uint64_t store = catalog.store_identity(storage_);
  // Nothing changed since this thread last installed the same lists (the
  // case of every statement after a session's first on a thread): the names
  // are put in place without copying and the lists are kept.
  {
    std::lock_guard lock(identity_mu_);
    assign_if_changed(plan::PLAN_DATABASE, current_database_);
    assign_if_changed(plan::PLAN_SESSION_USER, session_user_);
    if (installed_types_match(current_database_, store, generation, overlay)) return false;
  }
  std::string database = current_database();
  InstalledTypesMark mark{database, store, generation, overlay};
  auto temp_tables = [this] {
    std::vector<std::string> names;
    if (auto defs = all_table_defs())
      for (const auto& d : *defs)
        if (d.temp) names.push_back(d.table);
    return names;
  };
  plan::set_current_database(std::move(database));
  return morvalen_pgserver::install_user_types(type_doc_source(), temp_tables, mark,
                                               session_user_name(),
                                               morvalen_storage::ACTIVE_TXN_SESSION != nullptr);
}

}  // namespace morvalen_pgserver
