// Deep copies of parse trees: byte for byte the original over the recorded
// corpora, owning every part (the original freed, the copy still whole),
// and at any depth on a small stack.
#include "parse/node_copy.h"

#include <gtest/gtest.h>
#include <pg_query.h>

#include <optional>
#include <string>
#include <vector>

#include "../small_stack.h"
#include "../statement_corpus.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/statement_thread.h"

namespace morvalen_pgplan {
namespace {

std::string packed_message(const ProtobufCMessage& m) {
  std::string out(protobuf_c_message_get_packed_size(&m), '\0');
  protobuf_c_message_pack(&m, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// A tree of `text` that this test owns (unpacked with the default
// allocator, as the cache's trees are); nullptr for a syntax error.
// A String node followed by field 999 (varint 7) and field 1000 (bytes
// "ab"), as unpacked by the library: fields its schema does not know.
PgQuery__Node* node_with_unknown_fields() {
  PgQuery__Node text = PG_QUERY__NODE__INIT;
  PgQuery__String value = PG_QUERY__STRING__INIT;
  value.sval = const_cast<char*>("word");
  text.node_case = PG_QUERY__NODE__NODE_STRING;
  text.string = &value;
  std::string wire = packed_message(text.base);
  wire += std::string("\xb8\x3e\x07", 3) + std::string(
                                               "\xc2\x3e\x02"
                                               "ab",
                                               5);
  return pg_query__node__unpack(nullptr, wire.size(),
                                reinterpret_cast<const uint8_t*>(wire.data()));
}

PgQuery__ParseResult* owned_tree(const std::string& text) {
  PgQueryProtobufParseResult raw = pg_query_parse_protobuf(text.c_str());
  PgQuery__ParseResult* out = nullptr;
  if (raw.error == nullptr)
    out = pg_query__parse_result__unpack(nullptr, raw.parse_tree.len,
                                         reinterpret_cast<const uint8_t*>(raw.parse_tree.data));
  pg_query_free_protobuf_parse_result(raw);
  return out;
}

TEST(NodeCopyTest, EveryCorpusStatementCopiesByteForByte) {
  const std::vector<std::string> statements = statement_corpus::statements();
  ASSERT_GT(statements.size(), 1000u);
  size_t copied = 0;
  for (const std::string& text : statements) {
    auto tree = parse_tree(text);
    if (!tree) continue;
    const PgQuery__ParseResult& result = (*tree)->result();
    for (size_t i = 0; i < result.n_stmts; ++i) {
      const PgQuery__Node& stmt = *result.stmts[i]->stmt;
      PgQuery__Node* copy = copy_node(stmt);
      ASSERT_NE(copy, &stmt);
      EXPECT_EQ(packed_message(copy->base), packed_message(stmt.base)) << text;
      pg_query__node__free_unpacked(copy, nullptr);
      ++copied;
    }
    ProtobufCMessage* whole = copy_message(result.base);
    EXPECT_EQ(packed_message(*whole), packed_message(result.base)) << text;
    protobuf_c_message_free_unpacked(whole, nullptr);
  }
  parse_cache::clear();
  EXPECT_GT(copied, 1000u);
}

// Under the address sanitizer a part shared with the original is a
// use after free once the original is gone.
TEST(NodeCopyTest, CopyOutlivesTheOriginal) {
  const std::vector<std::string> texts = {
      "SELECT a, 'text', 1.5, NULL, true, B'101', x'ff' FROM t WHERE a IN (1, 2) ORDER BY 1",
      "UPDATE pgbench_accounts SET abalance = abalance + $1 WHERE aid = $2",
      "INSERT INTO t (a, b) VALUES (1, ''), (2, 'two') RETURNING *",
      "CREATE TABLE t (a int PRIMARY KEY, b text DEFAULT 'x' CHECK (b <> ''))",
      "SELECT count(*) FILTER (WHERE a > 0), sum(b ORDER BY c) OVER (PARTITION BY d) FROM t",
      "WITH w AS (SELECT 1 AS x) SELECT * FROM w JOIN t USING (x) LIMIT 10 OFFSET 2",
  };
  for (const std::string& text : texts) {
    PgQuery__ParseResult* original = owned_tree(text);
    ASSERT_NE(original, nullptr) << text;
    const std::string bytes = packed_message(original->base);
    ProtobufCMessage* copy = copy_message(original->base);
    pg_query__parse_result__free_unpacked(original, nullptr);
    EXPECT_EQ(packed_message(*copy), bytes) << text;
    protobuf_c_message_free_unpacked(copy, nullptr);
  }
}

// Fields a parse never gives but a hand-built or unpacked tree may hold:
// fields this library's schema does not know, strings left at their
// default, a oneof with no member chosen, an empty list with an array.
TEST(NodeCopyTest, UnusualMessagesCopyAlike) {
  PgQuery__Node* with_unknown = node_with_unknown_fields();
  ASSERT_NE(with_unknown, nullptr);
  ASSERT_EQ(with_unknown->base.n_unknown_fields, 2u);

  PgQuery__Node empty_choice = PG_QUERY__NODE__INIT;
  PgQuery__String default_string = PG_QUERY__STRING__INIT;
  PgQuery__Node default_node = PG_QUERY__NODE__INIT;
  default_node.node_case = PG_QUERY__NODE__NODE_STRING;
  default_node.string = &default_string;
  PgQuery__List list = PG_QUERY__LIST__INIT;
  PgQuery__Node* no_items[1] = {nullptr};
  list.items = no_items;  // with n_items 0: nothing is read from it
  PgQuery__Node empty_list = PG_QUERY__NODE__INIT;
  empty_list.node_case = PG_QUERY__NODE__NODE_LIST;
  empty_list.list = &list;

  for (const PgQuery__Node* node : {with_unknown, &empty_choice, &default_node, &empty_list}) {
    PgQuery__Node* copy = copy_node(*node);
    EXPECT_EQ(packed_message(copy->base), packed_message(node->base));
    EXPECT_EQ(copy->base.n_unknown_fields, node->base.n_unknown_fields);
    pg_query__node__free_unpacked(copy, nullptr);
  }
  pg_query__node__free_unpacked(with_unknown, nullptr);
}

// The deepest texts the parser takes: the copy runs on a thread with a
// small stack (it keeps its own list of what is left to copy), the parse,
// packing and freeing on a statement thread.
TEST(NodeCopyTest, DeepTreesCopyOnASmallStack) {
  const std::vector<std::string> texts = [] {
    std::string sum = "SELECT 1", calls = "SELECT ", arrays = "SELECT ";
    for (int i = 0; i < 9000; ++i) sum += "+1";
    for (int i = 0; i < 3000; ++i) calls += "f(";
    calls += "1" + std::string(3000, ')');
    for (int i = 0; i < 3000; ++i) arrays += "ARRAY[";
    arrays += "1" + std::string(3000, ']');
    return std::vector<std::string>{sum, calls, arrays};
  }();
  for (const std::string& text : texts) {
    static const PgQuery__Node* original;
    static PgQuery__Node* copy;
    std::optional<Result<ParseTreeRef>> tree;
    StatementThread([&] { tree = parse_tree(text); }).join();
    ASSERT_TRUE(tree && tree->has_value()) << text.substr(0, 40);
    original = (**tree)->result().stmts[0]->stmt;
    copy = nullptr;

    on_small_stack([] { copy = copy_node(*original); });
    ASSERT_NE(copy, nullptr);

    bool same = false;
    StatementThread([&] {
      same = packed_message(copy->base) == packed_message(original->base);
      pg_query__node__free_unpacked(copy, nullptr);
      tree.reset();
      parse_cache::clear();
    }).join();
    EXPECT_TRUE(same) << text.substr(0, 40);
  }
}

// free_node and free_message release every part that free_unpacked would:
// under the address sanitizer a part left over is a leak at exit and a
// part freed twice or not malloc'ed an error at once. Copies of the
// corpus, a tree unpacked from bytes with fields of no known name, and
// the deepest trees on a small stack.
TEST(NodeCopyTest, FreeReleasesWhatFreeUnpackedReleases) {
  size_t freed = 0;
  for (const std::string& text : statement_corpus::statements()) {
    auto tree = parse_tree(text);
    if (!tree) continue;
    const PgQuery__ParseResult& result = (*tree)->result();
    for (size_t i = 0; i < result.n_stmts; ++i) {
      free_node(copy_node(*result.stmts[i]->stmt));
      ++freed;
    }
    free_message(copy_message(result.base));
  }
  parse_cache::clear();
  EXPECT_GT(freed, 1000u);

  PgQuery__Node* unpacked = node_with_unknown_fields();
  ASSERT_NE(unpacked, nullptr);
  ASSERT_EQ(unpacked->base.n_unknown_fields, 2u);
  free_node(copy_node(*unpacked));
  free_node(unpacked);
  PgQuery__String default_string = PG_QUERY__STRING__INIT;
  PgQuery__Node default_node = PG_QUERY__NODE__INIT;
  default_node.node_case = PG_QUERY__NODE__NODE_STRING;
  default_node.string = &default_string;
  free_node(copy_node(default_node));
  free_node(nullptr);

  std::string sum = "SELECT 1";
  for (int i = 0; i < 9000; ++i) sum += "+1";
  static PgQuery__Node* deep;
  deep = nullptr;
  StatementThread([&] {
    {
      auto tree = parse_tree(sum);
      if (tree) deep = copy_node(*(*tree)->result().stmts[0]->stmt);
    }
    parse_cache::clear();
  }).join();
  ASSERT_NE(deep, nullptr);
  on_small_stack([] { free_node(deep); });
}

}  // namespace
}  // namespace morvalen_pgplan
