// Range and multirange literals, canonical forms, constructors, accessors.
#include "morvalen_pgplan/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan::range {
namespace {

using morvalen_core::BsonValue;

// Errors become text with their kind, so one table column can hold results and failures alike.
std::string shown(const Error& e) {
  return "ERROR " + std::string(error_kind_name(e.kind())) + ": " + e.message();
}

// Renders the parsed range, so the tables see the canonical form and not the input's own spelling.
std::string range_text(std::string_view input, std::string_view type) {
  auto r = from_text(input, type);
  return r ? render(*r) : shown(r.error());
}

std::string multirange_text(std::string_view input, std::string_view type) {
  auto m = multirange_from_text(input, type);
  return m ? render_multirange(*m) : shown(m.error());
}

// Shared by the range and multirange tables. The views point at string literals, which outlive the
// tables.
struct Case {
  std::string_view type, input, expected;
};

TEST(Range, FromText) {
  // Integer and date ranges are rewritten to include the lower bound and exclude the upper one:
  // "(1,5]" becomes "[2,6)", and "(1,2)" becomes [2,2), which is empty. The step can overflow:
  // "[1,2147483647]" would need 2147483648 and fails, while the same bound with ")" needs no step.
  // An infinite date is not stepped, and numeric ranges keep their brackets. A missing bound is
  // infinite, but a quoted empty one is a value, which the integer type refuses.
  const Case cases[] = {
      {"int4range", "  EMPTY ", "empty"},
      {"int4range", "(,)", "(,)"},
      {"int4range", "[,]", "(,)"},
      {"int4range", "(1,5]", "[2,6)"},
      {"int4range", "[1,1)", "empty"},
      {"int4range", "(1,2)", "empty"},
      {"int4range", "[1,1]", "[1,2)"},
      {"int4range", "[007,10)", "[7,10)"},
      {"int4range", "[1 2,20)",
       "ERROR InvalidText: invalid input syntax for type integer: \"1 2\""},
      {"int4range", "[ 1 , 20 )", "[1,20)"},
      {"int4range", "[ , 20 )", "(,20)"},
      {"daterange", "[0044-03-15 BC,)", "[\"0044-03-15 BC\",)"},
      {"int4range", "[5,3]",
       "ERROR DataException: range lower bound must be less than or equal to range upper bound"},
      {"int4range", "[\"\",5)", "ERROR InvalidText: invalid input syntax for type integer: \"\""},
      {"int4range", "[abc,5)", "ERROR InvalidText: invalid input syntax for type integer: \"abc\""},
      {"int4range", "[1,2147483647]", "ERROR NumericOutOfRange: integer out of range"},
      {"int4range", "(2147483647,)", "ERROR NumericOutOfRange: integer out of range"},
      {"int4range", "[1,2147483647)", "[1,2147483647)"},
      {"int8range", "[1,9223372036854775807]", "ERROR NumericOutOfRange: bigint out of range"},
      {"int8range", "(-9223372036854775808,0]", "[-9223372036854775807,1)"},
      {"numrange", "[1.5,1.5]", "[1.5,1.5]"},
      {"numrange", "[1.5,1.5)", "empty"},
      {"numrange", "(1.50,2]", "(1.50,2]"},
      {"daterange", "[2024-02-28,2024-02-29]", "[2024-02-28,2024-03-01)"},
      {"daterange", "(2023-12-31,2024-01-01)", "empty"},
      {"daterange", "[9999-12-31,10000-01-02)", "[9999-12-31,10000-01-02)"},
      {"daterange", "[2024-01-01,infinity]", "[2024-01-01,infinity]"},
      {"daterange", "(-infinity,2024-01-01]", "(-infinity,2024-01-02)"},
      {"tsrange", "[\"2024-01-01 10:00\",\"2024-01-02\")",
       "[\"2024-01-01 10:00:00\",\"2024-01-02 00:00:00\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.input));
    EXPECT_EQ(range_text(c.input, c.type), c.expected);
  }
}

TEST(Range, MalformedLiterals) {
  const std::string_view cases[] = {"",      "1,2",  "[1,2",   "1,2)", "[1)",    "[1,2,3)",
                                    "{1,2}", "empt", "[1,2)x", "(",    "[\"1,2)"};
  for (std::string_view input : cases) {
    SCOPED_TRACE(input);
    auto r = parse_literal(input);
    if (input == "[\"1,2)") {
      // The quote never closes: one bound holding the rest.
      ASSERT_FALSE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
    }
    // The error quotes the whole literal, whichever part of it was malformed.
    EXPECT_EQ(r.error(),
              Error::invalid_text("malformed range literal: \"" + std::string(input) + "\""));
  }
  // The literal itself is well formed here; an unknown range type gives the same error.
  EXPECT_EQ(range_text("[1,2)", "nosuchrange"),
            "ERROR InvalidText: malformed range literal: \"[1,2)\"");
}

TEST(Range, QuotedBounds) {
  // Behind the C++ escapes, the upper bound is written with doubled quotes and a doubled
  // backslash. Each pair stands for one character, and rendering doubles them again.
  auto r = parse_literal("[\"a,b\",\"say \"\"hi\"\"\\\\\")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lower, "a,b");
  EXPECT_EQ(r->upper, "say \"hi\"\\");
  EXPECT_EQ(render(*r), "[\"a,b\",\"say \"\"hi\"\"\\\\\")");
  // An empty text must be written as two quotes, since a bare gap would read back as an infinite
  // bound. An absent bound stays absent, as the next check shows.
  EXPECT_EQ(quote_bound(std::string()), "\"\"");
  EXPECT_EQ(quote_bound(std::nullopt), std::nullopt);
  EXPECT_EQ(quote_bound(std::string("(x)")), "\"(x)\"");
  EXPECT_EQ(quote_bound(std::string("plain")), "plain");
}

TEST(Range, Constructor) {
  const BsonValue null;
  struct Ctor {
    std::vector<BsonValue> args;
    // Chooses what a null flags argument does: an error when true, an empty range when false.
    bool null_flags_error;
    std::string expected;
  };
  // Without flags the bounds are "[)". A null bound, or a missing second argument, is infinite.
  // The result is canonical like a parsed one, so 1 to 10 with "[]" gives "[1,11)".
  const Ctor cases[] = {
      {{BsonValue(int32_t{1}), BsonValue(int32_t{10})}, true, "[1,10)"},
      {{BsonValue(int32_t{1}), BsonValue(int32_t{10}), BsonValue("[]")}, true, "[1,11)"},
      {{BsonValue(int32_t{5})}, true, "[5,)"},
      {{null, BsonValue(int32_t{3})}, true, "(,3)"},
      {{BsonValue(int32_t{1}), BsonValue(int32_t{2}), null}, false, "empty"},
      {{BsonValue(int32_t{1}), BsonValue(int32_t{2}), null},
       true,
       "ERROR DataException: range constructor flags argument must not be null"},
      {{BsonValue(int32_t{1}), BsonValue(int32_t{2}), BsonValue("[x")},
       true,
       "ERROR Parse: invalid range bound flags: \"[x\""},
      {{BsonValue(int32_t{1}), BsonValue(int32_t{2}), BsonValue(int32_t{3})},
       true,
       "ERROR Parse: range constructor flags argument must be text"},
      {{}, true, "ERROR Parse: function int4range does not exist with that argument list"},
  };
  for (const Ctor& c : cases) {
    auto r = from_args(c.args, "int4range", c.null_flags_error);
    EXPECT_EQ(r ? render(*r) : shown(r.error()), c.expected);
  }
  auto u = from_args(std::vector<BsonValue>{BsonValue(int32_t{1})}, "nosuch", true);
  // The constructor reports an unknown type as unsupported, unlike from_text, which calls the
  // literal malformed.
  EXPECT_EQ(shown(u.error()), "ERROR Unsupported: the nosuch type");
}

TEST(Range, Accessors) {
  const Range empty = empty_range();
  const Range upto5 = *from_text("[,5)", "int4range");
  // An empty range has no bounds, so it does not count as infinite below.
  EXPECT_EQ(*accessor("lower_inf", empty, "int4"), BsonValue(false));
  EXPECT_EQ(*accessor("isempty", empty, "int4"), BsonValue(true));
  // An infinite bound is read as null. Telling it from other nulls takes lower_inf.
  EXPECT_EQ(*accessor("lower", upto5, "int4"), BsonValue());
  EXPECT_EQ(*accessor("upper", upto5, "int4"), BsonValue(int32_t{5}));
  EXPECT_EQ(*accessor("lower_inf", upto5, "int4"), BsonValue(true));
  EXPECT_EQ(*accessor("upper_inc", upto5, "int4"), BsonValue(false));
  EXPECT_EQ(shown(accessor("bounds", upto5, "int4").error()),
            "ERROR Unsupported: function bounds()");
  // The bounds have the element's type, while a test such as isempty is a bool whatever the
  // element is.
  EXPECT_EQ(accessor_result_type("upper", "date"), "date");
  EXPECT_EQ(accessor_result_type("isempty", "date"), "bool");
}

TEST(Range, StepAndTypes) {
  EXPECT_EQ(*step(" 41 ", "int4"), "42");
  EXPECT_EQ(*step("2024-12-31", "date"), "2025-01-01");
  // A value that cannot be read is reported as a malformed range literal holding just that value.
  EXPECT_EQ(shown(step("x", "int8").error()), "ERROR InvalidText: malformed range literal: \"x\"");
  EXPECT_EQ(shown(step("1.5", "numeric").error()),
            "ERROR Unsupported: stepping a numeric range bound");
  EXPECT_EQ(range_element("daterange")->type, "date");
  EXPECT_TRUE(range_element("daterange")->discrete);
  EXPECT_EQ(range_element_oid("tstzrange"), 1184);
  // An unknown range type falls back to 25, whereas range_element gives nothing for it.
  EXPECT_EQ(range_element_oid("nosuch"), 25);
  // Registration changes state that later lookups by name use. A float8 element is not discrete,
  // so "[1.5,2.25]" keeps its closed upper bound below.
  set_user_ranges({{"floatrange", "float8", 90001}});
  EXPECT_EQ(range_element("floatrange")->type, "float8");
  EXPECT_FALSE(range_element("floatrange")->discrete);
  EXPECT_EQ(range_element_oid("floatrange"), 701);
  EXPECT_EQ(range_text("[1.5,2.25]", "floatrange"), "[1.5,2.25]");
  // The multirange names its member range, which was registered above and supplies the element
  // type.
  set_user_multiranges({{"floatmultirange", 90002, "floatrange"}});
  EXPECT_EQ(multirange_text("{[1,2],[2,3)}", "floatmultirange"), "{[1,3)}");
  // The registries outlive this test, so they are emptied to keep these types from showing up in
  // others.
  clear_registries();
  EXPECT_EQ(range_element("floatrange"), std::nullopt);
}

TEST(Range, RenderInZone) {
  const auto zone = TimeZoneSetting::parse("+02");
  ASSERT_TRUE(zone.has_value());
  // The stored bound has no zone and is taken as UTC: 10:00 is shown as 12:00 with "+02".
  EXPECT_EQ(*render_in_zone("[\"2024-01-01 10:00:00\",)", *zone), "[\"2024-01-01 12:00:00+02\",)");
  EXPECT_EQ(
      *render_multirange_in_zone("{[\"2024-01-01 00:00:00\",\"2024-01-02 00:00:00\")}", *zone),
      "{[\"2024-01-01 02:00:00+02\",\"2024-01-02 02:00:00+02\")}");
  EXPECT_EQ(shown(render_in_zone("[x,)", *zone).error()),
            "ERROR InvalidText: malformed range literal: \"[x,)\"");
}

TEST(Multirange, FromText) {
  // Members are made canonical, sorted and merged, and empty ones dropped. [1,3) and [3,5) touch
  // and become one. For numerics, [1,3) and (3,5) stay apart because 3 is in neither, while [1,3]
  // closes that gap. At equal lower values the inclusive bound wins, so (1,3) and [1,2] give
  // [1,3). After a trailing comma an empty member is parsed, so the error speaks of a range
  // literal.
  const Case cases[] = {
      {"int4multirange", "{[1,3), [3,5)}", "{[1,5)}"},
      {"int4multirange", "{[1,3), [4,5)}", "{[1,3),[4,5)}"},
      {"int4multirange", "{[4,5), [1,3)}", "{[1,3),[4,5)}"},
      {"int4multirange", "{[1,5), [2,3)}", "{[1,5)}"},
      {"int4multirange", "{(,5), [7,9), [2,8)}", "{(,9)}"},
      {"int4multirange", "{[1,2), [5,)}", "{[1,2),[5,)}"},
      {"int4multirange", "{[3,4), [1,)}", "{[1,)}"},
      {"int4multirange", "{[1,2), empty}", "{[1,2)}"},
      {"int4multirange", "{}", "{}"},
      {"int4multirange", " {  } ", "{}"},
      {"nummultirange", "{[1,3), (3,5)}", "{[1,3),(3,5)}"},
      {"nummultirange", "{[1,3], (3,5)}", "{[1,5)}"},
      {"nummultirange", "{(1,3), [1,2]}", "{[1,3)}"},
      {"datemultirange", "{[2024-01-01,2024-01-05], [2024-01-06,2024-01-07)}",
       "{[2024-01-01,2024-01-07)}"},
      {"int4multirange", "{[1,2)", "ERROR InvalidText: malformed multirange literal: \"{[1,2)\""},
      {"int4multirange", "{[1,2),(}",
       "ERROR InvalidText: malformed multirange literal: \"{[1,2),(}\""},
      {"int4multirange", "{[1,2),}", "ERROR InvalidText: malformed range literal: \"\""},
      {"int4multirange", "[1,2)", "ERROR InvalidText: malformed multirange literal: \"[1,2)\""},
      {"int4multirange", "{[2,1)}",
       "ERROR DataException: range lower bound must be less than or equal to range upper bound"},
      {"nosuch", "{}", "ERROR InvalidText: malformed multirange literal: \"{}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.input));
    EXPECT_EQ(multirange_text(c.input, c.type), c.expected);
  }
}

TEST(Multirange, MembersAndNames) {
  auto members = split_members("{[\"a,b\",c), (\"\\\"\",)}");
  ASSERT_TRUE(members.has_value());
  // Members come back as raw text, with the blank after the comma kept. Commas inside quotes or
  // brackets do not separate, and a backslash keeps the quote after it from closing the text.
  EXPECT_EQ(*members, (std::vector<std::string>{"[\"a,b\",c)", " (\"\\\"\",)"}));
  // "range" in the name is replaced by "multirange"; a name without it gets "_multirange"
  // appended.
  EXPECT_EQ(multirange_name_for("int4range"), "int4multirange");
  EXPECT_EQ(multirange_name_for("floatrange"), "floatmultirange");
  EXPECT_EQ(multirange_name_for("mytime"), "mytime_multirange");
  EXPECT_EQ(multirange_member("tstzmultirange"), "tstzrange");
  EXPECT_EQ(multirange_member("tstzrange"), std::nullopt);
}

TEST(Multirange, ConstructorAndAccessors) {
  // Null arguments are skipped, so one member remains.
  const std::vector<BsonValue> args{BsonValue(), BsonValue("[1,2)")};
  auto m = multirange_from_args(args, "int4multirange");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(render_multirange(*m), "{[1,2)}");
  EXPECT_EQ(render_multirange(*multirange_from_args({}, "int4multirange")), "{}");
  EXPECT_EQ(shown(multirange_from_args(args, "nosuch").error()),
            "ERROR Unsupported: the nosuch type");
  auto two = *multirange_from_text("{[1,2), [5,)}", "int4multirange");
  // The members are sorted, so the lower bound comes from the first and the upper bound from the
  // last.
  EXPECT_EQ(*multirange_accessor("upper_inf", two, "int4"), BsonValue(true));
  EXPECT_EQ(*multirange_accessor("lower", two, "int4"), BsonValue(int32_t{1}));
  EXPECT_EQ(*multirange_accessor("isempty", {}, "int4"), BsonValue(true));
  EXPECT_EQ(*multirange_accessor("upper", {}, "int4"), BsonValue());
}

TEST(Multirange, ManyMembersStayFast) {
  // Hand-written multiranges can be long; the normal form sorts them in
  // n log n comparisons.
  std::string text = "{";
  // Members are written from the highest down, which makes the parser sort them. [8000,8001) and
  // [7998,7999) do not touch, so nothing merges and all 4000 remain, starting at 2.
  for (int i = 4000; i > 0; --i)
    text += "[" + std::to_string(2 * i) + "," + std::to_string(2 * i + 1) + "),";
  // Turns the last comma into the closing brace; left in place, it would start an empty member.
  text.back() = '}';
  auto m = multirange_from_text(text, "int4multirange");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 4000u);
  EXPECT_EQ(m->front().lower, "2");
}

}  // namespace
}  // namespace morvalen_pgplan::range

namespace morvalen_pgplan::range {
namespace {

TEST(Multirange, EveryPrefixAnswers) {
  const std::string text = "{[1,3), (\"4\",\"7\"], empty, (,0)}";
  // Cuts the literal at each length, so quotes, brackets and separators are all left open at some
  // point. A prefix may parse, but a failure must be InvalidText.
  for (size_t n = 0; n < text.size(); ++n) {
    auto m = multirange_from_text(std::string_view(text).substr(0, n), "int4multirange");
    if (!m) {
      EXPECT_EQ(m.error().kind(), ErrorKind::InvalidText) << n;
    }
  }
  // The whole text parses: ("4","7"] becomes [5,8), the empty member disappears and (,0) sorts to
  // the front.
  EXPECT_EQ(multirange_text(text, "int4multirange"), "{(,0),[1,3),[5,8)}");
}

}  // namespace
}  // namespace morvalen_pgplan::range
