// Array operators that read, cut, search and build arrays without a
// sub-expression per element, and the growth guard shared by every operator
// that builds an array or a document.
#include "morvalen_core/expressions_arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "expressions_arrays_internal.h"
#include "morvalen_core/expressions_strings.h"
#include "morvalen_core/numeric.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {

namespace arrays_detail {

// Both builders share one error code, so only the message text tells a size failure from a depth
// failure. `op` opens the message and is the operator name with its dollar sign, such as "$map".
Fallback result_too_large(std::string_view op) {
  return Fallback::mongo(kResultTooLargeCode, std::string(op) +
                                                  " result exceeds the maximum document size of " +
                                                  std::to_string(kMaxResultBytes) + " bytes");
}

Fallback result_too_deep(std::string_view op) {
  return Fallback::mongo(kResultTooLargeCode, std::string(op) +
                                                  " result exceeds the maximum nesting depth of " +
                                                  std::to_string(kMaxBsonDepth));
}

// BSON stores array elements under their decimal position as the key, so this is the key length.
// Zero counts as one digit; 9 gives 1, 10 gives 2 and 1234 gives 4.
size_t index_digits(size_t index) {
  size_t n = 1;
  while (index >= 10) {
    index /= 10;
    ++n;
  }
  return n;
}

namespace {

// Adds the payload size of `v` at nesting `depth` to `f`; false once a limit
// is passed, so the walk never goes deeper than the depth cap.
bool add_footprint(const BsonValue& v, int depth, Footprint& f) {
  // The fixed-size cases below return true without testing the limit, so an overrun they cause is
  // caught here, on entry to the next value. The total can therefore end slightly above the limit,
  // and callers compare it once more.
  if (f.bytes > kMaxResultBytes) return false;
  switch (v.type()) {
    case BsonType::kDouble:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kInt64:
      f.bytes += 8;
      return true;
    case BsonType::kInt32:
      f.bytes += 4;
      return true;
    case BsonType::kDecimal128:
      f.bytes += 16;
      return true;
    case BsonType::kBoolean:
      f.bytes += 1;
      return true;
    case BsonType::kObjectId:
      f.bytes += 12;
      return true;
    case BsonType::kString:
      // A BSON string is a four-byte length, the bytes and a closing NUL, so "abc" counts 8.
      // Variable-size cases test the limit at once, since one value alone can pass it.
      f.bytes += 5 + v.as_string().size();
      return f.bytes <= kMaxResultBytes;
    case BsonType::kJavaScript:
      f.bytes += 5 + v.as_javascript().code.size();
      return f.bytes <= kMaxResultBytes;
    case BsonType::kSymbol:
      f.bytes += 5 + v.as_symbol().value.size();
      return f.bytes <= kMaxResultBytes;
    // The extra five bytes here are the four-byte length and the one-byte subtype; binary data has
    // no closing NUL.
    case BsonType::kBinary:
      f.bytes += 5 + v.as_binary().bytes.size();
      return f.bytes <= kMaxResultBytes;
    // Pattern and options are two NUL-terminated strings without length prefixes, hence the 2.
    case BsonType::kRegex:
      f.bytes += 2 + v.as_regex().pattern.size() + v.as_regex().options.size();
      return f.bytes <= kMaxResultBytes;
    // The namespace is sized like a string, followed by a 12-byte object id.
    case BsonType::kDbPointer:
      f.bytes += 5 + v.as_db_pointer().ns.size() + 12;
      return f.bytes <= kMaxResultBytes;
    // Containers leave the switch and are walked below, where the depth cap applies. Scalars have
    // returned by then, so a scalar sitting exactly at the cap is still accepted.
    case BsonType::kDocument:
    case BsonType::kArray:
    case BsonType::kJavaScriptWithScope:
      break;
    // These types are complete with their type byte, which the enclosing container counts together
    // with the key.
    case BsonType::kUndefined:
    case BsonType::kNull:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return true;
  }
  // The test comes before any recursion, which bounds the call stack as well as the result. The
  // outermost container has depth 0, so containers at depths 0 to kMaxBsonDepth - 1 pass and one
  // at kMaxBsonDepth fails.
  if (depth >= kMaxBsonDepth) {
    f.too_deep = true;
    return false;
  }
  // Every document or array has a four-byte total length and a closing NUL, so an empty one costs
  // 5.
  f.bytes += 5;
  if (v.is_array()) {
    const BsonArray& a = v.as_array();
    for (size_t i = 0; i < a.size(); ++i) {
      // Type byte, key digits and the key's NUL. The int32 at index 12 costs 2 + 2 here and 4 in
      // the recursive call, 8 in total.
      f.bytes += 2 + index_digits(i);
      if (!add_footprint(a[i], depth + 1, f)) return false;
    }
    return f.bytes <= kMaxResultBytes;
  }
  const BsonDocument* doc = nullptr;
  if (v.is_document()) {
    doc = &v.as_document();
  } else {
    // Code with scope adds its own total length, the code's length prefix and the code's NUL, 4 +
    // 4 + 1. The 5 bytes of the scope document were already added above.
    f.bytes += 9 + v.as_code_with_scope().code.size();
    doc = &v.as_code_with_scope().scope;
  }
  for (const auto& [name, value] : *doc) {
    f.bytes += 2 + name.size();
    if (!add_footprint(value, depth + 1, f)) return false;
  }
  return f.bytes <= kMaxResultBytes;
}

}  // namespace

// The walk's return value is dropped because the two fields carry the outcome. When a limit
// stopped the walk, `bytes` is only a partial count: enough to show that a limit was passed, but
// not the true size.
Footprint footprint(const BsonValue& v) {
  Footprint f;
  add_footprint(v, 0, f);
  return f;
}

Result<void> check_value(std::string_view op, const BsonValue& v) {
  const Footprint f = footprint(v);
  // Depth is tested first, because a walk stopped by depth leaves a partial byte count that may
  // well lie under the size limit.
  if (f.too_deep) return std::unexpected(result_too_deep(op));
  if (f.bytes > kMaxResultBytes) return std::unexpected(result_too_large(op));
  return {};
}

// Keeps a running total, so each element is measured once and the growing array is never walked
// again. Call it before moving the element into the output, since it has to read the value, and
// call it in output order, since the count supplies the key length.
Result<void> ArrayGrowth::add(const BsonValue& element) {
  Footprint f;
  // The element sits one level below the array itself.
  add_footprint(element, 1, f);
  if (f.too_deep) return std::unexpected(result_too_deep(op_));
  // The count is read before it is incremented, so the eleventh element is charged for key "10",
  // two digits. An int32 in first place adds 2 + 1 + 4 = 7 bytes.
  bytes_ += 2 + index_digits(count_++) + f.bytes;
  if (bytes_ > kMaxResultBytes) return std::unexpected(result_too_large(op_));
  return {};
}

std::string_view type_of(const BsonValue& operand, const BsonValue& value, const EvalContext& ctx) {
  return operand_type_name(operand, value, ctx.current);
}

}  // namespace arrays_detail

