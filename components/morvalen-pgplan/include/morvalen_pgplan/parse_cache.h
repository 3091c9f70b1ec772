// Parsing SQL text with libpg_query: the process-wide parse cache through
// which all planning code obtains parse trees, the single top-level
// statement of a text, and the splitting of a simple-query string.
//
// Parsing is guarded: a text holding a NUL byte is refused before the
// library sees it (the C interface would read a truncated statement), and
// a text nested deeper than the parser's stack allows is refused with
// "stack depth limit exceeded". The nesting depth is estimated with the
// scanner, which does not recurse. Texts that need a deep stack are parsed
// on dedicated threads with a large stack.
//
// A text that differs from a cached one only in plain constants of the
// same byte lengths gets its tree from the cached one without a parse (see
// the cache's templates); the tree is the one a parse would give.
//
// Texts carrying a password (a PASSWORD keyword) are parsed but never
// cached, so no secret stays in process memory after its statement.
//
// Thread safety: every function may be called from any thread; the cache
// is split into shards by key, each guarded by its own mutex, never held
// while parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

typedef struct PgQuery__Node PgQuery__Node;
typedef struct PgQuery__ParseResult PgQuery__ParseResult;
typedef struct PgQuery__RawStmt PgQuery__RawStmt;

namespace morvalen_pgplan {

// The memory one parse tree lives in, released all at once.
class ParseArena;

// An immutable parse result: the grammar version and the raw statements.
// Shared by reference count: a holder keeps reading its tree after the
// cache has dropped it. Its nodes live in one arena, so releasing a tree
// never walks it, however deep it is; a tree made from a template keeps
// the template's tree (`base`), whose nodes it shares. Not copyable.
class ParseTree {
 public:
  ParseTree(PgQuery__ParseResult* result, uint32_t depth, std::unique_ptr<ParseArena> arena,
            std::shared_ptr<const ParseTree> base = nullptr);
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;
  ~ParseTree();

  int32_t version() const;
  size_t statement_count() const;
  const PgQuery__RawStmt& statement(size_t i) const;
  const PgQuery__ParseResult& result() const { return *result_; }
  // The estimated nesting depth of the text it came from.
  uint32_t depth() const { return depth_; }

 private:
  PgQuery__ParseResult* result_;
  uint32_t depth_;
  std::unique_ptr<ParseArena> arena_;
  std::shared_ptr<const ParseTree> base_;
};

using ParseTreeRef = std::shared_ptr<const ParseTree>;

// The one top-level statement node of a text, with the tree that owns it.
// The node is read-only and lives as long as this value.
struct StatementNode {
  ParseTreeRef tree;
  const PgQuery__Node* node = nullptr;
  const PgQuery__Node& operator*() const { return *node; }
  const PgQuery__Node* operator->() const { return node; }
};

// The largest estimated nesting depth a text may have. The parser spends a
// few hundred bytes of stack per level; the parse threads' stack holds
// this many with a wide margin.
inline constexpr uint32_t kMaxParseDepth = 10000;
// Stack the parse threads run on, and the SQL server's statement threads
// (reserved, touched only as deep as a statement goes). Parsing and
// unpacking a nested subquery costs a few kilobytes per level under
// sanitizers; this holds kMaxParseDepth levels of every shape measured with
// room to spare.
inline constexpr size_t kParseThreadStack = size_t{128} << 20;
// The cache is emptied whole when an insertion finds this many entries.
inline constexpr size_t kParseCacheLimit = 4096;

inline constexpr std::string_view kStackDepthExceeded = "stack depth limit exceeded";
inline constexpr std::string_view kNulInText = "invalid byte sequence for encoding \"UTF8\": 0x00";
inline constexpr std::string_view kEmptyStatement = "empty statement";

// The shared parse result of a text, from the cache or freshly parsed.
// Failures (kind Parse) are never cached.
Result<ParseTreeRef> parse_tree(std::string_view text);

// The single top-level statement of a text: MultipleCommands for two or
// more, Parse "empty statement" for none.
Result<StatementNode> parse_one(std::string_view text);

// The statements of a simple-query string, each trimmed of white space,
// none empty. A syntax error anywhere fails the whole split.
Result<std::vector<std::string>> split_statements(std::string_view text);

// Whether split_statements would find exactly one statement in the text,
// known without cutting the text into pieces: its body parses (from the
// cache, as its planning then does) as one statement. False when it does
// not parse, or is too long to keep: the text is then to be split.
bool is_single_statement(std::string_view text);

// The text planned for a statement: without leading white space and
// without the white space and semicolons that end it, so "; ;" is as
// empty as ";".
std::string_view statement_body(std::string_view text);

// Whether the text holds the PASSWORD keyword; such texts are kept out of
// the process-wide caches.
bool carries_password(std::string_view text);

// Inspection for tests and benchmarks.
namespace parse_cache {
size_t size();
// Parses done by parse_tree since the process started.
uint64_t parse_count();
// Trees parse_tree made from a template, without a parse.
uint64_t derived_count();
// Shapes known, with or without a template.
size_t template_count();
// Whether any cached key (texts and shapes) contains `needle`.
bool holds_text_containing(std::string_view needle);
void clear();
}  // namespace parse_cache

}  // namespace morvalen_pgplan
