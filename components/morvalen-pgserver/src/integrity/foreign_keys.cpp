// Foreign keys: the referencing side (written rows must find their
// referenced rows), the deferral of initially deferred keys to COMMIT, and
// the tables reachable through key actions. The referenced side (what
// deleting or re-keying referenced rows does) is in fk_actions.cpp.
#include "foreign_keys.h"

#include <set>

#include "fk_internal.h"
#include "morvalen_core/numeric.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "row_checks.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::ForeignKey;
using morvalen_pgcatalog::TableDef;
namespace numeric = morvalen_pgplan::numeric;

// The spaces at both ends matter, since the three texts are joined directly to quoted names:
// insert or update on table "a" violates foreign key constraint "b".
constexpr std::string_view kChildMessage = "insert or update on table ";
constexpr std::string_view kViolatesKey = " violates foreign key constraint ";
constexpr std::string_view kNotPresent = " is not present in table ";

// Reads any numeric value into one comparable form, and returns nothing for values that are not
// numbers. same_key and key_ident both rest on this, which is what keeps their answers in step.
std::optional<morvalen_core::numeric::NumVal> number_of(const BsonValue& v) {
  if (auto n = morvalen_core::numeric::classify(v)) return n;
  // A wide numeric that classify does not take goes through its decimal text, so it can still
  // equal a plain integer of the same value.
  if (!numeric::is_wide_numeric(v)) return std::nullopt;
  auto text = numeric::numeric_text(v);
  if (!text) return std::nullopt;
  return morvalen_core::numeric::from_decimal_str(*text);
}

}  // namespace

namespace fk {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string key_text(const BsonValue& value) {
  // The column type's output form, as PostgreSQL shows keys: t or f, not
  // the text cast's true or false.
  if (value.is_bool()) return value.as_bool() ? "t" : "f";
  auto text = morvalen_pgplan::cast_value(value, "text");
  // A failed cast must not hide the violation being reported; the detail then reads Key (c)=().
  if (!text || !text->is_string()) return "";
  return text->as_string();
}

// The leading n or v keeps numbers and other values apart, so the number 1 and the text "1" get
// different identities. Any change to what counts as equal has to be made in same_key too.
std::string key_ident(const BsonValue& value) {
  if (auto n = number_of(value)) {
    std::string out = "n";
    out += std::to_string(static_cast<int>(n->kind)) + ":" + std::to_string(n->sign) + ":";
    // Each digit is held as a small integer, so adding '0' turns it into its character.
    for (char d : n->digits) out += static_cast<char>('0' + d);
    out += "e" + std::to_string(n->exp);
    return out;
  }
  // encode_document takes a whole document, hence the one-field wrapper. The encoding carries the
  // value's type as well as its bytes, so values of different types do not collide.
  return "v" + morvalen_core::encode_document(BsonDocument{{"v", value}});
}

bool has_value(const BsonValue* v) { return v != nullptr && !v->is_null(); }

}  // namespace fk

bool same_key(const BsonValue& a, const BsonValue& b) {
  auto x = number_of(a);
  auto y = number_of(b);
  // When just one side is a number the keys differ: int4 1 against the text "1" gives x without y,
  // hence false.
  if (x || y) return x && y && *x == *y;
  return a == b;
}

BsonDocument key_filter(std::string_view field, const BsonValue& value) {
  // A numeric value for which numeric_filter yields no filter falls through to the plain $eq
  // below.
  if (numeric::is_numeric_value(value))
    if (auto f = numeric::numeric_filter(field, "$eq", value)) return std::move(*f);
  return BsonDocument{{std::string(field), BsonDocument{{"$eq", value}}}};
}

halvern::Result<void> check_fk_child_side(PgHandler& session, const TableDef& def,
                                          const ForeignKey& key,
                                          const std::vector<BsonDocument>& rows) {
  if (key.columns.empty() || key.ref_columns.empty()) return {};
  const auto child_field = def.field_of(key.columns.front());
  if (!child_field) return {};
  // Declared out here because parent may refer into it until the function returns.
  std::optional<TableDef> looked;
  const bool self = key.ref_table == def.table;
  if (!self) {
    // A permanent table's key is to the permanent table of that name, also
    // where the session's temporary table of the name hides it.
    looked = session.lookup(key.ref_table);
    if (looked && looked->temp && !def.temp) looked = session.lookup_stored(key.ref_table);
    // The two tables must be both temporary or both permanent. A temporary table's key that finds
    // a permanent table is therefore reported as an undefined table.
    if (looked && looked->temp != def.temp) looked.reset();
    if (!looked)
      return std::unexpected(
          PgHandler::err(morvalen_pgplan::Error::undefined_table(key.ref_table)));
  }
  const TableDef& parent = self ? def : *looked;
  const auto parent_field = parent.field_of(key.ref_columns.front());
  if (!parent_field) return {};

  // A value found once, or held by one of `rows` when the key references
  // its own table, is not looked up.
  std::set<std::string> found;
  // All identities go in before any row is checked, so row order does not matter: inserting (id 1,
  // parent 2) ahead of (id 2, parent null) passes although neither is stored yet.
  if (self)
    for (const auto& row : rows)
      if (const BsonValue* p = row.get(*parent_field)) found.insert(fk::key_ident(*p));
  const std::string db = session.current_database();
  for (const auto& row : rows) {
    const BsonValue* v = row.get(*child_field);
    if (!fk::has_value(v)) continue;
    std::string ident = fk::key_ident(*v);
    // Repeated values cost one lookup: a thousand rows that reference the same parent query the
    // store once.
    if (found.contains(ident)) continue;
    // Existence is all that counts here, so the matching row is never decoded. A permanent parent
    // is read by its own name, because a temporary table of that name may hide it in the session.
    auto hits = session.storage().find_matching_first(
        db, parent.temp ? session.collection_of(parent.table) : parent.table,
        key_filter(*parent_field, *v), std::nullopt, std::nullopt, nullptr, {}, 1);
    if (!hits)
      return std::unexpected(PgHandler::storage_err(fk::kCouldNotRead, std::move(hits.error())));
    if (hits->empty())
      return std::unexpected(
          constraint_error(fk::kForeignKeyState,
                           std::string(kChildMessage) + fk::quoted(def.table) +
                               std::string(kViolatesKey) + fk::quoted(key.name),
                           "Key (" + key.columns.front() + ")=(" + fk::key_text(*v) + ")" +
                               std::string(kNotPresent) + fk::quoted(key.ref_table) + ".",
                           def, key.name, std::nullopt));
    // Recorded after the lookup has succeeded, so a missing value can never pass as found.
    found.insert(std::move(ident));
  }
  return {};
}

