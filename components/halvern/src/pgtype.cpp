// The built-in type catalogue: every type of the pg_catalog schema that a
// result column can have (catalog row types left out), with its kind and, for
// arrays, the element type.
#include "halvern/types/pgtype.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace halvern::types {
namespace {

// Sorted by OID.
constexpr BuiltinType kBuiltins[] = {
    {16, "bool", TypeKind::Simple, 0},
    {17, "bytea", TypeKind::Simple, 0},
    {18, "char", TypeKind::Simple, 0},
    {19, "name", TypeKind::Simple, 0},
    {20, "int8", TypeKind::Simple, 0},
    {21, "int2", TypeKind::Simple, 0},
    {22, "int2vector", TypeKind::Array, 21},
    {23, "int4", TypeKind::Simple, 0},
    {24, "regproc", TypeKind::Simple, 0},
    {25, "text", TypeKind::Simple, 0},
    {26, "oid", TypeKind::Simple, 0},
    {27, "tid", TypeKind::Simple, 0},
    {28, "xid", TypeKind::Simple, 0},
    {29, "cid", TypeKind::Simple, 0},
    {30, "oidvector", TypeKind::Array, 26},
    {32, "pg_ddl_command", TypeKind::Pseudo, 0},
    {114, "json", TypeKind::Simple, 0},
    {142, "xml", TypeKind::Simple, 0},
    {143, "_xml", TypeKind::Array, 142},
    {194, "pg_node_tree", TypeKind::Simple, 0},
    {199, "_json", TypeKind::Array, 114},
    {269, "table_am_handler", TypeKind::Pseudo, 0},
    {271, "_xid8", TypeKind::Array, 5069},
    {325, "index_am_handler", TypeKind::Pseudo, 0},
    {600, "point", TypeKind::Simple, 0},
    {601, "lseg", TypeKind::Simple, 0},
    {602, "path", TypeKind::Simple, 0},
    {603, "box", TypeKind::Simple, 0},
    {604, "polygon", TypeKind::Simple, 0},
    {628, "line", TypeKind::Simple, 0},
    {629, "_line", TypeKind::Array, 628},
    {650, "cidr", TypeKind::Simple, 0},
    {651, "_cidr", TypeKind::Array, 650},
    {700, "float4", TypeKind::Simple, 0},
    {701, "float8", TypeKind::Simple, 0},
    {705, "unknown", TypeKind::Pseudo, 0},
    {718, "circle", TypeKind::Simple, 0},
    {719, "_circle", TypeKind::Array, 718},
    {774, "macaddr8", TypeKind::Simple, 0},
    {775, "_macaddr8", TypeKind::Array, 774},
    {790, "money", TypeKind::Simple, 0},
    {791, "_money", TypeKind::Array, 790},
    {829, "macaddr", TypeKind::Simple, 0},
    {869, "inet", TypeKind::Simple, 0},
    {1000, "_bool", TypeKind::Array, 16},
    {1001, "_bytea", TypeKind::Array, 17},
    {1002, "_char", TypeKind::Array, 18},
    {1003, "_name", TypeKind::Array, 19},
    {1005, "_int2", TypeKind::Array, 21},
    {1006, "_int2vector", TypeKind::Array, 22},
    {1007, "_int4", TypeKind::Array, 23},
    {1008, "_regproc", TypeKind::Array, 24},
    {1009, "_text", TypeKind::Array, 25},
    {1010, "_tid", TypeKind::Array, 27},
    {1011, "_xid", TypeKind::Array, 28},
    {1012, "_cid", TypeKind::Array, 29},
    {1013, "_oidvector", TypeKind::Array, 30},
    {1014, "_bpchar", TypeKind::Array, 1042},
    {1015, "_varchar", TypeKind::Array, 1043},
    {1016, "_int8", TypeKind::Array, 20},
    {1017, "_point", TypeKind::Array, 600},
    {1018, "_lseg", TypeKind::Array, 601},
    {1019, "_path", TypeKind::Array, 602},
    {1020, "_box", TypeKind::Array, 603},
    {1021, "_float4", TypeKind::Array, 700},
    {1022, "_float8", TypeKind::Array, 701},
    {1027, "_polygon", TypeKind::Array, 604},
    {1028, "_oid", TypeKind::Array, 26},
    {1033, "aclitem", TypeKind::Simple, 0},
    {1034, "_aclitem", TypeKind::Array, 1033},
    {1040, "_macaddr", TypeKind::Array, 829},
    {1041, "_inet", TypeKind::Array, 869},
    {1042, "bpchar", TypeKind::Simple, 0},
    {1043, "varchar", TypeKind::Simple, 0},
    {1082, "date", TypeKind::Simple, 0},
    {1083, "time", TypeKind::Simple, 0},
    {1114, "timestamp", TypeKind::Simple, 0},
    {1115, "_timestamp", TypeKind::Array, 1114},
    {1182, "_date", TypeKind::Array, 1082},
    {1183, "_time", TypeKind::Array, 1083},
    {1184, "timestamptz", TypeKind::Simple, 0},
    {1185, "_timestamptz", TypeKind::Array, 1184},
    {1186, "interval", TypeKind::Simple, 0},
    {1187, "_interval", TypeKind::Array, 1186},
    {1231, "_numeric", TypeKind::Array, 1700},
    {1263, "_cstring", TypeKind::Array, 2275},
    {1266, "timetz", TypeKind::Simple, 0},
    {1270, "_timetz", TypeKind::Array, 1266},
    {1560, "bit", TypeKind::Simple, 0},
    {1561, "_bit", TypeKind::Array, 1560},
    {1562, "varbit", TypeKind::Simple, 0},
    {1563, "_varbit", TypeKind::Array, 1562},
    {1700, "numeric", TypeKind::Simple, 0},
    {1790, "refcursor", TypeKind::Simple, 0},
    {2201, "_refcursor", TypeKind::Array, 1790},
    {2202, "regprocedure", TypeKind::Simple, 0},
    {2203, "regoper", TypeKind::Simple, 0},
    {2204, "regoperator", TypeKind::Simple, 0},
    {2205, "regclass", TypeKind::Simple, 0},
    {2206, "regtype", TypeKind::Simple, 0},
    {2207, "_regprocedure", TypeKind::Array, 2202},
    {2208, "_regoper", TypeKind::Array, 2203},
    {2209, "_regoperator", TypeKind::Array, 2204},
    {2210, "_regclass", TypeKind::Array, 2205},
    {2211, "_regtype", TypeKind::Array, 2206},
    {2249, "record", TypeKind::Pseudo, 0},
    {2275, "cstring", TypeKind::Pseudo, 0},
    {2276, "any", TypeKind::Pseudo, 0},
    {2277, "anyarray", TypeKind::Pseudo, 0},
    {2278, "void", TypeKind::Pseudo, 0},
    {2279, "trigger", TypeKind::Pseudo, 0},
    {2280, "language_handler", TypeKind::Pseudo, 0},
    {2281, "internal", TypeKind::Pseudo, 0},
    {2283, "anyelement", TypeKind::Pseudo, 0},
    {2287, "_record", TypeKind::Array, 2249},
    {2776, "anynonarray", TypeKind::Pseudo, 0},
    {2949, "_txid_snapshot", TypeKind::Array, 2970},
    {2950, "uuid", TypeKind::Simple, 0},
    {2951, "_uuid", TypeKind::Array, 2950},
    {2970, "txid_snapshot", TypeKind::Simple, 0},
    {3115, "fdw_handler", TypeKind::Pseudo, 0},
    {3220, "pg_lsn", TypeKind::Simple, 0},
    {3221, "_pg_lsn", TypeKind::Array, 3220},
    {3310, "tsm_handler", TypeKind::Pseudo, 0},
    {3361, "pg_ndistinct", TypeKind::Simple, 0},
    {3402, "pg_dependencies", TypeKind::Simple, 0},
    {3500, "anyenum", TypeKind::Pseudo, 0},
    {3614, "tsvector", TypeKind::Simple, 0},
    {3615, "tsquery", TypeKind::Simple, 0},
    {3642, "gtsvector", TypeKind::Simple, 0},
    {3643, "_tsvector", TypeKind::Array, 3614},
    {3644, "_gtsvector", TypeKind::Array, 3642},
    {3645, "_tsquery", TypeKind::Array, 3615},
    {3734, "regconfig", TypeKind::Simple, 0},
    {3735, "_regconfig", TypeKind::Array, 3734},
    {3769, "regdictionary", TypeKind::Simple, 0},
    {3770, "_regdictionary", TypeKind::Array, 3769},
    {3802, "jsonb", TypeKind::Simple, 0},
    {3807, "_jsonb", TypeKind::Array, 3802},
    {3831, "anyrange", TypeKind::Pseudo, 0},
    {3838, "event_trigger", TypeKind::Pseudo, 0},
    {3904, "int4range", TypeKind::Range, 0},
    {3905, "_int4range", TypeKind::Array, 3904},
    {3906, "numrange", TypeKind::Range, 0},
    {3907, "_numrange", TypeKind::Array, 3906},
    {3908, "tsrange", TypeKind::Range, 0},
    {3909, "_tsrange", TypeKind::Array, 3908},
    {3910, "tstzrange", TypeKind::Range, 0},
    {3911, "_tstzrange", TypeKind::Array, 3910},
    {3912, "daterange", TypeKind::Range, 0},
    {3913, "_daterange", TypeKind::Array, 3912},
    {3926, "int8range", TypeKind::Range, 0},
    {3927, "_int8range", TypeKind::Array, 3926},
    {4072, "jsonpath", TypeKind::Simple, 0},
    {4073, "_jsonpath", TypeKind::Array, 4072},
    {4089, "regnamespace", TypeKind::Simple, 0},
    {4090, "_regnamespace", TypeKind::Array, 4089},
    {4096, "regrole", TypeKind::Simple, 0},
    {4097, "_regrole", TypeKind::Array, 4096},
    {4191, "regcollation", TypeKind::Simple, 0},
    {4192, "_regcollation", TypeKind::Array, 4191},
    {4451, "int4multirange", TypeKind::Multirange, 0},
    {4532, "nummultirange", TypeKind::Multirange, 0},
    {4533, "tsmultirange", TypeKind::Multirange, 0},
    {4534, "tstzmultirange", TypeKind::Multirange, 0},
    {4535, "datemultirange", TypeKind::Multirange, 0},
    {4536, "int8multirange", TypeKind::Multirange, 0},
    {4537, "anymultirange", TypeKind::Pseudo, 0},
    {4538, "anycompatiblemultirange", TypeKind::Pseudo, 0},
    {4600, "pg_brin_bloom_summary", TypeKind::Simple, 0},
    {4601, "pg_brin_minmax_multi_summary", TypeKind::Simple, 0},
    {5017, "pg_mcv_list", TypeKind::Simple, 0},
    {5038, "pg_snapshot", TypeKind::Simple, 0},
    {5039, "_pg_snapshot", TypeKind::Array, 5038},
    {5069, "xid8", TypeKind::Simple, 0},
    {5077, "anycompatible", TypeKind::Pseudo, 0},
    {5078, "anycompatiblearray", TypeKind::Pseudo, 0},
    {5079, "anycompatiblenonarray", TypeKind::Pseudo, 0},
    {5080, "anycompatiblerange", TypeKind::Pseudo, 0},
    {6150, "_int4multirange", TypeKind::Array, 4451},
    {6151, "_nummultirange", TypeKind::Array, 4532},
    {6152, "_tsmultirange", TypeKind::Array, 4533},
    {6153, "_tstzmultirange", TypeKind::Array, 4534},
    {6155, "_datemultirange", TypeKind::Array, 4535},
    {6157, "_int8multirange", TypeKind::Array, 4536},
};

// Walks neighbouring pairs of the table at compile time. The order matters because find_builtin
// does a binary search: with one entry out of place, the search could step past it and report a
// listed type as unknown.
constexpr bool sorted_by_oid() {
  // Starts at the second entry, so that i - 1 is a valid index from the first round on.
  for (size_t i = 1; i < std::size(kBuiltins); ++i) {
    // The comparison is >= and not >, so a repeated OID fails as well as a descending one. Of two
    // entries with OID 23, the search would only ever find the first, and the second would be
    // dead.
    if (kBuiltins[i - 1].oid >= kBuiltins[i].oid) return false;
  }
  return true;
}
// An entry added to the table in the wrong place stops the build here, so no check is needed at
// run time. New types go in at the position of their OID, not at the end or next to their array
// type.
static_assert(sorted_by_oid());

}  // namespace

