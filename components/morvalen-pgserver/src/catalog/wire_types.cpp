/*
 * Maps planner type names to PostgreSQL wire types and back, and describes result columns for the
 * client. A name is looked up in a fixed table to get an OID, which then yields a WireType, with
 * varchar standing in for what is unknown. For a column, field_sourced first attaches what the
 * session knows about the type, and the choice between text and binary format and the reported
 * size follow from that. The aggregate functions work on type names and feed the chosen name
 * through the same lookup. The tables are constant and searched linearly, and the session is only
 * read.
 */
#include "morvalen_pgserver/wire_types.h"

#include <algorithm>
#include <array>

#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::portal::FieldFormat;
using halvern::api::results::FieldInfo;
using halvern::types::TypeKind;

constexpr uint32_t kVarchar = 1043;
constexpr uint32_t kRecord = 2249;

// Every planner name that reaches a built-in type. Names not here (smallint,
// real, double, character varying[], ...) are varchar.
struct NameOid {
  std::string_view name;
  uint32_t oid;
};
// Several spellings may share an OID, as int4, int and integer all give 23. The reverse direction
// needs a single spelling per OID and so has its own table, kFixedNames.
constexpr NameOid kNames[] = {
    {"bool", 16},
    {"boolean", 16},
    {"bool[]", 1000},
    {"boolean[]", 1000},
    {"bytea", 17},
    {"bytea[]", 1001},
    {"name", 19},
    {"name[]", 1003},
    {"int8", 20},
    {"bigint", 20},
    {"int8[]", 1016},
    {"bigint[]", 1016},
    {"int2", 21},
    {"int2[]", 1005},
    {"smallint[]", 1005},
    {"int4", 23},
    {"int", 23},
    {"integer", 23},
    {"int4[]", 1007},
    {"int[]", 1007},
    {"integer[]", 1007},
    {"text", 25},
    {"text[]", 1009},
    {"oid", 26},
    {"oid[]", 1028},
    {"xid", 28},
    {"xid[]", 1011},
    {"json", 114},
    {"json[]", 199},
    {"box", 603},
    {"box[]", 1020},
    {"cidr", 650},
    {"cidr[]", 651},
    {"float4", 700},
    {"float4[]", 1021},
    {"real[]", 1021},
    {"float8", 701},
    {"float8[]", 1022},
    {"double[]", 1022},
    {"inet", 869},
    {"inet[]", 1041},
    {"aclitem", 1033},
    {"aclitem[]", 1034},
    {"bpchar", 1042},
    {"char", 1042},
    {"character", 1042},
    {"bpchar[]", 1014},
    {"char[]", 1014},
    {"character[]", 1014},
    {"varchar", 1043},
    {"character varying", 1043},
    {"varchar[]", 1015},
    {"date", 1082},
    {"date[]", 1182},
    {"time", 1083},
    {"time[]", 1183},
    {"timestamp", 1114},
    {"timestamp[]", 1115},
    {"timestamptz", 1184},
    {"timestamptz[]", 1185},
    {"interval", 1186},
    {"interval[]", 1187},
    {"timetz", 1266},
    {"timetz[]", 1270},
    {"numeric", 1700},
    {"decimal", 1700},
    {"numeric[]", 1231},
    {"decimal[]", 1231},
    {"bit", 1560},
    {"varbit", 1562},
    {"bit varying", 1562},
    {"regclass", 2205},
    {"regclass[]", 2210},
    {"regtype", 2206},
    {"regtype[]", 2211},
    {"record", 2249},
    {"void", 2278},
    {"uuid", 2950},
    {"uuid[]", 2951},
    {"jsonb", 3802},
    {"jsonb[]", 3807},
    {"int4range", 3904},
    {"int4range[]", 3905},
    {"numrange", 3906},
    {"numrange[]", 3907},
    {"tsrange", 3908},
    {"tsrange[]", 3909},
    {"tstzrange", 3910},
    {"tstzrange[]", 3911},
    {"daterange", 3912},
    {"daterange[]", 3913},
    {"int8range", 3926},
    {"int8range[]", 3927},
    {"int4multirange", 4451},
    {"int4multirange[]", 6150},
    {"nummultirange", 4532},
    {"nummultirange[]", 6151},
    {"tsmultirange", 4533},
    {"tsmultirange[]", 6152},
    {"tstzmultirange", 4534},
    {"tstzmultirange[]", 6153},
    {"datemultirange", 4535},
    {"datemultirange[]", 6155},
    {"int8multirange", 4536},
    {"int8multirange[]", 6157},
};

