// Accumulator operators in expression form ($sum of an array, $maxN, ...).
//
// The reductions run on the accumulators' own arithmetic (the exact sum,
// the extreme rule, the standard deviation and the percentile rank rule), so
// an expression and a `$group` stage agree to the last bit.
#include "morvalen_core/expressions_accumulators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "morvalen_core/expressions_dates.h"
#include "morvalen_core/group.h"

namespace morvalen_core::expressions {
namespace {

// Evaluates accumulator operators against a single document instead of a group. Sum, average,
// extremes and standard deviation collect their values through expr_acc_values, the N operators
// validate and evaluate theirs in nelem_n_and_input, and median and percentile go through a parsed
// spec. The collected values are then passed to the group helpers, which do the arithmetic or the
// selection. Nothing is kept between calls, and an error from an evaluation or a helper is passed
// up unchanged.
constexpr std::string_view kNotIntegral = "Value for 'n' must be of integral type, but found ";
constexpr std::string_view kMissingN = "Missing value for 'n'";
constexpr std::string_view kMissingInput = "Missing value for 'input'";
constexpr std::string_view kNotPositive = "'n' must be greater than 0, found ";
constexpr std::string_view kInputNotArray = "Input must be an array";

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

std::unexpected<Fallback> fail(int32_t code, std::string message) {
  return std::unexpected(Fallback::mongo(code, message));
}

// The values a reduction runs over: a one-element array operand stands for
// its element; an array result gives its elements (not flattened further),
// null gives none, any other value itself.
Result<BsonArray> expr_acc_values(const BsonValue& arg, const EvalContext& ctx) {
  // Only one level is unwrapped: ["$a"] evaluates "$a", so an array stored there yields its
  // elements, while ["$a", "$b"] is evaluated as a list of two in which an array stays one value.
  const BsonValue& expr = arg.is_array() && arg.as_array().size() == 1 ? arg.as_array()[0] : arg;
  auto v = eval(expr, ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_array()) return std::move(v->as_array());
  if (v->is_null()) return BsonArray{};
  return BsonArray{std::move(*v)};
}

// Strings are quoted so that the text "5" can be told from the number 5 in the message.
std::string nelem_render(const BsonValue& v) {
  if (v.is_string()) return "\"" + v.as_string() + "\"";
  return py_num_str(v);
}

// As returned by nelem_n_and_input, n is at least 1 and input is the evaluated array.
struct NAndInput {
  int64_t n = 0;
  BsonArray input;
};

// Settles 'n' completely before looking at 'input', so when both are wrong the error is about 'n'
// and 'input' is not evaluated.
Result<NAndInput> nelem_n_and_input(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return bare();
  const BsonDocument& doc = arg.as_document();
  const BsonValue* n_expr = doc.get("n");
  if (n_expr == nullptr) return fail(5787906, std::string(kMissingN));
  auto nv = eval(*n_expr, ctx);
  if (!nv) return std::unexpected(std::move(nv.error()));
  NAndInput out;
  if (nv->is_int32()) {
    out.n = nv->as_int32();
  } else if (nv->is_int64()) {
    out.n = nv->as_int64();
  } else if (nv->is_double()) {
    const double d = nv->as_double();
    // The finite test is needed because trunc(infinity) equals infinity and would pass as
    // integral. 2.0 is accepted as 2, while 2.5 is refused.
    if (!std::isfinite(d) || std::trunc(d) != d) {
      return fail(5787903, std::string(kNotIntegral) + nelem_render(*nv));
    }
    // Saturating: 2^63 and beyond read as the largest count.
    constexpr double kLimit = 9223372036854775808.0;
    // Casting a double outside the int64 range is undefined behaviour, so both ends are handled
    // before the cast. The limit 2^63 is exact as a double, unlike the largest int64, and -2^63
    // itself still fits and is cast.
    out.n = d >= kLimit   ? std::numeric_limits<int64_t>::max()
            : d < -kLimit ? std::numeric_limits<int64_t>::min()
                          : static_cast<int64_t>(d);
  } else if (nv->is_decimal()) {
    return bare();
  } else {
    return fail(5787902, std::string(kNotIntegral) + nelem_render(*nv));
  }
  // Tested after conversion, so -3.0 is reported as -3, and a huge negative double as the smallest
  // int64.
  if (out.n <= 0) return fail(5787908, std::string(kNotPositive) + std::to_string(out.n));
  const BsonValue* input_expr = doc.get("input");
  if (input_expr == nullptr) return fail(5787907, std::string(kMissingInput));
  auto input = eval(*input_expr, ctx);
  if (!input) return std::unexpected(std::move(input.error()));
  // A scalar or null is an error here, whereas expr_acc_values wraps the one and turns the other
  // into an empty list.
  if (!input->is_array()) return fail(5788200, std::string(kInputNotArray));
  out.input = std::move(input->as_array());
  return out;
}

Result<BsonValue> n_element(const BsonValue& arg, const EvalContext& ctx, group::NElemMode mode) {
  auto a = nelem_n_and_input(arg, ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  return group::nelem_result(mode, a->n, std::move(a->input));
}

// Feeds the numbers of the value list into an exact sum; other values are
// skipped.
Result<int64_t> sum_numbers(const BsonArray& values, group::Num& sum) {
  // Counts only what entered the sum, so that an average divides by the right number: [1, "a", 3]
  // gives a sum of 4 and a count of 2.
  int64_t count = 0;
  for (const BsonValue& v : values) {
    if (!v.is_number()) continue;
    if (auto r = sum.add(v); !r) return std::unexpected(std::move(r.error()));
    ++count;
  }
  return count;
}

Result<BsonValue> extreme(const BsonValue& arg, const EvalContext& ctx, bool max) {
  auto values = expr_acc_values(arg, ctx);
  if (!values) return std::unexpected(std::move(values.error()));
  // Stays empty until a value is kept, which separates an empty list from a real extreme.
  std::optional<BsonValue> best;
  for (BsonValue& v : *values) {
    // Elements can be moved out because the list is local and dropped afterwards.
    if (auto r = group::keep_extreme(best, std::move(v), max); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return best ? std::move(*best) : BsonValue();
}

Result<BsonValue> std_dev(const BsonValue& arg, const EvalContext& ctx, bool population) {
  auto values = expr_acc_values(arg, ctx);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<double> xs;
  for (const BsonValue& v : *values) {
    if (auto d = group::stat_f64(v)) xs.push_back(*d);
  }
  // The helper's flag has the opposite sense: $stdDevPop passes false and $stdDevSamp passes true.
  return group::std_dev_of(xs, !population);
}

// The operand is parsed into a spec before its input is evaluated, so a malformed operand fails
// first. Unlike expr_acc_values, nothing unwraps a one-element array here.
Result<BsonValue> percentile(const BsonValue& arg, const EvalContext& ctx, bool median) {
  auto spec = group::percentile_spec(arg, median ? "$median" : "$percentile");
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto input = eval(*spec->input, ctx);
  if (!input) return std::unexpected(std::move(input.error()));
  std::vector<double> xs;
  auto take = [&xs](const BsonValue& v) {
    if (auto d = group::percentile_f64(v)) xs.push_back(*d);
  };
  // An array contributes its elements, one level deep, and any other value is tried as a single
  // sample. Values without a percentile_f64 form are dropped in both cases.
  if (input->is_array()) {
    for (const BsonValue& v : input->as_array()) take(v);
  } else {
    take(*input);
  }
  return group::percentile_finalize(median, spec->ranks, std::move(xs));
}

}  // namespace

Result<BsonValue> op_sum_expr(const BsonValue& arg, const EvalContext& ctx) {
  auto values = expr_acc_values(arg, ctx);
  if (!values) return std::unexpected(std::move(values.error()));
  group::Num sum;
  // The count is not needed here. A list without numbers leaves the sum untouched and still goes
  // through into_bson, where op_avg_expr returns early.
  if (auto n = sum_numbers(*values, sum); !n) return std::unexpected(std::move(n.error()));
  return sum.into_bson();
}

Result<BsonValue> op_avg_expr(const BsonValue& arg, const EvalContext& ctx) {
  auto values = expr_acc_values(arg, ctx);
  if (!values) return std::unexpected(std::move(values.error()));
  group::Num sum;
  auto n = sum_numbers(*values, sum);
  if (!n) return std::unexpected(std::move(n.error()));
  // Without this a list such as ["a"] would be averaged over a count of zero.
  if (*n == 0) return BsonValue();
  // The expression form has no magnitude limit on an integer sum.
  return group::num_average(sum, *n, false);
}

Result<BsonValue> op_max_expr(const BsonValue& arg, const EvalContext& ctx) {
  return extreme(arg, ctx, true);
}

Result<BsonValue> op_min_expr(const BsonValue& arg, const EvalContext& ctx) {
  return extreme(arg, ctx, false);
}

Result<BsonValue> op_median_expr(const BsonValue& arg, const EvalContext& ctx) {
  return percentile(arg, ctx, true);
}

Result<BsonValue> op_percentile_expr(const BsonValue& arg, const EvalContext& ctx) {
  return percentile(arg, ctx, false);
}

Result<BsonValue> op_std_dev_pop_expr(const BsonValue& arg, const EvalContext& ctx) {
  return std_dev(arg, ctx, true);
}

Result<BsonValue> op_std_dev_samp_expr(const BsonValue& arg, const EvalContext& ctx) {
  return std_dev(arg, ctx, false);
}

Result<BsonValue> op_first_n_expr(const BsonValue& arg, const EvalContext& ctx) {
  return n_element(arg, ctx, group::NElemMode::kFirstN);
}

Result<BsonValue> op_last_n_expr(const BsonValue& arg, const EvalContext& ctx) {
  return n_element(arg, ctx, group::NElemMode::kLastN);
}

Result<BsonValue> op_max_n_expr(const BsonValue& arg, const EvalContext& ctx) {
  return n_element(arg, ctx, group::NElemMode::kMaxN);
}

Result<BsonValue> op_min_n_expr(const BsonValue& arg, const EvalContext& ctx) {
  return n_element(arg, ctx, group::NElemMode::kMinN);
}

}  // namespace morvalen_core::expressions
