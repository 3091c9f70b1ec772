// The window functions of `$setWindowFields` that are not accumulators:
// `$shift`, the per-partition sequences (`$locf`, `$linearFill`,
// `$expMovingAvg`) and the time-series functions over a frame
// (`$derivative`, `$integral`). Ranks and accumulator frames are assembled
// in windowfields.cpp.
#include <cmath>
#include <optional>

#include "morvalen_core/expressions.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_core::windowfields {
namespace {

// Computes window function values for one partition, reading documents without changing them. A
// slot is a place in the partition's sort order, and slots[slot] gives the index of its document
// in docs; range vectors are indexed by slot, not by document. compute_partition asks
// partition_sequence for a field's whole column before its slot loop, while shift_value and
// ts_window_value run for one slot at a time. Input a function does not take ends in the bare
// signal, and evaluation errors are passed on unchanged.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// An expression's value on one document; the missing marker reads as null,
// as a missing field does.
Result<BsonValue> eval_on(const BsonValue& expr, const BsonDocument& doc,
                          const BsonDocument& vars) {
  auto v = expressions::eval(expr, expressions::EvalContext{doc, vars});
  if (v && v->is_undefined()) return BsonValue();
  return v;
}

// A double, int32 or int64 as a double; nothing for every other value.
std::optional<double> numeric_input(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return static_cast<double>(v.as_int32());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return std::nullopt;
}

// The input of every slot in slot order.
Result<std::vector<BsonValue>> eval_slots(const BsonValue& expr, std::span<const size_t> slots,
                                          std::span<const BsonDocument> docs,
                                          const BsonDocument& vars) {
  std::vector<BsonValue> out;
  out.reserve(slots.size());
  for (size_t pos : slots) {
    auto v = eval_on(expr, docs[pos], vars);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Each average is prev * (1 - alpha) + x * alpha, seeded with the first input unchanged. With N =
// 3, alpha is 0.5, so inputs 10, 20, 40 give 10, 15, 27.5.
Result<std::vector<BsonValue>> ema_sequence(const BsonDocument& arg, std::span<const size_t> slots,
                                            std::span<const BsonDocument> docs,
                                            const BsonDocument& vars) {
  auto alpha = ema_alpha(arg);
  if (!alpha) return std::unexpected(std::move(alpha.error()));
  // The dereference relies on check_out_field having refused an argument without `input`.
  auto inputs = eval_slots(*arg.get("input"), slots, docs, vars);
  if (!inputs) return inputs;
  const double keep = 1 - *alpha;
  std::vector<BsonValue> out;
  out.reserve(inputs->size());
  double prev = 0;
  for (size_t i = 0; i < inputs->size(); ++i) {
    const auto x = numeric_input((*inputs)[i]);
    // One null, missing or otherwise non-numeric input refuses the whole sequence; no slot is
    // skipped.
    if (!x) return bare();
    prev = i == 0 ? *x : prev * keep + *x * *alpha;
    out.emplace_back(prev);
  }
  return out;
}

// Fills in place: null, 5, null, 7, null becomes null, 5, 5, 7, 7. Leading nulls stay, having
// nothing before them to carry.
Result<std::vector<BsonValue>> locf_sequence(const BsonValue& expr, std::span<const size_t> slots,
                                             std::span<const BsonDocument> docs,
                                             const BsonDocument& vars) {
  auto values = eval_slots(expr, slots, docs, vars);
  if (!values) return values;
  std::optional<size_t> last;
  for (size_t i = 0; i < values->size(); ++i) {
    if (!(*values)[i].is_null()) {
      last = i;
    } else if (last) {
      (*values)[i] = (*values)[*last];
    }
  }
  return values;
}

// Interpolates by distance along the sort value, not by slot count: sort values 0, 1, 4 with
// inputs 10, null, 30 fill the gap with 1 / 4 * 20 + 10 = 15. Nulls before the first known value
// or after the last stay null.
Result<std::vector<BsonValue>> linear_fill_sequence(const BsonValue& expr,
                                                    std::span<const size_t> slots,
                                                    std::span<const BsonDocument> docs,
                                                    const RangeVector& xs,
                                                    const BsonDocument& vars) {
  if (!xs) return bare();
  auto values = eval_slots(expr, slots, docs, vars);
  if (!values) return values;
  std::vector<size_t> listed;
  for (size_t i = 0; i < values->size(); ++i) {
    if (!(*values)[i].is_null()) listed.push_back(i);
  }
  // Without a pair there is nothing to fill, and a lone known value passes through even when it is
  // not a number.
  if (listed.size() < 2) return values;
  // Every pair is checked before anything is filled, so a bad pair late in
  // the partition refuses the whole stage.
  for (size_t k = 0; k + 1 < listed.size(); ++k) {
    const size_t a = listed[k];
    const size_t b = listed[k + 1];
    // Two neighbouring known values at the same sort value would make the fill divide by zero.
    if (!numeric_input((*values)[a]) || !numeric_input((*values)[b]) || (*xs)[a] == (*xs)[b]) {
      return bare();
    }
  }
  for (size_t k = 0; k + 1 < listed.size(); ++k) {
    const size_t a = listed[k];
    const size_t b = listed[k + 1];
    // The loop above proved both ends numeric. Only slots strictly between them are written, so
    // known values keep their own type while filled ones are doubles.
    const double ya = *numeric_input((*values)[a]);
    const double yb = *numeric_input((*values)[b]);
    const double xa = (*xs)[a];
    const double xb = (*xs)[b];
    for (size_t j = a + 1; j < b; ++j) {
      (*values)[j] = BsonValue(((*xs)[j] - xa) / (xb - xa) * (yb - ya) + ya);
    }
  }
  return values;
}

}  // namespace

bool is_partition_sequence(std::string_view f) {
  return f == "$locf" || f == "$linearFill" || f == "$expMovingAvg";
}

Result<std::vector<BsonValue>> partition_sequence(const OutField& field,
                                                  std::span<const size_t> slots,
                                                  std::span<const BsonDocument> docs,
                                                  const RangeVector& values,
                                                  const BsonDocument& vars) {
  if (field.function == "$expMovingAvg") {
    return ema_sequence(field.argument->as_document(), slots, docs, vars);
  }
  if (field.function == "$locf") return locf_sequence(*field.argument, slots, docs, vars);
  // Every remaining name lands here, so a name added to is_partition_sequence needs its own branch
  // above.
  return linear_fill_sequence(*field.argument, slots, docs, values, vars);
}

Result<BsonValue> shift_value(const BsonDocument& arg, size_t slot, std::span<const size_t> slots,
                              std::span<const BsonDocument> docs, const BsonDocument& vars) {
  const BsonValue* output = arg.get("output");
  const BsonValue* by = arg.get("by");
  if (output == nullptr || by == nullptr || !(by->is_int32() || by->is_int64())) return bare();
  const int64_t offset = by->is_int32() ? by->as_int32() : by->as_int64();
  // 128 bits: an offset near the int64 limits must not wrap into range.
  const __int128 target = static_cast<__int128>(slot) + offset;
  if (target >= 0 && target < static_cast<__int128>(slots.size())) {
    // `output` is evaluated on the target slot's document, whereas `default` below is evaluated on
    // the current one. At slot 0, `by` -1 gives target -1 and so takes the default, or null
    // without one.
    return eval_on(*output, docs[slots[static_cast<size_t>(target)]], vars);
  }
  if (const BsonValue* def = arg.get("default")) return eval_on(*def, docs[slots[slot]], vars);
  return BsonValue();
}

Result<double> ema_alpha(const BsonDocument& arg) {
  const BsonValue* n = arg.get("N");
  const BsonValue* alpha = arg.get("alpha");
  // True when both or neither are given: exactly one of `N` and `alpha` must be present.
  if ((n == nullptr) == (alpha == nullptr)) return bare();
  if (n != nullptr) {
    int64_t count = 0;
    if (n->is_int32()) {
      count = n->as_int32();
    } else if (n->is_int64()) {
      count = n->as_int64();
    } else {
      return bare();
    }
    if (count <= 0) return bare();
    // The count becomes a double before the addition, so the largest int64 cannot overflow. N = 1
    // gives alpha 1, which makes the average follow the input exactly.
    return 2.0 / (static_cast<double>(count) + 1.0);
  }
  if (!alpha->is_double()) return bare();
  const double a = alpha->as_double();
  // Written as a negated range test so that NaN is refused too.
  if (!(a > 0 && a < 1)) return bare();
  return a;
}

Result<BsonValue> ts_window_value(std::string_view name, const BsonDocument& arg, Frame frame,
                                  std::span<const size_t> slots, std::span<const BsonDocument> docs,
                                  const RangeVector& values, const RangeVector& dates,
                                  const BsonDocument& vars) {
  const std::vector<double>* xs = nullptr;
  double scale = 1;
  if (const BsonValue* unit = arg.get("unit")) {
    if (!unit->is_string()) return bare();
    const auto ms = window_unit_ms(unit->as_string());
    if (!ms || !dates) return bare();
    xs = &*dates;
    // Dates are in milliseconds, so dividing by the unit's length gives a rate per unit: from 10
    // to 30 over 7200000 ms with unit "hour" is 20 / 2 = 10.
    scale = static_cast<double>(*ms);
  } else {
    if (!values) return bare();
    xs = &*values;
  }
  const BsonValue* input = arg.get("input");
  if (input == nullptr) return bare();
  std::vector<std::pair<double, double>> points;
  // An empty frame has high below low and reads nothing, which later gives null for `$derivative`
  // and 0 for `$integral`.
  for (int64_t k = frame.low; k <= frame.high; ++k) {
    const auto slot = static_cast<size_t>(k);
    auto v = eval_on(*input, docs[slots[slot]], vars);
    if (!v) return std::unexpected(std::move(v.error()));
    const auto y = numeric_input(*v);
    if (!y) return bare();
    points.emplace_back((*xs)[slot] / scale, *y);
  }
  if (name == "$derivative") {
    // Only the frame's two end points set the slope, though every input in between must still be
    // numeric. Equal end positions give null instead of a division by zero.
    if (points.size() < 2 || points.front().first == points.back().first) return BsonValue();
    return BsonValue((points.back().second - points.front().second) /
                     (points.back().first - points.front().first));
  }
  double area = 0;
  // Sums trapezoids between neighbouring points: (0, 2), (2, 4), (3, 4) give 6 + 4 = 10. Comparing
  // k + 1 with the size keeps an empty list from wrapping below zero.
  for (size_t k = 0; k + 1 < points.size(); ++k) {
    area +=
        (points[k].second + points[k + 1].second) * (points[k + 1].first - points[k].first) * 0.5;
  }
  return BsonValue(area);
}

}  // namespace morvalen_core::windowfields
