// Decimal128 brackets and numeric column filters. The filters are checked
// by evaluation: rows in both stored shapes are matched with the query
// core, and the matching rows must be those PostgreSQL 15 returns for the
// same values in a numeric column (recorded in data/numeric_filter_*.inc,
// re-checked against a live server by oracle_numeric.py).
#include <gtest/gtest.h>

#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_core/query.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::numeric {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonNull;
using morvalen_core::debug_string;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The result is dereferenced unchecked, so pass only texts that Decimal128 can parse.
Decimal128 dec(std::string_view s) { return *Decimal128::from_string(s); }

// Folds kind and bounds into one string, so that a table row can state the whole bracket. An exact
// value is read from lo; hi counts only for kBetween.
std::string bracket_text(const Decimal128Bracket& b) {
  switch (b.kind) {
    case Decimal128Bracket::Kind::kExact:
      return "exact " + b.lo.to_string();
    case Decimal128Bracket::Kind::kBetween:
      return b.lo.to_string() + " .. " + b.hi.to_string();
    default:
      return "not numeric";
  }
}

// A text that needs more than 34 digits, or falls outside the exponent range, is bracketed by its
// Decimal128 neighbours: 1.5E-6176, written out in full, lies between 1E-6176 and 2E-6176. The
// ends are in numeric order, so a negative value has the end of larger magnitude first. Past the
// largest finite value the upper end is Infinity.
TEST(Decimal128Bracket, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.1", "exact 0.1"},
      {"-2.5", "exact -2.5"},
      // The coefficient is padded: 10E+6111.
      {"1" + repeat('0', 6112), "exact 1.0E+6112"},
      {"1" + repeat('2', 35),
       "1.222222222222222222222222222222222E+35 .. 1.222222222222222222222222222222223E+35"},
      // C + 1 has 35 digits and becomes 34 digits with the next exponent.
      {repeat('9', 36),
       "9.999999999999999999999999999999999E+35 .. 1.000000000000000000000000000000000E+36"},
      {"0." + repeat('0', 6175) + "15", "1E-6176 .. 2E-6176"},
      {"0." + repeat('0', 6200) + "1", "0 .. 1E-6176"},
      {"-0." + repeat('0', 6200) + "1", "-1E-6176 .. -0"},
      {"1" + repeat('0', 6199) + "1.5", "9.999999999999999999999999999999999E+6144 .. Infinity"},
      {repeat('1', 34), "exact " + repeat('1', 34)},
      {repeat('1', 35),
       "1.111111111111111111111111111111111E+34 .. 1.111111111111111111111111111111112E+34"},
      {"-" + repeat('1', 35),
       "-1.111111111111111111111111111111112E+34 .. -1.111111111111111111111111111111111E+34"},
      {"-0.000", "exact 0"},
      {"Infinity", "exact Infinity"},
      {"NaN", "exact NaN"},
      {"inf", "not numeric"},
      {"1e5", "not numeric"},
      {"", "not numeric"},
      {"-", "not numeric"},
      {"--1", "not numeric"},
      {"1.2.3", "not numeric"},
  };
  // Inputs run to thousands of digits, so a failure shows just the first 40 characters.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(bracket_text(decimal128_bracket(in)), out) << in.substr(0, 40);
  }
}

BsonDocument doc(std::string_view name, BsonValue v) {
  BsonDocument d;
  d.append(std::string(name), std::move(v));
  return d;
}