// The built-in arrays that have an element here (regclass[], regtype[] and
// record[] have none).
constexpr NameOid kArrayElements[] = {
    {"json", 199},
    {"cidr", 651},
    {"bool", 1000},
    {"bytea", 1001},
    {"name", 1003},
    {"int2", 1005},
    {"int4", 1007},
    {"text", 1009},
    {"bpchar", 1014},
    {"varchar", 1015},
    {"int8", 1016},
    {"box", 1020},
    {"float4", 1021},
    {"float8", 1022},
    {"oid", 1028},
    {"aclitem", 1034},
    {"inet", 1041},
    {"timestamp", 1115},
    {"date", 1182},
    {"time", 1183},
    {"timestamptz", 1185},
    {"interval", 1187},
    {"numeric", 1231},
    {"timetz", 1270},
    {"uuid", 2951},
    {"jsonb", 3807},
    {"int4range", 3905},
    {"numrange", 3907},
    {"tsrange", 3909},
    {"tstzrange", 3911},
    {"daterange", 3913},
    {"int8range", 3927},
    {"int4multirange", 6150},
    {"nummultirange", 6151},
    {"tsmultirange", 6152},
    {"tstzmultirange", 6153},
    {"datemultirange", 6155},
    {"int8multirange", 6157},
};

// OIDs whose planner name is fixed; other arrays are named only when their
// element is a range or multirange.
constexpr NameOid kFixedNames[] = {
    {"bool", 16},
    {"bytea", 17},
    {"name", 19},
    {"int8", 20},
    {"int2", 21},
    {"int4", 23},
    {"text", 25},
    {"oid", 26},
    {"json", 114},
    {"box", 603},
    {"cidr", 650},
    {"cidr[]", 651},
    {"float4", 700},
    {"float8", 701},
    {"inet", 869},
    {"bool[]", 1000},
    {"bytea[]", 1001},
    {"int2[]", 1005},
    {"int4[]", 1007},
    {"text[]", 1009},
    {"varchar[]", 1015},
    {"int8[]", 1016},
    {"box[]", 1020},
    {"float4[]", 1021},
    {"float8[]", 1022},
    {"oid[]", 1028},
    {"aclitem", 1033},
    {"aclitem[]", 1034},
    {"inet[]", 1041},
    {"bpchar", 1042},
    {"varchar", 1043},
    {"date", 1082},
    {"time", 1083},
    {"timestamp", 1114},
    {"timestamptz", 1184},
    {"interval", 1186},
    {"numeric[]", 1231},
    {"timetz", 1266},
    {"numeric", 1700},
    {"record", 2249},
    {"uuid", 2950},
    {"uuid[]", 2951},
    {"jsonb", 3802},
    {"int4range", 3904},
    {"numrange", 3906},
    {"tsrange", 3908},
    {"tstzrange", 3910},
    {"daterange", 3912},
    {"int8range", 3926},
    {"int4multirange", 4451},
    {"nummultirange", 4532},
    {"tsmultirange", 4533},
    {"tstzmultirange", 4534},
    {"datemultirange", 4535},
    {"int8multirange", 4536},
};

// Date/time types, binary-encodable alone and as array elements.
constexpr uint32_t kDateTimeOids[] = {1082, 1083, 1114, 1184, 1186, 1266};
// Further types with a binary form of their own.
constexpr uint32_t kBinaryOids[] = {
    26,   114,  199,  3802, 3807, 1028, 17,   1001, 2950, 2951, 869,  1041, 650,  651,
    2278, 16,   21,   23,   20,   700,  701,  25,   1043, 1042, 19,   18,   1700, 1000,
    1005, 1007, 1016, 1021, 1022, 1009, 1231, 2205, 2206, 1002, 1003, 1014, 1015, 603};

struct OidSize {
  uint32_t oid;
  int16_t size;
};
// Sizes in bytes of the fixed-length types. A type missing here, such as text or an array, is
// reported as variable in length.
constexpr OidSize kSizes[] = {{16, 1},    {18, 1},    {21, 2},   {23, 4},   {26, 4},
                              {700, 4},   {1082, 4},  {2205, 4}, {2206, 4}, {20, 8},
                              {701, 8},   {1083, 8},  {1114, 8}, {1184, 8}, {1266, 12},
                              {1186, 16}, {2950, 16}, {603, 32}, {19, 64}};

