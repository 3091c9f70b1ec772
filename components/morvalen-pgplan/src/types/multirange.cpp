// Multirange values: the member type, the literal, the normal form.
#include <algorithm>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan::range {
namespace {

using morvalen_core::BsonValue;

// Pairs a multirange type with the range type of its members. multirange_member searches this
// table before it asks user_multirange_member, so a built-in name wins over a user type of the
// same name.
constexpr std::pair<std::string_view, std::string_view> kBuiltinMultiranges[] = {
    {"int4multirange", "int4range"}, {"int8multirange", "int8range"},
    {"nummultirange", "numrange"},   {"tsmultirange", "tsrange"},
    {"tstzmultirange", "tstzrange"}, {"datemultirange", "daterange"},
};

Error malformed(std::string_view trimmed) {
  return Error::invalid_text("malformed multirange literal: \"" + std::string(trimmed) + "\"");
}

Error no_member_type(std::string_view type) {
  return Error::unsupported("the " + std::string(type) + " type");
}

// Lower bounds in multirange order: absent first, then by value, and of
// two equal bounds the inclusive one first.
Result<bool> lower_before(const Range& a, const Range& b, std::string_view element) {
  // Two absent bounds give false in both directions. That keeps the order strict, as the merge in
  // normalise_multirange needs.
  if (!a.lower) return b.lower.has_value();
  if (!b.lower) return false;
  auto o = compare_bounds(*a.lower, *b.lower, element);
  if (!o) return std::unexpected(std::move(o.error()));
  if (*o != Ordering::Equal) return *o == Ordering::Less;
  return a.lower_inc && !b.lower_inc;
}

}  // namespace

std::optional<std::string> multirange_member(std::string_view multirange_type) {
  for (const auto& [name, member] : kBuiltinMultiranges) {
    if (name == multirange_type) return std::string(member);
  }
  return user_multirange_member(multirange_type);
}

// Replaces the first "range" in the name, so "int4range" becomes "int4multirange". A name without
// that word, such as "span", becomes "span_multirange".
std::string multirange_name_for(std::string_view range_type) {
  std::string name(range_type);
  const size_t at = name.find("range");
  if (at == std::string::npos) return name + "_multirange";
  return name.replace(at, 5, "multirange");
}

// Cuts the literal at commas outside quotes and brackets: "{[1,3),[5,7)}" gives "[1,3)" and
// "[5,7)". Members keep their quotes, escapes and white space; whether a member is a valid range
// is left to the caller's parser.
Result<std::vector<std::string>> split_members(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::unexpected(malformed(t));
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::vector<std::string> members;
  // "{}" and "{ }" are the empty multirange. Without this return the push after the loop would add
  // one empty member.
  if (trim_white_space(inner).empty()) return members;
  std::string current;
  int depth = 0;
  bool in_quotes = false;
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '"') {
      // A doubled quote inside a quoted bound toggles twice and leaves the state as it was, so it
      // needs no case of its own.
      in_quotes = !in_quotes;
      current += c;
    } else if (in_quotes) {
      current += c;
      // Takes the escaped character together with its backslash, so that an escaped quote does not
      // end the quoted part.
      if (c == '\\' && i + 1 < inner.size()) current += inner[++i];
    } else if (c == '(' || c == '[') {
      ++depth;
      current += c;
    } else if (c == ')' || c == ']') {
      --depth;
      current += c;
    } else if (c == ',' && depth == 0) {
      members.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (depth != 0 || in_quotes) return std::unexpected(malformed(t));
  members.push_back(std::move(current));
  return members;
}

// Parses the members in turn and normalises the list. An unknown multirange type is reported as a
// malformed literal here, while multirange_from_args reports it as an unsupported type.
Result<std::vector<Range>> multirange_from_text(std::string_view text,
                                                std::string_view multirange_type) {
  const auto member = multirange_member(multirange_type);
  if (!member) return std::unexpected(malformed(trim_white_space(text)));
  auto texts = split_members(text);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<Range> ranges;
  ranges.reserve(texts->size());
  for (const std::string& m : *texts) {
    auto r = from_text(m, *member);
    if (!r) return std::unexpected(std::move(r.error()));
    ranges.push_back(std::move(*r));
  }
  return normalise_multirange(std::move(ranges), *member);
}

Result<std::vector<Range>> multirange_from_args(std::span<const BsonValue> args,
                                                std::string_view multirange_type) {
  const auto member = multirange_member(multirange_type);
  if (!member) return std::unexpected(no_member_type(multirange_type));
  std::vector<Range> ranges;
  // The arguments are range values already. Bounds stored before they named
  // their offset are UTC instants, which the session's zone must not move a
  // second time.
  std::optional<PlanTimezoneScope> utc;
  // The optional keeps the scope alive until the function returns, so it covers the casts and the
  // from_text calls below. Other member types leave it empty.
  if (*member == "tstzrange") utc.emplace(TimeZoneSetting::utc());
  for (const BsonValue& a : args) {
    // A null argument adds no member and does not make the result null.
    if (a.is_null()) continue;
    auto t = cast_value(a, "text");
    const std::string text = t && t->is_string() ? t->as_string() : std::string();
    auto r = from_text(text, *member);
    if (!r) return std::unexpected(std::move(r.error()));
    ranges.push_back(std::move(*r));
  }
  return normalise_multirange(std::move(ranges), *member);
}

