// Truthiness, semantic equality and the range order of values.
#include <cmath>
#include <cstdlib>
#include <string>

#include "morvalen_core/expressions.h"
#include "morvalen_core/numeric.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {
namespace {

// double, int32, int64 and boolean: the kinds compared as plain numbers.
bool is_plain_numeric(const BsonValue& v) {
  // Booleans count here, so py_order ranks them among the numbers; py_eq has to separate them
  // itself first. Decimal128 is left out: py_eq sends it through numeric::classify and py_order
  // refuses it.
  return v.is_double() || v.is_int32() || v.is_int64() || v.is_bool();
}

// Kinds that equality and order refuse to judge.
bool is_refused_kind(const BsonValue& v) {
  const BsonType t = v.type();
  return t == BsonType::kSymbol || t == BsonType::kUndefined || t == BsonType::kDbPointer;
}

bool is_javascript(const BsonValue& v) {
  const BsonType t = v.type();
  return t == BsonType::kJavaScript || t == BsonType::kJavaScriptWithScope;
}

// An integer against a double, exactly: no rounding of either side.
std::partial_ordering int_vs_double(int64_t i, double d) {
  // NaN has to leave first: it fails both range tests below, and casting it to int64_t is
  // undefined.
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // 2^63 is exact as a double while the largest int64 is not, so the upper test uses >= and the
  // lower one lets -2^63, a valid int64, through.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // |d| < 2^63, so its integer part fits an int64 exactly.
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  // Differing whole parts settle the order; otherwise the fraction does. For 5 against 5.5, w is 5
  // and 0.0 <=> 0.5 gives less; for -5 against -5.5, the remainder is -0.5 and gives greater.
  if (i != w) return i <=> w;
  return 0.0 <=> (d - whole);
}

// Exact order of two plain numeric values; unordered with a NaN.
std::partial_ordering plain_cmp(const BsonValue& a, const BsonValue& b) {
  if (auto fast = numeric::fast_cmp_numberish(a, b)) return *fast;
  // Left undecided only for a large int64 against a double.
  if (a.is_int64() && b.is_double()) return int_vs_double(a.as_int64(), b.as_double());
  // Comparing 0 with an ordering reverses it, so less becomes greater, while equivalent and
  // unordered stay as they are.
  if (a.is_double() && b.is_int64()) return 0 <=> int_vs_double(b.as_int64(), a.as_double());
  return std::partial_ordering::unordered;
}

// Last step of py_eq, reached once code, refused kinds, numbers and NaN are settled. Elements go
// back through py_eq, so nested numbers of different types still compare by value.
Result<bool> same_kind_eq(const BsonValue& a, const BsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case BsonType::kString:
      return a.as_string() == b.as_string();
    case BsonType::kArray: {
      const BsonArray& x = a.as_array();
      const BsonArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        auto r = py_eq(x[i], y[i]);
        // Stops at the first unequal or refused pair, so order matters: [1, symbol] against [2, 5]
        // is false, but against [1, 5] it is refused.
        if (!r || !*r) return r;
      }
      return true;
    }
    case BsonType::kDocument: {
      const BsonDocument& x = a.as_document();
      const BsonDocument& y = b.as_document();
      if (x.size() != y.size()) return false;
      // Fields are looked up by key, so their order does not count: {a: 1, b: 2} equals {b: 2, a:
      // 1}. The size check above rules out extra fields in y.
      for (const auto& [key, value] : x) {
        const BsonValue* other = y.get(key);
        if (other == nullptr) return false;
        auto r = py_eq(value, *other);
        if (!r || !*r) return r;
      }
      return true;
    }
    case BsonType::kNull:
      return true;
    case BsonType::kRegex:
      return a.as_regex() == b.as_regex();
    case BsonType::kTimestamp:
      return a.as_timestamp() == b.as_timestamp();
    case BsonType::kBinary:
      return a.as_binary() == b.as_binary();
    case BsonType::kObjectId:
      return a.as_object_id() == b.as_object_id();
    case BsonType::kDateTime:
      return a.as_date_time() == b.as_date_time();
    default:
      // MinKey and MaxKey equal nothing, not even themselves.
      return false;
  }
}

template <typename T>
std::partial_ordering order_of(const T& x, const T& y) {
  return x <=> y;
}

}  // namespace

// Strings, arrays and documents reach the default branch, so even empty ones are true.
bool truthy(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kNull:
    case BsonType::kUndefined:
      return false;
    case BsonType::kBoolean:
      return v.as_bool();
    case BsonType::kInt32:
      return v.as_int32() != 0;
    case BsonType::kInt64:
      return v.as_int64() != 0;
    case BsonType::kDouble:
      // NaN != 0 holds, so NaN is true; -0.0 == 0 makes it false.
      return v.as_double() != 0.0;
    case BsonType::kDecimal128: {
      // Read through the text as a double: only a value that reads back as
      // zero (a tiny one underflows to it) is false.
      const std::string text = v.as_decimal().to_string();
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0') return true;
      return d != 0.0;
    }
    default:
      return true;
  }
}

