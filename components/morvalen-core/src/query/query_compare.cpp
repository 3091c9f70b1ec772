// The query's equality and ordering of two values. Unlike the total order,
// a range comparison works in brackets: a stored value only orders against
// a bound of its own bracket and otherwise satisfies no range operator.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "morvalen_core/numeric.h"
#include "morvalen_core/order.h"
#include "morvalen_core/query.h"
#include "morvalen_core/regexutil.h"

namespace morvalen_core::query {

namespace {

using Ordering = fallback::Result<std::partial_ordering>;

// Numbers by value: the fast path for int32/int64/double, canonical
// numbers when a Decimal128 (or an int64 beyond a double's precision)
// takes part. Unordered when a NaN does.
std::partial_ordering number_cmp(const BsonValue& a, const BsonValue& b) {
  // Both callers check is_number on the two sides first; the classify results below are
  // dereferenced on the strength of that.
  if (auto fast = numeric::fast_cmp(a, b)) return *fast;
  return numeric::cmp(*numeric::classify(a), *numeric::classify(b));
}

// Compares as unsigned bytes, with a prefix first: "ab" sorts before "abc".
std::partial_ordering bytes_cmp(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::partial_ordering::less
               : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

// The text of a string or a symbol.
const std::string* string_like(const BsonValue& v) {
  if (const auto* s = v.get_if<std::string>()) return s;
  if (const auto* s = v.get_if<BsonSymbol>()) return &s->value;
  return nullptr;
}

// The code text of JavaScript with or without scope.
const std::string* code_text(const BsonValue& v) {
  if (const auto* j = v.get_if<BsonJavaScript>()) return &j->code;
  if (const auto* c = v.get_if<BsonCodeWithScope>()) return &c->code;
  return nullptr;
}

MatchResult strings_equal(std::string_view a, std::string_view b,
                          const collation::Collation* coll) {
  if (!coll) return a == b;
  // An empty result means the collation could not decide the pair. That becomes the bare signal,
  // not "unequal".
  if (auto eq = collation::equal(a, b, *coll)) return *eq;
  return std::unexpected(Fallback::bare());
}

Ordering strings_cmp(std::string_view a, std::string_view b, const collation::Collation* coll) {
  if (!coll) return bytes_cmp(a, b);
  if (auto c = collation::compare(a, b, *coll)) return std::partial_ordering(*c);
  return std::unexpected(Fallback::bare());
}

// Less when a sorts before b in the total order, greater when b sorts
// before a, equal otherwise; the bare signal when the pair has no order.
Ordering total_order(const BsonValue& a, const BsonValue& b) {
  const auto lt = order::bson_lt(a, b);
  if (!lt) return std::unexpected(Fallback::bare());
  if (*lt) return std::partial_ordering::less;
  // bson_lt answers only "is it less", so the swapped question is needed to tell greater from
  // equal.
  const auto gt = order::bson_lt(b, a);
  if (!gt) return std::unexpected(Fallback::bare());
  return *gt ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

}  // namespace

bool is_nan_bound(const BsonValue& v) {
  if (const auto* d = v.get_if<double>()) return std::isnan(*d);
  if (const auto* d = v.get_if<Decimal128>()) {
    std::string text = d->to_string();
    // Lowercased so that the spelling of the text does not matter. The lambda takes unsigned char
    // because tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "nan" || text == "-nan";
  }
  return false;
}

// The result has three states: equal, unequal, or an error when the pair can't be decided here.
// The rules run in order, and later ones rely on earlier ones having returned: the symbol refusal,
// for example, comes after string against symbol and symbol against symbol are settled. Documents
// and arrays recurse, so the same rules and the same collation hold at any depth.
MatchResult eq_scalar(const BsonValue& stored, const BsonValue& query,
                      const collation::Collation* coll) {
  // Two numbers meet none of the rules before theirs, so the most common
  // pair is settled first.
  if (stored.is_number() && query.is_number()) {
    // NaN equals NaN here. number_cmp would call the pair unordered, which compares unequal to 0.
    if (is_nan_bson(stored) && is_nan_bson(query)) return true;
    return number_cmp(stored, query) == 0;
  }
  if (const auto* q = query.get_if<BsonDocument>()) {
    const auto* s = stored.get_if<BsonDocument>();
    if (!s || s->size() != q->size()) return false;
    for (size_t i = 0; i < q->size(); ++i) {
      // Field order counts: {a: 1, b: 2} and {b: 2, a: 1} differ at the first field. Names are
      // compared exactly, without the collation.
      if (s->at(i).first != q->at(i).first) return false;
      auto eq = eq_scalar(s->at(i).second, q->at(i).second, coll);
      // The first mismatch or error ends the walk, so an undecidable field after a mismatch still
      // gives plain false.
      if (!eq || !*eq) return eq;
    }
    return true;
  }
  if (const auto* q = query.get_if<BsonArray>()) {
    const auto* s = stored.get_if<BsonArray>();
    if (!s || s->size() != q->size()) return false;
    for (size_t i = 0; i < q->size(); ++i) {
      auto eq = eq_scalar((*s)[i], (*q)[i], coll);
      // As with documents, position by position: [1, 2] does not equal [2, 1].
      if (!eq || !*eq) return eq;
    }
    return true;
  }
  const BsonType st = stored.type();
  const BsonType qt = query.type();
  if ((st == BsonType::kString && qt == BsonType::kSymbol) ||
      (st == BsonType::kSymbol && qt == BsonType::kString)) {
    return strings_equal(*string_like(stored), *string_like(query), coll);
  }
  if (st == BsonType::kSymbol && qt == BsonType::kSymbol) {
    // The collation is not applied between two symbols, unlike the mixed pair above.
    return stored.as_symbol().value == query.as_symbol().value;
  }
  if (st == BsonType::kJavaScript && qt == BsonType::kJavaScript) {
    return stored.as_javascript().code == query.as_javascript().code;
  }
  if (st == BsonType::kJavaScriptWithScope && qt == BsonType::kJavaScriptWithScope) {
    const auto& a = stored.as_code_with_scope();
    const auto& b = query.as_code_with_scope();
    // The scope is compared by the document's own ==, not by the rules of this function.
    return a.code == b.code && a.scope == b.scope;
  }
  // Code of the same kind was settled above, so what arrives here is a query of code against some
  // other type.
  if (qt == BsonType::kJavaScript || qt == BsonType::kJavaScriptWithScope) return false;
  // A symbol query gets here only when the stored value is neither a string nor a symbol.
  // Undefined and DBPointer queries get here whatever is stored.
  if (qt == BsonType::kSymbol || qt == BsonType::kUndefined || qt == BsonType::kDbPointer) {
    return std::unexpected(Fallback::bare());
  }
  if (qt == BsonType::kRegex) {
    const auto* s = stored.get_if<BsonRegex>();
    return s && regexutil::regex_eq(*s, query.as_regex());
  }
  if (st == BsonType::kBoolean || qt == BsonType::kBoolean) {
    // The type test comes first so that as_bool is read only when both sides are booleans. 1 does
    // not equal true.
    return st == qt && stored.as_bool() == query.as_bool();
  }
  if (st == BsonType::kString && qt == BsonType::kString) {
    return strings_equal(stored.as_string(), query.as_string(), coll);
  }
  // From here both sides share one type, so the accessors below may be used on either side.
  if (st != qt) return false;
  switch (st) {
    case BsonType::kNull:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      // These types have a single value each, so the same type is already equality.
      return true;
    case BsonType::kTimestamp:
      return stored.as_timestamp() == query.as_timestamp();
    case BsonType::kBinary:
      return stored.as_binary() == query.as_binary();
    case BsonType::kObjectId:
      return stored.as_object_id() == query.as_object_id();
    case BsonType::kDateTime:
      return stored.as_date_time().millis == query.as_date_time().millis;
    default:
      return false;
  }
}

// Unordered means that no range operator holds, while an error means that the order could not be
// decided; callers must keep the two apart. The checks are arranged so that a type with its own
// bracket rule is settled before the general type test near the end.
fallback::Result<std::partial_ordering> compare_values(const BsonValue& stored,
                                                       const BsonValue& bound,
                                                       const collation::Collation* coll) {
  const BsonType st = stored.type();
  const BsonType bt = bound.type();
  constexpr auto kNone = std::partial_ordering::unordered;
  // Must come before the bracket checks: these bounds are compared with stored values of other
  // types too, which the checks below would call unordered.
  if (bt == BsonType::kMinKey || bt == BsonType::kMaxKey) return total_order(stored, bound);
  if (st == BsonType::kBoolean || bt == BsonType::kBoolean) {
    if (st != bt) return kNone;
    return stored.as_bool() <=> bound.as_bool();
  }
  // Int, long, double and decimal form one bracket, so the two types may differ. A NaN on one side
  // gives unordered.
  if (stored.is_number() && bound.is_number()) return number_cmp(stored, bound);
  // Without a collation two strings go on to the string_like branch, which compares their bytes.
  if (st == BsonType::kString && bt == BsonType::kString && coll) {
    return strings_cmp(stored.as_string(), bound.as_string(), coll);
  }
  if (st == BsonType::kDocument || bt == BsonType::kDocument) {
    // A document on one side only has no order against the other value; two documents follow the
    // total order, without the collation.
    if (st != bt) return kNone;
    return total_order(stored, bound);
  }
  if (st == BsonType::kArray || bt == BsonType::kArray) {
    if (st != bt) return kNone;
    const BsonArray& a = stored.as_array();
    const BsonArray& b = bound.as_array();
    const size_t n = std::min(a.size(), b.size());
    // The first unequal pair decides: [1, 9] is less than [2]. Elements go by the total order and
    // not by brackets, so a number and a string inside arrays can still be ordered.
    for (size_t i = 0; i < n; ++i) {
      const auto lt = order::bson_lt(a[i], b[i]);
      if (!lt) return std::unexpected(Fallback::bare());
      if (*lt) return std::partial_ordering::less;
      const auto gt = order::bson_lt(b[i], a[i]);
      if (!gt) return std::unexpected(Fallback::bare());
      if (*gt) return std::partial_ordering::greater;
    }
    // With the common part equal, the shorter array is less: [1] comes before [1, 0].
    return a.size() <=> b.size();
  }
  if (const std::string* a = code_text(stored)) {
    // Only the code text counts. The scope is ignored, so two values that differ in scope alone
    // are equivalent here though unequal in eq_scalar.
    if (const std::string* b = code_text(bound)) return bytes_cmp(*a, *b);
    return kNone;
  }
  if (const std::string* a = string_like(stored)) {
    // Strings and symbols share a bracket and are ordered by their text, under the collation if
    // there is one.
    if (const std::string* b = string_like(bound)) return strings_cmp(*a, *b, coll);
    return kNone;
  }
  if (st != bt) return kNone;
  switch (st) {
    case BsonType::kBinary:
      // Only the bytes are ordered, from the first one on, so a longer value can be less than a
      // shorter one.
      return bytes_cmp(stored.as_binary().bytes, bound.as_binary().bytes);
    case BsonType::kTimestamp: {
      const auto a = stored.as_timestamp();
      const auto b = bound.as_timestamp();
      // Seconds decide first: 5 seconds with increment 9 is less than 6 seconds with increment 1.
      if (a.seconds != b.seconds) return a.seconds <=> b.seconds;
      return a.increment <=> b.increment;
    }
    case BsonType::kObjectId:
      return stored.as_object_id() <=> bound.as_object_id();
    case BsonType::kDateTime:
      return stored.as_date_time().millis <=> bound.as_date_time().millis;
    default:
      // Sharing a type is not enough: two nulls or two regular expressions also come out
      // unordered.
      return kNone;
  }
}

}  // namespace morvalen_core::query
