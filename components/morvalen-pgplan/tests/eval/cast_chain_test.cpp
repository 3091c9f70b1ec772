// Cast chains over a column, read by the unqualified and qualified readers.
#include "morvalen_pgplan/cast_chain.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan {
namespace {

// Parses expr as the only SELECT item and gives its outermost cast to one of the two readers. The
// expression must itself be a cast, because type_cast is read from the node straight after the
// check.
Result<CastChain> read(const std::string& expr, bool qualified) {
  auto parsed = parse_select_expr("SELECT " + expr);
  EXPECT_TRUE(parsed.has_value()) << expr;
  EXPECT_EQ(parsed->node->node_case, PG_QUERY__NODE__NODE_TYPE_CAST) << expr;
  const PgQuery__TypeCast& cast = *parsed->node->type_cast;
  return qualified ? cast_chain_over_column_qualified(cast) : cast_chain_over_column(cast);
}

// Types are listed in the order they apply: a::int8::text gives int8, then text, although the
// parse tree has the text cast outermost. Extra array dimensions collapse, so int[][] is int4[].
// The unqualified reader accepts t.a but leaves the qualifier empty.
TEST(CastChain, Readers) {
  struct Case {
    std::string expr;
    bool qualified;
    std::string qualifier;
    std::string column;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"a::text", false, "", "a", {"text"}},
      {"a::int[]", false, "", "a", {"int4[]"}},
      {"a::int[][]", false, "", "a", {"int4[]"}},
      {"a::int8::text", false, "", "a", {"int8", "text"}},
      {"CAST(a AS varchar)", false, "", "a", {"varchar"}},
      {"t.a::text", false, "", "a", {"text"}},
      {"t.a::text", true, "t", "a", {"text"}},
      {"t.a::varchar::int", true, "t", "a", {"varchar", "int4"}},
  };
  for (const auto& c : cases) {
    auto r = read(c.expr, c.qualified);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().debug();
    EXPECT_EQ(r->qualifier, c.qualifier) << c.expr;
    EXPECT_EQ(r->column, c.column) << c.expr;
    EXPECT_EQ(r->types, c.types) << c.expr;
  }
}

// The qualified reader wants exactly two name parts, so both a and s.t.a are refused, and neither
// reader takes a star. Something other than a column gets its own message, even below two casts.
TEST(CastChain, Refusals) {
  struct Case {
    std::string expr;
    bool qualified;
    Error error;
  };
  const std::vector<Case> cases = {
      {"a::text", true, Error::unsupported("this cast target")},
      {"s.t.a::text", true, Error::unsupported("this cast target")},
      {"t.*::text", false, Error::unsupported("this cast target")},
      {"t.*::text", true, Error::unsupported("this cast target")},
      {"(a + 1)::text", false, Error::unsupported("a cast over this expression")},
      {"1::text", false, Error::unsupported("a cast over this expression")},
      {"(a + 1)::int::text", true, Error::unsupported("a cast over this expression")},
  };
  for (const auto& c : cases) {
    auto r = read(c.expr, c.qualified);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error(), c.error) << c.expr;
  }
  // The initializer leaves both the argument and the type name null; the missing type is what gets
  // reported.
  PgQuery__TypeCast no_type = PG_QUERY__TYPE_CAST__INIT;
  EXPECT_EQ(cast_chain_over_column(no_type).error(), Error::parse("cast with no type"));
}

}  // namespace
}  // namespace morvalen_pgplan