namespace {

using arrays_detail::ArrayGrowth;
using arrays_detail::type_of;

// A decline without code or message, used where the operand has a shape or value these operators
// do not handle themselves.
Fallback bare() { return Fallback::bare(); }
Fallback err(int32_t code, std::string message) { return Fallback::mongo(code, message); }
bool is_nullish(const BsonValue& v) { return v.is_null() || v.is_undefined(); }

// The argument expressions of a multi-argument operator, or none when the
// operand is not an array of `lo` to `hi` elements.
const BsonArray* args_of(const BsonValue& arg, size_t lo, size_t hi) {
  // The result points into `arg` and lives only as long as it does. The elements are still
  // unevaluated expressions. Callers turn nullptr into a bare decline.
  if (!arg.is_array()) return nullptr;
  const BsonArray& a = arg.as_array();
  if (a.size() < lo || a.size() > hi) return nullptr;
  return &a;
}

// ---------------------------------------------------------------------------
// $arrayElemAt

constexpr std::string_view kElemAtNotNumeric =
    "$arrayElemAt's second argument must be a numeric value, but is ";
constexpr std::string_view kElemAtNot32Bit =
    "$arrayElemAt's second argument must be representable as a 32-bit integer: ";
constexpr std::string_view kElemAtNotArray =
    "$arrayElemAt's first argument must be an array, but is {}";

Fallback elem_at_not_32bit(double shown) {
  return err(28691, std::string(kElemAtNot32Bit) + numeric::format_double_g(shown));
}

// Takes 64 bits so that the value can be tested before it is narrowed; both ends of the range are
// included.
bool in_int32(int64_t i) {
  return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
}

// The index as an integer, none for a null index (the result is null), or
// the error.
Result<std::optional<int64_t>> elem_at_index(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) {
    // An int64 is accepted only within the 32-bit range. The cast to double serves the message
    // alone, so very large values may be shown rounded.
    if (!in_int32(v.as_int64())) {
      return std::unexpected(elem_at_not_32bit(static_cast<double>(v.as_int64())));
    }
    return v.as_int64();
  }
  if (v.is_double()) {
    const IndexRead r = coerce_index(v);
    if (r.kind != IndexRead::Kind::kInteger || !in_int32(r.value)) {
      return std::unexpected(elem_at_not_32bit(v.as_double()));
    }
    return r.value;
  }
  if (v.is_decimal()) {
    // Decimals are read through their text. If strtod cannot consume all of it, the text itself
    // goes into the message; otherwise the parsed number is shown.
    const std::string text = v.as_decimal().to_string();
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
      return std::unexpected(err(28691, std::string(kElemAtNot32Bit) + text));
    }
    // The range test has to precede the cast below, because converting an out-of-range double to
    // an integer is undefined. 3.0 passes, while 2.5, NaN and 2147483648 are refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -2147483648.0 || d > 2147483647.0) {
      return std::unexpected(elem_at_not_32bit(d));
    }
    return static_cast<int64_t>(d);
  }
  // An empty optional is a success, distinct from the error that other non-numeric types get
  // below.
  if (is_nullish(v)) return std::optional<int64_t>();
  return std::unexpected(
      err(28690, std::string(kElemAtNotNumeric) + std::string(query::bson_type_name(v))));
}