// Brings ranges to the normal form: empty ones dropped, the rest sorted by lower bound, and those
// that overlap or touch joined. [5,7), [1,3), [3,4) becomes [1,4), [5,7). A failed bound
// comparison ends the call with its error.
Result<std::vector<Range>> normalise_multirange(std::vector<Range> ranges,
                                                std::string_view range_type) {
  std::erase_if(ranges, [](const Range& r) { return r.empty; });
  const auto element = range_element(range_type);
  if (!element) return std::unexpected(no_member_type(range_type));
  const std::string& et = element->type;
  // A merge sort by hand: the comparison can fail, and a failed
  // comparison must not leave a library sort with an inconsistent order.
  std::vector<Range> scratch(ranges.size());
  // Runs of width 1, 2, 4 and so on are merged in pairs into scratch, then the vectors swap. Five
  // ranges take passes of width 1, 2 and 4.
  for (size_t width = 1; width < ranges.size(); width *= 2) {
    for (size_t lo = 0; lo < ranges.size(); lo += 2 * width) {
      // The last pair of runs may be short or lack its second half; clamping keeps mid and hi
      // inside the vector.
      const size_t mid = std::min(lo + width, ranges.size());
      const size_t hi = std::min(lo + 2 * width, ranges.size());
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) {
        // Asks whether the right range comes strictly first. On equal bounds the left one is
        // taken, which keeps the sort stable.
        auto before = lower_before(ranges[b], ranges[a], et);
        if (!before) return std::unexpected(std::move(before.error()));
        scratch[k++] = std::move(*before ? ranges[b++] : ranges[a++]);
      }
      while (a < mid) scratch[k++] = std::move(ranges[a++]);
      while (b < hi) scratch[k++] = std::move(ranges[b++]);
    }
    std::swap(ranges, scratch);
  }
  std::vector<Range> out;
  for (Range& r : ranges) {
    if (out.empty()) {
      out.push_back(std::move(r));
      continue;
    }
    Range& last = out.back();
    // Lower bounds ascend, so r needs comparing with the last output range alone. An absent
    // last.upper reaches whatever follows, and an absent r.lower means that last has no lower
    // bound either.
    bool merge = !last.upper || !r.lower;
    if (!merge) {
      auto o = compare_bounds(*last.upper, *r.lower, et);
      if (!o) return std::unexpected(std::move(o.error()));
      // Equal bounds touch when at least one side includes the point: [1,3) and [3,5) join, while
      // (1,3) and (3,5) stay apart because neither holds 3.
      merge = *o == Ordering::Greater || (*o == Ordering::Equal && (last.upper_inc || r.lower_inc));
    }
    if (!merge) {
      out.push_back(std::move(r));
      continue;
    }
    if (!last.upper) continue;
    if (!r.upper) {
      last.upper.reset();
      last.upper_inc = false;
      continue;
    }
    auto o = compare_bounds(*r.upper, *last.upper, et);
    if (!o) return std::unexpected(std::move(o.error()));
    // The farther upper bound wins, so [1,9) absorbs [2,5) unchanged. At equal values the
    // inclusive bound is the farther one: [1,5) and [2,5] give [1,5].
    if (*o == Ordering::Greater || (*o == Ordering::Equal && r.upper_inc && !last.upper_inc)) {
      last.upper = std::move(r.upper);
      last.upper_inc = r.upper_inc;
    }
  }
  return out;
}

std::string render_multirange(std::span<const Range> ranges) {
  std::string out = "{";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ',';
    out += render(ranges[i]);
  }
  return out + "}";
}

// Renders the text member by member without normalising it, so the members keep their order and
// number.
Result<std::string> render_multirange_in_zone(std::string_view text, const TimeZoneSetting& zone) {
  auto members = split_members(text);
  if (!members) return std::unexpected(std::move(members.error()));
  std::string out = "{";
  for (size_t i = 0; i < members->size(); ++i) {
    auto shown = render_in_zone((*members)[i], zone);
    if (!shown) return std::unexpected(std::move(shown.error()));
    if (i > 0) out += ',';
    out += *shown;
  }
  return out + "}";
}

// nullopt means that no zone applies to this type or value. An engaged result can still hold an
// error from the rendering.
std::optional<Result<std::string>> zoned_range_text(std::string_view type, const BsonValue& value,
                                                    const TimeZoneSetting& zone) {
  if (!value.is_string()) return std::nullopt;
  if (type == "tstzrange") return render_in_zone(value.as_string(), zone);
  if (type == "tstzmultirange") return render_multirange_in_zone(value.as_string(), zone);
  return std::nullopt;
}

// Relies on normalised input, where the first range has the lowest lower bound and the last the
// highest upper bound. For [1,3), [5,7), "lower" reads the first range and "upper" the last. An
// empty multirange answers as an empty range does.
Result<BsonValue> multirange_accessor(std::string_view name, std::span<const Range> ranges,
                                      std::string_view element_type) {
  if (ranges.empty()) return accessor(name, empty_range(), element_type);
  const bool upper_side = name == "upper" || name == "upper_inc" || name == "upper_inf";
  return accessor(name, upper_side ? ranges.back() : ranges.front(), element_type);
}

}  // namespace morvalen_pgplan::range
