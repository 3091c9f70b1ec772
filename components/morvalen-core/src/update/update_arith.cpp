// The arithmetic update operators "$inc", "$mul", "$min", "$max" and "$bit",
// and the diagnostics the store asks for when "$inc" or "$mul" declined.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "morvalen_core/decimal.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"
#include "update_internal.h"

namespace morvalen_core::update {
namespace {

using detail::bare;
using detail::ok;

// Takes the value at 128 bits, so callers can test an exact sum or product before any narrowing
// cast has lost bits.
bool fits_int32(__int128 v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}
bool fits_int64(__int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Gives the value only for the two integer kinds. A whole double such as 3.0 yields nothing, which
// sends arith to its floating branch and makes "$bit" reject the operand. The wide return type
// lets callers add or multiply two results without overflow.
std::optional<__int128> as_integer(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;
}

// Expects an int32, an int64 or a double, because other kinds fall through to the last accessor.
// Callers rule them out first. An int64 beyond 2^53 may be rounded here.
double as_double(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return v.as_double();
}

// A double zero or a finite Decimal128 zero (any sign, any exponent).
bool is_float_zero(const BsonValue& v) {
  if (v.is_double()) return v.as_double() == 0.0;
  if (v.is_decimal()) {
    auto d = decimal::from_bson(v);
    // A decimal that from_bson cannot convert counts as not zero, so the caller keeps the computed
    // result.
    return d && d->is_zero();
  }
  return false;
}

// Runs "$inc" or "$mul" over each field of the operator's argument. Fields are written one after
// another, so a failure on a later field leaves the earlier ones changed in doc. The driver copes
// with this by passing a working copy that it drops on error.
Result<void> apply_arith(BsonDocument& doc, const BsonDocument& arg, const detail::OpContext& ctx,
                         bool multiply) {
  // Stands in for a missing field. "$inc" by 5 then stores 5, and "$mul" by 5 stores int32 0,
  // because arith picks the result kind from both sides.
  static const BsonValue kZero(int32_t{0});
  for (const auto& [field, operand] : arg) {
    auto r = detail::for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* found = paths::get_path(doc, p);
      if (found != nullptr && !found->is_number()) return bare();
      const BsonValue& current = found != nullptr ? *found : kZero;
      std::optional<BsonValue> next = arith(current, operand, multiply);
      if (!next) return bare();
      // Multiplying a floating zero keeps the stored zero: its kind, sign
      // and exponent survive.
      if (multiply && found != nullptr && is_float_zero(*found) && is_float_zero(*next)) {
        next = *found;
      }
      return update::set_path(doc, p, std::move(*next));
    });
    if (!r) return r;
  }
  return ok();
}

// Shared by "$min" and "$max", which differ only in the sign they look for. With 5 stored and 3
// given, cmp is negative: "$min" writes 3 and "$max" leaves 5.
Result<void> apply_min_max(BsonDocument& doc, const BsonDocument& arg, const detail::OpContext& ctx,
                           bool want_less) {
  for (const auto& [field, value] : arg) {
    auto r = detail::for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      // A missing field takes the operand directly. There is nothing to compare, so the
      // comparability test below does not apply.
      if (current == nullptr) return update::set_path(doc, p, value);
      // Both sides must be comparable before order::cmp is asked for a verdict; otherwise the
      // update is declined.
      if (!order::is_comparable(value) || !order::is_comparable(*current)) return bare();
      const auto c = order::cmp(value, *current);
      // The test is strict, so a value that compares equal leaves the stored one alone, along with
      // its numeric kind.
      if (want_less ? c < 0 : c > 0) return update::set_path(doc, p, value);
      return ok();
    });
    if (!r) return r;
  }
  return ok();
}

// Passed to fmt as an argument and not as the format string, so its braces are not doubled.
constexpr std::string_view kBitFormat = "{$bit: {field: {and/or/xor: #}}";

enum class BitOp : uint8_t { kAnd, kOr, kXor };
// One parsed operation with its operand widened to 64 bits. The steps of a field are applied in
// the order they were written.
struct BitStep {
  BitOp op;
  int64_t operand;
};