// ---------------------------------------------------------------------------
// $slice

Fallback slice_not_32bit(double shown) {
  return err(28726, "Second argument to $slice can't be represented as a 32-bit integer: " +
                        numeric::format_double_g(shown));
}

double as_double_for_message(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return 0;
}

// `start` must not be negative, which both branches of op_slice ensure by clamping. A count of
// zero or less, or a start at or past the end, gives an empty array.
BsonValue slice_of(const BsonArray& a, int64_t start, int64_t n) {
  const auto len = static_cast<int64_t>(a.size());
  BsonArray out;
  if (n <= 0 || start >= len) return out;
  // Comparing `n` with the remaining length avoids computing start + n when `n` is huge, which
  // could overflow. With length 5 and start 3, n = 10 stops at 5 and n = 1 stops at 4.
  const int64_t stop = n >= len - start ? len : start + n;
  out.assign(a.begin() + start, a.begin() + stop);
  return out;
}

// ---------------------------------------------------------------------------
// $range

constexpr std::string_view kRangeLabels[] = {"starting", "ending", "step"};
// The label and code tables run in parallel, indexed 0 for start, 1 for end and 2 for step. Keep
// their order in step with the operand order in op_range.
constexpr int32_t kRangeTypeCodes[] = {34443, 34445, 34447};
constexpr int32_t kRangeValueCodes[] = {34444, 34446, 34448};
// Exactly this many elements are still built; a longer range makes op_range decline instead of
// raising an error.
constexpr int64_t kRangeMaxElements = 100000;

Fallback range_value_error(int which, const std::string& shown) {
  const std::string_view label = kRangeLabels[which];
  // The article follows the label: "an ending value", but "a starting value" and "a step value".
  return err(kRangeValueCodes[which], std::string("$range requires ") +
                                          (label == "ending" ? "an" : "a") + " " +
                                          std::string(label) +
                                          " value that can be represented as a 32-bit integer, "
                                          "found value: " +
                                          shown);
}

// One bound or the step of $range as a 32-bit integer (`which` indexes the
// labels).
Result<int64_t> range_int(const BsonValue& v, int which) {
  int64_t i = 0;
  if (v.is_int32()) {
    i = v.as_int32();
  } else if (v.is_int64()) {
    i = v.as_int64();
  } else if (v.is_double()) {
    const double d = v.as_double();
    // Checked before the cast for the same reason as in elem_at_index. 2.0 is taken as 2, while
    // 2.5, NaN and infinities are reported as values.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -2147483648.0 || d > 2147483647.0) {
      return std::unexpected(range_value_error(which, numeric::format_double_g(d)));
    }
    return static_cast<int64_t>(d);
  } else if (v.is_decimal()) {
    // Every decimal is refused, even an integral one, and with the value error instead of the type
    // error. $arrayElemAt, by contrast, accepts integral decimals.
    return std::unexpected(range_value_error(which, v.as_decimal().to_string()));
  } else {
    const std::string_view label = kRangeLabels[which];
    // Null ends up here too, so a null bound is an error and does not make the result null. The
    // step message has no space after "type:", whereas the other two do.
    return std::unexpected(
        err(kRangeTypeCodes[which], "$range requires a numeric " + std::string(label) +
                                        " value, found value of type:" + (which == 2 ? "" : " ") +
                                        std::string(query::bson_type_name(v))));
  }
  // Reached only by the two integer types; an int32 passes trivially, so in effect this limits
  // int64.
  if (!in_int32(i)) return std::unexpected(range_value_error(which, std::to_string(i)));
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies.

