// Range constructor and accessor calls over folded argument values.
#include "morvalen_pgplan/range_fold.h"

#include <pg_query/pg_query.pb-c.h>

#include "fold_internal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

// The names alone don't prove a range call, since lower and upper are also text functions.
// range_accessor_fold therefore checks the type as well.
constexpr std::string_view kAccessors[] = {"lower",     "upper",     "isempty",  "lower_inc",
                                           "upper_inc", "lower_inf", "upper_inf"};

}  // namespace

bool is_range_accessor_name(std::string_view name) {
  for (std::string_view a : kAccessors) {
    if (a == name) return true;
  }
  return false;
}

// The outer optional and the inner Result say different things: nullopt means the name or type
// isn't a range accessor and the caller may try something else, while an error means it is one and
// evaluating it failed.
std::optional<Result<RangeAccessorValue>> range_accessor_fold(std::string_view accessor,
                                                              const BsonValue& argument,
                                                              std::string_view range_type) {
  if (!is_range_accessor_name(accessor)) return std::nullopt;
  const std::optional<std::string> member = range::multirange_member(range_type);
  // For a multirange the element type comes from its member range; for a plain range, from the
  // range type itself. A type that is neither has no element and ends the fold.
  const auto element = range::range_element(member ? std::string_view(*member) : range_type);
  if (!element) return std::nullopt;
  std::string result_type = range::accessor_result_type(accessor, element->type);
  // A NULL argument still reports the accessor's result type, which is why that type is worked out
  // first.
  if (argument.is_null()) return RangeAccessorValue{BsonValue(), std::move(result_type)};
  // A value without a text form reads as the empty text and fails as that.
  auto cast = cast_value(argument, "text");
  const std::string text = cast && cast->is_string() ? cast->as_string() : std::string();
  // The argument is a range value already. Bounds stored before they named
  // their offset are UTC instants, which the session's zone must not move a
  // second time.
  std::optional<PlanTimezoneScope> utc;
  if (element->type == "timestamptz") utc.emplace(TimeZoneSetting::utc());
  Result<BsonValue> value = [&]() -> Result<BsonValue> {
    if (member) {
      auto ranges = range::multirange_from_text(text, range_type);
      if (!ranges) return std::unexpected(std::move(ranges.error()));
      return range::multirange_accessor(accessor, *ranges, element->type);
    }
    auto r = range::from_text(text, range_type);
    if (!r) return std::unexpected(std::move(r.error()));
    return range::accessor(accessor, *r, element->type);
  }();
  if (!value) return std::unexpected(std::move(value.error()));
  return RangeAccessorValue{std::move(*value), std::move(result_type)};
}

// Evaluates the call's first argument and folds it, keeping only the value and dropping the result
// type. args[0] may be read only after range_accessor has recognised the call.
std::optional<Result<BsonValue>> range_accessor_value(const PgQuery__FuncCall& call,
                                                      std::span<const BsonValue> params) {
  const std::optional<RangeAccessor> accessor = range_accessor(call);
  if (!accessor) return std::nullopt;
  auto argument = const_value(call.args[0], params);
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto folded = range_accessor_fold(fold::function_name(call), *argument, accessor->range_type);
  if (!folded) return std::nullopt;
  if (!*folded) return std::unexpected(std::move(folded->error()));
  return std::move((*folded)->value);
}

// As in range_accessor_fold, nullopt means the type isn't a range or multirange, and a failed
// build is an error inside the optional.
std::optional<Result<BsonValue>> range_constructor_fold(std::string_view type,
                                                        std::span<const BsonValue> args,
                                                        RangeConstructorForm form) {
  const bool is_range = range::range_element(type).has_value();
  const bool is_multirange = !is_range && range::multirange_member(type).has_value();
  if (!is_range && !is_multirange) return std::nullopt;
  // A lone string literal is the text form of the whole range, as in int4range('[1,5)'), so it is
  // cast to the type and not taken as a lower bound. This must come before both from_args calls.
  if (form.single_string_literal && args.size() == 1) return cast_value(args[0], type);
  if (is_multirange) {
    auto ranges = range::multirange_from_args(args, type);
    if (!ranges) return std::unexpected(std::move(ranges.error()));
    return BsonValue(range::render_multirange(*ranges));
  }
  // False only when a third argument, the bound flags, is present and came from a parameter. Two
  // arguments give true whatever the form says, and so do three with literal flags.
  const bool null_flags_error = !(args.size() > 2 && form.flags_from_parameter);
  auto r = range::from_args(args, type, null_flags_error);
  if (!r) return std::unexpected(std::move(r.error()));
  // The range is returned in its rendered form, as the multirange above is, which is the kind of
  // value range_accessor_fold reads back through its text.
  return BsonValue(range::render(*r));
}

}  // namespace morvalen_pgplan
