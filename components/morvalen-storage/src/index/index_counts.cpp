#include "morvalen_storage/index_counts.h"

#include <cmath>
#include <string>

#include "morvalen_core/query.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_storage/planner.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace sortkey = morvalen_core::sortkey;

namespace {

// A bound of a value range; the value is owned so that filled-in bounds
// (infinities, the empty string) live as long as the range.
struct ValueBound {
  BsonValue value;
  bool inclusive = true;
};
struct ValueRange {
  std::optional<ValueBound> lower, upper;
  bool equality = false;
};

// Operands whose comparisons are key order within their own type (numbers
// across their four kinds). Null, MinKey/MaxKey, documents, arrays and
// regular expressions match by other rules; the rest are left to scans.
bool countable_operand(const BsonValue& v) {
  if (v.is_number()) return !morvalen_core::query::is_nan_bson(v);
  return v.is_string() || v.is_bool() || v.get_if<morvalen_core::ObjectId>() != nullptr ||
         v.get_if<morvalen_core::BsonDateTime>() != nullptr;
}

// The range of one field's value: a plain value or $eq is both bounds; one
// $gt/$gte and one $lt/$lte at most; none for anything else.
std::optional<ValueRange> value_range(const BsonValue& value) {
  const auto* ops = value.get_if<BsonDocument>();
  if (ops == nullptr) {
    if (!countable_operand(value)) return std::nullopt;
    return ValueRange{ValueBound{value, true}, ValueBound{value, true}, true};
  }
  if (ops->empty()) return std::nullopt;
  ValueRange r;
  for (const auto& [op, operand] : *ops) {
    if (!countable_operand(operand)) return std::nullopt;
    std::optional<ValueBound>* side = nullptr;
    bool inclusive = true;
    if (op == "$eq") {
      if (ops->size() != 1) return std::nullopt;
      return ValueRange{ValueBound{operand, true}, ValueBound{operand, true}, true};
    }
    if (op == "$gt" || op == "$gte") {
      side = &r.lower;
      inclusive = op == "$gte";
    } else if (op == "$lt" || op == "$lte") {
      side = &r.upper;
      inclusive = op == "$lte";
    } else {
      return std::nullopt;
    }
    if (side->has_value()) return std::nullopt;
    *side = ValueBound{operand, inclusive};
  }
  // A missing numeric lower bound is -Infinity, not the start of the
  // numbers: NaN keys sort first and match no comparison.
  const BsonValue& some = r.lower ? r.lower->value : r.upper->value;
  if (!r.lower && some.is_number()) r.lower = ValueBound{BsonValue(-INFINITY), true};
  return r;
}

// The one single-field index on `field` whose entries are its documents'
// values one to one; none when there is no such index.
std::expected<std::optional<std::pair<std::string, int32_t>>, StorageError> exact_index_on(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field) {
  auto rows = iter_indexes(session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto flag = [](const BsonDocument& options, std::string_view name) {
    const BsonValue* v = options.get(name);
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  for (const IndexRow& row : *rows) {
    const IndexDesc d = index_desc_of(row);
    if (d.key.size() != 1 || d.key.at(0).first != field || d.partial_filter || d.is_geo()) continue;
    const auto dir = direction_of(d.key.at(0).second);
    if (!dir || (*dir != 1 && *dir != -1)) continue;
    if (flag(row.options, kMultikeyOption) || flag(row.options, "hidden") ||
        row.options.contains("collation"))
      continue;
    return std::pair{d.name, *dir};
  }
  return std::nullopt;
}

std::expected<std::string, StorageError> escaped_key(const BsonValue& v, int32_t direction) {
  auto key = sortkey::encode_value_directed(v, direction);
  if (!key) return std::unexpected(StorageError::UnsupportedValue{});
  return escape_kb(*key);
}

}  // namespace

std::expected<std::optional<uint64_t>, StorageError> count_from_index_keys(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& filter) {
  if (filter.size() != 1) return std::nullopt;
  const auto& [field, value] = *filter.begin();
  if (field.empty() || field[0] == '$' || field == "_id") return std::nullopt;
  const std::optional<ValueRange> range = value_range(value);
  if (!range) return std::nullopt;

  auto index = exact_index_on(session, db, coll, field);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!*index) return std::nullopt;
  auto ts = is_timeseries(session, db, coll);
  if (!ts) return std::unexpected(std::move(ts.error()));
  if (*ts) return std::nullopt;
  const auto& [name, direction] = **index;
  // Complemented string keys do not order as the strings do in reverse (a
  // string's key is a prefix of its extensions' keys, before and after
  // complementing), so a descending index counts only string equality.
  const BsonValue& operand = range->upper ? range->upper->value : range->lower->value;
  if (direction == -1 && !range->equality && operand.is_string()) return std::nullopt;

  // Bounds as escaped index keys, in index order (a descending index
  // complements its keys, which turns the value range around). Both bounds
  // must be of one type; a missing bound is the end of that type's keys.
  std::optional<ValueBound> low = direction == 1 ? range->lower : range->upper;
  std::optional<ValueBound> high = direction == 1 ? range->upper : range->lower;
  std::optional<std::string> elow, ehigh;
  if (low) {
    auto k = escaped_key(low->value, direction);
    if (!k) return std::unexpected(std::move(k.error()));
    elow = std::move(*k);
  }
  if (high) {
    auto k = escaped_key(high->value, direction);
    if (!k) return std::unexpected(std::move(k.error()));
    ehigh = std::move(*k);
  }
  const char type = elow ? elow->front() : ehigh->front();
  if (elow && ehigh && ehigh->front() != type) return std::nullopt;

  uint64_t n = 0;
  const std::string start = elow ? *elow : std::string(1, type);
  auto walked = visit_index_entries(session, db, coll, name, start,
                                    [&](std::string_view k, std::optional<int64_t> id) {
                                      if (k.empty() || k.front() != type) return EntryStep::Stop;
                                      if (low && !low->inclusive && k == *elow)
                                        return EntryStep::Skip;
                                      if (high) {
                                        const int cmp = k.compare(*ehigh);
                                        if (high->inclusive ? cmp > 0 : cmp >= 0)
                                          return EntryStep::Stop;
                                      }
                                      if (id) ++n;
                                      return EntryStep::Take;
                                    });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return n;
}

}  // namespace morvalen_storage