// A numeric is stored either as a Decimal128 or as a document whose __numkey is a sortable string,
// so a filter needs a branch for each shape that can match. NaN gets its own branch for $gt
// because PostgreSQL sorts it above the other numbers, while $gt on a number does not match it.
// $ne also excludes null, since SQL's <> is not true for a null.
TEST(NumericFilter, Shapes) {
  // 35 digits, one more than Decimal128 holds, so no stored Decimal128 can equal this value. $eq
  // and $ne then test the key alone, and $lt on the Decimal128 shape becomes $lte against the
  // bracket's lower end, the largest Decimal128 below the constant.
  const std::string digits35 = "1" + repeat('2', 34);
  const BsonValue nan = dec("NaN");
  const std::string k35 = numeric_sort_key(digits35);
  const auto bracket35 = decimal128_bracket(digits35);
  struct Case {
    std::string op;
    BsonValue constant;
    // Empty where numeric_filter gives no filter: for a double, a string or an unrelated document
    // as the constant, and for $in.
    std::optional<BsonDocument> filter;
  };
  const Case cases[] = {
      {"$gt", int32_t{5},
       doc("$or", BsonArray{doc("c", doc("$gt", dec("5"))),
                            doc("c.__numkey", doc("$gt", "310000015")), doc("c", nan)})},
      {"$eq", numeric_bson(digits35), doc("c.__numkey", doc("$eq", k35))},
      {"$lt", numeric_bson(digits35),
       doc("$or",
           BsonArray{doc("c", doc("$lte", bracket35.lo)), doc("c.__numkey", doc("$lt", k35))})},
      {"$ne", dec("2.5"),
       doc("$and",
           BsonArray{doc("c", doc("$ne", dec("2.5"))), doc("c.__numkey", doc("$ne", "3100000125")),
                     doc("c", doc("$ne", BsonNull{}))})},
      {"$ne", numeric_bson(digits35),
       doc("$and",
           BsonArray{doc("c.__numkey", doc("$ne", k35)), doc("c", doc("$ne", BsonNull{}))})},
      {"$gt", dec("Infinity"),
       doc("$or", BsonArray{doc("c", doc("$gt", dec("Infinity"))),
                            doc("c.__numkey", doc("$gt", "4")), doc("c", nan)})},
      {"$eq", nan, doc("c", nan)},
      {"$gte", nan, doc("c", nan)},
      {"$lte", nan, doc("c", doc("$ne", BsonNull{}))},
      {"$gt", nan, doc("c", doc("$in", BsonArray{}))},
      {"$lt", nan,
       doc("$and", BsonArray{doc("c", doc("$ne", nan)), doc("c", doc("$ne", BsonNull{}))})},
      {"$eq", int64_t{7},
       doc("$or", BsonArray{doc("c", dec("7")), doc("c.__numkey", doc("$eq", "310000017"))})},
      {"$eq", 2.5, std::nullopt},
      {"$eq", "2.5", std::nullopt},
      {"$in", int32_t{1}, std::nullopt},
      {"$eq", doc("x", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = numeric_filter("c", c.op, c.constant);
    ASSERT_EQ(f.has_value(), c.filter.has_value()) << c.op << " " << debug_string(c.constant);
    if (f) {
      EXPECT_EQ(debug_string(*f), debug_string(*c.filter))
          << c.op << " " << debug_string(c.constant);
    }
  }
}

// value is numeric text, NULL for a stored null, or MISSING for a document without the field.
struct FilterRow {
  int id;
  std::string_view value;
};
const FilterRow kRows[] = {
#include "../data/numeric_filter_rows.inc"
};

// kind picks the BSON type of the constant; ids lists the matching rows, joined by commas in the
// order of kRows.
struct FilterCase {
  std::string_view op, kind, constant, ids;
};
const FilterCase kCases[] = {
#include "../data/numeric_filter_cases.inc"
};

// Goes through the canonical text, as numeric_bson is given here. A text without one is reported
// by EXPECT_TRUE, because ASSERT_TRUE needs a function that returns void.
BsonValue stored(std::string_view text) {
  auto c = canonical_numeric_text(text);
  EXPECT_TRUE(c.has_value()) << text;
  return numeric_bson(c ? *c : std::string());
}

TEST(NumericFilter, MatchesWhatPostgresReturns) {
  std::vector<BsonDocument> rows;
  for (const auto& r : kRows) {
    BsonDocument d;
    d.append("_id", int32_t{r.id});
    if (r.value == "NULL") {
      d.append("v", BsonNull{});
    } else if (r.value != "MISSING") {
      d.append("v", stored(r.value));
    }
    rows.push_back(std::move(d));
  }
  // The check needs rows of both stored shapes.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const BsonDocument& d) {
    const BsonValue* v = d.get("v");
    return v != nullptr && v->is_document();
  }));
  const BsonDocument no_variables;
  for (const auto& c : kCases) {
    // Integers keep their own BSON type, so that numeric_filter has to convert them itself; other
    // kinds go in the stored shape the rows have.
    BsonValue constant = c.kind == "int32" ? BsonValue(int32_t{std::stoi(std::string(c.constant))})
                         : c.kind == "int64"
                             ? BsonValue(int64_t{std::stoll(std::string(c.constant))})
                             : stored(c.constant);
    auto filter = numeric_filter("v", c.op, constant);
    ASSERT_TRUE(filter.has_value()) << c.op << " " << c.constant;
    std::string ids;
    for (const auto& row : rows) {
      // A filter the query core can't evaluate ends the test, so it isn't mistaken for a row that
      // doesn't match.
      auto m = morvalen_core::query::matches(row, *filter, no_variables);
      ASSERT_TRUE(m.has_value()) << debug_string(*filter);
      if (!*m) continue;
      if (!ids.empty()) ids += ',';
      ids += std::to_string(row.get("_id")->as_int32());
    }
    EXPECT_EQ(ids, c.ids) << "v " << c.op << " " << c.constant.substr(0, 40) << "\nfilter "
                          << debug_string(*filter).substr(0, 300);
  }
}

}  // namespace
}  // namespace morvalen_pgplan::numeric
