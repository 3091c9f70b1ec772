/*
 * Resolves the names and OIDs of user-defined types against the catalog's enum, range, base type
 * and composite listings. TypeResolver gets document lists from its source, and a small cache per
 * thread keeps their decoded form, so repeated lookups over an unchanged list skip the decoding.
 * Array and multirange types have no documents of their own: their OIDs are computed from the
 * owning type's OID by fixed offsets. The lookup by name and the lookup by OID must therefore use
 * the same offsets and the same spelling of qualified names. Wire type and OID lookups treat a
 * failed listing as no match, while the methods returning a Result pass the error on.
 */
#include "morvalen_pgserver/type_resolution.h"

#include <array>
#include <limits>
#include <memory>

#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/range.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::TypeKind;

// Offsets from a user type's OID to its derived types. A range with OID 16400 has its array at
// 116400, its multirange at 216400 and the multirange's array at 316400. The last offset is the
// sum of the first two, because user_wire_type reaches that OID by adding one after the other.
constexpr int64_t kArrayOffset = 100000;
constexpr int64_t kMultirangeOffset = 200000;
constexpr int64_t kMultirangeArrayOffset = 300000;
constexpr std::string_view kArraySuffix = "[]";

// OIDs are handled as int64_t so that sums with an offset cannot wrap. This check has to pass
// before one is narrowed to the 32 bits of a wire type.
bool fits(int64_t oid) { return oid >= 0 && oid <= std::numeric_limits<uint32_t>::max(); }

// The cast drops high bits silently, so callers check the OID with fits first.
WireType make(std::string name, int64_t oid, std::string schema, TypeKind kind,
              uint32_t element = 0) {
  return WireType::custom(std::move(name), static_cast<uint32_t>(oid), std::move(schema), kind,
                          element);
}

// The array of a user type, or none when its OID does not fit.
std::optional<WireType> array_of(const WireType& e) {
  // Widened before the addition: 4294900000 plus the offset is 4295000000, which is rejected here
  // instead of wrapping to a small OID.
  int64_t oid = int64_t{e.oid()} + kArrayOffset;
  if (!fits(oid)) return std::nullopt;
  // The leading underscore follows PostgreSQL's naming of array types, so the array of mood is
  // called _mood.
  return make("_" + std::string(e.name()), oid, std::string(e.schema()), TypeKind::Array, e.oid());
}

// Shortens the caller's view in place and says whether it did. One pair of brackets is removed per
// call; the underlying string is untouched.
bool strip_array(std::string_view& name) {
  if (name.size() >= kArraySuffix.size() && name.ends_with(kArraySuffix)) {
    name.remove_suffix(kArraySuffix.size());
    return true;
  }
  return false;
}

}  // namespace

// The spelling that lookups compare against: mood for a type in public, app.mood for one in schema
// app.
std::string qualified_type_name(std::string_view schema, std::string_view name) {
  if (schema == "public") return std::string(name);
  return std::string(schema) + "." + std::string(name);
}

namespace {

// Decoded listings, kept per thread and keyed by the decoder and the
// document list they came from. A list never changes once made and the
// slot holds a reference to it, so an equal pointer means equal documents;
// a catalog change comes as a new list and simply misses.
constexpr size_t kDecodedSlots = 4;

template <typename R>
std::shared_ptr<const R> decoded(R (*decode)(const std::vector<std::string>&),
                                 const TypeDocList& docs) {
  // An unused slot has a null decoder, so it can never match a lookup.
  struct Slot {
    R (*decode)(const std::vector<std::string>&) = nullptr;
    TypeDocList docs;
    std::shared_ptr<const R> value;
  };
  // Each record type R instantiates this function separately and so has four slots of its own per
  // thread. The decoder is still part of the key, as two decoders could return the same R.
  thread_local std::array<Slot, kDecodedSlots> slots;
  thread_local size_t next = 0;
  for (const Slot& slot : slots)
    if (slot.decode == decode && slot.docs == docs) return slot.value;
  // Slots are replaced in turn, regardless of how recently they were used. A caller holding an
  // evicted value is unaffected, because it shares ownership of it.
  Slot& slot = slots[next++ % kDecodedSlots];
  slot = Slot{decode, docs, std::make_shared<const R>(decode(*docs))};
  return slot.value;
}

}  // namespace

