// Golden-text test files: a case is a line "> SQL" followed by the lines
// its plan prints (or the error it ends in). check_golden compares every
// case with what `planned_text` gives now; with MORVALEN_GOLDEN_OUT set,
// the texts planned now are written there in the same form, for review.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan::golden {

struct Case {
  std::string sql;
  std::string expected;
};

inline std::vector<Case> cases(std::string_view text) {
  std::vector<Case> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("> ")) {
      out.push_back({std::string(line.substr(2)), {}});
    } else if (!line.empty() && !out.empty()) {
      out.back().expected += std::string(line) + "\n";
    }
  }
  return out;
}

inline std::string error_text(const Error& e) {
  return "ERROR " + std::string(error_kind_name(e.kind())) + ": " + e.display() + "\n";
}

// A plan as the golden files record it: the printed statement, or the
// error's text.
inline std::string printed(const Result<Statement>& r) {
  return r ? statement_print(*r) : error_text(r.error());
}

inline void check_golden(std::string_view text, size_t at_least,
                         const std::function<std::string(const std::string&)>& planned_text) {
  const std::vector<Case> all = cases(text);
  ASSERT_GT(all.size(), at_least);
  std::string recorded;
  for (const Case& c : all) {
    const std::string got = planned_text(c.sql);
    EXPECT_EQ(got, c.expected) << c.sql;
    recorded += "> " + c.sql + "\n" + got;
  }
  if (const char* out = std::getenv("MORVALEN_GOLDEN_OUT")) std::ofstream(out) << recorded;
}

}  // namespace morvalen_pgplan::golden
