// Case tables for tests that fold `SELECT <expr>`: a value each expression
// must fold to, or the error it must end in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan::fold_cases {

using morvalen_core::BsonValue;
using morvalen_core::debug_string;

inline Result<BsonValue> fold(const std::string& expr, const std::vector<BsonValue>& params = {}) {
  auto parsed = parse_select_expr("SELECT " + expr);
  if (!parsed) return std::unexpected(parsed.error());
  return const_value(parsed->node, params);
}

struct ValueCase {
  std::string expr;
  BsonValue expected;
};

struct ErrorCase {
  std::string expr;
  ErrorKind kind;
  std::string message;  // empty: only the kind is checked
};

inline void expect_values(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    auto v = fold(c.expr);
    if (!v) {
      ADD_FAILURE() << c.expr << ": " << v.error().debug();
      continue;
    }
    EXPECT_EQ(debug_string(*v), debug_string(c.expected)) << c.expr;
  }
}

inline void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto v = fold(c.expr);
    if (v) {
      ADD_FAILURE() << c.expr << " folded to " << debug_string(*v);
      continue;
    }
    EXPECT_EQ(v.error().kind(), c.kind) << c.expr << ": " << v.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message(), c.message) << c.expr;
    }
  }
}

}  // namespace morvalen_pgplan::fold_cases