template <size_t N>
bool contains(const uint32_t (&oids)[N], uint32_t oid) {
  return std::find(std::begin(oids), std::end(oids), oid) != std::end(oids);
}

// The OID table can name a type that WireType does not know; it is then sent as varchar.
WireType builtin_or_varchar(uint32_t oid) {
  auto t = WireType::from_oid(oid);
  return t ? *t : WireType::builtin(kVarchar);
}

// A base type an extension made.
bool extension_base(const WireType& type) {
  // The detail is absent when none was attached to the type, and such a type does not count as an
  // extension's.
  const WireTypeDetail* detail = detail_of(type);
  return detail != nullptr && detail->extension != morvalen_pgplan::ExtensionType::None;
}

// An array's element: the catalogue's for built-in types, else the one the
// array's detail carries.
struct ElementInfo {
  TypeKind kind = TypeKind::Simple;
  uint32_t oid = 0;
  bool extension = false;
};

// Meant for array types only. The built-in catalogue is asked first, so the attached detail
// matters only for user-defined elements.
ElementInfo element_info(const WireType& array_type) {
  const uint32_t oid = array_type.element_oid();
  if (const auto* b = halvern::types::find_builtin(oid)) return {b->kind, oid, false};
  const WireTypeDetail* detail = detail_of(array_type);
  // Without a detail nothing is known about the element. It is reported as simple, which leaves
  // the decision in binary_encodable to the array's own OID.
  if (detail == nullptr || !detail->member) return {TypeKind::Simple, oid, false};
  const WireType& member = *detail->member;
  return {member.kind(), oid, extension_base(member)};
}
}  // namespace

// An empty result means the name is not built in, and TypeResolver::user_wire_type relies on that
// to decide whether to search the catalog. A listed name always gives a type, if need be varchar.
std::optional<WireType> builtin_wire_type(std::string_view name) {
  for (const auto& n : kNames)
    if (n.name == name) return builtin_or_varchar(n.oid);
  return std::nullopt;
}

// For callers that need some type in any case. User-defined names come out as varchar here, since
// the catalog is not consulted.
WireType wire_type(std::string_view name) {
  if (auto type = builtin_wire_type(name)) return std::move(*type);
  return WireType::builtin(kVarchar);
}

// For example, 1007 gives int4. The returned view points into a constant table and stays valid.
std::optional<std::string_view> element_of_array_oid(uint32_t oid) {
  for (const auto& e : kArrayElements)
    if (e.oid == oid) return e.name;
  return std::nullopt;
}

// The inverse of the name lookup, with one preferred spelling per OID. Arrays missing from the
// fixed table are named only if they hold ranges: 3905 has the element int4range and becomes
// int4range[], while 1182, an array of date, gives nothing.
std::optional<std::string> internal_type_name(const WireType& type) {
  uint32_t oid = type.oid();
  for (const auto& f : kFixedNames)
    if (f.oid == oid) return std::string(f.name);
  auto element = element_of_array_oid(oid);
  if (!element) return std::nullopt;
  if (morvalen_pgplan::range::range_element(*element) ||
      morvalen_pgplan::range::multirange_member(*element))
    return std::string(*element) + "[]";
  return std::nullopt;
}

// Decides by kind first and by OID list last. An array may qualify through its element: 1182 is
// not in kBinaryOids, but its element date (1082) is a date/time type. Other built-in arrays need
// their own entry there, so int4[] qualifies through 1007, whereas box (603) is listed and its
// array (1020) is not.
bool binary_encodable(const WireType& type) {
  TypeKind kind = type.kind();
  if (kind == TypeKind::Enum || kind == TypeKind::Composite) return true;
  // An anonymous record is accepted by its OID, whatever kind it is given.
  if (type.oid() == kRecord) return true;
  if (type.is_array()) {
    ElementInfo e = element_info(type);
    if (e.kind == TypeKind::Enum || e.kind == TypeKind::Composite) return true;
    if (contains(kDateTimeOids, e.oid)) return true;
    if (e.kind == TypeKind::Range || e.kind == TypeKind::Multirange) return true;
    if (e.extension) return true;
  } else {
    if (contains(kDateTimeOids, type.oid())) return true;
    if (kind == TypeKind::Range || kind == TypeKind::Multirange) return true;
    if (extension_base(type)) return true;
  }
  return contains(kBinaryOids, type.oid());
}

