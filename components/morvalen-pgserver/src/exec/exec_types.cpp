// Enum, composite and range type creation: a name check, an OID from the
// kind's counter (minted outside the user transaction, so a rolled-back
// creation never hands its OID out again), and one catalog document.
#include "catalog/function_catalog.h"
#include "executor_internal.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kCreateTypeTag = "CREATE TYPE";
constexpr std::string_view kPublic = "public";
constexpr std::string_view kRecordType = "could not record the type";

// The schema as given, none for "public": a type of the public schema is
// keyed and checked alike however it was written.
std::optional<std::string> explicit_schema(std::optional<std::string> schema) {
  // Both `mood` and `public.mood` come out as none here; the callers then fill in "public" for the
  // key, and take the none as the sign to check the other kinds of type as well.
  if (schema && (schema->empty() || *schema == kPublic)) return std::nullopt;
  return schema;
}

// Whether a record of a schema-less listing bears the name.
template <typename List>
bool any_named(const List& records, std::string_view name) {
  // In these listings the name is the first element of the record; in the listings with schemas
  // below, the first is the schema and the name comes second.
  for (const auto& r : records)
    if (std::get<0>(r) == name) return true;
  return false;
}

// Whether a record of a listing with schemas has this schema and name.
template <typename List>
bool same_schema_named(const List& records, std::string_view schema, std::string_view name) {
  for (const auto& r : records)
    if (std::get<0>(r) == schema && std::get<1>(r) == name) return true;
  return false;
}

// The other kinds an unqualified name must not collide with.
struct OtherKinds {
  // Callers fill these by position, so {true, false, true, true} means built-ins, composites and
  // ranges but not enums. Reordering the fields would silently change what each creation checks.
  bool builtin = false;
  bool enums = false;
  bool composites = false;
  bool ranges = false;
};

// Looks the name up among the built-in types first, then in the catalog of each wanted kind, and
// reports the first match as an existing type. A failed catalog read is returned as an error, not
// taken as a free name. Callers leave their own kind out, having just checked it by schema and
// name.
halvern::Result<void> check_other_kinds(PgHandler& session, std::string_view name,
                                        OtherKinds kinds) {
  if (kinds.builtin && morvalen_pgplan::pgtypes::oid_of_name(name))
    return std::unexpected(type_already_exists(name));
  const std::pair<bool, std::string_view> lists[] = {{kinds.enums, kEnumsCollection},
                                                     {kinds.composites, kCompositesCollection},
                                                     {kinds.ranges, kRangesCollection}};
  for (const auto& [wanted, coll] : lists) {
    if (!wanted) continue;
    halvern::Result<bool> taken = false;
    // Each collection has its own decoder with its own record type, so the lambda is chosen by
    // collection. The last branch takes whatever is left, as ranges: a fourth kind added to
    // `lists` needs a branch of its own.
    if (coll == kEnumsCollection)
      taken = listed_types(session, coll, [&](const auto& d) { return any_named(enums(d), name); });
    else if (coll == kCompositesCollection)
      taken = listed_types(session, coll,
                           [&](const auto& d) { return any_named(composites(d), name); });
    else
      taken =
          listed_types(session, coll, [&](const auto& d) { return any_named(ranges(d), name); });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(type_already_exists(name));
  }
  return {};
}

// Stops at the first collection that cannot be made; those made before it stay. Callers run it
// after the name checks and before minting an OID or inserting.
halvern::Result<void> ensure_all(PgHandler& session,
                                 std::initializer_list<std::string_view> collections) {
  for (std::string_view coll : collections)
    if (auto made = session.ensure_collection(coll); !made)
      return std::unexpected(std::move(made.error()));
  return {};
}

// Words the refusal as PostgreSQL's unique index on pg_enum does, with the same SQLSTATE and
// constraint fields. The detail holds the type's OID, so it can only be built once one is minted:
// OID 70000 and label red give (enumtypid, enumlabel)=(70000, red).
halvern::HalvernError duplicate_label(int64_t oid, const std::string& label) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "23505",
                                 "duplicate key value violates unique constraint "
                                 "\"pg_enum_typid_label_index\"");
  info.detail =
      "Key (enumtypid, enumlabel)=(" + std::to_string(oid) + ", " + label + ") already exists.";
  info.schema = "pg_catalog";
  info.table = "pg_enum";
  info.constraint = "pg_enum_typid_label_index";
  return halvern::HalvernError::user_error(std::move(info));
}

// Inserts the type's document, owned by the session's user, and lets this
// session's catalog reads see it before commit.
ExecResult record(PgHandler& session, std::string_view coll, const std::string& key,
                  BsonDocument doc) {
  // Appended before encoding, so the stored bytes and those noted for the session below both carry
  // the owner.
  doc.append("owner", session.session_user_name());
  std::string bytes = morvalen_core::encode_document(doc);
  if (auto put = session.storage().insert_one(session.current_database(), coll, bytes); !put)
    return std::unexpected(PgHandler::storage_err(kRecordType, std::move(put.error())));
  // Comes after the insert for two reasons: a failed insert must leave no noted type behind, and
  // the bytes are moved away here.
  session.note_uncommitted_type(coll, key, std::move(bytes));
  return completed(halvern::api::results::Tag(std::string(kCreateTypeTag)));
}

}  // namespace

