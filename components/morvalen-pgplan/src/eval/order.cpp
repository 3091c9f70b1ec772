// SQL ordering of stored values and records.
#include "morvalen_pgplan/order.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/value_order.h"
#include "eval/order_internal.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Recognises an oid stored as a document with exactly one field, named as below and holding an
// int64. Any other shape gives no value, which lets compare_constants go on to its later cases.
std::optional<int64_t> oid_document_value(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->size() != 1) return std::nullopt;
  const auto& [name, value] = d->at(0);
  if ((name != "__regtype_oid" && name != "__regclass_oid") || !value.is_int64()) {
    return std::nullopt;
  }
  return value.as_int64();
}

std::optional<int64_t> integer_of(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;
}

// The approximate view, used when at least one side is a double or no exact case applied. A value
// that isn't a number gives nothing, which compare_constants turns into NotComparable.
std::optional<double> float_view(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (auto i = integer_of(v)) return static_cast<double>(*i);
  if (numeric::is_numeric_value(v)) {
    if (auto text = numeric::numeric_text(v)) return numeric::numeric_text_to_f64(*text);
  }
  return std::nullopt;
}

// The exact counterpart of float_view. A double has no branch of its own here, because
// compare_constants keeps doubles out of the decimal comparison.
std::optional<std::string> decimal_text(const BsonValue& v) {
  if (auto i = integer_of(v)) return std::to_string(*i);
  return numeric::numeric_text(v);
}

// NaN equals NaN and sorts above every other number. three_way alone would call NaN equal to
// everything, since both of its < tests are false for NaN.
Ordering float_order(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an && bn ? Ordering::Equal : an ? Ordering::Greater : Ordering::Less;
  return three_way(a, b);
}

__int128 interval_length(const Interval& i) {
  return __int128{i.months} * 2'592'000'000'000 + __int128{i.days} * 86'400'000'000 + i.micros;
}

// A record is a document with an array under __record and at most one further field, which must be
// __record_types. A document with any other extra field is not a record.
bool is_record(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->empty() || d->size() > 2) return false;
  const BsonValue* fields = d->get("__record");
  if (fields == nullptr || fields->get_if<BsonArray>() == nullptr) return false;
  return d->size() == 1 || d->contains("__record_types");
}

// Call only after is_record has accepted the value: the field lookup is dereferenced without a
// check.
const BsonArray& record_fields(const BsonValue& v) {
  return v.as_document().get("__record")->as_array();
}

bool is_equality(std::string_view op) { return op == "=" || op == "<>" || op == "!="; }

}  // namespace

// Tries the kinds from most specific to least, and the order matters: exact comparisons must come
// before float_view, which loses digits. A pair that fits no case ends as NotComparable, which
// record_cmp_pair turns into an error.
Ordering compare_constants(const BsonValue& l, const BsonValue& r) {
  if (l.is_string() && r.is_string()) return bytes_order(l.as_string(), r.as_string());
  if (const BsonBinary* a = l.get_if<BsonBinary>()) {
    if (const BsonBinary* b = r.get_if<BsonBinary>()) return bytes_order(a->bytes, b->bytes);
  }
  if (l.is_bool() && r.is_bool()) return three_way(l.as_bool(), r.as_bool());
  if (l.get_if<BsonArray>() != nullptr && r.get_if<BsonArray>() != nullptr) {
    const BsonArray& a = l.as_array();
    const BsonArray& b = r.as_array();
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (a[i].is_null() || b[i].is_null()) {
        if (a[i].is_null() && b[i].is_null()) continue;
        // One NULL element decides the array order at once, while two NULLs in the same position
        // count as equal and the scan goes on.
        return a[i].is_null() ? Ordering::Greater : Ordering::Less;  // NULLs last
      }
      const Ordering o = compare_constants(a[i], b[i]);
      // NotComparable also leaves here, so one pair of elements without an order makes the whole
      // arrays incomparable unless an earlier element has already decided.
      if (o != Ordering::Equal) return o;
    }
    // With the common part equal, the shorter array comes first: [1,2] sorts before [1,2,3].
    return three_way(a.size(), b.size());
  }
  // Two integers compare exactly: through doubles, distinct 64-bit keys
  // beyond 2^53 would merge in DISTINCT, GROUP BY, joins and sorting.
  if (auto a = integer_of(l)) {
    if (auto b = integer_of(r)) return three_way(*a, *b);
  }
  const auto lo = oid_document_value(l), ro = oid_document_value(r);
  // An oid document compares by number with another oid document or a plain integer. Any other
  // partner is refused here and doesn't reach the cases below.
  if (lo || ro) {
    const auto a = lo ? lo : integer_of(l);
    const auto b = ro ? ro : integer_of(r);
    if (!a || !b) return Ordering::NotComparable;
    return three_way(*a, *b);
  }
  if (auto a = instant_micros(l)) {
    if (auto b = instant_micros(r)) return three_way(*a, *b);
  }
  // The infinities and timestamps beyond years 1 to 9999 are held as text;
  // against a stored timestamp they name an instant all the same.
  if (l.is_string() != r.is_string() && instant_micros(l.is_string() ? r : l)) {
    const auto a = timestamp_order_key(l), b = timestamp_order_key(r);
    if (a && b) return three_way(*a, *b);
  }
  if (l.get_if<BsonDocument>() != nullptr && r.get_if<BsonDocument>() != nullptr) {
    if (auto a = Interval::from_bson(l)) {
      if (auto b = Interval::from_bson(r))
        return three_way(interval_length(*a), interval_length(*b));
    }
  }
  // Numeric against numeric or integer is compared as decimal text, so no digits are lost. If
  // either side is a double, the pair falls through to the floating-point comparison.
  if (!l.is_double() && (numeric::is_numeric_value(l) || numeric::is_numeric_value(r)) &&
      !r.is_double()) {
    const auto a = decimal_text(l), b = decimal_text(r);
    if (!a || !b) return Ordering::NotComparable;
    const auto o = numeric::compare_decimal_text(*a, *b);
    if (!o) return Ordering::NotComparable;
    return *o < 0 ? Ordering::Less : *o > 0 ? Ordering::Greater : Ordering::Equal;
  }
  const auto a = float_view(l), b = float_view(r);
  if (!a || !b) return Ordering::NotComparable;
  return float_order(*a, *b);
}