// The order of the checks is part of the result: each one narrows the kinds that the later ones
// may meet. An error means the pair is not judged here, which callers must keep apart from false.
Result<bool> py_eq(const BsonValue& a, const BsonValue& b) {
  const BsonType ta = a.type();
  const BsonType tb = b.type();
  // Two symbols compare by text; this must precede the refusal below, which then catches a symbol
  // only against another kind.
  if (ta == BsonType::kSymbol && tb == BsonType::kSymbol) {
    return a.as_symbol().value == b.as_symbol().value;
  }
  if (ta == BsonType::kJavaScriptWithScope) {
    if (tb != BsonType::kJavaScriptWithScope) return false;
    const BsonCodeWithScope& x = a.as_code_with_scope();
    const BsonCodeWithScope& y = b.as_code_with_scope();
    if (x.code != y.code || x.scope.size() != y.scope.size()) return false;
    for (const auto& [key, value] : x.scope) {
      const BsonValue* other = y.scope.get(key);
      // Scope values use BsonValue's own ==, not py_eq, so nothing inside a scope can cause a
      // refusal.
      if (other == nullptr || !(value == *other)) return false;
    }
    return true;
  }
  if (ta == BsonType::kJavaScript) {
    return tb == BsonType::kJavaScript && a.as_javascript().code == b.as_javascript().code;
  }
  // Here a is not code, so the kinds differ. Testing this before the refusal makes undefined
  // against code false in either argument order.
  if (is_javascript(b)) return false;
  if (ta == BsonType::kDecimal128 || tb == BsonType::kDecimal128) {
    if (is_refused_kind(a) || is_refused_kind(b)) return std::unexpected(Fallback::bare());
    auto x = numeric::classify(a);
    auto y = numeric::classify(b);
    if (!x || !y) return false;
    const bool nan_a = query::is_nan_bson(a);
    const bool nan_b = query::is_nan_bson(b);
    // Two NaNs are equal even when one is a decimal and the other a double; a single NaN equals
    // nothing.
    if (nan_a || nan_b) return nan_a && nan_b;
    return numeric::eq(*x, *y);
  }
  if (is_refused_kind(a) || is_refused_kind(b)) return std::unexpected(Fallback::bare());
  // Keeps true from equalling 1; it must run before plain_cmp, since is_plain_numeric accepts
  // booleans.
  if (a.is_bool() != b.is_bool()) return false;
  const bool nan_a = query::is_nan_bson(a);
  const bool nan_b = query::is_nan_bson(b);
  if (nan_a || nan_b) return nan_a && nan_b;
  const bool num_a = is_plain_numeric(a);
  const bool num_b = is_plain_numeric(b);
  if (num_a && num_b) return plain_cmp(a, b) == std::partial_ordering::equivalent;
  if (num_a || num_b) return false;
  return same_kind_eq(a, b);
}

// Has two ways to give no order: an error when a kind is not judged here, and unordered when the
// kinds are judged but cannot be ranked.
Result<std::partial_ordering> py_order(const BsonValue& a, const BsonValue& b) {
  const auto structured = [](const BsonValue& v) {
    return v.is_array() || v.is_document() || v.is_decimal();
  };
  // One such side is enough, so a decimal against an int32 is refused here although py_eq compares
  // them.
  if (structured(a) || structured(b)) return std::unexpected(Fallback::bare());
  const auto opaque = [](const BsonValue& v) { return is_javascript(v) || is_refused_kind(v); };
  if (opaque(a) || opaque(b)) return std::unexpected(Fallback::bare());

  const bool num_a = is_plain_numeric(a);
  const bool num_b = is_plain_numeric(b);
  if (num_a && num_b) return plain_cmp(a, b);
  if (num_a || num_b || a.type() != b.type()) return std::partial_ordering::unordered;

  switch (a.type()) {
    case BsonType::kString:
      // char_traits<char>::compare is memcmp: bytes as unsigned, a prefix first.
      return order_of(std::string_view(a.as_string()), std::string_view(b.as_string()));
    case BsonType::kTimestamp: {
      const BsonTimestamp x = a.as_timestamp();
      const BsonTimestamp y = b.as_timestamp();
      if (x.seconds != y.seconds) return order_of(x.seconds, y.seconds);
      return order_of(x.increment, y.increment);
    }
    case BsonType::kBinary:
      return order_of(std::string_view(a.as_binary().bytes), std::string_view(b.as_binary().bytes));
    case BsonType::kObjectId:
      // Lexicographic bytes: the big-endian 8-byte head, then the 4-byte tail.
      return order_of(a.as_object_id().bytes, b.as_object_id().bytes);
    case BsonType::kDateTime:
      return order_of(a.as_date_time().millis, b.as_date_time().millis);
    default:
      // Null, regex, MinKey and MaxKey end here, so two nulls are unordered although py_eq calls
      // them equal.
      return std::partial_ordering::unordered;
  }
}

}  // namespace morvalen_core::expressions
