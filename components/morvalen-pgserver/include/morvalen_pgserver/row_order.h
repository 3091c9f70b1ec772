// ORDER BY over whole row documents.
//
// A missing field and a stored null are the same NULL, placed by the key's
// `nulls_last` whatever its direction; other values compare by SQL order
// (compare_constants), and a pair with no order between them counts as
// equal under that key. An enum value is held as its label's text but sorts
// by the label's position in its type, and dates, jsonb, inet, ranges and
// the other built-in types held as text sort by value: a key given the
// type's order (EnumOrder::for_type) compares so.
//
// Thread safety: pure functions of their arguments and the calling
// thread's session types.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgserver {

// Per ORDER BY key, the enum order it sorts by; empty when no key sorts an
// enum.
using KeyEnumOrders = std::vector<std::optional<morvalen_pgplan::EnumOrder>>;

// -1, 0 or 1: x against y under one ORDER BY key, a null pointer being
// NULL (placed by `nulls_last` whatever the direction); with `labels`,
// labels of that enum type compare by position.
int compare_ordered(const morvalen_core::BsonValue* x, const morvalen_core::BsonValue* y,
                    bool ascending, bool nulls_last,
                    const morvalen_pgplan::EnumOrder* labels = nullptr);

// Whether `a` sorts before `b` under the keys (the first key that tells
// them apart decides).
bool row_before(const morvalen_core::BsonDocument& a, const morvalen_core::BsonDocument& b,
                std::span<const morvalen_pgplan::OrderKey> keys, const KeyEnumOrders& enums = {});

// Sorts in place, stably: rows the keys find equal keep their input order.
// An empty key list leaves the order unchanged. Once `stop` is seen set
// the sort ends soon, its order then unspecified.
void sort_rows(std::vector<morvalen_core::BsonDocument>& rows,
               std::span<const morvalen_pgplan::OrderKey> keys, const KeyEnumOrders& enums = {},
               const std::atomic<bool>* stop = nullptr);

// The order sort_rows would leave encoded rows in, as row numbers, read
// from the key fields (and their companions) alone, without decoding the
// rest of each row. The rows must be valid documents (a row that is not
// reads as NULL under every key).
std::vector<uint32_t> sort_encoded_rows(std::span<const std::string_view> rows,
                                        std::span<const morvalen_pgplan::OrderKey> keys,
                                        const KeyEnumOrders& enums = {},
                                        const std::atomic<bool>* stop = nullptr);

// Per key, the order of the source column's type the key sorts by (an
// enum's labels or a text-held type's value order); empty when no key
// needs one.
KeyEnumOrders key_enum_orders(const morvalen_pgcatalog::TableDef& source,
                              std::span<const morvalen_pgplan::OrderKey> keys);

}  // namespace morvalen_pgserver
