/*
 * Defines two orderings over BSON values. cmp always gives an answer: it ranks the kinds, then
 * compares within a kind, recursing through doc_cmp and array_cmp into nested values. bson_lt says
 * less or not less, or returns no value when a DBPointer or an unclassifiable number stands where
 * the decision falls; it ties undefined with null, which cmp keeps apart. Both build on one rank
 * table and share scalar_cmp. array_sort_value uses cmp to pick the element that stands for an
 * array in a sort, after is_comparable has ruled out DBPointers at any depth.
 */
#include "morvalen_core/order.h"

#include <algorithm>

#include "morvalen_core/numeric.h"
#include "morvalen_core/query.h"
#include "morvalen_core/regexutil.h"

namespace morvalen_core::order {

namespace {

// Lies below every real rank, so bson_lt has to test for it before comparing ranks.
constexpr int kNoRank = -1;

// Rank of a kind under cmp; a smaller rank sorts first.
int cmp_rank(BsonType t) {
  // Kinds with equal rank are told apart by content later: int32 5 and double 5.0 both rank 30.
  // With no default label, a compiler can warn when a new enumerator has no rank.
  switch (t) {
    case BsonType::kMinKey:
      return 10;
    case BsonType::kUndefined:
      return 15;
    case BsonType::kNull:
      return 20;
    case BsonType::kDouble:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kDecimal128:
      return 30;
    case BsonType::kString:
    case BsonType::kSymbol:
      return 40;
    case BsonType::kDocument:
    case BsonType::kDbPointer:
      return 50;
    case BsonType::kArray:
      return 60;
    case BsonType::kBinary:
      return 70;
    case BsonType::kObjectId:
      return 80;
    case BsonType::kBoolean:
      return 90;
    case BsonType::kDateTime:
      return 100;
    case BsonType::kTimestamp:
      return 110;
    case BsonType::kRegex:
      return 120;
    case BsonType::kJavaScript:
    case BsonType::kJavaScriptWithScope:
      return 125;
    case BsonType::kMaxKey:
      return 130;
  }
  return kNoRank;
}

// Rank under bson_lt: undefined ranks with null; a DBPointer has none.
int lt_rank(BsonType t) {
  if (t == BsonType::kUndefined) return 20;
  if (t == BsonType::kDbPointer) return kNoRank;
  return cmp_rank(t);
}

std::weak_ordering bytes_cmp(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes, the shorter prefix first.
  return a.compare(b) <=> 0;
}

// Unordered ends up as equivalent, which would make NaN tie with every number, so the callers
// settle NaN first.
std::weak_ordering to_weak(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::weak_ordering::less;
  if (o == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// NaN sorts before every other number and equals every NaN.
std::optional<std::weak_ordering> nan_cmp(const BsonValue& a, const BsonValue& b) {
  const bool nan_a = query::is_nan_bson(a), nan_b = query::is_nan_bson(b);
  if (!nan_a && !nan_b) return std::nullopt;
  if (nan_a && nan_b) return std::weak_ordering::equivalent;
  return nan_a ? std::weak_ordering::less : std::weak_ordering::greater;
}

// Numbers that fast_cmp could not settle: at least one is a Decimal128 or an
// int64 beyond 2^53 meets a double.
std::weak_ordering slow_number_cmp(const BsonValue& a, const BsonValue& b) {
  if (auto n = nan_cmp(a, b)) return *n;
  const auto na = numeric::classify(a), nb = numeric::classify(b);
  // A number that cannot be classified ties with the other one here, because this return type
  // cannot express a missing answer; bson_lt returns no value in the same case.
  if (!na || !nb) return std::weak_ordering::equivalent;
  return to_weak(numeric::cmp(*na, *nb));
}

std::weak_ordering regex_cmp(const BsonRegex& a, const BsonRegex& b) {
  const auto ka = regexutil::regex_sort_key(a), kb = regexutil::regex_sort_key(b);
  if (auto c = bytes_cmp(ka.first, kb.first); c != 0) return c;
  return bytes_cmp(ka.second, kb.second);
}

// The ordering of the kinds that cmp and bson_lt share: regular
// expression, timestamp, binary, ObjectId and date-time.
std::weak_ordering scalar_cmp(const BsonValue& a, const BsonValue& b) {
  // Only a's type is examined, so both values must have the same type. cmp ensures this through
  // equal ranks, since none of these kinds shares its rank; bson_lt tests ta == tb first.
  switch (a.type()) {
    case BsonType::kRegex:
      return regex_cmp(a.as_regex(), b.as_regex());
    case BsonType::kTimestamp: {
      const auto ta = a.as_timestamp(), tb = b.as_timestamp();
      if (ta.seconds != tb.seconds) return ta.seconds <=> tb.seconds;
      return ta.increment <=> tb.increment;
    }
    case BsonType::kBinary:
      // The subtype takes no part.
      return bytes_cmp(a.as_binary().bytes, b.as_binary().bytes);
    case BsonType::kObjectId:
      return a.as_object_id().bytes <=> b.as_object_id().bytes;
    case BsonType::kDateTime:
      return a.as_date_time().millis <=> b.as_date_time().millis;
    default:
      return std::weak_ordering::equivalent;
  }
}

std::weak_ordering array_cmp(const BsonArray& a, const BsonArray& b) {
  // The first unequal pair decides; length counts only when one array is a prefix of the other. So
  // [1, 2] sorts before [1, 2, 0], but [3] sorts after both.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// A DBPointer has no order of its own against documents; placing every
// DBPointer after every document keeps cmp a strict weak ordering.
std::weak_ordering rank50_cmp(const BsonValue& a, const BsonValue& b) {
  const auto* pa = a.get_if<BsonDbPointer>();
  const auto* pb = b.get_if<BsonDbPointer>();
  // Rank 50 holds just documents and DBPointers, so two null pointers mean that both values are
  // documents.
  if (pa == nullptr && pb == nullptr) return doc_cmp(a.as_document(), b.as_document());
  if (pa == nullptr) return std::weak_ordering::less;
  if (pb == nullptr) return std::weak_ordering::greater;
  if (auto c = bytes_cmp(pa->ns, pb->ns); c != 0) return c;
  return pa->id.bytes <=> pb->id.bytes;
}

bool is_null_like(BsonType t) { return t == BsonType::kNull || t == BsonType::kUndefined; }

// One pair of the element-wise rule of bson_lt: it decides (less or not
// less), gives no answer, or passes to the next pair.
enum class Step { kLess, kNotLess, kNoAnswer, kNext };

Step lt_pair(const BsonValue& x, const BsonValue& y) {
  // A false here covers both greater and equal, so the reverse call must tell them apart. For 2
  // and 1 the answers are false, then true: kNotLess. For 1 and 1 both are false, and the next
  // pair decides.
  const auto forward = bson_lt(x, y);
  if (!forward) return Step::kNoAnswer;
  if (*forward) return Step::kLess;
  const auto backward = bson_lt(y, x);
  if (!backward) return Step::kNoAnswer;
  if (*backward) return Step::kNotLess;
  return Step::kNext;
}

std::optional<bool> step_answer(Step s) {
  // kNext must not be passed in, as it would read as not less; the loops in bson_lt filter it out.
  if (s == Step::kNoAnswer) return std::nullopt;
  return s == Step::kLess;
}

}  // namespace

// Gives the text that orders strings, symbols and both kinds of code. The scope is left out, so
// codes that differ only in scope tie. The view refers to text held by v and must not outlive it.
std::optional<std::string_view> lt_text(const BsonValue& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* s = v.get_if<BsonSymbol>()) return s->value;
  if (const auto* s = v.get_if<BsonJavaScript>()) return s->code;
  if (const auto* s = v.get_if<BsonCodeWithScope>()) return s->code;
  return std::nullopt;
}

// At each position the name decides before the value, so {a: 9} sorts before {b: 1}. Field order
// matters: {a: 1, b: 2} and {b: 2, a: 1} are not equivalent. If all shared positions tie, the
// document with fewer fields sorts first.
std::weak_ordering doc_cmp(const BsonDocument& a, const BsonDocument& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& [name_a, value_a] = a.at(i);
    const auto& [name_b, value_b] = b.at(i);
    if (auto c = bytes_cmp(name_a, name_b); c != 0) return c;
    if (auto c = cmp(value_a, value_b); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::weak_ordering cmp(const BsonValue& a, const BsonValue& b) {
  // Pairs of int32, int64 and doubles are the common case: settle them
  // before looking at ranks. Unordered means a NaN took part.
  if (const auto fast = numeric::fast_cmp(a, b)) {
    if (*fast != std::partial_ordering::unordered) return to_weak(*fast);
    // NaN against 1 becomes less here, and NaN against NaN equivalent.
    return nan_cmp(a, b).value_or(std::weak_ordering::equivalent);
  }
  const BsonType ta = a.type(), tb = b.type();
  const int ra = cmp_rank(ta), rb = cmp_rank(tb);
  // Past this line both values belong to one rank group, which lets the switch look at ta alone.
  if (ra != rb) return ra <=> rb;
  switch (ta) {
    case BsonType::kString:
    case BsonType::kSymbol:
    case BsonType::kJavaScript:
    case BsonType::kJavaScriptWithScope:
      // Equal ranks mean that b has text as well, so both optionals hold a value.
      return bytes_cmp(*lt_text(a), *lt_text(b));
    case BsonType::kBoolean:
      return a.as_bool() <=> b.as_bool();
    case BsonType::kNull:
    case BsonType::kUndefined:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return std::weak_ordering::equivalent;
    case BsonType::kRegex:
    case BsonType::kTimestamp:
    case BsonType::kBinary:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
      return scalar_cmp(a, b);
    case BsonType::kArray:
      return array_cmp(a.as_array(), b.as_array());
    case BsonType::kDocument:
    case BsonType::kDbPointer:
      return rank50_cmp(a, b);
    case BsonType::kDouble:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kDecimal128:
      return slow_number_cmp(a, b);
  }
  return std::weak_ordering::equivalent;
}

std::optional<bool> bson_lt(const BsonValue& a, const BsonValue& b) {
  const BsonType ta = a.type(), tb = b.type();
  const int ra = lt_rank(ta), rb = lt_rank(tb);
  // Must come before the rank comparison, or kNoRank would make a DBPointer less than every other
  // kind.
  if (ra == kNoRank || rb == kNoRank) return std::nullopt;
  if (ra != rb) return ra < rb;
  // The ranks are equal, so if one side is null or undefined the other is too, and neither is
  // less.
  if (is_null_like(ta) || is_null_like(tb)) return false;
  // Strings, symbols, code and numbers can be ordered across types, so they leave this switch even
  // when the types match and are handled below it.
  if (ta == tb) {
    switch (ta) {
      case BsonType::kArray: {
        const auto& xa = a.as_array();
        const auto& xb = b.as_array();
        const size_t n = std::min(xa.size(), xb.size());
        for (size_t i = 0; i < n; ++i) {
          // A pair without an answer ends the scan, but only if it is reached: [1, DBPointer]
          // against [2, DBPointer] is already less at the first pair.
          if (const Step st = lt_pair(xa[i], xb[i]); st != Step::kNext) return step_answer(st);
        }
        return xa.size() < xb.size();
      }
      case BsonType::kDocument: {
        const auto& da = a.as_document();
        const auto& db = b.as_document();
        const size_t n = std::min(da.size(), db.size());
        for (size_t i = 0; i < n; ++i) {
          const auto& [name_a, value_a] = da.at(i);
          const auto& [name_b, value_b] = db.at(i);
          // Differing names settle the order before the values are read, so a DBPointer value at
          // this position does not prevent an answer.
          if (name_a != name_b) return name_a < name_b;
          if (const Step st = lt_pair(value_a, value_b); st != Step::kNext) {
            return step_answer(st);
          }
        }
        return da.size() < db.size();
      }
      case BsonType::kBoolean:
        return !a.as_bool() && b.as_bool();
      case BsonType::kRegex:
      case BsonType::kTimestamp:
      case BsonType::kBinary:
      case BsonType::kObjectId:
      case BsonType::kDateTime:
        return scalar_cmp(a, b) < 0;
      case BsonType::kMinKey:
      case BsonType::kMaxKey:
        return false;
      default:
        break;
    }
  }
  // Strings, symbols, JavaScript code of either kind, and numbers.
  if (const auto text_a = lt_text(a)) {
    const auto text_b = lt_text(b);
    if (!text_b) return std::nullopt;
    return *text_a < *text_b;
  }
  // NaN has to be settled before fast_cmp, whose unordered result would read as not less in both
  // directions and tie NaN with every number.
  if (query::is_nan_bson(a)) return !query::is_nan_bson(b);
  if (query::is_nan_bson(b)) return false;
  if (auto fast = numeric::fast_cmp(a, b)) return *fast == std::partial_ordering::less;
  const auto na = numeric::classify(a), nb = numeric::classify(b);
  if (!na || !nb) return std::nullopt;
  return numeric::cmp(*na, *nb) == std::partial_ordering::less;
}

// Looks through nested documents and arrays, so {a: [DBPointer]} is not comparable, while an empty
// document or array is.
bool is_comparable(const BsonValue& v) {
  if (v.get_if<BsonDbPointer>() != nullptr) return false;
  if (const auto* d = v.get_if<BsonDocument>()) {
    return std::all_of(d->begin(), d->end(), [](const auto& f) { return is_comparable(f.second); });
  }
  if (const auto* a = v.get_if<BsonArray>()) {
    return std::all_of(a->begin(), a->end(), [](const auto& e) { return is_comparable(e); });
  }
  return true;
}

// Ascending order picks the smallest element and descending the largest: [3, 1, 2] gives 1 or 3.
// Only the outer array is opened, so the result may itself be an array. A value that is not an
// array comes back as it is.
std::optional<BsonValue> array_sort_value(BsonValue v, bool descending) {
  auto* arr = v.get_if<BsonArray>();
  if (arr == nullptr) return v;
  // Undefined ranks 15 under cmp, so an empty array sorts before null at 20.
  if (arr->empty()) return BsonValue(BsonUndefined{});
  size_t best = 0;
  for (size_t i = 0; i < arr->size(); ++i) {
    // Runs for element 0 too, hence its place before the continue: one incomparable element
    // anywhere refuses the whole array.
    if (!is_comparable((*arr)[i])) return std::nullopt;
    if (i == 0) continue;
    const auto c = cmp((*arr)[i], (*arr)[best]);
    // The strict test keeps the earliest of several equivalent elements, for example int32 1 ahead
    // of a later double 1.0.
    if (descending ? c > 0 : c < 0) best = i;
  }
  return std::move((*arr)[best]);
}

}  // namespace morvalen_core::order
