// The query-core error value and its marks.
#include "morvalen_core/fallback.h"

#include <gtest/gtest.h>

namespace morvalen_core::fallback {
namespace {

// An error built from just a code and a message starts with both context flags off and the
// constant mark unknown, so callers add marks explicitly.
TEST(Fallback, MongoErrorHasTheDefaults) {
  const Fallback f = Fallback::mongo(2, "bad thing");
  ASSERT_TRUE(f.is_server_error());
  const ServerError* e = f.server_error();
  EXPECT_EQ(e->code, 2);
  EXPECT_EQ(e->message, "bad thing");
  EXPECT_FALSE(e->executor_context);
  EXPECT_FALSE(e->before_execution);
  EXPECT_EQ(e->constant_expression, ConstantExpression::kUnknown);
}

TEST(Fallback, BareSignalCarriesNothingAndIgnoresMarks) {
  Fallback f = Fallback::bare();
  EXPECT_TRUE(f.is_bare());
  EXPECT_EQ(f.server_error(), nullptr);
  // With no server error to hold them, the marks are dropped, and the signal still equals a
  // default Fallback.
  f.with_executor_context().with_before_execution().mark_constant_if_unknown(true);
  EXPECT_EQ(f, Fallback());
  EXPECT_EQ(f.code(), 0);
  EXPECT_EQ(f.message(), "");
}

TEST(Fallback, ConstantMarkIsSetOnlyWhileUnknown) {
  Fallback f =
      Fallback::mongo(16746, "ambiguous").with_constant_expression(ConstantExpression::kNo);
  f.mark_constant_if_unknown(true);  // an enclosing constant expression
  EXPECT_EQ(f.server_error()->constant_expression, ConstantExpression::kNo);

  // The first mark wins: unknown becomes kYes, and the later false no longer changes it.
  Fallback g = Fallback::mongo(2, "x");
  g.mark_constant_if_unknown(true);
  g.mark_constant_if_unknown(false);
  EXPECT_EQ(g.server_error()->constant_expression, ConstantExpression::kYes);
}

TEST(Fallback, MarksAreKeptThroughResults) {
  // The error passes through std::unexpected into a Result of another value type and must keep its
  // mark and code.
  Result<int> r =
      std::unexpected(Fallback::mongo(28, "cannot use the part").with_executor_context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().server_error()->executor_context);
  EXPECT_EQ(r.error().code(), 28);
}

}  // namespace
}  // namespace morvalen_core::fallback