Result<BsonValue> op_array_elem_at(const BsonValue& arg, const EvalContext& ctx) {
  const BsonArray* args = args_of(arg, 2, 2);
  if (args == nullptr) return std::unexpected(bare());
  auto array = eval((*args)[0], ctx);
  if (!array) return array;
  // Both operands are evaluated before either is checked, so an evaluation error in the index wins
  // over a wrong type in the first operand.
  auto index_v = eval((*args)[1], ctx);
  if (!index_v) return index_v;
  auto index = elem_at_index(*index_v);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is judged before the array. A null index gives null even if the first operand is no
  // array, and an invalid index is reported ahead of a wrong array type.
  if (!index->has_value()) return BsonValue(BsonNull{});
  if (is_nullish(*array)) return BsonValue(BsonNull{});
  if (!array->is_array()) {
    return std::unexpected(wrong_type(28689, kElemAtNotArray, (*args)[0], *array, ctx.current));
  }
  BsonArray& a = array->as_array();
  int64_t pos = **index;
  // Negative positions count from the end: with three elements, -1 becomes 2, while -4 becomes -1
  // and is caught by the next test.
  if (pos < 0) pos += static_cast<int64_t>(a.size());
  // Out of range yields missing(), not the null used for null operands above.
  if (pos < 0 || pos >= static_cast<int64_t>(a.size())) return missing();
  // The array is this call's own evaluated result, so the element can be moved out instead of
  // copied.
  return std::move(a[static_cast<size_t>(pos)]);
}

namespace {

// Shared body of $first and $last. The operand is evaluated whole as a single expression, not as
// an argument list. Null passes through, while undefined falls to the type error.
Result<BsonValue> first_last(const BsonValue& arg, const EvalContext& ctx, bool first) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (!v->is_array()) {
    return std::unexpected(wrong_type(28689,
                                      first ? "$first's argument must be an array, but is {}"
                                            : "$last's argument must be an array, but is {}",
                                      arg, *v, ctx.current));
  }
  BsonArray& a = v->as_array();
  // front() and back() need an element, so empty input is settled first. It gives null, where
  // $arrayElemAt gives missing() for a position outside the array.
  if (a.empty()) return BsonValue(BsonNull{});
  return std::move(first ? a.front() : a.back());
}

}  // namespace

Result<BsonValue> op_first(const BsonValue& arg, const EvalContext& ctx) {
  return first_last(arg, ctx, true);
}

Result<BsonValue> op_last(const BsonValue& arg, const EvalContext& ctx) {
  return first_last(arg, ctx, false);
}

Result<BsonValue> op_concat_arrays(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_array()) return std::unexpected(bare());
  BsonArray out;
  ArrayGrowth growth("$concatArrays");
  for (const BsonValue& e : arg.as_array()) {
    auto v = eval(e, ctx);
    if (!v) return v;
    // The first null operand settles the result: what was collected is dropped and later operands
    // are not evaluated, so an error in them does not surface.
    if (v->is_null()) return BsonValue(BsonNull{});
    if (!v->is_array()) {
      return std::unexpected(
          wrong_type(28664, "$concatArrays only supports arrays, not {}", e, *v, ctx.current));
    }
    for (BsonValue& element : v->as_array()) {
      // Measured before the move on the next line, and before the output grows, so an oversized
      // result stops at the element that passes the limit.
      if (auto ok = growth.add(element); !ok) return std::unexpected(std::move(ok.error()));
      out.push_back(std::move(element));
    }
  }
  return out;
}

