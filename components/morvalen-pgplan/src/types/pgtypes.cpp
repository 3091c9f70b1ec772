// Built-in SQL types and type names.
#include "morvalen_pgplan/pgtypes.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <vector>

#include "morvalen_pgplan/white_space.h"
#include "parse/pg_scan.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Translates type names between their written, internal and display forms, and works out types for
// stored values. The lookups use constant tables and compare names exactly, so oid_of_name and
// canonical_type_ref fold the case of unquoted names themselves. Names from the SQL parser arrive
// as String nodes, which string_parts flattens for type_name and split_qualified_type_name. Names
// held as text go through canonical_type_ref, which type_name also uses for a pair with an
// ordinary schema. quote_type_path and quote_identifier go the other way and produce names fit to
// stand in SQL.
struct NamePair {
  std::string_view from;
  std::string_view to;
};

// Written names (after lower-casing) and the table names they stand for.
constexpr NamePair kAliases[] = {
    {"int", "int4"},
    {"integer", "int4"},
    {"smallint", "int2"},
    {"bigint", "int8"},
    {"real", "float4"},
    {"double precision", "float8"},
    {"boolean", "bool"},
    {"decimal", "numeric"},
    {"character", "bpchar"},
    {"character varying", "varchar"},
    {"time with time zone", "timetz"},
    {"time without time zone", "time"},
    {"timestamp with time zone", "timestamptz"},
    {"timestamp without time zone", "timestamp"},
};

// Internal names and their SQL-standard display names.
constexpr NamePair kDisplayNames[] = {
    {"int", "integer"},
    {"int4", "integer"},
    {"integer", "integer"},
    {"int2", "smallint"},
    {"smallint", "smallint"},
    {"int8", "bigint"},
    {"bigint", "bigint"},
    {"real", "real"},
    {"float4", "real"},
    {"float8", "double precision"},
    {"double", "double precision"},
    {"bool", "boolean"},
    {"boolean", "boolean"},
    {"char", "character"},
    {"bpchar", "character"},
    {"character", "character"},
    {"varchar", "character varying"},
    {"numeric", "numeric"},
    {"decimal", "numeric"},
    {"time", "time without time zone"},
    {"timetz", "time with time zone"},
    {"timestamp", "timestamp without time zone"},
    {"timestamptz", "timestamp with time zone"},
};

constexpr std::string_view kStringTypes[] = {
    "text", "char", "name", "bpchar", "varchar", "character", "character varying"};
constexpr std::string_view kIntegerTypes[] = {"int",    "int2",    "int4",    "int8",
                                              "bigint", "integer", "smallint"};

constexpr std::string_view kPublic = "public";
constexpr std::string_view kPgCatalog = "pg_catalog";
constexpr std::string_view kNoTypeName = "CREATE TYPE without a name";

// Changes only A to Z, whatever the locale, and leaves bytes outside ASCII alone.
void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Matches the exact spelling, so callers fold case and resolve aliases first.
std::optional<int64_t> table_oid(std::string_view name) {
  for (const auto& t : pgtypes::BUILTIN_TYPES) {
    if (t.name == name) return t.oid;
  }
  return std::nullopt;
}

// The views point into the parse tree and must not outlive it. Null nodes and nodes that are not
// strings are skipped, so callers count only name parts.
std::vector<std::string_view> string_parts(std::span<PgQuery__Node* const> nodes) {
  std::vector<std::string_view> out;
  for (const PgQuery__Node* n : nodes) {
    if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string != nullptr) {
      out.emplace_back(n->string->sval);
    }
  }
  return out;
}

std::string join_dots(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Requires the single key "__box" and exactly four doubles. A document with an extra key or an
// integer coordinate is not a box.
bool is_box_document(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->size() != 1 || d->at(0).first != "__box") return false;
  const BsonArray* a = d->at(0).second.get_if<BsonArray>();
  return a != nullptr && a->size() == 4 &&
         std::all_of(a->begin(), a->end(), [](const BsonValue& x) { return x.is_double(); });
}