// The result owns the decoded list, so callers keep it in a local variable for as long as they
// refer to its records.
template <typename R>
auto TypeResolver::listing(std::string_view coll,
                           R (*decode)(const std::vector<std::string>&)) const
    -> halvern::Result<std::shared_ptr<const R>> {
  auto docs = source_(coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return decoded(decode, *docs);
}

// Tries enums, then ranges with their multiranges, then base types, then composites; the first
// usable match wins. No result can mean a built-in name, an unknown name, an OID that does not fit
// or an unreadable enum or composite listing.
std::optional<WireType> TypeResolver::user_wire_type(std::string_view name) const {
  // Built-in names never reach the catalog: most statements name only them.
  if (builtin_wire_type(name)) return std::nullopt;
  auto enum_list = listing(kEnumsCollection, enums);
  if (!enum_list) return std::nullopt;
  // Works on a copy of the view, since the full name is still needed below. Enums are matched by
  // bare name, without their schema.
  if (std::string_view bare = name; strip_array(bare))
    for (const auto& [ename, oid, labels] : **enum_list)
      if (ename == bare) {
        if (!fits(oid)) return std::nullopt;
        return array_of(make(ename, oid, "public", TypeKind::Enum));
      }
  for (const auto& [ename, oid, labels] : **enum_list)
    if (ename == name) {
      if (!fits(oid)) return std::nullopt;
      return make(ename, oid, "public", TypeKind::Enum);
    }

  std::string_view base = name;
  const bool want_array = strip_array(base);

  // An unreadable range or base type listing is passed over, and the search goes on with the next
  // kind.
  if (auto range_list = listing(kRangesCollection, ranges_with_schema)) {
    for (const auto& [schema, rname, oid, subtype] : **range_list) {
      bool as_range = qualified_type_name(schema, rname) == base;
      // One range record answers for two names, its own and that of its multirange, which has no
      // document. Both are compared under the range's schema.
      std::string mr_name = morvalen_pgplan::range::multirange_name_for(rname);
      if (!as_range && qualified_type_name(schema, mr_name) != base) continue;
      if (!fits(oid)) continue;
      std::optional<WireType> found;
      if (as_range) {
        found = make(rname, oid, schema, TypeKind::Range);
      } else {
        // The range's OID can fit while its multirange's does not, so the sum is checked
        // separately.
        if (!fits(oid + kMultirangeOffset)) continue;
        found = make(mr_name, oid + kMultirangeOffset, schema, TypeKind::Multirange);
      }
      if (!want_array) return found;
      if (auto arr = array_of(*found)) return arr;
      // The array's OID did not fit. This leaves only the range loop, so base types and composites
      // are still tried.
      break;
    }
  }

  if (auto bases = listing(kBaseTypesCollection, base_types)) {
    for (const auto& b : **bases) {
      // An undefined base type has no wire type yet and is treated as if it were not there.
      if (!b.defined || qualified_type_name(b.schema, b.name) != base) continue;
      if (!fits(b.oid)) break;
      WireType t = make(b.name, b.oid, b.schema, TypeKind::Simple);
      if (!want_array) return t;
      if (auto arr = array_of(t)) return arr;
      break;
    }
  }

  auto comps = listing(kCompositesCollection, composites_with_schema);
  if (!comps) return std::nullopt;
  const std::string_view key = want_array ? base : name;
  for (const auto& [schema, cname, oid, fields] : **comps) {
    if (qualified_type_name(schema, cname) != key) continue;
    auto t = composite_type(schema, cname, oid);
    // An absent result is returned as it is, before it could be dereferenced for the array form.
    if (!t || !want_array) return t;
    return array_of(*t);
  }
  return std::nullopt;
}

// The fields are not part of the wire type made here; only name, OID, schema and kind are.
std::optional<WireType> TypeResolver::composite_type(std::string_view schema, std::string_view name,
                                                     int64_t oid) const {
  if (!fits(oid)) return std::nullopt;
  return make(std::string(name), oid, std::string(schema), TypeKind::Composite);
}

// The reverse of user_wire_type. It returns the qualified name, with [] for arrays, searching
// composites, enums, base types and ranges in that order.
std::optional<std::string> TypeResolver::user_type_name_for_oid(uint32_t oid) const {
  // Widened so that the sums below are compared in 64 bits and cannot wrap onto a small OID.
  const int64_t want = oid;
  // Element OID, then array OID, per kind.
  auto two_pass = [&](const auto& records) -> std::optional<std::string> {
    // The whole list is searched for a direct match before any array OID is considered, so a type
    // whose own OID is 116400 wins over the array of 16400 within the same kind.
    for (const auto& r : records)
      if (std::get<2>(r) == want) return qualified_type_name(std::get<0>(r), std::get<1>(r));
    for (const auto& r : records)
      if (std::get<2>(r) + kArrayOffset == want)
        return qualified_type_name(std::get<0>(r), std::get<1>(r)) + "[]";
    return std::nullopt;
  };
  if (auto c = listing(kCompositesCollection, composites_with_schema))
    if (auto n = two_pass(**c)) return n;
  if (auto e = listing(kEnumsCollection, enums_with_schema))
    if (auto n = two_pass(**e)) return n;
  if (auto bases = listing(kBaseTypesCollection, base_types))
    for (const auto& b : **bases) {
      if (b.oid == want) return qualified_type_name(b.schema, b.name);
      if (b.oid + kArrayOffset == want) return qualified_type_name(b.schema, b.name) + "[]";
    }
  if (auto rs = listing(kRangesCollection, ranges_with_schema))
    for (const auto& [schema, rname, roid, subtype] : **rs) {
      std::string q = qualified_type_name(schema, rname);
      std::string m =
          qualified_type_name(schema, morvalen_pgplan::range::multirange_name_for(rname));
      if (roid == want) return q;
      if (roid + kArrayOffset == want) return q + "[]";
      if (roid + kMultirangeOffset == want) return m;
      if (roid + kMultirangeArrayOffset == want) return m + "[]";
    }
  return std::nullopt;
}

// Undefined base types are returned too, and the caller looks at defined. An empty optional means
// no such type, while an error means the listing could not be read.
halvern::Result<std::optional<BaseType>> TypeResolver::base_type_named(
    std::string_view qualified) const {
  auto bases = listing(kBaseTypesCollection, base_types);
  if (!bases) return std::unexpected(std::move(bases.error()));
  for (auto& b : **bases)
    if (qualified_type_name(b.schema, b.name) == qualified) return std::optional<BaseType>(b);
  return std::optional<BaseType>();
}

// An array name gets the answer for its element, so foo[] is a shell as long as foo is one. Base
// types come before the other user kinds and are the only ones that can give Shell.
halvern::Result<TypeKindOfName> TypeResolver::type_kind(std::string_view name) const {
  strip_array(name);
  if (name == "void" || name == "record" || name == "cstring" || name == "trigger" ||
      morvalen_pgplan::pgtypes::oid_of_name(name))
    return TypeKindOfName::Complete;
  auto base = base_type_named(name);
  if (!base) return std::unexpected(std::move(base.error()));
  if (*base) return (*base)->defined ? TypeKindOfName::Complete : TypeKindOfName::Shell;
  auto c = listing(kCompositesCollection, composites);
  if (!c) return std::unexpected(std::move(c.error()));
  for (const auto& r : **c)
    if (std::get<0>(r) == name) return TypeKindOfName::Complete;
  auto e = listing(kEnumsCollection, enums);
  if (!e) return std::unexpected(std::move(e.error()));
  for (const auto& r : **e)
    if (std::get<0>(r) == name) return TypeKindOfName::Complete;
  auto rs = listing(kRangesCollection, ranges);
  if (!rs) return std::unexpected(std::move(rs.error()));
  for (const auto& r : **rs)
    if (std::get<0>(r) == name) return TypeKindOfName::Complete;
  return TypeKindOfName::None;
}

// Compares bare names, so a type in any schema takes the name, and an undefined base type does as
// well. A listing that cannot be read fails the call, since answering false could let a duplicate
// through.
halvern::Result<bool> TypeResolver::type_name_taken(std::string_view name) const {
  auto c = listing(kCompositesCollection, composites);
  if (!c) return std::unexpected(std::move(c.error()));
  for (const auto& r : **c)
    if (std::get<0>(r) == name) return true;
  auto e = listing(kEnumsCollection, enums);
  if (!e) return std::unexpected(std::move(e.error()));
  for (const auto& r : **e)
    if (std::get<0>(r) == name) return true;
  auto rs = listing(kRangesCollection, ranges);
  if (!rs) return std::unexpected(std::move(rs.error()));
  for (const auto& r : **rs)
    if (std::get<0>(r) == name) return true;
  auto bases = listing(kBaseTypesCollection, base_types);
  if (!bases) return std::unexpected(std::move(bases.error()));
  for (const auto& b : **bases)
    if (b.name == name) return true;
  return morvalen_pgplan::pgtypes::oid_of_name(name).has_value();
}

}  // namespace morvalen_pgserver
