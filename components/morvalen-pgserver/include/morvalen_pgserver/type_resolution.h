// User types by name and by OID: enums, ranges with their multiranges,
// base types and composites of one database, as wire descriptors. Arrays
// of a user type take the element's OID + 100000, a range's multirange its
// OID + 200000 and the multirange's array + 300000. Callers try these
// first and fall back on the built-in map (wire_types.h).
//
// Thread safety: a resolver holds only its document source; each call reads
// the listings afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/error.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// The stored documents of one type collection, as the session sees them.
using TypeDocSource = std::function<halvern::Result<TypeDocList>(std::string_view collection)>;

// type_kind results.
enum class TypeKindOfName : uint8_t { None = 0, Shell = 1, Complete = 2 };

class TypeResolver {
 public:
  explicit TypeResolver(TypeDocSource source) : source_(std::move(source)) {}

  // The user type a planner name denotes; never an error.
  std::optional<WireType> user_wire_type(std::string_view name) const;
  // A composite's descriptor; none when the OID does not fit 32 bits.
  std::optional<WireType> composite_type(std::string_view schema, std::string_view name,
                                         int64_t oid) const;
  // The qualified name ("mood", "s.mood", "mood[]") of a user-type OID.
  std::optional<std::string> user_type_name_for_oid(uint32_t oid) const;
  halvern::Result<TypeKindOfName> type_kind(std::string_view name) const;
  halvern::Result<std::optional<BaseType>> base_type_named(std::string_view qualified) const;
  halvern::Result<bool> type_name_taken(std::string_view name) const;

 private:
  // The collection's documents through `decode`, shared.
  template <typename R>
  auto listing(std::string_view coll, R (*decode)(const std::vector<std::string>&)) const
      -> halvern::Result<std::shared_ptr<const R>>;

  TypeDocSource source_;
};

// "name" in schema "public", else "schema.name".
std::string qualified_type_name(std::string_view schema, std::string_view name);

}  // namespace morvalen_pgserver
