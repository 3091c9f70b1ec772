// Range and multirange values: int4range, int8range, numrange, tsrange,
// tstzrange, daterange, the session's own range types, and multiranges of
// all of them.
//
// Values travel as their canonical text in a BSON string; these functions
// parse that text when the structure is needed and render what they build.
// Bounds are held as text in the element type's own form and are cast to
// the element type whenever they are compared. Pure functions; the casts
// read the calling thread's registries, so any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan::range {

struct Range {
  std::optional<std::string> lower;  // absent: minus infinity
  std::optional<std::string> upper;  // absent: plus infinity
  bool empty = false;
  bool lower_inc = false;
  bool upper_inc = false;
  friend bool operator==(const Range&, const Range&) = default;
};

inline Range empty_range() {
  Range r;
  r.empty = true;
  return r;
}

struct RangeElement {
  std::string type;  // "int4", "numeric", a user range's subtype
  bool discrete = false;
};

// The element type of a built-in or session range type, or nothing.
std::optional<RangeElement> range_element(std::string_view range_type);
// The element type's OID; 25 (text) when it has none.
int64_t range_element_oid(std::string_view range_type);
// "lower"/"upper" give the element type, every other accessor "bool".
std::string accessor_result_type(std::string_view accessor, std::string_view element_type);

// The literal read, not yet canonical.
Result<Range> parse_literal(std::string_view text);
// The literal read and canonicalised for `range_type`.
Result<Range> from_text(std::string_view text, std::string_view range_type);
// range_type(lower[, upper[, flags]]). With `null_flags_error` a null flags
// argument is an error, else it gives the empty range.
Result<Range> from_args(std::span<const morvalen_core::BsonValue> args, std::string_view range_type,
                        bool null_flags_error);
// Bounds in their canonical text, discrete ranges as [lower,upper), an
// empty range where the bounds meet without both being inclusive.
Result<Range> canonicalise(Range r, std::string_view element_type, bool discrete);
// The canonical text of one bound: cast to the element type and back.
Result<std::optional<std::string>> canonical_bound(std::string_view element_type,
                                                   std::optional<std::string> bound);
// The next value of a discrete element type; the element type's range
// error past its largest value.
Result<std::string> step(std::string_view bound, std::string_view element_type);
// The SQL ordering of two bounds of `element_type`.
Result<Ordering> compare_bounds(std::string_view a, std::string_view b,
                                std::string_view element_type);
// The bound as written inside a range literal (quoted where needed).
std::optional<std::string> quote_bound(const std::optional<std::string>& bound);
std::string render(const Range& r);
// A range whose bounds are UTC timestamp texts, shown in `zone`.
Result<std::string> render_in_zone(std::string_view text, const TimeZoneSetting& zone);
// lower, upper, isempty, lower_inc, upper_inc, lower_inf, upper_inf.
Result<morvalen_core::BsonValue> accessor(std::string_view name, const Range& r,
                                          std::string_view element_type);

// ---------------------------------------------------------------------------
// Multiranges: ordered lists of non-empty ranges that neither overlap nor
// touch.

// The member range type of a built-in or session multirange type.
std::optional<std::string> multirange_member(std::string_view multirange_type);
// int4range -> int4multirange, mytime -> mytime_multirange.
std::string multirange_name_for(std::string_view range_type);
// The member texts of "{...}", untrimmed.
Result<std::vector<std::string>> split_members(std::string_view text);
Result<std::vector<Range>> multirange_from_text(std::string_view text,
                                                std::string_view multirange_type);
Result<std::vector<Range>> multirange_from_args(std::span<const morvalen_core::BsonValue> args,
                                                std::string_view multirange_type);
// Empty members dropped, sorted by lower bound, overlapping and adjacent
// members merged.
Result<std::vector<Range>> normalise_multirange(std::vector<Range> ranges,
                                                std::string_view range_type);
std::string render_multirange(std::span<const Range> ranges);
Result<std::string> render_multirange_in_zone(std::string_view text, const TimeZoneSetting& zone);
// The text a tstzrange or tstzmultirange value casts to: its bounds shown
// in the session's zone, as the output shows them. None for another type or
// a value that is not a text.
std::optional<Result<std::string>> zoned_range_text(std::string_view type,
                                                    const morvalen_core::BsonValue& value,
                                                    const TimeZoneSetting& zone);
// The accessors on the whole: upper* from the last member, the rest from
// the first; an empty multirange answers as the empty range.
Result<morvalen_core::BsonValue> multirange_accessor(std::string_view name,
                                                     std::span<const Range> ranges,
                                                     std::string_view element_type);

}  // namespace morvalen_pgplan::range