namespace pgtypes {

// Resolves a written name in the order quoted, array, alias, table. An empty or unknown name gives
// nothing.
std::optional<int64_t> oid_of_name(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty()) return std::nullopt;
  // A quoted name keeps its case and skips the aliases, so a quoted "integer" is not turned into
  // int4.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    return table_oid(t.substr(1, t.size() - 2));
  }
  if (t.size() >= 2 && t.ends_with("[]")) {
    // The element is resolved by the same rules, so INT[] goes through "int" to int4 and then to
    // that row's array OID. A quoted element works too, because the closing bracket keeps the
    // whole text from matching the quoted case above.
    auto element = oid_of_name(t.substr(0, t.size() - 2));
    if (!element) return std::nullopt;
    for (const auto& row : BUILTIN_TYPES) {
      if (row.oid == *element) return row.array_oid;
    }
    return std::nullopt;
  }
  std::string lower(t);
  lower_ascii(lower);
  for (const auto& a : kAliases) {
    if (a.from == lower) return table_oid(a.to);
  }
  return table_oid(lower);
}

}  // namespace pgtypes

// No string parts give an empty name. The schemas public and pg_catalog are dropped, so such a
// name equals the bare one; three or more parts are joined as they stand.
std::string type_name(std::span<PgQuery__Node* const> names) {
  const auto parts = string_parts(names);
  switch (parts.size()) {
    case 0:
      return {};
    case 1:
      return std::string(parts[0]);
    case 2:
      if (parts[0] == kPublic || parts[0] == kPgCatalog) return std::string(parts[1]);
      return canonical_type_ref(std::string(parts[0]) + "." + std::string(parts[1]));
    default: {
      std::string out;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '.';
        out += parts[i];
      }
      return out;
    }
  }
}

// Gives different spellings of one name the same text: unquoted parts are lower-cased, quoted
// parts keep their case and lose their quotes. Public."Mood" becomes Mood, and Sales.Mood becomes
// sales.mood.
std::string canonical_type_ref(std::string_view written) {
  const std::string_view t = trim_white_space(written);
  // Split at dots outside double quotes, keeping every character.
  std::vector<std::string_view> raw;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote is an escaped one, so both characters are passed over and the scan stays
        // inside the quotes. Otherwise a later dot in the same quoted part could split it.
        if (i + 1 < t.size() && t[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
        }
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      raw.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // The piece after the last dot is added even when it is empty, so raw has at least one entry.
  raw.push_back(t.substr(start));
  std::vector<std::string> parts;
  parts.reserve(raw.size());
  for (std::string_view r : raw) {
    std::string_view p = trim_white_space(r);
    std::string part;
    // The size test matters for a lone quote, which is its own first and last character and would
    // make size - 2 wrap round.
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') {
      std::string_view inner = p.substr(1, p.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        part += inner[i];
        // The first quote of a doubled pair has just been copied; skipping the second undoes the
        // escape.
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      }
    } else {
      part.assign(p);
      lower_ascii(part);
    }
    parts.push_back(std::move(part));
  }
  // Only public is dropped here. A pg_catalog prefix stays, unlike in type_name.
  if (parts.size() == 2 && parts[0] == kPublic) return parts[1];
  return join_dots(parts);
}

// Uses the last two parts and ignores any before them, so db.sales.mood gives schema sales and
// name mood. A bare name and one in public both come back without a schema, so callers cannot tell
// them apart. Case is left as the nodes hold it.
Result<QualifiedTypeName> split_qualified_type_name(std::span<PgQuery__Node* const> names) {
  const auto parts = string_parts(names);
  if (parts.empty()) return std::unexpected(Error::parse(std::string(kNoTypeName)));
  if (parts.size() == 1) return QualifiedTypeName{std::nullopt, std::string(parts[0])};
  std::string_view schema = parts[parts.size() - 2];
  std::string_view name = parts.back();
  if (schema == kPublic) return QualifiedTypeName{std::nullopt, std::string(name)};
  return QualifiedTypeName{std::string(schema), std::string(name)};
}

