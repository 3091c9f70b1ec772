// Constant folding against texts recorded from PostgreSQL 15 under TimeZone
// Europe/Berlin (data/oracle_fold.inc; oracle_fold.py re-checks the table
// against a live server). Each row's expression is folded and its value
// rendered as text by its static type, or its error's SQLSTATE compared.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

// Each row has four tab-separated cells, in the order of the members of `Row`. The view points at
// a string literal, so it stays valid for the whole run.
constexpr std::string_view kTable =
#include "../data/oracle_fold.inc"
    ;

// A non-empty `note` marks a row where the expected text is `ours` instead of `postgres`.
struct Row {
  std::string expr, postgres, note, ours;
};

// Empty cells are kept, even at the end: "1\t1\t\t" gives four cells. `rows()` relies on this,
// since `note` and `ours` may both be empty.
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

std::vector<Row> rows() {
  std::vector<Row> out;
  // Drops the table's first line. Without a newline, `npos + 1` wraps to 0 and the whole text is
  // kept.
  const size_t begin = kTable.find('\n') + 1;
  for (const std::string& line : split(kTable.substr(begin), '\n')) {
    if (line.empty()) continue;
    auto c = split(line, '\t');
    // A malformed row fails the test, but the remaining rows are still checked.
    if (c.size() != 4) {
      ADD_FAILURE() << "malformed row: " << line;
    } else {
      out.push_back({c[0], c[1], c[2], c[3]});
    }
  }
  return out;
}

// The SQLSTATEs the session gives these kinds.
std::string_view sqlstate(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::DivisionByZero:
      return "22012";
    case ErrorKind::DatetimeFieldOverflow:
      return "22008";
    case ErrorKind::InvalidDatetimeFormat:
      return "22007";
    case ErrorKind::DatatypeMismatch:
      return "42804";
    case ErrorKind::UndefinedFunction:
      return "42883";
    case ErrorKind::UndefinedField:
      return "42703";
    case ErrorKind::ArraySubscript:
      return "2202E";
    case ErrorKind::CannotCoerce:
      return "42846";
    case ErrorKind::Unsupported:
      return "0A000";
    case ErrorKind::ProgramLimitExceeded:
      return "54000";
    case ErrorKind::UndefinedObject:
      return "42704";
    case ErrorKind::InvalidTimeZoneDisplacement:
      return "22009";
    // This is no SQLSTATE, so an unmapped kind shows up as a mismatch against a recorded code.
    default:
      return "?????";
  }
}

// The value's text as a client reads it: by the expression's static type.
std::string value_text(const PgQuery__Node* node, const BsonValue& v) {
  if (v.is_null()) return "NULL";
  if (auto record = record_value_text(v)) return *record;
  // NULLs and records are already handled. Timestamps are rendered before the general text cast
  // because the text of a timestamptz depends on the plan's time zone.
  const std::string type = static_type(node, v);
  if (type == "timestamptz") {
    if (auto micros = instant_micros(v)) return render_timestamptz(*micros, plan_timezone());
  }
  if (type == "timestamp" && !v.is_string()) {
    if (auto text = timestamp_value_text(v)) return *text;
  }
  auto text = cast_value(v, "text");
  if (!text || !text->is_string()) return "<no text>";
  return text->as_string();
}

std::string folded_text(const std::string& expr) {
  auto parsed = parse_select_expr("SELECT " + expr);
  if (!parsed) return "ERROR " + std::string(sqlstate(parsed.error().kind()));
  auto v = const_value(parsed->node, {});
  if (!v) return "ERROR " + std::string(sqlstate(v.error().kind()));
  return value_text(parsed->node, *v);
}

// An error row compares by SQLSTATE only.
std::string comparable(const std::string& text) {
  // "ERROR " takes 6 characters and the SQLSTATE 5, so "ERROR 22012: division by zero" is cut to
  // "ERROR 22012".
  return text.starts_with("ERROR ") ? text.substr(0, 11) : text;
}

TEST(FoldOracleTest, ConstantSelectsMatchPostgres) {
  // The scope object has to live through the loop, since `value_text` reads `plan_timezone()` for
  // each timestamptz.
  PlanTimezoneScope zone(*TimeZoneSetting::parse("Europe/Berlin"));
  const auto table = rows();
  // Keeps a truncated or empty table from passing without checking anything.
  EXPECT_GE(table.size(), 150u);
  for (const Row& row : table) {
    const std::string expected = row.note.empty() ? row.postgres : row.ours;
    EXPECT_EQ(folded_text(row.expr), comparable(expected))
        << row.expr << (row.note.empty() ? "" : " (" + row.note + ")");
  }
}

}  // namespace
}  // namespace morvalen_pgplan
