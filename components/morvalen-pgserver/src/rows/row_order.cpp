// ORDER BY over whole row documents.
#include "morvalen_pgserver/row_order.h"

#include <algorithm>

#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/stored_row.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::EnumOrder;
using morvalen_pgplan::Ordering;
using morvalen_pgplan::OrderKey;

const BsonValue* non_null(const BsonDocument& row, const std::string& field) {
  const BsonValue* v = row.get(field);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// -1, 0 or 1: a against b under one key. Timestamps of the same
// millisecond are told apart by their sub-millisecond companions.
int compare_under(const BsonDocument& a, const BsonDocument& b, const OrderKey& key,
                  const EnumOrder* labels) {
  const BsonValue* x = non_null(a, key.field);
  const BsonValue* y = non_null(b, key.field);
  const int c = compare_ordered(x, y, key.ascending, key.nulls_last, labels);
  // Labels have no sub-millisecond companion.
  if (c != 0 || x == nullptr || y == nullptr || (labels != nullptr && labels->has_labels()))
    return c;
  auto whole_x = morvalen_pgplan::with_companion(a, key.field, *x);
  auto whole_y = morvalen_pgplan::with_companion(b, key.field, *y);
  if (!whole_x && !whole_y) return 0;
  return compare_ordered(whole_x ? &*whole_x : x, whole_y ? &*whole_y : y, key.ascending,
                         key.nulls_last, labels);
}

}  // namespace

int compare_ordered(const BsonValue* x, const BsonValue* y, bool ascending, bool nulls_last,
                    const EnumOrder* labels) {
  if (x == nullptr && y == nullptr) return 0;
  if (x == nullptr) return nulls_last ? 1 : -1;
  if (y == nullptr) return nulls_last ? -1 : 1;
  int c = 0;
  switch (labels != nullptr ? labels->compare(*x, *y)
                            : morvalen_pgplan::compare_constants(*x, *y)) {
    case Ordering::Less:
      c = -1;
      break;
    case Ordering::Greater:
      c = 1;
      break;
    case Ordering::Equal:
    case Ordering::NotComparable:
      return 0;
  }
  return ascending ? c : -c;
}

namespace {

bool rows_ordered(const BsonDocument& a, const BsonDocument& b, std::span<const OrderKey> keys,
                  const KeyEnumOrders& enums) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const EnumOrder* labels = i < enums.size() && enums[i] ? &*enums[i] : nullptr;
    if (int c = compare_under(a, b, keys[i], labels); c != 0) return c < 0;
  }
  return false;
}

}  // namespace

bool row_before(const BsonDocument& a, const BsonDocument& b, std::span<const OrderKey> keys,
                const KeyEnumOrders& enums) {
  return rows_ordered(a, b, keys, enums);
}

void sort_rows(std::vector<BsonDocument>& rows, std::span<const OrderKey> keys,
               const KeyEnumOrders& enums) {
  if (keys.empty() || rows.size() < 2) return;
  std::stable_sort(rows.begin(), rows.end(), [&](const BsonDocument& a, const BsonDocument& b) {
    return rows_ordered(a, b, keys, enums);
  });
}

KeyEnumOrders key_enum_orders(const morvalen_pgcatalog::TableDef& source,
                              std::span<const OrderKey> keys) {
  KeyEnumOrders out;
  bool any = false;
  for (const OrderKey& key : keys) {
    std::optional<EnumOrder> labels;
    for (const morvalen_pgcatalog::Column& c : source.columns)
      if (source.field_of(c.name) == key.field) {
        labels = EnumOrder::for_type(c.type);
        break;
      }
    any = any || labels.has_value();
    out.push_back(std::move(labels));
  }
  if (!any) out.clear();
  return out;
}

}  // namespace morvalen_pgserver
