// Array, range, multirange and hstore casts against outputs recorded from
// PostgreSQL 15 (data/oracle_arrays_ranges.inc; oracle_arrays_ranges.py
// re-checks the table against a live server). Errors must carry PostgreSQL's
// SQLSTATE and message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

// Runs recorded casts and compares the printed results with the table. rows() splits the embedded
// text at newlines and tabs, cast_text_to reads each input as the row's type in the row's time
// zone, and output_text prints the value. Errors are put in the form "ERROR <sqlstate>:
// <message>", so one expected cell covers both outcomes. The hstore type has to be registered
// before the first cast and is cleared again at the end.
constexpr std::string_view kTable =
#include "../data/oracle_arrays_ranges.inc"
    ;

struct Row {
  // A note that is not empty exempts the row from the comparison.
  std::string zone, type, input, expected, note;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  size_t pos = 0;
  while (pos < kTable.size()) {
    size_t end = kTable.find('\n', pos);
    if (end == std::string_view::npos) end = kTable.size();
    const std::string_view line = kTable.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      // Empty cells are kept, so a line ending in a tab still yields its empty note as the fifth
      // cell.
      cells.emplace_back(line.substr(start, tab == line.npos ? line.npos : tab - start));
      if (tab == line.npos) break;
      start = tab + 1;
    }
    // Lines with another number of cells, such as blank ones, are skipped without a failure.
    if (cells.size() == 5) out.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return out;
}

std::string_view sqlstate(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::DataException:
      return "22000";
    case ErrorKind::InvalidDatetimeFormat:
      return "22007";
    case ErrorKind::DatetimeFieldOverflow:
      return "22008";
    case ErrorKind::Parse:
      return "42601";
    case ErrorKind::ProgramLimitExceeded:
      return "54000";
    default:
      // A kind not listed above gets a code no SQLSTATE can equal, so the row fails visibly until
      // the kind is added.
      return "?????";
  }
}

// What PostgreSQL prints for the cast value.
Result<std::string> output_text(const BsonValue& v, std::string_view type,
                                const TimeZoneSetting& zone) {
  // Arrays are recognized by the stored value, not by the type name. Of the rest, only the two
  // tstz types depend on the zone when printed; other values are already stored as their output
  // text.
  if (v.get_if<morvalen_core::BsonArray>() != nullptr) return render_array(v.as_array());
  if (type == "tstzrange") return range::render_in_zone(v.as_string(), zone);
  if (type == "tstzmultirange") return range::render_multirange_in_zone(v.as_string(), zone);
  return v.as_string();
}

TEST(ArraysRangesOracle, MatchesPostgres) {
  set_user_base_types({{"hstore", 16430, true}});
  set_extension_types({"hstore"});
  size_t checked = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.zone + " " + row.type + " '" + row.input + "'");
    const auto zone = TimeZoneSetting::parse(row.zone);
    ASSERT_TRUE(zone.has_value());
    const Result<BsonValue> value = cast_text_to(row.input, row.type, *zone);
    // An error from the cast and one from printing both end up in got, and are compared alike.
    const Result<std::string> got =
        value ? output_text(*value, row.type, *zone) : std::unexpected(value.error());
    // Deliberate differences are run (they must not crash) but not compared.
    if (!row.note.empty()) continue;
    ++checked;
    const std::string text =
        got ? *got
            : "ERROR " + std::string(sqlstate(got.error().kind())) + ": " + got.error().display();
    EXPECT_EQ(text, row.expected);
  }
  clear_registries();
  // Counting just the compared rows keeps the test from passing when the table splits badly or
  // notes exempt too much of it.
  EXPECT_GT(checked, 90u);
}

}  // namespace
}  // namespace morvalen_pgplan