Result<BsonValue> op_slice(const BsonValue& arg, const EvalContext& ctx) {
  const BsonArray* args = args_of(arg, 2, 3);
  if (args == nullptr) return std::unexpected(bare());
  auto array = eval((*args)[0], ctx);
  if (!array) return array;
  // A null array returns before the count or position is evaluated, so errors in those operands
  // stay unseen.
  if (array->is_null()) return array;
  if (!array->is_array()) {
    return std::unexpected(
        wrong_type(28724, "First argument to $slice must be an array, but is of type: {}",
                   (*args)[0], *array, ctx.current));
  }
  const BsonArray& a = array->as_array();
  const auto len = static_cast<int64_t>(a.size());
  // Built up front because both the two- and three-argument forms use it. Booleans are refused
  // explicitly before coerce_index reads the operand.
  const Fallback second_bool =
      err(28725, "Second argument to $slice must be a numeric value, but is of type: bool");
  if (args->size() == 2) {
    auto n_v = eval((*args)[1], ctx);
    if (!n_v) return n_v;
    if (n_v->is_bool()) return std::unexpected(second_bool);
    const IndexRead n = coerce_index(*n_v);
    if (n.kind == IndexRead::Kind::kNotIntegral) {
      return std::unexpected(slice_not_32bit(as_double_for_message(*n_v)));
    }
    if (n.kind == IndexRead::Kind::kNotANumber) return BsonValue(BsonNull{});
    if (n.value >= 0) return slice_of(a, 0, n.value);
    // Comparing with -len first means `n` is negated only when it is small, so the lowest int64
    // never overflows. With length 5, n = -2 takes the last two elements from index 3, and n = -9
    // takes all five.
    const int64_t take = n.value <= -len ? len : -n.value;
    return slice_of(a, len - take, take);
  }
  auto pos_v = eval((*args)[1], ctx);
  if (!pos_v) return pos_v;
  auto n_v = eval((*args)[2], ctx);
  if (!n_v) return n_v;
  // Both operands are evaluated by now. The checks run in a fixed order: boolean position, boolean
  // count, position value, count value; the first that fails decides the outcome.
  if (pos_v->is_bool()) return std::unexpected(second_bool);
  if (n_v->is_bool()) {
    return std::unexpected(
        err(28727, "Third argument to $slice must be numeric, but is of type: bool"));
  }
  const IndexRead pos = coerce_index(*pos_v);
  if (pos.kind == IndexRead::Kind::kNotIntegral) {
    return std::unexpected(slice_not_32bit(as_double_for_message(*pos_v)));
  }
  if (pos.kind == IndexRead::Kind::kNotANumber) return BsonValue(BsonNull{});
  const IndexRead n = coerce_index(*n_v);
  // A non-integral count declines without a message, unlike a non-integral position, which gets an
  // error of its own.
  if (n.kind == IndexRead::Kind::kNotIntegral) return std::unexpected(bare());
  if (n.kind == IndexRead::Kind::kNotANumber) return BsonValue(BsonNull{});
  int64_t start = 0;
  if (pos.value >= 0) {
    // Clamped to 0..len as slice_of requires. With length 5, position 7 becomes 5 and gives an
    // empty slice, -2 becomes 3, and -9 becomes 0. The count is not shortened when a negative
    // position is clamped.
    start = pos.value < len ? pos.value : len;
  } else {
    start = pos.value <= -len ? 0 : len + pos.value;
  }
  return slice_of(a, start, n.value);
}

Result<BsonValue> op_reverse_array(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return v;
  if (!v->is_array()) {
    return std::unexpected(
        wrong_type(34435, "The argument to $reverseArray must be an array, but was of type: {}",
                   arg, *v, ctx.current));
  }
  BsonArray& a = v->as_array();
  // Reversed in place, on the evaluated copy this call owns.
  std::reverse(a.begin(), a.end());
  return v;
}

Result<BsonValue> op_size(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  // There is no null shortcut here: null is a type error, unlike in $reverseArray or $slice.
  if (!v->is_array()) {
    return std::unexpected(wrong_type(17124,
                                      "The argument to $size must be an array, but was of type: {}",
                                      arg, *v, ctx.current));
  }
  return static_cast<int32_t>(v->as_array().size());
}

Result<BsonValue> op_is_array(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  // Only a failed evaluation is an error; any value that is not an array simply gives false.
  if (!v) return v;
  return v->is_array();
}

Result<BsonValue> op_in(const BsonValue& arg, const EvalContext& ctx) {
  const BsonArray* args = args_of(arg, 2, 2);
  if (args == nullptr) return std::unexpected(bare());
  auto value = eval((*args)[0], ctx);
  if (!value) return value;
  auto array = eval((*args)[1], ctx);
  if (!array) return array;
  if (!array->is_array()) {
    return std::unexpected(wrong_type(40081,
                                      "$in requires an array as a second argument, found: {}",
                                      (*args)[1], *array, ctx.current));
  }
  for (const BsonValue& e : array->as_array()) {
    // The scan stops at the first match, so a comparison error from a later element is never
    // reached. One that comes before the match fails the whole operator.
    auto eq = py_eq(*value, e);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (*eq) return true;
  }
  return false;
}

