// Planner errors from libpg_query: parse failures, node descriptions and
// identifier positions.
#include "morvalen_pgplan/parse_errors.h"

#include <gtest/gtest.h>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <memory>
#include <string>

namespace morvalen_pgplan {
namespace {

// One parsed statement list, freed with its owner.
class Parsed {
 public:
  // A failed parse leaves tree_ at its null default, which is why first_target() and the
  // destructor test that pointer before using it.
  explicit Parsed(const std::string& sql) : result_(pg_query_parse_protobuf(sql.c_str())) {
    if (result_.error == nullptr) {
      tree_ =
          pg_query__parse_result__unpack(nullptr, result_.parse_tree.len,
                                         reinterpret_cast<const uint8_t*>(result_.parse_tree.data));
    }
  }
  ~Parsed() {
    if (tree_ != nullptr) pg_query__parse_result__free_unpacked(tree_, nullptr);
    // The raw result is freed whether or not the parse succeeded, since it also owns the error
    // that error() hands out. The unpacked tree is a separate allocation with its own free call.
    pg_query_free_protobuf_parse_result(result_);
  }
  // Both members hold raw pointers that the destructor frees, so a copy would free them a second
  // time.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  const PgQueryError* error() const { return result_.error; }
  // The first output expression of a SELECT.
  const PgQuery__Node* first_target() const {
    // An empty text parses without error into zero statements, so n_stmts is tested before
    // stmts[0] is read.
    if (tree_ == nullptr || tree_->n_stmts == 0) return nullptr;
    const PgQuery__Node* stmt = tree_->stmts[0]->stmt;
    if (stmt->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return nullptr;
    const PgQuery__SelectStmt* select = stmt->select_stmt;
    if (select->n_target_list == 0) return nullptr;
    // A target entry wraps its expression in a ResTarget. The returned node still belongs to this
    // object's tree and must not be used after the object is gone.
    return select->target_list[0]->res_target->val;
  }

 private:
  PgQueryProtobufParseResult result_;
  PgQuery__ParseResult* tree_ = nullptr;
};

TEST(ParseError, CarriesTheLibraryMessage) {
  Parsed bad("SELEC 1");
  ASSERT_NE(bad.error(), nullptr);
  Error e = parse_error(*bad.error());
  EXPECT_EQ(e.kind(), ErrorKind::Parse);
  EXPECT_EQ(e.display(), "syntax error at or near \"SELEC\"");
  // Syntax that only later PostgreSQL versions accept is a syntax error.
  Parsed later("SELECT 1_000");
  ASSERT_NE(later.error(), nullptr);
  EXPECT_TRUE(parse_error(*later.error()).message().starts_with("trailing junk"))
      << parse_error(*later.error()).message();
  EXPECT_EQ(parse_error("statement text contains a NUL byte"),
            Error::parse("statement text contains a NUL byte"));
}

TEST(Disc, NodeDescriptions) {
  // A function call is described by the last part of its name, so pg_catalog.foo(1) gives
  // "function foo()"; the other rows give the node's kind.
  const std::pair<std::string, std::string_view> cases[] = {
      {"SELECT pg_catalog.foo(1)", "function foo()"},
      {"SELECT now()", "function now()"},
      {"SELECT a + 1", "AExpr"},
      {"SELECT (SELECT 1)", "SubLink"},
      {"SELECT ROW(1, 2)", "RowExpr"},
      {"SELECT (a).b", "AIndirection"},
      {"SELECT CURRENT_DATE", "SqlvalueFunction"},
      {"SELECT CASE WHEN true THEN 1 END", "CaseExpr"},
      {"SELECT a", "ColumnRef"},
      {"SELECT 1::int", "TypeCast"},
      {"SELECT $1", "ParamRef"},
      {"SELECT ARRAY[1]", "AArrayExpr"},
      {"SELECT 1", "AConst"},
      {"SELECT a IS NULL", "NullTest"},
      {"SELECT COALESCE(a, 1)", "CoalesceExpr"},
  };
  for (const auto& [sql, out] : cases) {
    Parsed p(sql);
    const PgQuery__Node* node = p.first_target();
    ASSERT_NE(node, nullptr) << sql;
    EXPECT_EQ(disc(*node), out) << sql;
  }
  // A freshly initialised node has no member of its union set, which leads to the "?" result.
  PgQuery__Node empty;
  pg_query__node__init(&empty);
  EXPECT_EQ(disc(empty), "?");
}

TEST(IdentifierPosition, Table) {
  struct Case {
    std::string sql;
    std::string name;
    std::optional<size_t> position;
  };
  // Positions count from 1: in "SELECT * FROM t" fourteen characters precede the name, giving 15.
  // A quoted name is reported at its opening quote and compared after unquoting, so "T" matches T
  // but not t, while a bare T is folded and matches t.
  const Case cases[] = {
      {"SELECT * FROM t", "t", 15},
      // Literals are not identifiers.
      {"SELECT 't' FROM t", "t", 17},
      {"SELECT * FROM \"T\"", "t", std::nullopt},
      {"SELECT * FROM \"T\"", "T", 15},
      {"SELECT * FROM T", "t", 15},
      {"SELECT * FROM \"a\"\"b\"", "a\"b", 15},
      // A keyword-named table is scanned as a keyword, not an identifier.
      {"SELECT * FROM name", "name", std::nullopt},
      // Characters, not bytes: the three-byte character counts once (bytes
      // would give 19).
      {"SELECT '\u20ac' FROM t", "t", 17},
      {"SELECT * FROM missing", "t", std::nullopt},
      {"SELECT 'unterminated", "unterminated", std::nullopt},
      {std::string("SELECT t\0", 9), "t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifier_position(c.sql, c.name), c.position) << c.sql;
  }
}

}  // namespace
}  // namespace morvalen_pgplan
