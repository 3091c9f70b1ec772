// Range values: the literal, the canonical form, constructors, accessors.
#include "morvalen_pgplan/range.h"

#include "morvalen_core/calendar.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/value_order.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan::range {
namespace {

using morvalen_core::BsonValue;

// Reads range values from literals or constructor arguments, brings them to one canonical form,
// and renders them or answers questions about them. parse_literal and from_args only collect raw
// bound texts and their inclusivity; canonicalise then casts the bounds to the element type,
// checks their order and rewrites discrete ranges as [lower,upper). A missing bound means
// unbounded, which is kept distinct from an empty text throughout. quote_bound writes bounds so
// that parse_literal can read them back. Failures travel as errors in Result.
constexpr std::string_view kMalformed = "malformed range literal: ";

// discrete says that every finite element has a next value, which is what lets canonicalise turn
// an exclusive lower bound into an inclusive one.
struct BuiltinRange {
  std::string_view name, element;
  int64_t element_oid;
  bool discrete;
};

constexpr BuiltinRange kBuiltinRanges[] = {
    {"int4range", "int4", 23, true},           {"int8range", "int8", 20, true},
    {"numrange", "numeric", 1700, false},      {"tsrange", "timestamp", 1114, false},
    {"tstzrange", "timestamptz", 1184, false}, {"daterange", "date", 1082, true},
};

// Returns a pointer into the constant table, or null for any other name, which callers then look
// up as a user-defined range.
const BuiltinRange* builtin(std::string_view name) {
  for (const BuiltinRange& r : kBuiltinRanges) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

Error malformed(std::string_view trimmed) {
  return Error::invalid_text(std::string(kMalformed) + "\"" + std::string(trimmed) + "\"");
}

// Shared by reader and writer: parse_literal drops these characters around a bound, and
// quote_bound puts quotes around a bound that contains one.
bool is_range_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_infinity_word(std::string_view t) { return t == "infinity" || t == "-infinity"; }

// The greatest value a discrete integer element holds, with its error word.
struct IntLimit {
  // The value that has no successor, so step refuses it.
  int64_t max;
  std::string_view error;
};

std::optional<IntLimit> int_limit(std::string_view element) {
  if (element == "int4") return IntLimit{2147483647, "integer out of range"};
  if (element == "int8") return IntLimit{INT64_MAX, "bigint out of range"};
  return std::nullopt;
}

// Takes an optional sign and then digits only. Anything else, including an empty text or a lone
// sign, gives nothing.
std::optional<int64_t> read_int64(std::string_view t) {
  bool negative = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    // Stopping as soon as the magnitude passes 2^63 keeps the 128-bit value from overflowing on a
    // long text. 2^63 itself is let through because it is valid with a minus sign.
    if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // Catches 9223372036854775808 without a minus sign, which the check in the loop allowed.
  if (v > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(v);
}

BsonValue flag(bool b) { return BsonValue(b); }

// Days since 1970-01-01 of a date text in its canonical form (wide years
// and BC included).
std::optional<int64_t> date_days(std::string_view text) {
  const auto d = parse_date_era(text);
  if (!d) return std::nullopt;
  return morvalen_core::calendar::days_from_civil(d->year, static_cast<int>(d->month),
                                                  static_cast<int>(d->day));
}

}  // namespace

// Built-in names are looked up first, so they win over a user type of the same name. User ranges
// are never discrete, so their bounds are not stepped.
std::optional<RangeElement> range_element(std::string_view range_type) {
  if (const BuiltinRange* b = builtin(range_type)) {
    return RangeElement{std::string(b->element), b->discrete};
  }
  if (auto sub = user_range_subtype(range_type)) return RangeElement{std::move(*sub), false};
  return std::nullopt;
}

// Falls back to the OID of text when the range or its element type is unknown, or when the
// element's OID does not fit in 32 unsigned bits.
int64_t range_element_oid(std::string_view range_type) {
  constexpr int64_t kTextOid = 25;
  if (const BuiltinRange* b = builtin(range_type)) return b->element_oid;
  const auto element = range_element(range_type);
  if (!element) return kTextOid;
  const auto oid = pgtypes::oid_of_name(element->type);
  if (!oid || *oid < 0 || *oid > UINT32_MAX) return kTextOid;
  return *oid;
}

// Every name except lower and upper is taken to give a bool; an unknown name is rejected only by
// accessor.
std::string accessor_result_type(std::string_view accessor, std::string_view element_type) {
  if (accessor == "lower" || accessor == "upper") return std::string(element_type);
  return "bool";
}

// Only splits the literal into two raw bounds and two inclusivity flags. Whether the bounds suit
// the element type, and whether they are in order, is left to canonicalise.
Result<Range> parse_literal(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // The word empty is accepted in any letter case. Other texts of five characters, such as [1,2],
  // fall through to the normal parse.
  if (t.size() == 5) {
    bool empty_word = true;
    for (size_t i = 0; i < 5; ++i) {
      const char c = t[i] >= 'A' && t[i] <= 'Z' ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
      if (c != "empty"[i]) empty_word = false;
    }
    if (empty_word) return empty_range();
  }
  if (t.size() < 2 || (t.front() != '[' && t.front() != '(') ||
      (t.back() != ']' && t.back() != ')')) {
    return std::unexpected(malformed(t));
  }
  // White space outside quotes is dropped around a bound but kept inside
  // it, so that "2024-01-01 10:00" and "0044-03-15 BC" read as written.
  struct Bound {
    std::string text;
    std::string held;  // white space kept only when more of the bound follows
    // Records that quotes were seen, so that "" counts as an empty text and not as a missing
    // bound.
    bool quoted = false;
    void put(char c) {
      // Held white space is written out only once more of the bound follows. Leading space is
      // discarded here, and trailing space is never written because no further character arrives.
      if (!text.empty() || quoted) text += held;
      held.clear();
      text += c;
    }
  };
  std::vector<Bound> bounds(1);
  bool in_quotes = false;
  const std::string_view inner = t.substr(1, t.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    Bound& b = bounds.back();
    if (c == '"') {
      if (!in_quotes) {
        // Tests the text before quoted is set, so space ahead of an opening quote is dropped while
        // space between two pieces of a bound is kept.
        if (!b.text.empty()) b.text += b.held;
        b.held.clear();
        b.quoted = true;
        in_quotes = true;
      } else if (i + 1 < inner.size() && inner[i + 1] == '"') {
        b.put('"');
        // Inside quotes a doubled quote stands for one quote character, so the second is skipped
        // and the quoted part goes on.
        ++i;
      } else {
        in_quotes = false;
      }
    } else if (c == '\\') {
      // A backslash makes the next character literal, inside or outside quotes, so it can bring in
      // a comma or a quote.
      if (i + 1 < inner.size()) b.put(inner[++i]);
    } else if (in_quotes) {
      // Must come before the comma and space tests, since both are ordinary characters inside
      // quotes.
      b.put(c);
    } else if (c == ',') {
      if (bounds.size() == 2) return std::unexpected(malformed(t));
      bounds.emplace_back();
    } else if (is_range_space(c)) {
      b.held += c;
    } else {
      b.put(c);
    }
  }
  if (bounds.size() != 2) return std::unexpected(malformed(t));
  Range r;
  // In (,5) the lower bound stays unset and so is unbounded, while in ("",5) it is an empty text
  // that the element type must then accept or refuse.
  if (!bounds[0].text.empty() || bounds[0].quoted) r.lower = std::move(bounds[0].text);
  if (!bounds[1].text.empty() || bounds[1].quoted) r.upper = std::move(bounds[1].text);
  r.lower_inc = t.front() == '[';
  r.upper_inc = t.back() == ']';
  return r;
}

// Casting to the element type and back to text gives equal values one spelling. An unset bound
// passes through, and a failed cast returns its error.
Result<std::optional<std::string>> canonical_bound(std::string_view element_type,
                                                   std::optional<std::string> bound) {
  if (!bound) return bound;
  auto v = cast_value(BsonValue(std::move(*bound)), element_type);
  if (!v) return std::unexpected(std::move(v.error()));
  auto text = cast_value(std::move(*v), "text");
  if (!text || !text->is_string()) return std::optional<std::string>(std::string());
  std::string out = text->as_string();
  // A timestamptz bound names its offset: a stored range read again (cast
  // to its column's type in a session of another zone) is the same instant.
  if (element_type == "timestamptz" && !is_infinity_word(out) && !out.empty()) {
    constexpr std::string_view kEra = " BC";
    const bool bc = out.ends_with(kEra);
    // The offset goes before the era, so a text ending in "10:00:00 BC" ends in "10:00:00+00 BC".
    out.insert(bc ? out.size() - kEra.size() : out.size(), "+00");
  }
  return std::optional<std::string>(std::move(out));
}

// Returns the next value of a discrete element as text. Element types other than int4, int8 and
// date are refused.
Result<std::string> step(std::string_view bound, std::string_view element_type) {
  const std::string_view t = trim_white_space(bound);
  if (const auto limit = int_limit(element_type)) {
    const auto v = read_int64(t);
    if (!v) return std::unexpected(malformed(t));
    // The largest value is refused before the addition, so *v + 1 cannot overflow: 2147483647 as
    // an int4 is an error.
    if (*v >= limit->max)
      return std::unexpected(Error::numeric_out_of_range(std::string(limit->error)));
    return std::to_string(*v + 1);
  }
  if (element_type == "date") {
    // The infinities have no next value and stand for themselves.
    if (is_infinity_word(t)) return std::string(t);
    const auto days = date_days(t);
    if (!days) {
      auto micros = parse_timestamp(t);  // the date reader's own error
      if (!micros) return std::unexpected(std::move(micros.error()));
      return std::unexpected(malformed(t));
    }
    // Going through a day count lets the calendar handle month ends and leap years, so 2024-02-28
    // is followed by 2024-02-29.
    const auto next = morvalen_core::calendar::civil_from_days(*days + 1);
    if (next.year > kMaxCalendarYear) {
      return std::unexpected(Error::datetime_field_overflow("date out of range"));
    }
    return render_date_pg(CalendarDate{static_cast<int32_t>(next.year),
                                       static_cast<uint32_t>(next.month),
                                       static_cast<uint32_t>(next.day)});
  }
  return std::unexpected(
      Error::unsupported("stepping a " + std::string(element_type) + " range bound"));
}

// Casts both texts first, so numeric bounds 9 and 10 are ordered as numbers and not as strings.
Result<Ordering> compare_bounds(std::string_view a, std::string_view b,
                                std::string_view element_type) {
  auto x = cast_value(BsonValue(std::string(a)), element_type);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = cast_value(BsonValue(std::string(b)), element_type);
  if (!y) return std::unexpected(std::move(y.error()));
  // Dates, wide timestamps and the infinities are held as text: order them
  // by what they name.
  if (element_type == "date" || element_type == "timestamp" || element_type == "timestamptz") {
    // When the typed order cannot decide, control goes on to the ranks below.
    const Ordering typed = TypedOrder::of(element_type)->compare(*x, *y);
    if (typed != Ordering::NotComparable) return typed;
  }
  // Places a text on a line of integers: the infinities at the two extremes and dates by day
  // number. Other values get no rank.
  auto rank = [&](const BsonValue& v) -> std::optional<int64_t> {
    if (!v.is_string()) return std::nullopt;
    if (v.as_string() == "-infinity") return INT64_MIN;
    if (v.as_string() == "infinity") return INT64_MAX;
    if (element_type == "date") return date_days(v.as_string());
    return std::nullopt;
  };
  const auto rx = rank(*x), ry = rank(*y);
  const bool x_infinite = rx && (*rx == INT64_MIN || *rx == INT64_MAX);
  const bool y_infinite = ry && (*ry == INT64_MIN || *ry == INT64_MAX);
  if ((rx && ry) || x_infinite || y_infinite) {
    // A finite timestamp against an infinity: only the infinity's side counts.
    const int64_t a = rx ? *rx : 0, b = ry ? *ry : 0;
    // A side without a rank counts as 0, which lies between the extremes. A finite timestamp
    // against infinity compares 0 with INT64_MAX and is less.
    return a < b ? Ordering::Less : a > b ? Ordering::Greater : Ordering::Equal;
  }
  const Ordering o = compare_constants(*x, *y);
  if (o == Ordering::NotComparable) {
    return std::unexpected(
        Error::unsupported("comparing " + std::string(element_type) + " range bounds"));
  }
  return o;
}

// The result is either the empty range or has its bounds in order. For a discrete type an equal
// set of values ends up as the same text: (3,5] over int4 becomes [4,6).
Result<Range> canonicalise(Range r, std::string_view element_type, bool discrete) {
  if (r.empty) return r;
  auto lower = canonical_bound(element_type, std::move(r.lower));
  if (!lower) return std::unexpected(std::move(lower.error()));
  r.lower = std::move(*lower);
  auto upper = canonical_bound(element_type, std::move(r.upper));
  if (!upper) return std::unexpected(std::move(upper.error()));
  r.upper = std::move(*upper);
  // The written bounds are ordered before a discrete range steps them, so
  // (3,3) is the empty range rather than a lower bound past its upper one.
  auto ordered = [&](Range& range) -> Result<bool> {
    // With a bound missing there is nothing to compare, and the range cannot be empty on that
    // account.
    if (!range.lower || !range.upper) return true;
    auto o = compare_bounds(*range.lower, *range.upper, element_type);
    if (!o) return std::unexpected(std::move(o.error()));
    if (*o == Ordering::Greater) {
      return std::unexpected(Error::data_exception(
          "range lower bound must be less than or equal to range upper bound"));
    }
    // Equal bounds hold one value when both are inclusive, as in [3,3], and none otherwise.
    return !(*o == Ordering::Equal && !(range.lower_inc && range.upper_inc));
  };
  auto before = ordered(r);
  if (!before) return std::unexpected(std::move(before.error()));
  // Stepping (3,3) first would give [4,3), which the order check would report as an error instead
  // of the empty range.
  if (!*before) return empty_range();
  if (discrete) {
    // An infinite date bound has no neighbour: it keeps its inclusivity.
    const bool lower_fixed = r.lower && is_infinity_word(*r.lower);
    const bool upper_fixed = r.upper && is_infinity_word(*r.upper);
    // An exclusive lower bound moves up by one and becomes inclusive, so (3 turns into [4.
    if (r.lower && !r.lower_inc && !lower_fixed) {
      auto next = step(*r.lower, element_type);
      if (!next) return std::unexpected(std::move(next.error()));
      r.lower = std::move(*next);
    }
    // An inclusive upper bound moves up by one and becomes exclusive, so 5] turns into 6).
    // Stepping fails if 5 were the type's largest value.
    if (r.upper && r.upper_inc && !upper_fixed) {
      auto next = step(*r.upper, element_type);
      if (!next) return std::unexpected(std::move(next.error()));
      r.upper = std::move(*next);
    }
    if (!lower_fixed) r.lower_inc = true;
    if (!upper_fixed) r.upper_inc = false;
  }
  // Must follow the discrete block, which marks a missing lower bound as inclusive too. An
  // unbounded side is always shown with a round bracket.
  if (!r.lower) r.lower_inc = false;
  if (!r.upper) r.upper_inc = false;
  if (!discrete) return r;
  // Stepping can close a gap that the first check saw as open: (3,4) over int4 becomes [4,4),
  // which holds nothing.
  auto after = ordered(r);
  if (!after) return std::unexpected(std::move(after.error()));
  return *after ? r : empty_range();
}

// Reads a literal and canonicalises it for the named range type. An unknown range type is reported
// as a malformed literal.
Result<Range> from_text(std::string_view text, std::string_view range_type) {
  const auto element = range_element(range_type);
  if (!element) return std::unexpected(malformed(trim_white_space(text)));
  auto r = parse_literal(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return canonicalise(std::move(*r), element->type, element->discrete);
}

// Takes one to three arguments: lower, upper and the bracket flags. A null or absent bound is
// unbounded, and the flags default to "[)".
Result<Range> from_args(std::span<const BsonValue> args, std::string_view range_type,
                        bool null_flags_error) {
  const auto element = range_element(range_type);
  if (!element) {
    return std::unexpected(Error::unsupported("the " + std::string(range_type) + " type"));
  }
  if (args.empty() || args.size() > 3) {
    return std::unexpected(Error::parse("function " + std::string(range_type) +
                                        " does not exist with that argument list"));
  }
  std::string flags = "[)";
  if (args.size() == 3) {
    if (args[2].is_null()) {
      // The caller chooses what null flags mean: an error, or the empty range.
      if (null_flags_error) {
        return std::unexpected(
            Error::data_exception("range constructor flags argument must not be null"));
      }
      return empty_range();
    }
    if (!args[2].is_string()) {
      return std::unexpected(Error::parse("range constructor flags argument must be text"));
    }
    flags = args[2].as_string();
  }
  // Guarantees exactly two characters, which the flags[0] and flags[1] reads below depend on.
  if (flags != "[]" && flags != "[)" && flags != "(]" && flags != "()") {
    return std::unexpected(Error::parse("invalid range bound flags: \"" + flags + "\""));
  }
  auto bound = [](const BsonValue& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    auto t = cast_value(v, "text");
    // A value with no text form becomes an empty text and not an unset bound, so it is never
    // mistaken for unbounded.
    if (!t || !t->is_string()) return std::string();
    return t->as_string();
  };
  Range r;
  r.lower = bound(args[0]);
  if (args.size() >= 2) r.upper = bound(args[1]);
  r.lower_inc = flags[0] == '[';
  r.upper_inc = flags[1] == ']';
  return canonicalise(std::move(r), element->type, element->discrete);
}

// An unset bound stays unset, and an empty text becomes "" so that reading it back does not make
// it unbounded.
std::optional<std::string> quote_bound(const std::optional<std::string>& bound) {
  if (!bound) return std::nullopt;
  if (bound->empty()) return "\"\"";
  bool quote = false;
  for (char c : *bound) {
    // These are the characters that parse_literal treats specially, or that could be confused with
    // the range's own brackets and comma.
    if (is_range_space(c) || c == '"' || c == '\\' || c == '(' || c == ')' || c == '[' ||
        c == ']' || c == ',') {
      quote = true;
    }
  }
  if (!quote) return bound;
  std::string out = "\"";
  for (char c : *bound) {
    // Quotes and backslashes are doubled, and parse_literal turns each pair back into one
    // character.
    if (c == '"' || c == '\\') out += c;
    out += c;
  }
  return out + "\"";
}

// An unset bound is written as nothing between the bracket and the comma, so a range with no lower
// bound and an upper bound of 5 renders as (,5).
std::string render(const Range& r) {
  if (r.empty) return "empty";
  std::string out(1, r.lower_inc ? '[' : '(');
  out += quote_bound(r.lower).value_or("");
  out += ',';
  out += quote_bound(r.upper).value_or("");
  out += r.upper_inc ? ']' : ')';
  return out;
}

// Rewrites each bound that is present as local text in the zone and keeps the brackets. The range
// is neither cast nor canonicalised again, and the empty range has no bounds to convert.
Result<std::string> render_in_zone(std::string_view text, const TimeZoneSetting& zone) {
  auto r = parse_literal(text);
  if (!r) return std::unexpected(std::move(r.error()));
  for (std::optional<std::string>* bound : {&r->lower, &r->upper}) {
    if (!*bound) continue;
    auto shown = utc_text_in_zone(**bound, zone);
    if (!shown) return std::unexpected(malformed(trim_white_space(text)));
    **bound = std::move(*shown);
  }
  return render(*r);
}

Result<BsonValue> accessor(std::string_view name, const Range& r, std::string_view element_type) {
  if (name == "lower" || name == "upper") {
    const std::optional<std::string>& bound = name == "lower" ? r.lower : r.upper;
    // lower and upper give null both for the empty range and for an unbounded side; isempty tells
    // the two apart.
    if (r.empty || !bound) return BsonValue();
    return cast_value(BsonValue(*bound), element_type);
  }
  if (name == "isempty") return flag(r.empty);
  // All four bound flags are false for the empty range, so its stored flags are never shown.
  if (name == "lower_inc") return flag(!r.empty && r.lower_inc);
  if (name == "upper_inc") return flag(!r.empty && r.upper_inc);
  // Tests for a missing bound only. A date range whose lower bound is the word -infinity has a
  // bound, so lower_inf is false for it.
  if (name == "lower_inf") return flag(!r.empty && !r.lower);
  if (name == "upper_inf") return flag(!r.empty && !r.upper);
  return std::unexpected(Error::unsupported("function " + std::string(name) + "()"));
}

}  // namespace morvalen_pgplan::range