// The three creations share one order: settle the schema, refuse a taken name, make the
// collections, mint the OID, then build the document and hand it to record(). Name checks come
// before minting, so a refused name uses up no OID.
ExecResult branch(ExecContext& cx, St::CreateEnum&& s) {
  PgHandler& session = cx.session;
  const std::optional<std::string> given = explicit_schema(std::move(s.schema));
  const std::string schema = given.value_or(std::string(kPublic));
  // Compares schema and name together, so an enum `mood` in schema `app` does not clash with one
  // in `public`.
  auto clash = listed_types(session, kEnumsCollection, [&](const auto& d) {
    return same_schema_named(enums_with_schema(d), schema, s.name);
  });
  if (!clash) return std::unexpected(std::move(clash.error()));
  if (*clash) return std::unexpected(type_already_exists(s.name));
  // Enums are left out because the listing above has already covered them.
  if (!given)
    if (auto ok = check_other_kinds(session, s.name, {true, false, true, true}); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_all(session, {kEnumsCollection, kEnumMetaCollection}); !ok)
    return std::unexpected(std::move(ok.error()));
  auto oid = mint_counter_oid(session.storage(), session.current_database(), OidCounter::Enum);
  if (!oid) return std::unexpected(std::move(oid.error()));
  // A label's position is its sort order, so a label can stand only once.
  for (size_t i = 1; i < s.labels.size(); ++i)
    if (std::find(s.labels.begin(), s.labels.begin() + static_cast<std::ptrdiff_t>(i),
                  s.labels[i]) != s.labels.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(duplicate_label(*oid, s.labels[i]));
  BsonArray labels;
  labels.reserve(s.labels.size());
  // Moves the strings out of the statement, so the duplicate check, which reads them, has to be
  // finished by now. The array keeps the order given.
  for (auto& l : s.labels) labels.emplace_back(std::move(l));
  // Uses the filled-in schema, so `mood` and `public.mood` get the same _id.
  std::string key = qualified_type_name(schema, s.name);
  BsonDocument doc{{"_id", key},
                   {"enum", s.name},
                   {"schema", schema},
                   {"labels", std::move(labels)},
                   {"oid", *oid}};
  return record(session, kEnumsCollection, key, doc);
}

ExecResult branch(ExecContext& cx, St::CreateComposite&& s) {
  PgHandler& session = cx.session;
  const std::optional<std::string> given = explicit_schema(std::move(s.schema));
  const std::string schema = given.value_or(std::string(kPublic));
  // Same check as for enums, against the composites' own listing; `given` and `schema` play the
  // same parts.
  auto clash = listed_types(session, kCompositesCollection, [&](const auto& d) {
    return same_schema_named(composites_with_schema(d), schema, s.name);
  });
  if (!clash) return std::unexpected(std::move(clash.error()));
  if (*clash) return std::unexpected(type_already_exists(s.name));
  if (!given)
    if (auto ok = check_other_kinds(session, s.name, {true, true, false, false}); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_all(session, {kCompositesCollection, kEnumMetaCollection}); !ok)
    return std::unexpected(std::move(ok.error()));
  auto oid = mint_composite_oid(session.storage(), session.current_database());
  if (!oid) return std::unexpected(std::move(oid.error()));
  BsonArray fields;
  fields.reserve(s.fields_.size());
  // Each field is stored as an array of three by position: name, type, and a default-constructed
  // value. The order of declaration is kept.
  for (auto& [field, type] : s.fields_)
    fields.emplace_back(
        BsonArray{BsonValue(std::move(field)), BsonValue(std::move(type)), BsonValue()});
  std::string key = qualified_type_name(schema, s.name);
  BsonDocument doc{{"_id", key},
                   {"composite", s.name},
                   {"schema", schema},
                   {"fields", std::move(fields)},
                   {"oid", *oid}};
  return record(session, kCompositesCollection, key, doc);
}

// Follows the same steps as the other two kinds; what sets a range's document apart is its
// subtype, stored as the statement gives it.
ExecResult branch(ExecContext& cx, St::CreateRange&& s) {
  PgHandler& session = cx.session;
  const std::optional<std::string> given = explicit_schema(std::move(s.schema));
  const std::string schema = given.value_or(std::string(kPublic));
  auto clash = listed_types(session, kRangesCollection, [&](const auto& d) {
    return same_schema_named(ranges_with_schema(d), schema, s.name);
  });
  if (!clash) return std::unexpected(std::move(clash.error()));
  if (*clash) return std::unexpected(type_already_exists(s.name));
  // Leaves out only ranges, already compared by schema and name above; built-ins, enums and
  // composites are all searched.
  if (!given)
    if (auto ok = check_other_kinds(session, s.name, {true, true, true, false}); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_all(session, {kRangesCollection, kEnumMetaCollection}); !ok)
    return std::unexpected(std::move(ok.error()));
  // Ranges take their OIDs from a counter under the same lock as the
  // other kinds, so concurrent creations in two sessions never share one.
  auto oid = mint_range_oid(session.storage(), session.current_database());
  // No document has been written at this point, so a failed mint leaves no half-made type.
  if (!oid) return std::unexpected(std::move(oid.error()));
  std::string key = qualified_type_name(schema, s.name);
  BsonDocument doc{{"_id", key},
                   {"range", s.name},
                   {"schema", schema},
                   {"subtype", std::move(s.subtype)},
                   {"oid", *oid}};
  return record(session, kRangesCollection, key, doc);
}

}  // namespace morvalen_pgserver::exec