// Finds the entry by binary search, or returns null if the table has no such OID. The pointer
// leads into the constant table: it stays valid for the whole run, and the caller must not free
// it. OID 0 is not in the table and so gives null.
const BuiltinType* find_builtin(uint32_t oid) {
  // Gives the first entry whose OID is not below the one sought, which need not be a match. The
  // comparator takes an entry and a plain number, so no dummy BuiltinType has to be built for the
  // search.
  const auto* it = std::lower_bound(std::begin(kBuiltins), std::end(kBuiltins), oid,
                                    [](const BuiltinType& t, uint32_t o) { return t.oid < o; });
  // Both tests are needed, in this order. For 7000, above the last entry 6157, the search returns
  // the end, which must not be dereferenced. For 31 it stops at the entry of 32, and the OID
  // comparison turns that near miss into null.
  return it != std::end(kBuiltins) && it->oid == oid ? it : nullptr;
}

// Builds a Type from the table entry, or returns an empty optional for an OID the table lacks, so
// it suits OIDs that may be unknown. For 1007 the result is "_int4", an Array with element OID 23.
// The element is given as a number only: its own Type takes another lookup, here from_oid(23).
std::optional<Type> Type::from_oid(uint32_t oid) {
  const BuiltinType* b = find_builtin(oid);
  if (b == nullptr) return std::nullopt;
  Type t;
  t.oid_ = b->oid;
  t.name_ = b->name;
  // The table has no schema column, because every entry belongs to this one schema.
  t.schema_ = "pg_catalog";
  t.kind_ = b->kind;
  // This is 0 for everything but arrays, ranges and multiranges included: int4range does not tell
  // its bound type here. The kind, not a leading underscore in the name, marks an array:
  // int2vector is an Array with element 21.
  t.element_oid_ = b->element_oid;
  return t;
}