Result<BsonValue> op_index_of_array(const BsonValue& arg, const EvalContext& ctx) {
  const BsonArray* args = args_of(arg, 2, 4);
  if (args == nullptr) return std::unexpected(bare());
  auto array = eval((*args)[0], ctx);
  if (!array) return array;
  // Returns before the search value and bounds are evaluated, so a null array hides errors in
  // them.
  if (array->is_null()) return array;
  if (!array->is_array()) {
    return std::unexpected(
        wrong_type(40090, "$indexOfArray requires an array as a first argument, found: {}",
                   (*args)[0], *array, ctx.current));
  }
  const BsonArray& a = array->as_array();
  auto search = eval((*args)[1], ctx);
  if (!search) return search;
  int64_t start = 0;
  auto end = static_cast<int64_t>(a.size());
  if (args->size() >= 3) {
    auto v = eval((*args)[2], ctx);
    if (!v) return v;
    auto p = index_of_pos("$indexOfArray", "starting", *v);
    if (!p) return std::unexpected(std::move(p.error()));
    start = *p;
  }
  if (args->size() == 4) {
    auto v = eval((*args)[3], ctx);
    if (!v) return v;
    auto p = index_of_pos("$indexOfArray", "ending", *v);
    if (!p) return std::unexpected(std::move(p.error()));
    // The end can only shrink from the array size, which keeps the loop inside the array. The
    // start needs no upper clamp: one at or beyond the end skips the loop and gives -1. The loop
    // does rely on a non-negative start.
    if (*p < end) end = *p;
  }
  for (int64_t i = start; i < end; ++i) {
    auto eq = py_eq(a[static_cast<size_t>(i)], *search);
    if (!eq) return std::unexpected(std::move(eq.error()));
    // The position counts from the beginning of the array, not from the start bound.
    if (*eq) return static_cast<int32_t>(i);
  }
  return int32_t{-1};
}

Result<BsonValue> op_range(const BsonValue& arg, const EvalContext& ctx) {
  const BsonArray* args = args_of(arg, 2, 3);
  if (args == nullptr) return std::unexpected(bare());
  // The step defaults to 1. The two nulls are placeholders that are always overwritten, since
  // args_of demands at least two operands.
  BsonValue values[3] = {BsonNull{}, BsonNull{}, int32_t{1}};
  for (size_t i = 0; i < args->size(); ++i) {
    auto v = eval((*args)[i], ctx);
    if (!v) return v;
    values[i] = std::move(*v);
  }
  int64_t bounds[3] = {0, 0, 0};
  // Runs after all operands are evaluated, so an evaluation error in the step wins over a bad
  // start. Among bad values, the first in operand order is reported.
  for (int i = 0; i < 3; ++i) {
    auto b = range_int(values[i], i);
    if (!b) return std::unexpected(std::move(b.error()));
    bounds[i] = *b;
  }
  const auto [start, end, step] = bounds;
  // Tested before the empty-range shortcut, so equal bounds with step 0 still fail. It also keeps
  // zero out of the division below.
  if (step == 0) return std::unexpected(err(34449, "$range requires a non-zero step value"));
  BsonArray out;
  if (start == end || (step > 0 && start > end) || (step < 0 && start < end)) return out;
  // The bounds fit 32 bits, so these 64-bit differences and the negated step cannot overflow.
  const int64_t span = end > start ? end - start : start - end;
  const int64_t stride = step > 0 ? step : -step;
  // Division rounded up: from 0 to 10 by 3 gives (10 + 2) / 3 = 4, namely 0, 3, 6 and 9.
  const int64_t count = (span + stride - 1) / stride;
  if (count > kRangeMaxElements) return std::unexpected(bare());
  out.reserve(static_cast<size_t>(count));
  // The counter is 64-bit, so the last addition may step past the int32 range without overflow.
  // Values that enter the loop lie between the bounds, so the cast loses nothing. The count cap
  // does the job ArrayGrowth does elsewhere.
  for (int64_t i = start; step > 0 ? i < end : i > end; i += step) {
    out.emplace_back(static_cast<int32_t>(i));
  }
  return out;
}

}  // namespace morvalen_core::expressions
