// The rows of the emulated relations that describe types: built-in types
// first, then the database's user types as this session sees them. A
// listing that cannot be read fails the statement rather than answering
// with rows missing.
#include <array>

#include "catalog_rows.h"
#include "function_catalog.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using Rows = std::vector<BsonDocument>;

// A user type's related OIDs are its own plus a fixed offset, so none of them has to be stored. A
// range with OID 20000 gets array 120000, multirange 220000 and multirange array 320000; pg_type
// and pg_range must use the same offsets for their rows to join.
constexpr int64_t kArrayOffset = 100000;
constexpr int64_t kMultirangeOffset = 200000;
constexpr int64_t kMultirangeArrayOffset = 300000;
constexpr int64_t kFirstExtensionOid = 13826;
constexpr std::array<std::string_view, 6> kBuiltinRanges = {"int4range", "int8range", "numrange",
                                                            "daterange", "tsrange",   "tstzrange"};

BsonDocument type_row(std::string name, int64_t oid, int64_t array, std::string_view delim,
                      int64_t relid) {
  return {{"typname", std::move(name)},
          {"oid", oid},
          {"typarray", array},
          {"typdelim", std::string(delim)},
          {"typrelid", relid}};
}

halvern::Result<Rows> pg_type(PgHandler& session) {
  Rows out;
  // The text form of a box itself contains commas, so its arrays separate elements with a
  // semicolon.
  for (const auto& t : morvalen_pgplan::pgtypes::BUILTIN_TYPES)
    out.push_back(
        type_row(std::string(t.name), t.oid, t.array_oid, t.name == "box" ? ";" : ",", 0));
  auto es = listed_types(session, kEnumsCollection, enums);
  if (!es) return std::unexpected(std::move(es.error()));
  for (const auto& [name, oid, labels] : *es)
    out.push_back(type_row(name, oid, oid + kArrayOffset, ",", 0));
  auto cs = listed_types(session, kCompositesCollection, composites);
  if (!cs) return std::unexpected(std::move(cs.error()));
  // A composite names itself as its relation: typrelid repeats its OID, the value pg_attribute
  // puts in attrelid, so a client can get from the type to its fields. The other kinds have 0.
  for (const auto& [name, oid, fields] : *cs)
    out.push_back(type_row(name, oid, oid + kArrayOffset, ",", oid));
  auto rs = listed_types(session, kRangesCollection, ranges);
  if (!rs) return std::unexpected(std::move(rs.error()));
  // Each user range yields two rows, its own and that of its multirange, whose name is derived
  // from the range's name.
  for (const auto& [name, oid, subtype] : *rs) {
    out.push_back(type_row(name, oid, oid + kArrayOffset, ",", 0));
    out.push_back(type_row(morvalen_pgplan::range::multirange_name_for(name),
                           oid + kMultirangeOffset, oid + kMultirangeArrayOffset, ",", 0));
  }
  auto bs = listed_types(session, kBaseTypesCollection, base_types);
  if (!bs) return std::unexpected(std::move(bs.error()));
  // A base type not yet defined, as record_shell_type writes it, has no array type and reports 0.
  // The colon goes to geometry only when its extension flag is set; any other type of that name
  // gets the comma.
  for (const auto& b : *bs)
    out.push_back(type_row(b.name, b.oid, b.defined ? b.oid + kArrayOffset : 0,
                           b.extension && b.name == "geometry" ? ":" : ",", 0));
  return out;
}

halvern::Result<Rows> pg_enum(PgHandler& session) {
  auto es = listed_types(session, kEnumsCollection, enums);
  if (!es) return std::unexpected(std::move(es.error()));
  Rows out;
  // The sort order is the label's position counted from 1, so labels low, mid and high get 1.0,
  // 2.0 and 3.0.
  for (const auto& [name, oid, labels] : *es)
    for (size_t i = 0; i < labels.size(); ++i)
      out.push_back({{"enumtypid", oid},
                     {"enumsortorder", static_cast<double>(i + 1)},
                     {"enumlabel", labels[i]}});
  return out;
}

