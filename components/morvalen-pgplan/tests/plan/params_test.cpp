/*
 * Checks how the types of a statement's $n parameters are found: from the SQL text alone, then
 * with the help of a column lookup, with text filled in for what stays unknown. The larger tests
 * walk a table of statements, with the types declared for them and the types expected back. An
 * in-memory catalog with one table plays the session's part. The installed range types and
 * PLAN_PARAM_TYPES are state outside the tests, so a test that sets them clears them again, or
 * later tests would see them.
 */
#include "morvalen_pgplan/params.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <map>
#include <string>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;

// Together with none, spells a ParamTypes list in the tables below: t for a known type, none for a
// parameter whose type is not known.
std::optional<std::string> t(const char* s) { return std::string(s); }
constexpr std::nullopt_t none = std::nullopt;

// The session's column lookup, over an in-memory catalog.
class Catalog {
 public:
  Catalog() {
    TableDef def;
    def.table = "t";
    // The order counts, as an INSERT without a column list finds its columns by position: in
    // VALUES (1, $1) the parameter is second and takes b's type, text.
    for (auto [name, type] : {std::pair{"a", "int4"},
                              {"b", "text"},
                              {"c", "int4range"},
                              {"s", "int2"},
                              {"n", "numeric(10,2)"},
                              {"f", "float8"}}) {
      Column c;
      c.name = name;
      c.type = type;
      def.columns.push_back(c);
    }
    tables_["t"] = def;
  }
  // The returned function captures this, so the Catalog must outlive it. It gives no type for an
  // unknown table, an unknown column or a position past the last column.
  ColumnLookup lookup() const {
    return [this](std::string_view table, const ColumnRef& ref) -> std::optional<std::string> {
      auto it = tables_.find(std::string(table));
      if (it == tables_.end()) return std::nullopt;
      const auto& cols = it->second.columns;
      // A column is given by zero-based position or by name; position 1 is b.
      if (const auto* pos = std::get_if<size_t>(&ref.column)) {
        return *pos < cols.size() ? std::optional(cols[*pos].type) : std::nullopt;
      }
      for (const Column& c : cols) {
        if (c.name == std::get<std::string>(ref.column)) return c.type;
      }
      return std::nullopt;
    };
  }

 private:
  std::map<std::string, TableDef> tables_;
};

// A $n inside a string or a quoted identifier doesn't count, and a number too big for uint64_t is
// passed over, so the text with $99999999999999999999 and $1 gives 1. A text with a NUL byte gives
// 0 though $1 stands before it; the explicit length of 12 keeps the NUL and what follows in the
// string.
TEST(ParamsTest, HighestParameterNumber) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"SELECT $2, $5", 5},
      {"SELECT 1", 0},
      {"SELECT '$3', \"$4\"", 0},
      {"SELECT $99999999999999999999, $1", 1},
      {"SELECT $9000000000000000000", 9000000000000000000u},
      {std::string("SELECT $1\0$2", 12), 0},
      {"SELECT 'é', $7", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(max_param_number(c.text), c.want) << c.text;
    EXPECT_EQ(max_param_number(c.text), c.want) << c.text << " (cached)";
  }
}

// 65535 is the highest number accepted. The result has an entry for each number up to the highest
// in the text, so $65535 alone gives 65535 entries.
TEST(ParamsTest, ParameterNumbersBeyondTheProtocolAreRefused) {
  const Catalog catalog;
  for (const char* text : {"SELECT $9000000000000000000", "SELECT $65536"}) {
    auto r = catalog_param_types(text, {}, catalog.lookup());
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parameter);
    EXPECT_EQ(r.error().display(),
              "there is no parameter $" + std::string(text).substr(std::string("SELECT $").size()));
  }
  auto ok = catalog_param_types_opt("SELECT $65535", {}, catalog.lookup());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 65535u);
}

