// ORDER BY keys over enum columns: enum values are held as their label
// text but sort by the label's position in the type.
//
// Thread safety: pure functions of their arguments and the calling
// thread's session types.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgserver {

using KeyEnumOrders = std::vector<std::optional<morvalen_pgplan::EnumOrder>>;

// Per key, the enum order of the source column the key sorts by; empty
// when no key sorts an enum column.
KeyEnumOrders key_enum_orders(const morvalen_pgcatalog::TableDef& source,
                              std::span<const morvalen_pgplan::OrderKey> keys);

// row_before (row_order.h) where the keys with an entry in `enums` order
// by label position.
bool row_before_with_enums(const morvalen_core::BsonDocument& a,
                           const morvalen_core::BsonDocument& b,
                           std::span<const morvalen_pgplan::OrderKey> keys,
                           const KeyEnumOrders& enums);

// sort_rows (row_order.h) where the keys with an entry in `enums` order
// by label position.
void sort_rows_with_enums(std::vector<morvalen_core::BsonDocument>& rows,
                          std::span<const morvalen_pgplan::OrderKey> keys,
                          const KeyEnumOrders& enums);

}  // namespace morvalen_pgserver
