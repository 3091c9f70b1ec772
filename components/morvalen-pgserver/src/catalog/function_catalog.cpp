/*
 * Reads user-defined functions and base types from the session's type catalog and gives their
 * names and signatures the form that messages and lookups need. A failed read is handed back as an
 * error, whereas a missing or mistyped text field of a function becomes an empty string.
 * columns_of_type searches the table definitions for uses of a type, record_shell_type writes a
 * new type's first entry, and two helpers build errors for the client.
 */
#include "function_catalog.h"

#include <algorithm>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

std::string text_field(const BsonDocument& d, std::string_view field) {
  const BsonValue* v = d.get(field);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Only a user type that is not an array is quoted here as an identifier; cstring, arrays and
// built-ins get display_type's spelling.
std::string display_param(const std::string& t) {
  if (t == "cstring" || t.ends_with("[]") || morvalen_pgplan::pgtypes::oid_of_name(t))
    return morvalen_pgplan::display_type(t);
  return morvalen_pgplan::scalar::quote_identifier(t);
}

}  // namespace

std::vector<UserFunction> user_functions(const std::vector<std::string>& docs) {
  std::vector<UserFunction> out;
  out.reserve(docs.size());
  for (const auto& bytes : docs) {
    auto decoded = morvalen_core::decode_document(bytes);
    // A document that does not decode still yields a record, with its fields empty, so the result
    // has one entry per document.
    BsonDocument d = decoded ? std::move(*decoded) : BsonDocument{};
    UserFunction f{
        text_field(d, "name"), {}, text_field(d, "return_tag"), text_field(d, "language")};
    if (const BsonValue* p = d.get("param_types"); p != nullptr && p->is_array())
      for (const auto& e : p->as_array())
        f.param_types.push_back(e.is_string() ? e.as_string() : std::string());
    out.push_back(std::move(f));
  }
  // Functions that compare equal keep the order of their documents.
  std::stable_sort(out.begin(), out.end());
  return out;
}

halvern::Result<std::vector<UserFunction>> user_functions(PgHandler& session) {
  auto docs = session.type_catalog_docs(kFunctionsCollection);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return user_functions(**docs);
}

std::string signature_of(std::string_view name, const std::vector<std::string>& types) {
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += display_param(types[i]);
  }
  out += ')';
  return out;
}

// Tells overloads apart by the number of parameters only: add with two parameters gives add/2,
// whatever their types.
std::string function_key(std::string_view name, size_t params) {
  return std::string(name) + "/" + std::to_string(params);
}

halvern::Result<std::vector<std::string>> columns_of_type(PgHandler& session,
                                                          std::string_view type_key) {
  auto defs = session.all_table_defs();
  if (!defs) return std::unexpected(std::move(defs.error()));
  std::vector<std::string> out;
  for (const auto& def : *defs)
    for (const auto& c : def.columns) {
      std::string_view t = c.type;
      // One array suffix is dropped, so a column of type mood[] counts as a use of mood.
      if (t.ends_with("[]")) t.remove_suffix(2);
      if (t == type_key) out.push_back("column " + c.name + " of table " + def.table);
    }
  return out;
}

halvern::HalvernError ddl_error(std::string_view code, std::string message,
                                std::optional<std::string> detail,
                                std::optional<std::string> hint) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), std::string(code),
                                 std::move(message));
  info.detail = std::move(detail);
  info.hint = std::move(hint);
  return halvern::HalvernError::user_error(std::move(info));
}

halvern::Result<std::vector<BaseType>> session_base_types(PgHandler& session) {
  auto docs = session.type_catalog_docs(kBaseTypesCollection);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return base_types(**docs);
}

halvern::Result<void> record_shell_type(PgHandler& session, std::string_view schema,
                                        std::string_view name) {
  // Both collections are ensured before the OID is minted and the document inserted; a step that
  // fails ends the call with its error.
  if (auto made = session.ensure_collection(kBaseTypesCollection); !made) return made;
  if (auto made = session.ensure_collection(kEnumMetaCollection); !made) return made;
  auto oid = mint_base_type_oid(session.storage(), session.current_database());
  if (!oid) return std::unexpected(std::move(oid.error()));
  std::string key = qualified_type_name(schema, name);
  // The document copies key, so it must be built before key is moved into the insert. With defined
  // false, pg_type reports array OID 0 for the type.
  BsonDocument doc{
      {"_id", key}, {"base", name}, {"schema", schema}, {"oid", *oid}, {"defined", false}};
  return session.insert_type_doc(kBaseTypesCollection, std::move(key), doc);
}

std::string dquoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

halvern::HalvernError type_already_exists(std::string_view name) {
  return user_error("42710", "type " + dquoted(name) + " already exists");
}

}  // namespace morvalen_pgserver