// Inference has no lookup, so in WHERE b = $1 the parameter stays unknown there and becomes text
// only with the catalog. An unknown parameter keeps its place: SELECT $3 gives three entries, and
// SELEC $2, which doesn't parse, gives two.
TEST(ParamsTest, InferredAndCatalogTypes) {
  struct Case {
    const char* text;
    ParamTypes declared;
    ParamTypes inferred;  // infer_param_types over `declared`
    ParamTypes catalog;   // catalog_param_types_opt
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE lower(b) = $1", {none}, {t("text")}, {t("text")}},
      // A column compared with takes its type when the statement has one table.
      {"SELECT * FROM t WHERE b = $1", {none}, {none}, {t("text")}},
      {"DELETE FROM t WHERE $1 = a", {none}, {none}, {t("int4")}},
      {"SELECT * FROM t JOIN t AS u ON true WHERE a = $1", {none}, {none}, {none}},
      {"SELECT * FROM t WHERE $1 <> 'x'", {none}, {t("text")}, {t("text")}},
      {"SELECT * FROM t WHERE $1 = b::varchar", {none}, {t("varchar")}, {t("varchar")}},
      {"SELECT * FROM t WHERE a OPERATOR(pg_catalog.=) $1", {none}, {none}, {none}},
      {"SELECT $1::int4range", {none}, {t("int4range")}, {t("int4range")}},
      {"SELECT $1::int4multirange[]", {none}, {t("int4multirange[]")}, {t("int4multirange[]")}},
      {"SELECT $1::int4", {none}, {none}, {t("int4")}},
      // A comparison with a range expression gives the range's type.
      {"SELECT $1 = int4range(1, 5)", {none}, {t("int4range")}, {t("int4range")}},
      {"SELECT numrange(1, 2) <> $1", {none}, {t("numrange")}, {t("numrange")}},
      {"SELECT $1 = '[1,2)'::int8range", {none}, {t("int8range")}, {t("int8range")}},
      {"SELECT $1 = $2::tstzmultirange",
       {none, none},
       {t("tstzmultirange"), t("tstzmultirange")},
       {t("tstzmultirange"), t("tstzmultirange")}},
      {"SELECT $1 = int4(5)", {none}, {none}, {none}},
      // A declared type is never replaced.
      {"SELECT * FROM t WHERE $1 = 'x' AND $1::int4 > 0", {t("int8")}, {t("int8")}, {t("int8")}},
      // The shallower comparison wins though the cast comes first.
      {"SELECT * FROM t WHERE ($1::int4range) IS NULL OR $1 = 'x'",
       {none},
       {t("text")},
       {t("text")}},
      {"INSERT INTO t VALUES (1, $1)", {none}, {none}, {t("text")}},
      {"INSERT INTO t (b, a) VALUES ($1, $2)", {none, none}, {none, none}, {t("text"), t("int4")}},
      {"INSERT INTO t (b) VALUES (1, $1)", {none}, {none}, {none}},
      {"INSERT INTO nosuch VALUES ($1)", {none}, {none}, {none}},
      // An assigned parameter takes the column's type, whatever the tables.
      {"UPDATE t SET a = $1 WHERE b = $2", {none, none}, {none, none}, {t("int4"), t("text")}},
      {"UPDATE t SET s = $1, n = $2", {none, none}, {none, none}, {t("int2"), t("numeric(10,2)")}},
      {"UPDATE t SET b = $1 FROM t AS u WHERE u.a = t.a", {none}, {none}, {t("text")}},
      {"UPDATE t SET c[1] = $1", {none}, {none}, {none}},
      {"UPDATE nosuch SET a = $1", {none}, {none}, {none}},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET s = $1",
       {none},
       {none},
       {t("int2")}},
      // An arithmetic operand takes a number column's type, without its
      // modifier, where the type has the operator.
      {"UPDATE t SET a = a + $1 WHERE a = $2", {none, none}, {none, none}, {t("int4"), t("int4")}},
      {"SELECT $1 * s FROM t", {none}, {none}, {t("int2")}},
      {"SELECT t.n / $1 FROM t", {none}, {none}, {t("numeric")}},
      {"SELECT f - $1, a % $2 FROM t", {none, none}, {none, none}, {t("float8"), t("int4")}},
      {"SELECT * FROM t WHERE a + $1 > 3", {none}, {none}, {t("int4")}},
      {"SELECT f % $1 FROM t", {none}, {none}, {none}},
      {"SELECT b || $1, c + $2 FROM t", {none, none}, {none, none}, {none, none}},
      {"SELECT -$1 + a FROM t", {none}, {none}, {none}},
      {"SELECT t.a + $1 FROM t, t AS u", {none}, {none}, {none}},
      {"SELECT $3", {}, {}, {none, none, none}},
      {"SELEC $2", {}, {}, {none, none}},
  };
  const Catalog catalog;
  for (const Case& c : cases) {
    EXPECT_EQ(infer_param_types(c.text, c.declared), c.inferred) << c.text;
    auto r = catalog_param_types_opt(c.text, c.declared, catalog.lookup());
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.catalog) << c.text;
    // Differs from the variant above in returning text for a parameter left unknown: SELECT $3
    // gives text three times.
    auto filled = catalog_param_types(c.text, c.declared, catalog.lookup());
    ASSERT_TRUE(filled.has_value());
    for (size_t i = 0; i < filled->size(); ++i) {
      EXPECT_EQ((*filled)[i], c.catalog[i] ? c.catalog[i] : t("text")) << c.text << " $" << i + 1;
    }
  }
}

