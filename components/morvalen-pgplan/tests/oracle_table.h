// Reading a table of cases recorded from PostgreSQL 15: a raw string of
// tab-separated rows between R"TSV( and )TSV" (see data/*.inc), written by
// the oracle script beside the test, plus the SQLSTATEs of our error kinds
// that such tables record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::oracle_table {

// The rows of `table` (its comment lines before the raw string are not part
// of it), each split at tabs; "<TAB>" in a cell stands for a tab. A
// non-empty row with another number of cells than `columns` is a failure.
inline std::vector<std::vector<std::string>> rows(std::string_view table, size_t columns) {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      std::string cell(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      for (size_t at; (at = cell.find("<TAB>")) != std::string::npos;) cell.replace(at, 5, "\t");
      cells.push_back(std::move(cell));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (cells.size() == columns) {
      out.push_back(std::move(cells));
    } else {
      ADD_FAILURE() << "malformed row: " << line;
    }
  }
  return out;
}

// The SQLSTATE the session reports for an error kind.
inline std::string_view sqlstate(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Parse:
      return "42601";
    case ErrorKind::Unsupported:
    case ErrorKind::FeatureNotSupported:
      return "0A000";
    case ErrorKind::Grouping:
      return "42803";
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::InvalidParameter:
      return "22023";
    case ErrorKind::InvalidDatetimeFormat:
      return "22007";
    case ErrorKind::DatetimeFieldOverflow:
      return "22008";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::DataException:
      return "22000";
    case ErrorKind::UntranslatableCharacter:
      return "22P05";
    case ErrorKind::UndefinedFunction:
      return "42883";
    case ErrorKind::UndefinedColumn:
      return "42703";
    case ErrorKind::UndefinedTable:
      return "42P01";
    case ErrorKind::InvalidColumnReference:
      return "42P10";
    case ErrorKind::UndefinedObject:
      return "42704";
    case ErrorKind::InvalidName:
      return "42602";
    case ErrorKind::InvalidForeignKey:
      return "42830";
    case ErrorKind::CannotCoerce:
      return "42846";
    case ErrorKind::DivisionByZero:
      return "22012";
    case ErrorKind::DatatypeMismatch:
      return "42804";
    case ErrorKind::IndeterminateDatatype:
      return "42P18";
    case ErrorKind::UndefinedField:
      return "42703";
    case ErrorKind::ArraySubscript:
      return "2202E";
    case ErrorKind::Internal:
      return "XX000";
    case ErrorKind::ProgramLimitExceeded:
      return "54000";
    case ErrorKind::InvalidTimeZoneDisplacement:
      return "22009";
    default:
      return "?????";
  }
}

// Checks a table of (sql, SQLSTATE, message, "message" when the message
// is compared too) rows of statements PostgreSQL refuses: `plan` must
// fail each with that SQLSTATE.
template <typename Plan>
void check_failures(std::string_view table, size_t at_least, Plan plan) {
  const auto all = rows(table, 4);
  ASSERT_GE(all.size(), at_least);
  for (const auto& row : all) {
    const std::string& sql = row[0];
    auto r = plan(sql);
    if (r.has_value()) {
      ADD_FAILURE() << sql << " planned; PostgreSQL: " << row[1] << " " << row[2];
      continue;
    }
    EXPECT_EQ(sqlstate(r.error().kind()), row[1]) << sql << ": " << r.error().debug();
    if (row[3] == "message") {
      EXPECT_EQ(r.error().display(), row[2]) << sql;
    }
  }
}

}  // namespace morvalen_pgplan::oracle_table