// Checks a "$bit" specification before any path is expanded.
Result<std::vector<BitStep>> read_bit_spec(const BsonValue& spec) {
  const BsonDocument* d = spec.get_if<BsonDocument>();
  if (d == nullptr) {
    return detail::spec_error(
        2, fmt::format("The $bit modifier is not compatible with a {}. You must pass in an "
                       "embedded document: {}",
                       detail::type_name(spec), kBitFormat));
  }
  if (d->empty()) {
    return detail::spec_error(
        2, fmt::format("You must pass in at least one bitwise operation. The format is: {}",
                       kBitFormat));
  }
  std::vector<BitStep> steps;
  // The name is checked before the operand, so an unknown operator is reported even when its
  // operand has the wrong type too.
  for (const auto& [name, operand] : *d) {
    BitOp op;
    if (name == "and") {
      op = BitOp::kAnd;
    } else if (name == "or") {
      op = BitOp::kOr;
    } else if (name == "xor") {
      op = BitOp::kXor;
    } else {
      return detail::spec_error(
          2, fmt::format("The $bit modifier only supports 'and', 'or', and 'xor', not '{}' which "
                         "is an unknown operator: {{{}: {}}}",
                         name, name, render_value(operand)));
    }
    auto n = as_integer(operand);
    if (!n) {
      return detail::spec_error(
          2, fmt::format("The $bit modifier field must be an Integer(32/64 bit); a '{}' is not "
                         "supported here: {{{}: {}}}",
                         detail::type_name(operand), name, render_value(operand)));
    }
    // The cast loses nothing, because as_integer takes its value from an int32 or an int64.
    steps.push_back({op, static_cast<int64_t>(*n)});
  }
  return steps;
}

// One visit of the "$inc" and "$mul" fields of an update document, for the
// diagnostics. `visit` returns true to stop.
template <typename F>
void visit_arith_fields(const BsonDocument& update, F&& visit) {
  // Walks operators and fields in document order, so the diagnostic returned belongs to the first
  // offending field. An operator whose argument is not a document is passed over.
  for (const auto& [op, arg] : update) {
    if (op != "$inc" && op != "$mul") continue;
    if (!arg.is_document()) continue;
    for (const auto& [field, operand] : arg.as_document()) {
      if (visit(op, field, operand)) return;
    }
  }
}

// Gives "c" for "a.b.c" and the whole path when it has no dot.
std::string_view last_component(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

}  // namespace

namespace detail {

Result<void> op_inc(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  return apply_arith(doc, arg, ctx, false);
}
Result<void> op_mul(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  return apply_arith(doc, arg, ctx, true);
}
Result<void> op_min(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  return apply_min_max(doc, arg, ctx, true);
}
Result<void> op_max(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  return apply_min_max(doc, arg, ctx, false);
}

// Parses each field's specification once, then applies the same steps at every concrete path that
// the field expands to. A field's specification is read only when its turn comes, after earlier
// fields have been written to doc.
Result<void> op_bit(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, spec] : arg) {
    auto steps = read_bit_spec(spec);
    if (!steps) return std::unexpected(std::move(steps.error()));
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      // A missing field starts from 0, so "and" leaves 0 while "or" and "xor" yield the operand.
      int64_t value = 0;
      if (current != nullptr) {
        auto n = as_integer(*current);
        if (!n) {
          const BsonValue* id = doc.get("_id");
          return doc_error(
              2, fmt::format("Cannot apply $bit to a value of non-integral type._id: "
                             "{} has the field {} of non-integer type {}",
                             render_value(id ? *id : BsonValue()), p, type_name(*current)));
        }
        value = static_cast<int64_t>(*n);
      }
      // Each step works on the result of the one before. Starting from 5, {and: 3, or: 6, xor: 2}
      // goes 1, then 7, then 5.
      for (const BitStep& s : *steps) {
        switch (s.op) {
          case BitOp::kAnd:
            value &= s.operand;
            break;
          case BitOp::kOr:
            value |= s.operand;
            break;
          case BitOp::kXor:
            value ^= s.operand;
            break;
        }
      }
      BsonValue stored =
          fits_int32(value) ? BsonValue(static_cast<int32_t>(value)) : BsonValue(value);
      return update::set_path(doc, p, std::move(stored));
    });
    if (!r) return r;
  }
  return ok();
}

}  // namespace detail

