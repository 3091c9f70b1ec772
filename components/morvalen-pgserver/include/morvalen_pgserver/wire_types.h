// Built-in types between the planner's names ("int4", "numeric[]") and the
// OIDs the protocol carries: the name table, the elements of the built-in
// arrays, which types have a binary form here, aggregate result types and
// result-column descriptions.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/api/results.h"
#include "halvern/types/pgtype.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/oids.h"

namespace morvalen_pgserver {

class PgHandler;

using WireType = halvern::types::Type;

// The first OID a user base type gets.
inline constexpr uint32_t kFirstBaseTypeOid = kFirstBaseOid;

// What the session's type definitions say of a user type, taken where they
// are installed (planning, describing) and carried by the type, so that its
// values are written on any thread without them.
struct WireTypeDetail final : halvern::types::TypeDetail {
  // A base type an extension made (hstore, geometry).
  morvalen_pgplan::ExtensionType extension = morvalen_pgplan::ExtensionType::None;
  // A composite's field types, in order.
  std::vector<WireType> fields;
  // An array's element type; a range's or multirange's subtype.
  std::optional<WireType> member;
  // The planner name of a range's or multirange's subtype ("float8").
  std::string subtype;
};
// The detail a type carries, or null (built-in types carry none).
const WireTypeDetail* detail_of(const WireType& type);
// The type with its detail, taken from the calling thread's planner
// registries; built-in types other than record come back unchanged.
WireType with_session_detail(const WireType& type);

// The built-in type of a planner name, compared byte for byte; varchar for
// every name the table does not hold.
WireType wire_type(std::string_view name);
// The built-in type of a name the table holds, else nothing. Such a name
// means the built-in type even where a user type bears it too, as the
// system schema comes first in every search.
std::optional<WireType> builtin_wire_type(std::string_view name);
// The planner name of a built-in type, or nothing (user types included).
std::optional<std::string> internal_type_name(const WireType& type);
// The element's planner name of a built-in array OID, or nothing.
std::optional<std::string_view> element_of_array_oid(uint32_t oid);
// Whether values of the type have a binary wire form in this server.
bool binary_encodable(const WireType& type);

// Bytes a value of the type takes on the wire; -1 for variable length.
int16_t type_size(const WireType& type);

// The column origin: the table's row-type OID and the 1-based column.
struct ColumnSource {
  int64_t table_oid = 0;
  uint16_t column = 0;
};

// One result column: binary when the session asked for binary results and
// the type allows it; the name pre-encoded for LATIN1/LATIN9 sessions.
halvern::api::results::FieldInfo field_sourced(const PgHandler& session, std::string name,
                                               WireType type, int32_t type_modifier,
                                               std::optional<ColumnSource> source);
// A copy whose format is binary exactly when the type is binary-encodable.
halvern::api::results::FieldInfo rebind_field_format(const halvern::api::results::FieldInfo& f);

// The result type of sum over an argument type: int8 over int2/int4,
// numeric over int8, otherwise the argument's own type.
std::string sum_result_type(std::string_view arg_type);
// The result type of an aggregate call by its function name ("count",
// "sum", "avg", ...) and its argument's planner type when known.
WireType aggregate_wire_type(std::string_view function, std::optional<std::string_view> arg_type);

}  // namespace morvalen_pgserver
