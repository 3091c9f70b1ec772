// DROP planning: tables, types, functions, schemas and extensions; every
// other object kind is refused by name.
#include <pg_query/pg_query.pb-c.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_pgplan/ddl_misc.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

// Picks a helper by object kind, and the helper copies the target names into a plan of the
// matching type. plan_drop works out CASCADE once and hands it down; the table helper refuses it,
// while the others record it. Nothing here looks the objects up, so IF EXISTS is only carried
// along as a flag in the plan. For tables, types and schemas, one malformed target fails the whole
// statement, so a partial list is not returned.
constexpr std::string_view kDropTableCascade = "DROP TABLE ... CASCADE";
constexpr std::string_view kThisDropTarget = "this DROP target";
constexpr std::string_view kDropTableNoTable = "DROP TABLE with no table";
constexpr std::string_view kThisDropTypeTarget = "this DROP TYPE target";
constexpr std::string_view kDropTypeWithoutName = "DROP TYPE without a name";
constexpr std::string_view kDropManyFunctions = "DROP FUNCTION of more than one function";
constexpr std::string_view kThisDropFunctionTarget = "this DROP FUNCTION target";
constexpr std::string_view kDropFunctionWithoutName = "DROP FUNCTION without a name";
constexpr std::string_view kThisDropSchemaTarget = "this DROP SCHEMA target";
constexpr std::string_view kDropSchemaWithoutName = "DROP SCHEMA without a name";
constexpr std::string_view kThisDropExtensionTarget = "this DROP EXTENSION target";
constexpr std::string_view kDropOf = "DROP of ";
constexpr std::string_view kPublicSchema = "public";

// The phrase includes its article because it is appended directly to "DROP of ", giving for
// example "DROP of an index".
struct ObjectPhrase {
  PgQuery__ObjectType type;
  std::string_view phrase;
};
// These entries affect only the wording of the refusal. Supporting a kind takes a case in
// plan_drop.
constexpr std::array<ObjectPhrase, 4> kObjectPhrases = {{
    {PG_QUERY__OBJECT_TYPE__OBJECT_DOMAIN, "a domain"},
    {PG_QUERY__OBJECT_TYPE__OBJECT_INDEX, "an index"},
    {PG_QUERY__OBJECT_TYPE__OBJECT_SEQUENCE, "a sequence"},
    {PG_QUERY__OBJECT_TYPE__OBJECT_VIEW, "a view"},
}};
constexpr std::string_view kOtherObject = "this object kind";

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }
Error parse(std::string_view what) { return Error::parse(std::string(what)); }

// The last String of a name list, searching from the end.
std::optional<std::string> last_string(PgQuery__Node* const* items, size_t n) {
  // The condition compares before it decrements, so the unsigned index runs from n - 1 down to 0
  // and an empty list ends at once without wrapping. For the name app.users the first String met
  // is "users".
  for (size_t i = n; i-- > 0;) {
    if (items[i] != nullptr && items[i]->node_case == PG_QUERY__NODE__NODE_STRING)
      return std::string(items[i]->string->sval);
  }
  return std::nullopt;
}

bool is_list(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_LIST;
}

// A type argument's text: its canonical name, "[]" for array bounds.
std::string type_text(const PgQuery__TypeName& type) {
  std::string out = type_name({type.names, type.n_names});
  // Several bounds still add a single "[]", matching PostgreSQL, where the number of dimensions is
  // not part of an array's type.
  if (type.n_array_bounds > 0) out += "[]";
  return out;
}

Result<Statement> drop_table(const PgQuery__DropStmt& drop, bool cascade) {
  // CASCADE is refused before the targets are read, so this error wins over any malformed name,
  // and the plan needs no cascade flag.
  if (cascade) return std::unexpected(unsupported(kDropTableCascade));
  Statement::DropTable plan;
  for (size_t i = 0; i < drop.n_objects; ++i) {
    const PgQuery__Node* object = drop.objects[i];
    std::optional<std::string> name;
    // Only the last part is kept, so public.users is planned as users. A target that is not a list
    // leaves name unset.
    if (is_list(object)) name = last_string(object->list->items, object->list->n_items);
    // This also protects the code below: a name is found only when object is a list, so
    // object->list may be dereferenced from here on. A three-part name must then begin with the
    // current database. With "shop" current, shop.public.t passes and other.public.t is refused;
    // with no current database, the first part is compared with empty text.
    if (!name) return std::unexpected(unsupported(kThisDropTarget));
    // Dropping the local table of that name would drop the wrong one.
    if (const auto parts = string_list({object->list->items, object->list->n_items});
        parts.size() == 3 && parts[0] != current_database().value_or(""))
      return std::unexpected(
          Error::feature_not_supported("cross-database references are not implemented: \"" +
                                       parts[0] + "." + parts[1] + "." + parts[2] + "\""));
    plan.names.push_back(std::move(*name));
  }
  // Reached with no names only when the statement had no objects, since each object either adds a
  // name or returns an error.
  if (plan.names.empty()) return std::unexpected(parse(kDropTableNoTable));
  plan.if_exists = drop.missing_ok;
  return Statement(std::move(plan));
}

