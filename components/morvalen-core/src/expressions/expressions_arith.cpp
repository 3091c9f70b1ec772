// Arithmetic operators ($add, $multiply, $subtract, $divide, $mod, $abs),
// the bitwise operators and the Decimal128 probes.
#include "morvalen_core/expressions_arith.h"

#include <cmath>
#include <limits>
#include <string>

#include "expressions_arith_internal.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/numeric.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {

namespace arith {

// Evaluates the arithmetic and bitwise operators on BSON numbers and answers questions about
// Decimal128 values. $add and $multiply first try fold_plain_numbers and turn to the general path
// of arith_nary when another type appears. The two-operand operators go through two_operands,
// where null wins, then arith_type_error, and then choose decimal, 128-bit integer or double
// arithmetic from the operand types. Failures leave in two ways: fail carries a code and message,
// while decline gives up without naming an error.
std::string_view type_name(const BsonValue& v) { return query::bson_type_name(v); }

// The value must already be a Decimal128, as as_decimal is called without a type check. Parsing
// goes through the text form.
std::optional<decimal::Dec> parse_decimal(const BsonValue& v) {
  return decimal::parse(v.as_decimal().to_string());
}

// Takes an optional so that the result of a decimal operation can be passed straight in. Both a
// failed operation and a result with no BSON form decline.
Result<BsonValue> decimal_value(const std::optional<decimal::Dec>& d) {
  if (!d) return decline();
  auto out = decimal::to_bson(*d);
  if (!out) return decline();
  return std::move(*out);
}

// Meant for text known to parse, since the result is taken with value() and there is no way to
// decline.
BsonValue decimal_text(std::string_view text) { return Decimal128::from_string(text).value(); }

}  // namespace arith

using namespace arith;