// For OIDs fixed in the code, where a miss is a programming error and not a case to handle. It
// returns a plain Type and ends the process if the table lacks the OID, so an OID that comes from
// input belongs in from_oid instead.
Type Type::builtin(uint32_t oid) {
  auto t = from_oid(oid);
  if (!t) std::abort();  // a constant of ours missing from the catalogue
  // The optional is a local that ends here, so its Type is moved out and the strings are not
  // copied.
  return *std::move(t);
}

// Builds a Type from the caller's values without consulting the table. Nothing compares the OID
// with the built-in ones: given 23 and another name, the result carries that name, while
// from_oid(23) still says "int4".
Type Type::custom(std::string name, uint32_t oid, std::string schema, TypeKind kind,
                  uint32_t element_oid) {
  Type t;
  t.oid_ = oid;
  t.name_ = std::move(name);
  t.schema_ = std::move(schema);
  t.kind_ = kind;
  // Keeps the rule of the table that only arrays have an element OID. A Range passed with
  // element_oid 23 ends up with 0, so a reader of the field need not look at the kind first.
  t.element_oid_ = kind == TypeKind::Array ? element_oid : 0;
  return t;
}

// Returns a changed copy and leaves this object as it was, so a Type already in use elsewhere does
// not change. Copies of the result share the one detail object, which is const and lives as long
// as any of them. A detail set earlier is replaced in the copy.
Type Type::with_detail(std::shared_ptr<const TypeDetail> detail) const {
  Type t = *this;
  t.detail_ = std::move(detail);
  return t;
}

}  // namespace halvern::types