// The value -1 is PostgreSQL's marker for a type of variable length.
int16_t type_size(const WireType& type) {
  for (const auto& s : kSizes)
    if (s.oid == type.oid()) return s.size;
  return -1;
}

// Builds the description of one result column. Without a source, the table and column numbers stay
// unset.
FieldInfo field_sourced(const PgHandler& session, std::string name, WireType type,
                        int32_t type_modifier, std::optional<ColumnSource> source) {
  // Rows may be written on another thread than this one, where the
  // session's types are not installed: the column carries what they say.
  type = with_session_detail(type);
  // Binary needs both the session's request and a type that has a binary form. This must come
  // after the session detail is attached, because extension types and arrays of user types are
  // recognized through it.
  FieldFormat format = session.binary_results.load() && binary_encodable(type) ? FieldFormat::Binary
                                                                               : FieldFormat::Text;
  std::optional<std::string> encoded;
  auto enc = session.client_encoding();
  // Only a name with a byte above 127 needs converting, as ASCII reads the same in both Latin
  // encodings. If the conversion fails, the encoded name stays unset.
  if ((enc == encoding::Kind::Latin1 || enc == encoding::Kind::Latin9) &&
      std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; }))
    if (auto bytes = encoding::encode(enc, name)) encoded = std::move(*bytes);
  std::optional<int32_t> table;
  std::optional<int16_t> column;
  if (source) {
    // The protocol field is a signed 32-bit number. A table OID beyond it, such as 3000000000, is
    // left out instead of being truncated, and the column number is still set.
    if (source->table_oid >= INT32_MIN && source->table_oid <= INT32_MAX)
      table = static_cast<int32_t>(source->table_oid);
    column = static_cast<int16_t>(source->column);
  }
  // Taken before the type is moved into the field below.
  int16_t size = type_size(type);
  FieldInfo f(std::move(name), table, column, std::move(type), format);
  f.type_modifier = type_modifier;
  f.type_size = size;
  f.client_encoded_name = std::move(encoded);
  return f;
}

// Chooses the format from the type alone, without looking at the session's binary setting. It
// needs no session because the type in the field already carries its detail.
FieldInfo rebind_field_format(const FieldInfo& f) {
  FieldInfo out = f;
  out.format = binary_encodable(f.type) ? FieldFormat::Binary : FieldFormat::Text;
  return out;
}

// Follows PostgreSQL in widening integer sums so that they do not overflow: int4 adds up to int8,
// and int8 to numeric. Other types, such as float8 or interval, keep their own.
std::string sum_result_type(std::string_view arg_type) {
  if (arg_type == "int2" || arg_type == "int4" || arg_type == "smallint" || arg_type == "integer" ||
      arg_type == "int")
    return "int8";
  if (arg_type == "int8" || arg_type == "bigint") return "numeric";
  return std::string(arg_type);
}

// Gives the result type from the function's name and, where it matters, its argument's type. Each
// branch has a default for an unknown argument type, and an unlisted function gives varchar.
WireType aggregate_wire_type(std::string_view function, std::optional<std::string_view> arg_type) {
  if (function == "count") return wire_type("int8");
  if (function == "bool_and" || function == "bool_or") return wire_type("bool");
  if (function == "string_agg") return wire_type("text");
  if (function == "sum")
    return wire_type(arg_type ? sum_result_type(*arg_type) : std::string("numeric"));
  if (function == "min" || function == "max")
    return arg_type ? wire_type(*arg_type) : wire_type("varchar");
  // The array type is found by spelling: int4 becomes int4[] and so OID 1007. An element whose
  // array name is not in the table falls back to varchar.
  if (function == "array_agg")
    return arg_type ? wire_type(std::string(*arg_type) + "[]") : wire_type("text[]");
  // Floating-point input averages to float8 and interval to interval. Anything else, integers
  // included, gives numeric, so that the fraction is kept.
  if (function == "avg") {
    if (arg_type && (*arg_type == "real" || *arg_type == "float4" || *arg_type == "float8" ||
                     *arg_type == "double precision"))
      return wire_type("float8");
    if (arg_type && *arg_type == "interval") return wire_type("interval");
    return wire_type("numeric");
  }
  return wire_type("varchar");
}

}  // namespace morvalen_pgserver