// Unlike drop_table, this keeps a schema qualifier other than public, as part of the name.
Result<Statement> drop_type(const PgQuery__DropStmt& drop, bool cascade) {
  Statement::DropType plan;
  for (size_t i = 0; i < drop.n_objects; ++i) {
    const PgQuery__Node* object = drop.objects[i];
    if (object == nullptr || object->node_case != PG_QUERY__NODE__NODE_TYPE_NAME)
      return std::unexpected(unsupported(kThisDropTypeTarget));
    const PgQuery__TypeName& type = *object->type_name;
    const std::vector<std::string> parts = string_list({type.names, type.n_names});
    // The branches below read parts[0], so an empty list has to be turned away first.
    if (parts.empty()) return std::unexpected(parse(kDropTypeWithoutName));
    if (parts.size() == 1) {
      plan.names.push_back(parts[0]);
    } else if (parts.size() == 2 && parts[0] == kPublicSchema) {
      // public.mood and mood must give the same plan name, so the public prefix is dropped.
      plan.names.push_back(parts[1]);
    } else {
      // Other qualified names are joined with dots, so app.mood stays "app.mood". A name of three
      // or more parts also lands here, even when its first part is public.
      std::string joined = parts[0];
      for (size_t j = 1; j < parts.size(); ++j) joined += "." + parts[j];
      plan.names.push_back(std::move(joined));
    }
  }
  plan.if_exists = drop.missing_ok;
  plan.cascade = cascade;
  return Statement(std::move(plan));
}

Result<Statement> drop_function(const PgQuery__DropStmt& drop, bool cascade) {
  // The plan has room for one name and one argument list, so several functions cannot be
  // expressed. The check also makes reading objects[0] valid.
  if (drop.n_objects != 1) return std::unexpected(unsupported(kDropManyFunctions));
  const PgQuery__Node* object = drop.objects[0];
  if (object == nullptr || object->node_case != PG_QUERY__NODE__NODE_OBJECT_WITH_ARGS)
    return std::unexpected(unsupported(kThisDropFunctionTarget));
  const PgQuery__ObjectWithArgs& function = *object->object_with_args;
  std::optional<std::string> name = last_string(function.objname, function.n_objname);
  if (!name) return std::unexpected(parse(kDropFunctionWithoutName));
  Statement::DropFunction plan;
  plan.name = std::move(*name);
  // Separates a missing argument list from an empty one: DROP FUNCTION f leaves arg_types
  // untouched, DROP FUNCTION f() assigns an empty list, and f(a, b) assigns two entries in order.
  if (!function.args_unspecified) {
    std::vector<std::string> types;
    for (size_t i = 0; i < function.n_objargs; ++i) {
      const PgQuery__Node* arg = function.objargs[i];
      if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_TYPE_NAME)
        types.push_back(type_text(*arg->type_name));
    }
    plan.arg_types = std::move(types);
  }
  plan.if_exists = drop.missing_ok;
  plan.cascade = cascade;
  return Statement(std::move(plan));
}

Result<Statement> drop_schema(const PgQuery__DropStmt& drop, bool cascade) {
  Statement::DropSchema plan;
  for (size_t i = 0; i < drop.n_objects; ++i) {
    const PgQuery__Node* object = drop.objects[i];
    // A schema may arrive as a bare String or as a name list, and both forms end up as one plain
    // name in the plan.
    if (object != nullptr && object->node_case == PG_QUERY__NODE__NODE_STRING) {
      plan.names.push_back(object->string->sval);
    } else if (is_list(object)) {
      std::optional<std::string> name = last_string(object->list->items, object->list->n_items);
      if (!name) return std::unexpected(parse(kDropSchemaWithoutName));
      plan.names.push_back(std::move(*name));
    } else {
      // A null object also ends here, because both tests above reject null.
      return std::unexpected(unsupported(kThisDropSchemaTarget));
    }
  }
  plan.if_exists = drop.missing_ok;
  plan.cascade = cascade;
  return Statement(std::move(plan));
}

Result<Statement> drop_extension(const PgQuery__DropStmt& drop, bool cascade) {
  Statement::DropExtension plan;
  for (size_t i = 0; i < drop.n_objects; ++i) {
    const PgQuery__Node* object = drop.objects[i];
    // Targets of another shape add nothing; the check after the loop catches the case where no
    // name was collected.
    if (object != nullptr && object->node_case == PG_QUERY__NODE__NODE_STRING)
      plan.names.push_back(object->string->sval);
  }
  if (plan.names.empty()) return std::unexpected(unsupported(kThisDropExtensionTarget));
  plan.if_exists = drop.missing_ok;
  plan.cascade = cascade;
  return Statement(std::move(plan));
}

}  // namespace

Result<Statement> plan_drop(const PgQuery__DropStmt& drop) {
  // RESTRICT and an omitted behaviour are treated alike: both give false.
  const bool cascade = drop.behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
  switch (drop.remove_type) {
    case PG_QUERY__OBJECT_TYPE__OBJECT_TABLE:
      return drop_table(drop, cascade);
    case PG_QUERY__OBJECT_TYPE__OBJECT_TYPE:
      return drop_type(drop, cascade);
    case PG_QUERY__OBJECT_TYPE__OBJECT_FUNCTION:
      return drop_function(drop, cascade);
    case PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA:
      return drop_schema(drop, cascade);
    case PG_QUERY__OBJECT_TYPE__OBJECT_EXTENSION:
      return drop_extension(drop, cascade);
    default:
      break;
  }
  // Starts with the general wording and is replaced when the table has the kind: dropping a view
  // reports "DROP of a view", while a kind not listed reports "DROP of this object kind".
  std::string_view phrase = kOtherObject;
  for (const ObjectPhrase& p : kObjectPhrases)
    if (p.type == drop.remove_type) phrase = p.phrase;
  return std::unexpected(Error::unsupported(std::string(kDropOf) + std::string(phrase)));
}

}  // namespace morvalen_pgplan
