// Sample values and declared type modifiers of column types.
#include "morvalen_pgplan/sample_values.h"

#include <pg_query/pg_query.pb-c.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvalen_pgplan/pgtypes.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

BsonValue sample_value_for_type(std::string_view type) {
  if (type == "int2" || type == "int4") return BsonValue(int32_t{1});
  if (type == "int8") return BsonValue(int64_t{1});
  if (type == "bool") return BsonValue(true);
  if (type == "text" || type == "name" || type == "bpchar" || type == "varchar") {
    return BsonValue(std::string());
  }
  if (type == "float4" || type == "float8") return BsonValue(1.0);
  if (type == "numeric" || type == "decimal") return BsonValue(*Decimal128::from_string("1"));
  return BsonValue();
}

int32_t declared_typmod(const PgQuery__TypeName& type) {
  if (type.n_typmods == 0) return -1;
  std::vector<int64_t> mods;
  mods.reserve(type.n_typmods);
  for (size_t i = 0; i < type.n_typmods; ++i) {
    const PgQuery__Node* n = type.typmods[i];
    // Only non-null integer constants count. One modifier of another shape makes the whole result
    // -1, not just that entry.
    if (n == nullptr || n->node_case != PG_QUERY__NODE__NODE_A_CONST || n->a_const == nullptr ||
        n->a_const->isnull || n->a_const->val_case != PG_QUERY__A__CONST__VAL_IVAL ||
        n->a_const->ival == nullptr) {
      return -1;
    }
    mods.push_back(n->a_const->ival->ival);
  }
  std::string name = type_name(std::span<PgQuery__Node* const>(type.names, type.n_names));
  // Lower-cases ASCII letters only, so the comparisons below can use lower-case names.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const int64_t m1 = mods[0];
  const size_t count = mods.size();
  std::optional<int64_t> r;
  if (name == "bpchar" || name == "char" || name == "character" || name == "varchar" ||
      name == "character varying") {
    // The length is stored plus 4, so varchar(10) gives 14. Any other number of modifiers leaves r
    // empty and yields -1.
    if (count == 1) r = m1 + 4;
  } else if (name == "bit" || name == "varbit" || name == "time" || name == "timetz" ||
             name == "timestamp" || name == "timestamptz") {
    if (count == 1) r = m1;
  } else if (name == "numeric" || name == "decimal") {
    if (count == 1) r = m1 * 65536 + 4;
    // Precision sits above the low 16 bits and the scale is masked to 11 bits before 4 is added:
    // numeric(10,2) gives 655360 + 2 + 4 = 655366.
    if (count == 2) r = m1 * 65536 + (mods[1] & 0x7ff) + 4;
  } else if (name == "interval") {
    // A lone modifier fills the low half under a high half of 32767, so 3 gives 2147418115.
    if (count == 1) r = (int64_t{32767} * 65536) | m1;
    if (count == 2) r = (m1 * 65536) | mods[1];
  }
  return r ? static_cast<int32_t>(*r) : -1;
}

}  // namespace morvalen_pgplan
