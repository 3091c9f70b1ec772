// Sample values of column types and the type modifiers of declared types.
#include "morvalen_pgplan/sample_values.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;
using morvalen_core::debug_string;

// The lookup takes the type text as written: int4 has a sample, while INT4, int4[] and varchar(10)
// give null.
TEST(SampleValues, ByTypeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int2", "1"},
      {"int4", "1"},
      {"int8", R"({"$numberLong": "1"})"},
      {"bool", "true"},
      {"text", R"("")"},
      {"varchar", R"("")"},
      {"bpchar", R"("")"},
      {"name", R"("")"},
      {"float4", "1.0"},
      {"float8", "1.0"},
      {"numeric", R"({"$numberDecimal": "1"})"},
      {"decimal", R"({"$numberDecimal": "1"})"},
      {"int4[]", "null"},
      {"varchar(10)", "null"},
      {"timestamptz", "null"},
      {"INT4", "null"},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(debug_string(sample_value_for_type(type)), expected) << type;
  }
  // An int4 sample prints as a bare 1, which does not show its stored width, so the width is
  // checked on the value itself.
  EXPECT_TRUE(sample_value_for_type("int4").is_int32());
  EXPECT_TRUE(sample_value_for_type("int8").is_int64());
}

// Character lengths are stored plus 4, so varchar(10) gives 14. Numeric packs precision * 65536 +
// scale + 4, so numeric(10,2) gives 655366 and a missing scale counts as 0. An array takes its
// element's modifier; a fractional modifier, or one on int4 or an unknown type, gives -1.
TEST(SampleValues, DeclaredTypmod) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"varchar(10)", 14},
      {"character varying(10)", 14},
      {"char(3)", 7},
      {"varchar(10)[]", 14},
      {"numeric(10,2)", 10 * 65536 + 6},
      {"decimal(10,2)", 10 * 65536 + 6},
      {"numeric(10)", 10 * 65536 + 4},
      {"timestamp(3)", 3},
      {"timestamptz(6)", 6},
      {"time(2)", 2},
      {"bit(8)", 8},
      {"varbit(5)", 5},
      {"interval(3)", (32767 * 65536) | 3},
      {"integer", -1},
      {"text", -1},
      {"numeric(1.5)", -1},
      {"mytype(5)", -1},
      {"int4(3)", -1},
  };
  for (const auto& [type, expected] : cases) {
    auto parsed = parse_select_expr("SELECT NULL::" + type);
    ASSERT_TRUE(parsed.has_value()) << type;
    // type_cast shares a union with the other node kinds, so the kind must be settled before it is
    // read.
    ASSERT_EQ(parsed->node->node_case, PG_QUERY__NODE__NODE_TYPE_CAST) << type;
    EXPECT_EQ(declared_typmod(*parsed->node->type_cast->type_name), expected) << type;
  }
}

}  // namespace
}  // namespace morvalen_pgplan