void defer_fk(PgHandler& session, std::string_view table, std::string_view constraint) {
  // The lock covers both the search and the append; otherwise two callers could each miss the pair
  // and add it twice.
  std::lock_guard lock(session.deferred_fks.mu);
  for (const auto& [t, c] : session.deferred_fks.value)
    if (t == table && c == constraint) return;
  session.deferred_fks.value.emplace_back(std::string(table), std::string(constraint));
}

halvern::Result<void> check_inserted_references(PgHandler& session, const TableDef& def,
                                                const std::vector<BsonDocument>& rows) {
  for (const auto& key : def.foreign_keys) {
    // Outside a transaction an initially deferred key is checked at once, like any other key.
    if (key.initially_deferred && session.in_transaction.load()) {
      defer_fk(session, def.table, key.name);
      continue;
    }
    if (auto ok = check_fk_child_side(session, def, key, rows); !ok) return ok;
  }
  return {};
}

halvern::Result<void> run_deferred_checks(PgHandler& session) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lock(session.deferred_fks.mu);
    // Taking the list empties it under the lock, so the store reads below run without holding it.
    // The pairs are gone even if a check fails, and a second call finds nothing to do.
    pairs = std::exchange(session.deferred_fks.value, {});
  }
  const std::string db = session.current_database();
  for (const auto& [table, constraint] : pairs) {
    auto def = session.lookup(table);
    // A table or constraint that no longer exists by COMMIT has nothing left to check.
    if (!def) continue;
    const ForeignKey* key = nullptr;
    for (const auto& k : def->foreign_keys)
      if (k.name == constraint) {
        key = &k;
        break;
      }
    if (key == nullptr) continue;
    // The empty filter reads the whole table as it stands now, so a reference that was broken when
    // recorded but repaired since passes. For a key onto the same table, these rows also serve as
    // the referenced ones.
    auto docs =
        session.storage().find_matching(db, session.collection_of(def->table), BsonDocument());
    if (!docs)
      return std::unexpected(PgHandler::storage_err(fk::kCouldNotRead, std::move(docs.error())));
    std::vector<BsonDocument> rows;
    rows.reserve(docs->size());
    for (const auto& bytes : *docs)
      if (auto row = morvalen_core::decode_document(bytes)) rows.push_back(std::move(*row));
    if (auto ok = check_fk_child_side(session, *def, *key, rows); !ok) return ok;
  }
  return {};
}

// Walks the keys breadth first from the given table. If b references a and c references b, both
// with such an action, the frontier grows from a to a, b, c and the result is b, c.
halvern::Result<std::vector<std::string>> cascade_targets(PgHandler& session,
                                                          std::string_view table) {
  auto defs = session.all_table_defs();
  if (!defs) return std::unexpected(std::move(defs.error()));
  auto acts = [](const std::optional<std::string>& action) {
    return action && (*action == fk::kCascade || *action == fk::kSetNull);
  };
  std::vector<std::string> out;
  std::vector<std::string> frontier{std::string(table)};
  for (size_t i = 0; i < frontier.size(); ++i) {
    // A copy, because the push_back below may reallocate frontier and leave a reference dangling.
    const std::string current = frontier[i];
    for (const auto& def : *defs) {
      if (def.table == table) continue;
      // The result doubles as the visited set; together with the skip of the starting table this
      // ends the walk when keys form a cycle.
      if (std::find(out.begin(), out.end(), def.table) != out.end()) continue;
      for (const auto& key : def.foreign_keys) {
        if (key.ref_table != current || !(acts(key.on_delete) || acts(key.on_update))) continue;
        out.push_back(def.table);
        frontier.push_back(def.table);
        break;
      }
    }
  }
  return out;
}

}  // namespace morvalen_pgserver
