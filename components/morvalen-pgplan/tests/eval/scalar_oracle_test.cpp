// The scalar function evaluator against results recorded from PostgreSQL 15
// (data/oracle_scalar.inc; oracle_scalar.py re-checks the table against a
// live server). One runner, one row per call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/scalar.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonValue;

// The included file supplies the string literal itself, so it has to expand to a valid
// initializer; the semicolon that ends the declaration follows the include.
constexpr std::string_view kTable =
#include "../data/oracle_scalar.inc"
    ;

// One table line, still as text. args joins the arguments with '|', and a mark that is not empty
// flags a deliberate difference from PostgreSQL.
struct Row {
  std::string name, args, mark, expected;
};

// Empty cells are kept, so a row with an empty mark still has four cells. An empty input gives one
// empty cell, not none, and callers that want no cells must test for that first.
std::vector<std::string> split(std::string_view line, char sep) {
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    const size_t at = line.find(sep, start);
    cells.emplace_back(line.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return cells;
    start = at + 1;
  }
}

// Tabs separate the table's cells, so a tab inside a value is written as <TAB> and restored here.
std::string untab(std::string s) {
  for (size_t at; (at = s.find("<TAB>")) != std::string::npos;) s.replace(at, 5, "\t");
  return s;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  // Skips everything up to and including the first newline, so the table's first line is never
  // read as a row.
  const size_t begin = kTable.find('\n') + 1;
  for (const std::string& line : split(kTable.substr(begin), '\n')) {
    // The newline that ends the last row leaves an empty piece after it.
    if (line.empty()) continue;
    auto c = split(line, '\t');
    if (c.size() != 4)
      ADD_FAILURE() << "malformed row: " << line;
    else
      out.push_back({c[0], c[1], c[2], c[3]});
  }
  return out;
}

// An argument is a kind letter, one separator character and then the body, which is why the body
// starts at index 2. A bare N is NULL and must be handled first, as it is too short for that.
BsonValue argument(const std::string& arg) {
  if (arg == "N") return BsonValue();
  const char kind = arg[0];
  const std::string body = untab(arg.substr(2));
  switch (kind) {
    case 'i':
      return BsonValue(static_cast<int32_t>(std::stol(body)));
    case 'l':
      return BsonValue(static_cast<int64_t>(std::stoll(body)));
    case 'd':
      return BsonValue(std::strtod(body.c_str(), nullptr));
    case 'n':
      // The result is dereferenced unchecked, so the table may only hold valid numerics here.
      return numeric::numeric_bson(*numeric::canonical_numeric_text(body));
    case 'x':
      return BsonValue(BsonBinary{0, *bytea::parse_hex(body)});
    case 'a': {
      morvalen_core::BsonArray out;
      // The outer brackets are dropped and the rest is split at commas with no quoting, so an
      // element cannot contain a comma. An empty array needs the check below, as split would yield
      // one empty element.
      const std::string inner = body.substr(1, body.size() - 2);
      if (!inner.empty())
        for (const std::string& e : split(inner, ','))
          out.push_back(e == "NULL" ? BsonValue() : BsonValue(e));
      return BsonValue(std::move(out));
    }
    default:
      return BsonValue(body);
  }
}

// The SQLSTATEs the session gives these kinds.
std::string_view sqlstate(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Parse:
      return "42601";
    case ErrorKind::Unsupported:
      return "0A000";
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::InvalidParameter:
      return "22023";
    case ErrorKind::NullValueNotAllowed:
      return "22004";
    case ErrorKind::DivisionByZero:
      return "22012";
    case ErrorKind::ArraySubscript:
      return "2202E";
    case ErrorKind::DataException:
      return "22000";
    default:
      return "?????";
  }
}

// The result as psql shows value::text.
std::string shown(const Result<BsonValue>& r) {
  if (!r) return "ERROR " + std::string(sqlstate(r.error().kind()));
  const BsonValue& v = *r;
  std::string out;
  // Booleans need their own branch because scalar::text gives "t" where the table has "true".
  if (v.is_null())
    out = "NULL";
  else if (v.is_bool())
    out = v.as_bool() ? "true" : "false";
  else if (v.is_double())
    out = geo::float8_text(v.as_double());
  else if (const auto* b = v.get_if<BsonBinary>())
    out = bytea::render_hex(b->bytes);
  else
    out = scalar::text(v);
  // The reverse of untab, so that the result compares equal to the table's cell.
  for (size_t at; (at = out.find('\t')) != std::string::npos;) out.replace(at, 1, "<TAB>");
  return out;
}

TEST(ScalarOracle, CallsMatchPostgres) {
  const auto table = rows();
  // Keeps the test from passing on an empty or cut-off table.
  ASSERT_GT(table.size(), 120u);
  for (const Row& row : table) {
    std::vector<BsonValue> args;
    // No arguments must be told apart here, since split would return one empty cell that argument
    // cannot read.
    if (!row.args.empty())
      for (const std::string& a : split(row.args, '|')) args.push_back(argument(a));
    // Marked rows are compared just like the others; the mark only adds a note to the failure
    // message.
    EXPECT_EQ(shown(scalar::eval(row.name, args)), row.expected)
        << row.name << "(" << row.args << ")"
        << (row.mark.empty() ? "" : " [deliberate difference]");
  }
}

}  // namespace
}  // namespace morvalen_pgplan
