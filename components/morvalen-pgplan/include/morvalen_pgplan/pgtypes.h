// SQL type names: the built-in type table with PostgreSQL's OIDs, the
// canonical name of a written or parsed type reference, display names,
// the type a stored value suggests, and identifier quoting.
//
// A type is named by text: the lower-case internal name of a built-in type
// ("int4", "bpchar"), an element type's name followed by one "[]" for an
// array of any dimension, and for a user-defined type its bare name in
// schema public, otherwise schema, "." and name. Modifiers are never part
// of a type name.
//
// Every routine is a pure function of its arguments; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

// The parse-tree node of libpg_query's protobuf-c binding.
typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan::pgtypes {

struct BuiltinType {
  std::string_view name;
  int64_t oid;
  int64_t array_oid;
};

// The built-in types, scanned from the first row.
inline constexpr std::array<BuiltinType, 40> BUILTIN_TYPES = {{
    {"bool", 16, 1000},
    {"bytea", 17, 1001},
    {"char", 18, 1002},
    {"name", 19, 1003},
    {"int8", 20, 1016},
    {"int2", 21, 1005},
    {"int4", 23, 1007},
    {"regproc", 24, 1008},
    {"text", 25, 1009},
    {"oid", 26, 1028},
    {"json", 114, 199},
    {"float4", 700, 1021},
    {"float8", 701, 1022},
    {"aclitem", 1033, 1034},
    {"box", 603, 1020},
    {"bpchar", 1042, 1014},
    {"varchar", 1043, 1015},
    {"date", 1082, 1182},
    {"time", 1083, 1183},
    {"timestamp", 1114, 1115},
    {"timestamptz", 1184, 1185},
    {"interval", 1186, 1187},
    {"timetz", 1266, 1270},
    {"numeric", 1700, 1231},
    {"regclass", 2205, 2210},
    {"regtype", 2206, 2211},
    {"uuid", 2950, 2951},
    {"jsonb", 3802, 3807},
    {"int4range", 3904, 3905},
    {"numrange", 3906, 3907},
    {"tsrange", 3908, 3909},
    {"tstzrange", 3910, 3911},
    {"daterange", 3912, 3913},
    {"int8range", 3926, 3927},
    {"int4multirange", 4451, 6150},
    {"nummultirange", 4532, 6151},
    {"tsmultirange", 4533, 6152},
    {"tstzmultirange", 4534, 6153},
    {"datemultirange", 4535, 6155},
    {"int8multirange", 4536, 6157},
}};

// The OID of a built-in type name, alias ("integer", "double precision")
// or array form ("int4[]", "integer []"); a name in double quotes must
// match a table name exactly. Nothing for anything else.
std::optional<int64_t> oid_of_name(std::string_view name);

}  // namespace morvalen_pgplan::pgtypes

namespace morvalen_pgplan {

// The canonical type name of a parse-tree name list (a TypeName's names or
// a FuncCall's funcname); only its String nodes count. Array bounds and
// modifiers are the caller's.
std::string type_name(std::span<PgQuery__Node* const> names);

// The canonical text of a written type reference: dotted parts, quoted
// parts keep their case, others are lower-cased, a "public" schema drops.
std::string canonical_type_ref(std::string_view written);

struct QualifiedTypeName {
  std::optional<std::string> schema;  // none for public or unqualified
  std::string name;
  friend bool operator==(const QualifiedTypeName&, const QualifiedTypeName&) = default;
};
// The schema and name of CREATE TYPE's name list, as the parse tree gives
// them; Parse "CREATE TYPE without a name" for a list without strings.
Result<QualifiedTypeName> split_qualified_type_name(std::span<PgQuery__Node* const> names);

// A dotted type path with each part quoted where SQL needs it.
std::string quote_type_path(std::string_view path);

// The SQL-standard spelling of an internal type name ("int8[]" shows as
// "bigint[]"); other names come back unchanged.
std::string display_type(std::string_view name);

// Exact, case-sensitive membership tests of the assignment checks.
bool is_string_type(std::string_view name);
bool is_integer_type(std::string_view name);

// A document with the single field __box holding exactly four doubles.
bool is_box_document(const morvalen_core::BsonValue& value);

// The type name a stored value suggests by its kind alone.
std::string inferred_type(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan

namespace morvalen_pgplan::scalar {

// The identifier as it can stand in SQL: unchanged when it is lower-case
// letters, digits and "_", not starting with a digit and not a keyword
// that needs quoting; else in double quotes with inner quotes doubled.
std::string quote_identifier(std::string_view identifier);

}  // namespace morvalen_pgplan::scalar