// The session's own range and multirange types count as ranges, for casts
// and for comparisons with their constructors, and only while installed.
TEST(ParamsTest, SessionRangeTypesAreRanges) {
  set_user_ranges({{"floatrange", "float8", 90001}});
  set_user_multiranges({{"floatmultirange", 90002, "floatrange"}});
  EXPECT_EQ(infer_param_types("SELECT $1::floatrange", {none}), (ParamTypes{t("floatrange")}));
  EXPECT_EQ(infer_param_types("SELECT $1::floatmultirange[]", {none}),
            (ParamTypes{t("floatmultirange[]")}));
  EXPECT_EQ(infer_param_types("SELECT $1 = floatrange(1, 2)", {none}),
            (ParamTypes{t("floatrange")}));
  // Uninstalls both types, which the check after it relies on and which keeps them from later
  // tests.
  clear_registries();
  EXPECT_EQ(infer_param_types("SELECT $1::floatrange", {none}), (ParamTypes{none}));
}

// The cell holds bool while inference is handed an unknown type. The answer text shows that the
// argument is used and not the cell, and the bool read afterwards shows that the cell is left as
// it was.
TEST(ParamsTest, InferenceAnswersFromTheDeclaredTypesAndRestoresTheCell) {
  PLAN_PARAM_TYPES = {t("bool")};
  EXPECT_EQ(infer_param_types("SELECT $1 = 'x'", {none}), (ParamTypes{t("text")}));
  EXPECT_EQ(declared_param_type(1), "bool");
  // Numbers start at 1, so 0 and a number past the list have no type, the same answer as for an
  // entry that is present but unknown.
  EXPECT_EQ(declared_param_type(0), std::nullopt);
  EXPECT_EQ(declared_param_type(2), std::nullopt);
  PLAN_PARAM_TYPES = {none};
  EXPECT_EQ(declared_param_type(1), std::nullopt);
  PLAN_PARAM_TYPES.clear();
}

// An argument that accepts any type gives no hint of the parameter's own, so an undeclared
// parameter is refused there. The first argument of format and of concat_ws is text, as is
// upper's, so a parameter in those places passes.
TEST(ParamsTest, UntypedParametersOfAnyTypeFunctions) {
  struct Case {
    const char* text;
    ParamTypes types;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"SELECT concat('a', $2)", {}, "could not determine data type of parameter $2"},
      {"SELECT concat('a', $2)", {none, t("text")}, none},
      {"SELECT format($1, 'x')", {}, none},
      {"SELECT format('%s', $1)", {}, "could not determine data type of parameter $1"},
      {"SELECT concat_ws($1)", {}, none},
      {"SELECT pg_catalog.jsonb_build_object('k', $1)",
       {},
       "could not determine data type of parameter $1"},
      {"SELECT num_nulls(1, $1)", {t("int4")}, none},
      {"SELECT upper($1)", {}, none},
  };
  for (const Case& c : cases) {
    auto s = parse_one(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    // Reads the tree without checks, so each text must be a SELECT whose first output column is a
    // function call. call refers into the tree reached through s, so s stays in scope until the
    // check is done.
    const PgQuery__FuncCall& call = *(*s)->select_stmt->target_list[0]->res_target->val->func_call;
    PLAN_PARAM_TYPES = c.types;
    auto r = refuse_untyped_any_args(call);
    // Cleared before the assertions, since a failing ASSERT leaves the test at once and the types
    // would remain for later tests.
    PLAN_PARAM_TYPES.clear();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::IndeterminateDatatype);
      EXPECT_EQ(r.error().display(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace morvalen_pgplan