// Quotes each part between dots separately, so sales.Mood becomes sales."Mood". Every dot counts
// as a separator.
std::string quote_type_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized length at the end of the path.
    out += scalar::quote_identifier(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// Strips one [] for each recursive call and puts it back after the element's display name, so
// int4[] shows as integer[]. Names not in the table are returned unchanged.
std::string display_type(std::string_view name) {
  if (name.size() >= 2 && name.ends_with("[]")) {
    return display_type(name.substr(0, name.size() - 2)) + "[]";
  }
  for (const auto& d : kDisplayNames) {
    if (d.from == name) return std::string(d.to);
  }
  return std::string(name);
}

// Compares the whole name exactly, so "TEXT" and "text[]" are not string types here.
bool is_string_type(std::string_view name) {
  return std::find(std::begin(kStringTypes), std::end(kStringTypes), name) !=
         std::end(kStringTypes);
}

bool is_integer_type(std::string_view name) {
  return std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), name) !=
         std::end(kIntegerTypes);
}

// Judges by the value alone. Strings, nulls and whatever else has no case of its own count as
// text.
std::string inferred_type(const BsonValue& value) {
  if (value.is_double()) return "float8";
  if (value.is_int32()) return "int4";
  if (value.is_int64()) return "int8";
  if (value.is_bool()) return "bool";
  if (value.get_if<morvalen_core::BsonBinary>() != nullptr) return "bytea";
  if (value.is_decimal()) return "numeric";
  if (const BsonDocument* d = value.get_if<BsonDocument>()) {
    // The presence of this key is enough, whereas the regclass and box forms must be the
    // document's only key.
    if (d->contains("__numeric")) return "numeric";
    if (d->size() == 1 && d->at(0).first == "__regclass_oid") return "regclass";
    if (is_box_document(value)) return "box";
    return "text";
  }
  if (const BsonArray* a = value.get_if<BsonArray>()) {
    // An empty array has no element to judge by, so it is given int4[].
    if (a->empty()) return "int4[]";
    // Only the first element is looked at, so an array that starts with a null is text[] whatever
    // follows.
    const BsonValue& first = a->front();
    if (first.is_double()) return "float8[]";
    if (first.is_bool()) return "bool[]";
    if (first.is_int32()) return "int4[]";
    if (first.is_int64()) return "int8[]";
    if (first.get_if<morvalen_core::BsonBinary>() != nullptr) return "bytea[]";
    if (first.is_decimal()) return "numeric[]";
    if (is_box_document(first)) return "box[]";
    return "text[]";
  }
  return "text";
}

}  // namespace morvalen_pgplan

namespace morvalen_pgplan::scalar {

// Leaves a name bare only if it is made of lower-case letters, digits and underscores, does not
// start with a digit and is not a keyword that needs quotes. Mood and the empty name are therefore
// quoted.
std::string quote_identifier(std::string_view s) {
  bool plain =
      !s.empty() && !(s[0] >= '0' && s[0] <= '9') && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (plain) {
    // The scanner is asked only about names that look plain. Reserved, column-name and type or
    // function keywords get quotes, so select becomes "select", while other keywords stay bare.
    auto tokens = scan_sql(s);
    if (tokens && tokens->size() == 1) {
      KeywordKind k = tokens->front().keyword;
      if (k == KeywordKind::kColName || k == KeywordKind::kTypeFuncName ||
          k == KeywordKind::kReserved) {
        plain = false;
      }
    }
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    out += c;
    // A quote inside the name is doubled, so a"b comes out as "a""b".
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace morvalen_pgplan::scalar