// Computes one sum or product, or nothing when the operand kinds do not fit or the result cannot
// be held. The kinds are tried in a fixed order: a decimal on either side makes the result a
// decimal, two integers stay integer, and the remaining numeric pairs become a double.
std::optional<BsonValue> arith(const BsonValue& current, const BsonValue& operand, bool multiply) {
  if (operand.is_bool() || !current.is_number()) return std::nullopt;
  if (current.is_decimal() || operand.is_decimal()) {
    auto a = decimal::from_bson(current);
    auto b = decimal::from_bson(operand);
    if (!a || !b) return std::nullopt;
    auto r = multiply ? decimal::mul(*a, *b) : decimal::add(*a, *b);
    if (!r) return std::nullopt;
    return decimal::to_bson(*r);
  }
  auto ia = as_integer(current);
  auto ib = as_integer(operand);
  if (ia && ib) {
    // Both fit 64 bits, so the exact result fits 128.
    const __int128 r = multiply ? *ia * *ib : *ia + *ib;
    if (!fits_int64(r)) return std::nullopt;
    // An int64 on either side keeps the result int64, so int64 2 plus int32 3 is int64 5. Two
    // int32 values widen only when they must: 2147483647 plus 1 gives int64 2147483648.
    if (current.is_int64() || operand.is_int64() || !fits_int32(r)) {
      return BsonValue(static_cast<int64_t>(r));
    }
    return BsonValue(static_cast<int32_t>(r));
  }
  // At least one side is a double here, since integer pairs and decimals have already returned.
  // The test also turns away operands that are not numbers, which as_double could not read.
  if (operand.is_double() || operand.is_int32() || operand.is_int64()) {
    const double a = as_double(current);
    const double b = as_double(operand);
    return BsonValue(multiply ? a * b : a + b);
  }
  return std::nullopt;
}

// Reports the first "$inc" or "$mul" field whose operand or stored value is not a number. The flag
// in the result tells the two apart: false when the update itself is at fault, true when the
// stored document is. It reads doc without changing it.
std::optional<ArithTypeError> arith_type_error(const BsonDocument& doc,
                                               const BsonDocument& update) {
  std::optional<ArithTypeError> out;
  visit_arith_fields(update, [&](std::string_view op, const std::string& field,
                                 const BsonValue& operand) {
    const std::string_view verb = op == "$inc" ? "increment" : "multiply";
    if (!operand.is_number()) {
      out = ArithTypeError{fmt::format("Cannot {} with non-numeric argument: {{{}: {}}}", verb,
                                       field, render_value(operand)),
                           false};
      return true;
    }
    // A positional path names no concrete place yet, so no stored value can be looked up. Its
    // operand has already been checked above.
    if (detail::looks_positional(field)) return false;
    const BsonValue* current = paths::get_path(doc, field);
    if (current != nullptr && !current->is_number()) {
      out = ArithTypeError{
          fmt::format("Cannot apply {} to a value of non-numeric type. {} has the field '{}' of "
                      "non-numeric type {}",
                      op, render_doc_id(doc), last_component(field), detail::type_name(*current)),
          true};
      return true;
    }
    return false;
  });
  return out;
}

// Repeats the integer arithmetic of arith to find the first field whose exact result leaves the
// int64 range, for example 9223372036854775807 plus 1. Every field is checked against doc as
// given, not against the results of earlier fields.
std::optional<std::string> arith_overflow_error(const BsonDocument& doc,
                                                const BsonDocument& update) {
  std::optional<std::string> out;
  visit_arith_fields(
      update, [&](std::string_view op, const std::string& field, const BsonValue& operand) {
        if (detail::looks_positional(field)) return false;
        const BsonValue* current = paths::get_path(doc, field);
        // A missing field counts as 0, and 0 plus or times an int64 cannot overflow.
        if (current == nullptr) return false;
        auto a = as_integer(*current);
        auto b = as_integer(operand);
        if (!a || !b) return false;
        const __int128 r = op == "$mul" ? *a * *b : *a + *b;
        if (fits_int64(r)) return false;
        const std::string text = current->is_int64()
                                     ? fmt::format("(NumberLong){}", current->as_int64())
                                     : query::bson_value_repr(*current);
        out = fmt::format("Failed to apply {} operations to current value ({}) for document {}", op,
                          text, render_doc_id(doc));
        return true;
      });
  return out;
}

// Looks at the document after the update and tells whether a field targeted by "$inc" or "$mul"
// now holds a double NaN. A decimal NaN is not counted, and positional paths are skipped because
// they cannot be looked up directly.
bool arith_wrote_nan(const BsonDocument& updated, const BsonDocument& update) {
  for (std::string_view op : {"$inc", "$mul"}) {
    const BsonValue* arg = update.get(op);
    if (arg == nullptr || !arg->is_document()) continue;
    for (const auto& entry : arg->as_document()) {
      if (detail::looks_positional(entry.first)) continue;
      const BsonValue* v = paths::get_path(updated, entry.first);
      if (v != nullptr && v->is_double() && std::isnan(v->as_double())) return true;
    }
  }
  return false;
}

}  // namespace morvalen_core::update