// The OID of an attribute's type: built-in, then composite, enum, range
// and base type by name; none when nothing bears it.
std::optional<int64_t> attribute_type_oid(PgHandler& session, const std::string& type) {
  if (auto oid = morvalen_pgplan::pgtypes::oid_of_name(type)) return oid;
  // Works on the record kinds whose first two members are name and OID, in that order; base types
  // are read by member name further down. The first match wins.
  auto first_named = [&](const auto& records) -> std::optional<int64_t> {
    for (const auto& r : records)
      if (std::get<0>(r) == type) return std::get<1>(r);
    return std::nullopt;
  };
  if (auto cs = listed_types(session, kCompositesCollection, composites))
    if (auto oid = first_named(*cs)) return oid;
  if (auto es = listed_types(session, kEnumsCollection, enums))
    if (auto oid = first_named(*es)) return oid;
  if (auto rs = listed_types(session, kRangesCollection, ranges))
    if (auto oid = first_named(*rs)) return oid;
  if (auto bs = listed_types(session, kBaseTypesCollection, base_types))
    for (const auto& b : *bs)
      if (b.name == type) return b.oid;
  return std::nullopt;
}

halvern::Result<Rows> pg_attribute(PgHandler& session) {
  auto cs = listed_types(session, kCompositesCollection, composites);
  if (!cs) return std::unexpected(std::move(cs.error()));
  Rows out;
  for (const auto& [name, oid, fields] : *cs)
    for (size_t i = 0; i < fields.size(); ++i) {
      auto type_oid = attribute_type_oid(session, fields[i].second);
      // A field whose type has no OID gets no row, yet attnum still comes from the place in the
      // type: if the second of three fields is skipped, the others keep 1 and 3.
      if (!type_oid) continue;
      out.push_back({{"attrelid", oid},
                     {"attname", fields[i].first},
                     {"atttypid", *type_oid},
                     {"attnum", static_cast<int32_t>(i + 1)},
                     {"attisdropped", false}});
    }
  return out;
}

BsonDocument range_row(int64_t range, int64_t subtype, int64_t multirange) {
  return {{"rngtypid", range}, {"rngsubtype", subtype}, {"rngmultitypid", multirange}};
}

halvern::Result<Rows> pg_range(PgHandler& session) {
  using morvalen_pgplan::pgtypes::oid_of_name;
  Rows out;
  for (std::string_view name : kBuiltinRanges) {
    auto oid = oid_of_name(name);
    if (!oid) continue;
    auto element = morvalen_pgplan::range::range_element(name);
    auto sub = oid_of_name(element ? element->type : std::string());
    if (!sub) continue;
    // A multirange without a built-in OID is reported as 0, whereas a missing range or element OID
    // drops the whole row.
    auto multi = oid_of_name(morvalen_pgplan::range::multirange_name_for(name));
    out.push_back(range_row(*oid, *sub, multi.value_or(0)));
  }
  auto rs = listed_types(session, kRangesCollection, ranges);
  if (!rs) return std::unexpected(std::move(rs.error()));
  // The subtype is looked up among the built-in names only, and a range over any other type is
  // left out. The multirange OID is the one pg_type emits for this range.
  for (const auto& [name, oid, subtype] : *rs)
    if (auto sub = oid_of_name(subtype))
      out.push_back(range_row(oid, *sub, oid + kMultirangeOffset));
  return out;
}

halvern::Result<Rows> pg_extension(PgHandler& session) {
  auto xs = listed_types(session, kExtensionsCollection, extensions);
  if (!xs) return std::unexpected(std::move(xs.error()));
  Rows out;
  // OIDs are handed out by position in the listing, not read from storage: the third extension
  // gets 13828. A change in the listing or its order therefore changes them.
  int64_t oid = kFirstExtensionOid;
  for (const auto& [name, version, relocatable] : *xs)
    out.push_back({{"oid", oid++},
                   {"extname", name},
                   {"extversion", version},
                   {"extrelocatable", relocatable}});
  return out;
}

}  // namespace

// Runs just the builder whose name matches, so a query on pg_enum reads no ranges or extensions.
// An unknown name gives an empty optional, which is not the same as a known relation with an empty
// row list.
CatalogRows type_relation_rows(PgHandler& session, std::string_view relation) {
  using Builder = halvern::Result<Rows> (*)(PgHandler&);
  static constexpr std::pair<std::string_view, Builder> kRelations[] = {
      {"pg_type", pg_type},   {"pg_enum", pg_enum},           {"pg_attribute", pg_attribute},
      {"pg_range", pg_range}, {"pg_extension", pg_extension},
  };
  for (const auto& [name, build] : kRelations) {
    if (name != relation) continue;
    auto rows = build(session);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::optional<Rows>(std::move(*rows));
  }
  return std::optional<Rows>();
}

}  // namespace morvalen_pgserver
