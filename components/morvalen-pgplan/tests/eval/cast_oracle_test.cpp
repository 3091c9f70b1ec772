// Our casts against outputs recorded from PostgreSQL 15
// (data/oracle_casts.inc; oracle_casts.py re-checks the table against a live
// server). A row's value is rendered through the output writers of its
// target type; an error must carry PostgreSQL's SQLSTATE.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kTable =
#include "../data/oracle_casts.inc"
    ;

// The members follow the order of the cells in a table line. The expected cell holds either the
// output text or "ERROR " and an SQLSTATE.
struct Row {
  std::string zone, type, input, expected, note;
};

// Splits the table into lines and each line into cells at tabs. Empty cells are kept, so a line
// ending in a tab has an empty note.
std::vector<Row> rows() {
  std::vector<Row> out;
  size_t pos = 0;
  while (pos < kTable.size()) {
    size_t end = kTable.find('\n', pos);
    // A last line without a newline runs to the end of the table; pos then lands past the end and
    // stops the loop.
    if (end == std::string_view::npos) end = kTable.size();
    const std::string_view line = kTable.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      cells.emplace_back(
          line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Lines with any other number of cells are skipped without a message. The lower bound on
    // checked rows at the end of the test catches a table that mostly fails to split.
    if (cells.size() == 5) out.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return out;
}

// The SQLSTATEs the session gives the kinds casts raise.
std::string_view sqlstate(ErrorKind kind) {
  // A kind not listed gives a text that is no SQLSTATE, so a row that expects an error fails
  // instead of matching by accident.
  switch (kind) {
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::InvalidDatetimeFormat:
      return "22007";
    case ErrorKind::DatetimeFieldOverflow:
      return "22008";
    case ErrorKind::UntranslatableCharacter:
      return "22P05";
    case ErrorKind::UndefinedObject:
      return "42704";
    case ErrorKind::UndefinedTable:
      return "42P01";
    case ErrorKind::InvalidName:
      return "42602";
    case ErrorKind::Parse:
      return "42601";
    case ErrorKind::CannotCoerce:
      return "42846";
    case ErrorKind::InvalidParameter:
      return "22023";
    default:
      return "?????";
  }
}

// The text PostgreSQL prints for a value of the target type.
std::string output_text(const BsonValue& v, std::string_view type, const TimeZoneSetting& zone) {
  // A null prints as nothing, so it compares equal to an empty expected cell.
  if (v.is_null()) return "";
  // The target type is looked at before the kind of the stored value, because several types share
  // a stored form: inet and cidr are both strings here, and regtype and regclass both documents
  // with the number in their first field. A timestamp held as a string skips its writer and goes
  // on to the general cases.
  if (type == "timestamptz" && !v.is_string()) return timestamptz_value_text(v, zone).value_or("?");
  if (type == "timestamp" && !v.is_string()) return timestamp_value_text(v).value_or("?");
  if (type == "interval") return render_interval(Interval::from_bson(v).value_or(Interval{}));
  if (type == "regtype") return regtype_text(v.as_document().at(0).second.as_int64());
  if (type == "regclass") return regclass_text(v.as_document().at(0).second.as_int64());
  if (type == "box") return cast_value(v, "text").value().as_string();
  if (type == "inet" || type == "cidr") return net::text_out(v.as_string(), type == "cidr");
  if (v.is_bool()) return v.as_bool() ? "t" : "f";
  if (v.is_double()) return geo::float8_text(v.as_double());
  if (const BsonBinary* b = v.get_if<BsonBinary>()) return bytea::render_hex(b->bytes);
  if (auto n = numeric::numeric_text(v)) return *n;
  return cast_source_text(v);
}

TEST(CastOracle, MatchesPostgres) {
  // An input such as int8:5 names a source type: the 5 is first read as int8 and that value is
  // then cast to the row's type. An input like 12:30 does not match, as it starts with a digit,
  // but any text that begins with a lower-case word and a colon is taken as this form.
  const std::regex prefix("^([a-z][a-z0-9]*):([\\s\\S]*)$");
  set_session_user("postgres");
  size_t checked = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.zone + " " + row.type + " '" + row.input + "'");
    const auto zone = TimeZoneSetting::parse(row.zone);
    ASSERT_TRUE(zone.has_value());
    std::smatch m;
    Result<BsonValue> got;
    if (std::regex_match(row.input, m, prefix)) {
      got = cast_text_to(m[2].str(), m[1].str(), *zone);
      // The second cast runs only if the first succeeded. Otherwise the first error stays in got
      // and is compared as the row's outcome.
      if (got) got = cast_value_with_tz(std::move(*got), row.type, *zone);
    } else {
      got = cast_text_to(row.input, row.type, *zone);
    }
    (void)take_plan_warnings();
    // Deliberate differences are run (they must not crash) but not compared.
    if (!row.note.empty()) continue;
    // Counted after the rows with a note are left out, so the total covers only rows that are
    // compared.
    ++checked;
    if (row.expected.starts_with("ERROR ")) {
      // Records the failure and moves on instead of ending the test, so one run reports each row
      // that differs.
      if (got.has_value()) {
        ADD_FAILURE() << "got " << output_text(*got, row.type, *zone) << ", expected "
                      << row.expected;
        continue;
      }
      // "ERROR " is six characters long and an SQLSTATE five, so "ERROR 22P02" gives 22P02.
      // Anything after the code is not compared.
      EXPECT_EQ(sqlstate(got.error().kind()), row.expected.substr(6, 5))
          << got.error().display() << " vs " << row.expected;
    } else {
      if (!got.has_value()) {
        ADD_FAILURE() << got.error().debug() << ", expected " << row.expected;
        continue;
      }
      EXPECT_EQ(output_text(*got, row.type, *zone), row.expected);
    }
  }
  clear_registries();
  // Without this bound the test would pass on an empty table, as the loop would have nothing to
  // compare.
  EXPECT_GT(checked, 150u);
}

}  // namespace
}  // namespace morvalen_pgplan
