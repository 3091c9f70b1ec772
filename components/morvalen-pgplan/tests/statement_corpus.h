// Every statement of the recorded corpora the tests read: the golden
// plan files' cases and the statements of the oracle tables (a WHERE or
// an expression table's cell made a statement).
#pragma once

#include <string>
#include <vector>

#include "golden_cases.h"
#include "oracle_table.h"

namespace morvalen_pgplan::statement_corpus {

// Turns recorded test data into one flat list of SQL texts. Each constant takes in a data file at
// compile time, so that file must expand to a string literal and nothing is opened at run time.
// statements() splits the golden texts with golden::cases and the tables with oracle_table::rows,
// keeping the SQL and dropping the expected results. The golden statements come first, then the
// tables in their listed order, and duplicates stay in.
inline constexpr char kPlanGolden[] =
#include "data/plan_golden.inc"
    ;
inline constexpr char kDdlGolden[] =
#include "data/ddl_golden.inc"
    ;
inline constexpr char kJoinGolden[] =
#include "data/join_golden.inc"
    ;
inline constexpr char kSeriesGolden[] =
#include "data/series_golden.inc"
    ;
inline constexpr char kSetopGolden[] =
#include "data/setop_golden.inc"
    ;
inline constexpr char kConstSelect[] =
#include "data/oracle_const_select.inc"
    ;
inline constexpr char kPlanErrors[] =
#include "data/oracle_plan_errors.inc"
    ;
inline constexpr char kDdlErrors[] =
#include "data/oracle_ddl_errors.inc"
    ;
inline constexpr char kDdlTables[] =
#include "data/oracle_ddl_tables.inc"
    ;
inline constexpr char kJoinAggErrors[] =
#include "data/oracle_join_agg_errors.inc"
    ;
inline constexpr char kEscapeStrings[] =
#include "data/oracle_escape_strings.inc"
    ;
inline constexpr char kFold[] =
#include "data/oracle_fold.inc"
    ;
inline constexpr char kFoldOps[] =
#include "data/oracle_fold_ops.inc"
    ;
inline constexpr char kWhere[] =
#include "data/oracle_where.inc"
    ;

inline std::vector<std::string> statements() {
  std::vector<std::string> out;
  // The arrays differ in length, so they decay to const char* here and each text is read as a C
  // string.
  for (const char* golden : {kPlanGolden, kDdlGolden, kJoinGolden, kSeriesGolden, kSetopGolden})
    for (const auto& c : golden::cases(golden)) out.push_back(c.sql);
  struct Table {
    const char* text;
    size_t columns;
    // Index of the cell that holds the SQL, counted from 0; it must stay below columns.
    size_t column;
    std::string prefix;
  };
  // kEscapeStrings is listed twice because its cells 0 and 1 are both taken, giving two statements
  // a row. With the last prefix a cell "a = 1" becomes "SELECT * FROM t WHERE a = 1".
  const std::vector<Table> tables = {
      {kConstSelect, 4, 0, ""},    {kPlanErrors, 4, 0, ""},
      {kDdlErrors, 4, 0, ""},      {kDdlTables, 2, 0, ""},
      {kJoinAggErrors, 4, 0, ""},  {kEscapeStrings, 5, 0, ""},
      {kEscapeStrings, 5, 1, ""},  {kFold, 4, 0, "SELECT "},
      {kFoldOps, 4, 0, "SELECT "}, {kWhere, 3, 0, "SELECT * FROM t WHERE "},
  };
  for (const Table& t : tables)
    for (const auto& row : oracle_table::rows(t.text, t.columns))
      out.push_back(t.prefix + row[t.column]);
  return out;
}

}  // namespace morvalen_pgplan::statement_corpus