namespace {

constexpr std::string_view kDivideByZero = "can't $divide by zero";
constexpr std::string_view kModByZero = "can't $mod by zero";

// A date passes for $add and $subtract so that it draws no type error. The operators then decline
// it when no decimal takes part.
bool accepted(std::string_view name, const BsonValue& v) {
  if (v.is_number()) return true;
  return v.type() == BsonType::kDateTime && (name == "$add" || name == "$subtract");
}

// Exact integer fold of $add and $multiply; none when the 128-bit range is
// left (only a product can).
std::optional<BsonValue> fold_integers(const std::vector<BsonValue>& operands, bool multiply) {
  // Starts from the neutral element, 0 for a sum and 1 for a product.
  __int128 acc = multiply ? 1 : 0;
  bool any_long = false;
  for (const BsonValue& v : operands) {
    any_long = any_long || v.is_int64();
    // The builtin reports overflow instead of leaving it undefined. Two longs multiply to at most
    // 2^126, which fits, but three can reach 2^189. A sum would need about 2^64 operands to
    // overflow.
    const bool overflow = multiply ? __builtin_mul_overflow(acc, integer_of(v), &acc)
                                   : __builtin_add_overflow(acc, integer_of(v), &acc);
    if (overflow) return std::nullopt;
  }
  return integer_result(acc, any_long);
}

Result<BsonValue> fold_decimals(const std::vector<BsonValue>& operands, bool multiply) {
  std::optional<decimal::Dec> acc = decimal::Dec::zero();
  // A product must start at one, since the zero above would absorb every finite operand.
  if (multiply) acc = decimal::Dec::finite(1, {1}, 0);
  for (const BsonValue& v : operands) {
    // Integers and doubles in a mixed list are converted to decimal here, each before it enters
    // the fold.
    auto d = decimal::from_bson(v);
    if (!d) return decline();
    acc = multiply ? decimal::mul(*acc, *d) : decimal::add(*acc, *d);
    if (!acc) return decline();
  }
  return decimal_value(acc);
}

bool any_null(const std::vector<BsonValue>& operands) {
  for (const BsonValue& v : operands) {
    if (v.is_null()) return true;
  }
  return false;
}

// Operand count and null check of the two-operand operators.
Result<std::optional<std::vector<BsonValue>>> two_operands(const BsonValue& arg,
                                                           const EvalContext& ctx) {
  // There are three outcomes: an error, an empty optional when an operand is null, which callers
  // answer with null, or a list of exactly two values.
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  // The count comes before the null test, so [null] declines instead of giving null.
  if (operands->size() != 2) return decline();
  if (any_null(*operands)) return std::optional<std::vector<BsonValue>>();
  return std::optional(std::move(*operands));
}

// The common case, operands that are all int, long or double, folded as
// they are evaluated without building the operand list. None as soon as an
// operand of another type turns up: the general path then starts over, which
// is safe because evaluation has no side effects.
Result<std::optional<BsonValue>> fold_plain_numbers(const BsonValue& arg, const EvalContext& ctx,
                                                    bool multiply) {
  // An argument that is not an array is treated as a list of one, by pointing at the argument
  // itself.
  const BsonValue* first = &arg;
  size_t count = 1;
  if (arg.is_array()) {
    first = arg.as_array().data();
    count = arg.as_array().size();
  }
  // An empty list is left to arith_nary, which treats $add and $multiply differently.
  if (count == 0) return std::nullopt;
  // Both folds run side by side: the exact one answers when no double
  // takes part, the stepwise double one (every step rounding) otherwise.
  __int128 exact = multiply ? 1 : 0;
  double approx = multiply ? 1.0 : 0.0;
  bool any_long = false, any_double = false, overflow = false;
  for (size_t i = 0; i < count; ++i) {
    auto v = eval(first[i], ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!is_plain_number(*v)) return std::nullopt;
    // Integers enter the double fold too, because a double may still follow: [1, 2.5] needs the 1
    // to reach 3.5.
    approx = multiply ? approx * double_of(*v) : approx + double_of(*v);
    if (v->is_double()) {
      // The exact fold can skip this operand because its result is no longer used once a double
      // has been seen.
      any_double = true;
      continue;
    }
    any_long = any_long || v->is_int64();
    // After the first overflow the short circuit leaves the exact value alone, and the flag stays
    // set.
    overflow = overflow || (multiply ? __builtin_mul_overflow(exact, integer_of(*v), &exact)
                                     : __builtin_add_overflow(exact, integer_of(*v), &exact));
  }
  // Tested before overflow on purpose: a product of three huge longs and 0.5 is still answered as
  // a double, although the exact fold overflowed.
  if (any_double) return BsonValue(approx);
  // Returned as an error and not as none, so arith_nary stops instead of evaluating the operands
  // again.
  if (overflow) return std::unexpected(Fallback::bare());
  return integer_result(exact, any_long);
}

// Applies its rules in order: the plain fold, the empty list, null, operand types, then the choice
// of arithmetic. Moving a step changes which answer or error wins.
Result<BsonValue> arith_nary(const BsonValue& arg, const EvalContext& ctx, bool multiply) {
  auto plain = fold_plain_numbers(arg, ctx, multiply);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // The inner optional holds the finished result, while an empty one means that the general path
  // must run.
  if (*plain) return std::move(**plain);
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (operands->empty()) {
    // The empty product is the int 1, whereas an empty $add declines.
    if (multiply) return int32_t{1};
    return decline();
  }
  // Null wins over a type error, so [null, "a"] gives null.
  if (any_null(*operands)) return BsonValue(BsonNull{});
  const std::string_view name = multiply ? "$multiply" : "$add";
  bool all_integers = true, any_double = false, any_decimal = false;
  for (const BsonValue& v : *operands) {
    // The int 0 stands in as a left operand that is always accepted, so the message names v as the
    // offending value.
    if (auto checked = arith_type_error(name, int32_t{0}, v); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    all_integers = all_integers && is_integer(v);
    any_double = any_double || v.is_double();
    any_decimal = any_decimal || v.is_decimal();
  }
  // A lone date or decimal in $add declines, while a lone decimal in $multiply goes on to the
  // decimal fold.
  if (!multiply && operands->size() == 1 && !is_plain_number(operands->front())) return decline();
  if (all_integers) {
    auto folded = fold_integers(*operands, multiply);
    if (!folded) return decline();
    return std::move(*folded);
  }
  // Without a decimal, a date among the operands ends in a decline, whether the others are
  // integers or doubles.
  if (!any_decimal) {
    if (!any_double) return decline();
    bool plain = true;
    for (const BsonValue& v : *operands) plain = plain && is_plain_number(v);
    if (!plain) return decline();  // a date among the numbers
    double acc = multiply ? 1.0 : 0.0;
    for (const BsonValue& v : *operands) acc = multiply ? acc * double_of(v) : acc + double_of(v);
    return acc;
  }
  // One decimal operand makes the whole fold decimal.
  return fold_decimals(*operands, multiply);
}

}  // namespace

// Returns success when both operands are accepted, and otherwise builds the message and code of
// the named operator. The left operand is judged first, so when both are wrong the single-type
// messages name the left one.
Result<void> arith_type_error(std::string_view name, const BsonValue& left,
                              const BsonValue& right) {
  const bool left_ok = accepted(name, left);
  if (left_ok && accepted(name, right)) return {};
  const BsonValue& offending = left_ok ? right : left;
  const std::string left_name(type_name(left));
  const std::string right_name(type_name(right));
  if (name == "$add") {
    return fail(
        14, "$add only supports numeric or date types, not " + std::string(type_name(offending)));
  }
  if (name == "$multiply") {
    return fail(14,
                "$multiply only supports numeric types, not " + std::string(type_name(offending)));
  }
  if (name == "$subtract") {
    // Only the left operand has this special spelling for a date. The right one keeps its ordinary
    // type name.
    const std::string shown = left.type() == BsonType::kDateTime ? "Date" : left_name;
    return fail(14, "can't $subtract " + right_name + " from " + shown);
  }
  if (name == "$divide") {
    return fail(14, "$divide only supports numeric types, not " + left_name + " and " + right_name);
  }
  if (name == "$mod") {
    return fail(16611, "$mod only supports numeric types, not " + left_name + " and " + right_name);
  }
  // Every name not handled above ends here with the $atan2 text. Code 51044 blames the left
  // operand and 51045 the right one.
  return fail(left_ok ? 51045 : 51044,
              "$atan2 only supports numeric types, not " + std::string(type_name(offending)));
}

Result<BsonValue> op_add(const BsonValue& arg, const EvalContext& ctx) {
  return arith_nary(arg, ctx, false);
}

Result<BsonValue> op_multiply(const BsonValue& arg, const EvalContext& ctx) {
  return arith_nary(arg, ctx, true);
}

// Null is answered before types are checked, so subtracting a string from null gives null and no
// error.
Result<BsonValue> op_subtract(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = two_operands(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (!*operands) return BsonValue(BsonNull{});
  const BsonValue& l = (**operands)[0];
  const BsonValue& r = (**operands)[1];
  if (auto checked = arith_type_error("$subtract", l, r); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (is_integer(l) && is_integer(r)) {
    // The difference of two 64-bit values is below 2^64 in size, so the 128-bit subtraction cannot
    // overflow. The flag says whether a long took part.
    return integer_result(integer_of(l) - integer_of(r), l.is_int64() || r.is_int64());
  }
  if (is_plain_number(l) && is_plain_number(r)) return double_of(l) - double_of(r);
  if (l.is_decimal() || r.is_decimal()) {
    auto a = decimal::from_bson(l);
    auto b = decimal::from_bson(r);
    if (!a || !b) return decline();
    // Subtraction is done as adding the negated right operand.
    return decimal_value(decimal::add(*a, decimal::neg(*b)));
  }
  // A date without a decimal beside it passes the type check and is declined here.
  return decline();
}

// Without a decimal the result is a double even for two integers: 7 by 2 gives 3.5 and 6 by 2
// gives 3.0.
Result<BsonValue> op_divide(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = two_operands(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (!*operands) return BsonValue(BsonNull{});
  const BsonValue& l = (**operands)[0];
  const BsonValue& r = (**operands)[1];
  if (auto checked = arith_type_error("$divide", l, r); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (l.is_decimal() || r.is_decimal()) {
    auto a = decimal::from_bson(l);
    auto b = decimal::from_bson(r);
    if (!a || !b) return decline();
    // Only a finite dividend raises the error. NaN or infinity over zero is left to decimal::div.
    if (a->is_finite() && b->is_zero()) return fail(2, kDivideByZero);
    return decimal_value(decimal::div(*a, *b));
  }
  const double divisor = double_of(r);
  // The comparison is also true for -0.0. Here the dividend does not matter, so NaN over zero
  // fails too, unlike in the decimal branch.
  if (divisor == 0.0) return fail(2, kDivideByZero);
  return double_of(l) / divisor;
}

// Uses decimal arithmetic if either side is decimal, exact integers if both are integers, and fmod
// otherwise.
Result<BsonValue> op_mod(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = two_operands(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (!*operands) return BsonValue(BsonNull{});
  const BsonValue& l = (**operands)[0];
  const BsonValue& r = (**operands)[1];
  if (auto checked = arith_type_error("$mod", l, r); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (l.is_decimal() || r.is_decimal()) {
    auto a = decimal::from_bson(l);
    auto b = decimal::from_bson(r);
    if (!a || !b) return decline();
    // A zero divisor has its own code in the decimal branch, while integers and doubles share
    // 16610.
    if (a->is_finite() && b->is_zero()) return fail(5733415, kModByZero);
    return decimal_value(decimal::rem(*a, *b));
  }
  if (is_integer(l) && is_integer(r)) {
    const __int128 divisor = integer_of(r);
    // Integer division by zero is undefined behaviour, so this must come before the remainder.
    if (divisor == 0) return fail(16610, kModByZero);
    // 128-bit operands: INT64_MIN % -1 cannot trap.
    return integer_result(integer_of(l) % divisor, l.is_int64() || r.is_int64());
  }
  const double divisor = double_of(r);
  if (divisor == 0.0) return fail(16610, kModByZero);
  // The result takes the sign of the dividend, as in the integer branch: -5.5 mod 2 gives -1.5,
  // and -7 mod 3 gives -1.
  return std::fmod(double_of(l), divisor);
}

// Null passes through, and a type without a case of its own declines instead of raising a type
// error.
Result<BsonValue> op_abs(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  switch (v->type()) {
    case BsonType::kNull:
      return v;
    case BsonType::kDouble:
      return std::fabs(v->as_double());
    case BsonType::kInt32:
      // Widened before negation because the magnitude of the smallest int32, 2147483648, does not
      // fit in 32 bits.
      return integer_result(v->as_int32() < 0 ? -__int128{v->as_int32()} : v->as_int32(), false);
    case BsonType::kInt64: {
      // The magnitude of the smallest int64 is 2^63, one more than an int64 can hold, so the
      // negation is done in 128 bits.
      const __int128 i = v->as_int64();
      return integer_result(i < 0 ? -i : i, true);
    }
    case BsonType::kDecimal128: {
      // NaN is returned as it came, before the sign handling below could touch it.
      if (v->as_decimal().is_nan()) return v;
      std::string text = v->as_decimal().to_string();
      // Dropping the sign in the text leaves the digits and exponent as they are: "-1.50" becomes
      // "1.50". It also covers negative zero and negative infinity.
      if (text.starts_with('-')) text.erase(0, 1);
      auto back = Decimal128::from_string(text);
      if (!back) return decline();
      return BsonValue(*back);
    }
    default:
      return decline();
  }
}

// ---------------------------------------------------------------------------
// Bitwise operators.

namespace {

enum class BitOp { kAnd, kOr, kXor };

// Folds in 64 bits and narrows at the end. A null anywhere gives null, even beside an operand of a
// wrong type.
Result<BsonValue> op_bit_fold(const BsonValue& arg, const EvalContext& ctx, BitOp op,
                              std::string_view name) {
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (any_null(*operands)) return BsonValue(BsonNull{});
  // The neutral start is all bits set for and, and zero for or and xor. With no operands this
  // start is the answer, so an empty $bitAnd gives the int -1.
  int64_t acc = op == BitOp::kAnd ? -1 : 0;
  bool any_long = false;
  for (const BsonValue& v : *operands) {
    if (!is_integer(v))
      return fail(14, std::string(name) + " only supports int and long operands.");
    any_long = any_long || v.is_int64();
    // Ints are sign-extended, so a negative int combined with a long acts as the same negative
    // number.
    const int64_t x = v.is_int32() ? int64_t{v.as_int32()} : v.as_int64();
    switch (op) {
      case BitOp::kAnd:
        acc &= x;
        break;
      case BitOp::kOr:
        acc |= x;
        break;
      case BitOp::kXor:
        acc ^= x;
        break;
    }
  }
  if (any_long) return acc;
  // With only ints the upper 32 bits just repeat the sign, so cutting them off loses nothing.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(acc)));
}

}  // namespace

Result<BsonValue> op_bit_and(const BsonValue& arg, const EvalContext& ctx) {
  return op_bit_fold(arg, ctx, BitOp::kAnd, "$bitAnd");
}

Result<BsonValue> op_bit_or(const BsonValue& arg, const EvalContext& ctx) {
  return op_bit_fold(arg, ctx, BitOp::kOr, "$bitOr");
}

Result<BsonValue> op_bit_xor(const BsonValue& arg, const EvalContext& ctx) {
  return op_bit_fold(arg, ctx, BitOp::kXor, "$bitXor");
}

// Keeps the width of the operand: the int 5 gives the int -6, and a long stays a long.
Result<BsonValue> op_bit_not(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (v->is_int32()) return static_cast<int32_t>(~v->as_int32());
  if (v->is_int64()) return static_cast<int64_t>(~v->as_int64());
  // Separates numbers of an unsuitable type, reported with code 14, from values that are not
  // numbers, reported with 28765. The argument and current document go along so that wrong_type
  // can recognise a missing field.
  if (numeric::classify(*v)) {
    return std::unexpected(
        wrong_type(14, "$bitNot only supports int and long, not: {}.", arg, *v, ctx.current));
  }
  return std::unexpected(
      wrong_type(28765, "$bitNot only supports numeric types, not {}", arg, *v, ctx.current));
}

// ---------------------------------------------------------------------------
// Decimal128 probes.

namespace {

// Only the first text is lowered, so the second must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The smallest normal double, 2^-1022, to 34 significant digits.
const decimal::Dec& normal_double_bound() {
  static const decimal::Dec bound = *decimal::parse("2.225073858507201259573821257020768E-308");
  return bound;
}

}  // namespace

// Gives none for a value that is not decimal. NaN and the infinities are matched by their text
// first, and the rest is left to strtod.
std::optional<double> decimal_as_f64(const BsonValue& v) {
  if (!v.is_decimal()) return std::nullopt;
  const std::string text = v.as_decimal().to_string();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(text, "-nan")) return -std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(text, "infinity")) return kInf;
  // The length 9 is the minus sign plus the eight letters of "infinity".
  if (text.size() == 9 && text[0] == '-' && equals_ignoring_case(text.substr(1), "infinity")) {
    return -kInf;
  }
  // strtod rounds correctly and keeps the sign of zero; overflow gives
  // infinity, which is the nearest double here.
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The text must be consumed completely, so a number followed by other characters gives none.
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return d;
}

// Answers only for NaN and the infinities, so none means an ordinary number or a value that is not
// decimal. The sign of a NaN is dropped here, while decimal_as_f64 keeps it apart.
std::optional<double> decimal_special_f64(const BsonValue& v) {
  if (!v.is_decimal()) return std::nullopt;
  const std::string text = lower(v.as_decimal().to_string());
  if (text.find("nan") != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  if (text.find("inf") != std::string::npos) {
    return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Both signs of zero count. A value that cannot be converted gives false.
bool decimal_is_zero(const BsonValue& v) {
  if (!v.is_decimal()) return false;
  auto d = decimal::from_bson(v);
  return d && d->is_zero();
}

// Looks at the sign alone, so -5 also gives true. The answer means negative zero only for a value
// already known to be zero, for instance through decimal_is_zero.
bool decimal_is_negative_zero(const BsonValue& v) {
  return v.is_decimal() && v.as_decimal().to_string().starts_with('-');
}

// Compares magnitudes, so -1 gives true just as 1 does. NaN gives false and either infinity true,
// both settled before the comparison.
bool decimal_reaches_normal_double(const BsonValue& v) {
  if (!v.is_decimal()) return false;
  auto d = decimal::from_bson(v);
  if (!d || d->is_nan()) return false;
  if (d->is_infinite()) return true;
  auto order = decimal::cmp_abs(*d, normal_double_bound());
  // The comparison is strict: a value equal to the bound gives false, as does a comparison without
  // a result.
  return order && *order == std::strong_ordering::greater;
}

// The mode is cast to the enum without a check, so the caller must pass a number that is a valid
// decimal::RoundingMode.
Result<BsonValue> decimal_rounded(const BsonValue& v, int32_t exponent, int mode) {
  auto d = decimal::from_bson(v);
  if (!d) return decline();
  return decimal_value(
      decimal::round_to_exp(*d, exponent, static_cast<decimal::RoundingMode>(mode)));
}

}  // namespace morvalen_core::expressions