// Orders one pair of fields. Nested records go back through record_compare, first with < and then
// with =, so records inside records are handled to any depth. For other values, op only supplies
// the wording of the error.
Result<Ordering> record_cmp_pair(std::string_view op, const BsonValue& a, const BsonValue& b,
                                 bool nulls_as_values) {
  if (is_record(a) && is_record(b)) {
    auto less = record_compare("<", record_fields(a), record_fields(b), nulls_as_values);
    if (!less) return std::unexpected(std::move(less.error()));
    if (less->is_bool() && less->as_bool()) return Ordering::Less;
    auto equal = record_compare("=", record_fields(a), record_fields(b), nulls_as_values);
    if (!equal) return std::unexpected(std::move(equal.error()));
    return equal->is_bool() && equal->as_bool() ? Ordering::Equal : Ordering::Greater;
  }
  const Ordering o = compare_constants(a, b);
  if (o == Ordering::NotComparable) {
    return std::unexpected(Error::unsupported("comparing " + std::string(value_kind_name(a)) +
                                              " with " + std::string(value_kind_name(b)) +
                                              " using " + std::string(op)));
  }
  return o;
}

// Compares field by field and returns true, false or NULL. With nulls_as_values, two NULLs are
// equal and a NULL sorts after any value; without it, a NULL can leave the answer unknown.
Result<BsonValue> record_compare(std::string_view op, std::span<const BsonValue> left,
                                 std::span<const BsonValue> right, bool nulls_as_values) {
  const size_t n = std::min(left.size(), right.size());
  if (is_equality(op)) {
    const bool want_equal = op == "=";
    // Turns "are they equal" into the operator's answer: for <> and != want_equal is false, so
    // unequal records give true.
    auto verdict = [&](bool equal) { return BsonValue(equal == want_equal); };
    bool met_null = false;
    for (size_t i = 0; i < n; ++i) {
      const bool ln = left[i].is_null(), rn = right[i].is_null();
      if (ln || rn) {
        if (nulls_as_values) {
          if (ln && rn) continue;
          return verdict(false);
        }
        // The scan goes on after a NULL because a later difference still settles equality:
        // (NULL,1) = (5,2) is false, but (NULL,1) = (5,1) is NULL.
        met_null = true;
        continue;
      }
      auto o = record_cmp_pair(op, left[i], right[i], nulls_as_values);
      if (!o) return std::unexpected(std::move(o.error()));
      if (*o != Ordering::Equal) return verdict(false);
    }
    // Checked before met_null: records of different length are unequal whatever their NULLs would
    // have been.
    if (left.size() != right.size()) return verdict(false);
    if (met_null) return BsonValue();
    return verdict(true);
  }
  std::optional<Ordering> decided;
  for (size_t i = 0; i < n && !decided; ++i) {
    const bool ln = left[i].is_null(), rn = right[i].is_null();
    if (ln || rn) {
      // For the ordering operators a NULL met before any difference makes the result NULL at once.
      // (1,NULL) < (2,NULL) never gets this far, as its first field has already decided.
      if (!nulls_as_values) return BsonValue();
      if (ln && rn) continue;
      decided = ln ? Ordering::Greater : Ordering::Less;
      break;
    }
    auto o = record_cmp_pair(op, left[i], right[i], nulls_as_values);
    if (!o) return std::unexpected(std::move(o.error()));
    if (*o != Ordering::Equal) decided = *o;
  }
  // When all common fields are equal, the record with fewer fields is the lesser.
  if (!decided) decided = three_way(left.size(), right.size());
  const Ordering o = *decided;
  if (op == "<") return BsonValue(o == Ordering::Less);
  if (op == ">") return BsonValue(o == Ordering::Greater);
  if (op == "<=") return BsonValue(o != Ordering::Greater);
  if (op == ">=") return BsonValue(o != Ordering::Less);
  return BsonValue(false);
}

// Applies an operator to an ordering already computed, so one comparison can answer any of them.
// The last return is the >= case.
bool ordering_holds(std::string_view op, Ordering o) {
  if (op == "=") return o == Ordering::Equal;
  if (op == "<>" || op == "!=") return o != Ordering::Equal;
  if (op == "<") return o == Ordering::Less;
  if (op == ">") return o == Ordering::Greater;
  if (op == "<=") return o != Ordering::Greater;
  return o != Ordering::Less;
}

}  // namespace morvalen_pgplan
