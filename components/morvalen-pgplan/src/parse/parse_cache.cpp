// The parse cache, guarded parsing on big stacks, and statement splitting.
#include "morvalen_pgplan/parse_cache.h"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/statement_thread.h"
#include "morvalen_pgplan/white_space.h"
#include "parse_cache_internal.h"
#include "parse_template.h"

namespace morvalen_pgplan {
namespace parse_guard {
namespace {

// Threads whose own stack is small parse every statement here, so the
// pool grows with the machine.
constexpr unsigned kMinParseThreads = 2;
constexpr unsigned kMaxParseThreads = 8;
// A text parses on the calling thread only when that thread's free stack
// holds this reserve plus kStackPerLevel per estimated level.
constexpr size_t kStackReserve = size_t{256} << 10;
constexpr size_t kStackPerLevel = size_t{8} << 10;

constexpr std::string_view kNoParseThread = "could not start a parse thread";

// The lowest address of the calling thread's stack, read once per thread.
uintptr_t stack_low() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : uintptr_t{0};
  }();
  return low;
}

}  // namespace

bool stack_has_room(uint32_t depth) {
  const uintptr_t low = stack_low();
  if (low == 0) return false;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here <= low) return false;
  return here - low > kStackReserve + size_t{depth} * kStackPerLevel;
}

namespace {

// A fixed pool of detached threads with large stacks, fed from one queue.
// It lives until the process ends.
class ParseThreads {
 public:
  static ParseThreads& instance() {
    static ParseThreads* threads = new ParseThreads();
    return *threads;
  }

  bool available() const { return started_ > 0; }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  ParseThreads() {
    const unsigned count =
        std::clamp(std::thread::hardware_concurrency(), kMinParseThreads, kMaxParseThreads);
    for (unsigned i = 0; i < count; ++i) {
      try {
        StatementThread([this] {
          pthread_setname_np(pthread_self(), "morvalen-parse");
          serve();
        }).detach();
        ++started_;
      } catch (const std::system_error&) {
        // Fewer threads; with none, parsing runs on the caller's thread.
      }
    }
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t started_ = 0;
};

bool is_operator_token(int token) {
  switch (token) {
    case '%':
    case '*':
    case '+':
    case '-':
    case '/':
    case ':':
    case '<':
    case '=':
    case '>':
    case '?':
    case '\\':
    case '^':
    case PG_QUERY__TOKEN__Op:
    case PG_QUERY__TOKEN__TYPECAST:
    case PG_QUERY__TOKEN__DOT_DOT:
    case PG_QUERY__TOKEN__COLON_EQUALS:
    case PG_QUERY__TOKEN__EQUALS_GREATER:
    case PG_QUERY__TOKEN__LESS_EQUALS:
    case PG_QUERY__TOKEN__GREATER_EQUALS:
    case PG_QUERY__TOKEN__NOT_EQUALS:
      return true;
    default:
      return false;
  }
}

}  // namespace

TextShape shape_of(const std::vector<ScanToken>& tokens) {
  TextShape shape;
  // Per open level, the operators counted in its current list element.
  std::vector<uint32_t> ops{0};
  uint64_t depth = 1;
  uint64_t deepest = 1;
  for (const ScanToken& t : tokens) {
    switch (t.token) {
      case '(':
      case '[':
        ops.push_back(0);
        ++depth;
        break;
      case ')':
      case ']':
        if (ops.size() > 1) {
          depth -= 1 + ops.back();
          ops.pop_back();
        }
        break;
      case ',':
        depth -= ops.back();
        ops.back() = 0;
        break;
      case ';':
        ops.assign(1, 0);
        depth = 1;
        break;
      case PG_QUERY__TOKEN__SQL_COMMENT:
      case PG_QUERY__TOKEN__C_COMMENT:
        break;
      case PG_QUERY__TOKEN__AND:
      case PG_QUERY__TOKEN__OR:
        // The operands of a chain sit side by side under one node.
        depth -= ops.back();
        ops.back() = 1;
        depth += 1;
        break;
      default:
        if (t.token == PG_QUERY__TOKEN__PASSWORD) shape.password = true;
        if (is_operator_token(t.token) || t.keyword != KeywordKind::kNone) {
          ++ops.back();
          ++depth;
        }
        break;
    }
    deepest = std::max(deepest, depth);
  }
  shape.depth = static_cast<uint32_t>(std::min<uint64_t>(deepest, UINT32_MAX));
  return shape;
}

bool run_with_stack(uint32_t depth, const std::function<void()>& job) {
  if (stack_has_room(depth)) {
    job();
    return true;
  }
  ParseThreads& threads = ParseThreads::instance();
  if (!threads.available()) return false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  threads.post([&] {
    job();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return true;
}

}  // namespace parse_guard

namespace {

using parse_guard::TextShape;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Texts and their trees; shapes and their templates (null for a shape
// whose constants the grammar does not keep in A_Const nodes). A shape is
// only learnt from a text inserted at the same time, so the shapes never
// outnumber the texts, and both are emptied together.
// A text whose shape has a template, kept under its shape hint so that
// the next text of that shape finds the template without a scan.
struct Shaped {
  std::string text;
  parse_template::Shape shape;
  std::shared_ptr<const parse_template::Template> pattern;
};

// One of the cache's shards. Each key lives in the shard its hash picks,
// so sessions looking up different texts rarely meet on one lock; a shard
// has a cache line of its own so that its lock does not share a line with
// a neighbour's.
struct alignas(64) CacheShard {
  std::mutex mu;
  std::unordered_map<std::string, ParseTreeRef, TextHash, std::equal_to<>> map;
  std::unordered_map<std::string, std::shared_ptr<const parse_template::Template>, TextHash,
                     std::equal_to<>>
      templates;
  std::unordered_map<std::string, std::shared_ptr<const Shaped>, TextHash, std::equal_to<>> hints;
};

constexpr size_t kCacheShards = 16;

struct Cache {
  std::array<CacheShard, kCacheShards> shards;
  // Texts held over all shards: the insertion that finds the bound reached
  // empties every shard.
  alignas(64) std::atomic<size_t> texts{0};
  // Moves after every emptying, so that a thread's note of the tree it
  // last handed out knows when the cache may have dropped it.
  alignas(64) std::atomic<uint64_t> generation{0};

  CacheShard& shard(std::string_view key) { return shards[TextHash{}(key) % kCacheShards]; }
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Empties every shard, one at a time; what they held is released outside
// their locks.
void empty_cache(Cache& c) {
  for (CacheShard& s : c.shards) {
    decltype(s.map) map;
    decltype(s.templates) templates;
    decltype(s.hints) hints;
    {
      std::lock_guard lock(s.mu);
      map.swap(s.map);
      templates.swap(s.templates);
      hints.swap(s.hints);
      c.texts.fetch_sub(map.size(), std::memory_order_relaxed);
    }
  }
  c.generation.fetch_add(1, std::memory_order_acq_rel);
}

// The text and tree this thread last found or stored, with the cache's
// generation read before it was looked up: planning looks up the text the
// simple-query split has just stored, and finds it here without a lock.
struct LastTree {
  uint64_t generation = 0;
  std::string text;
  ParseTreeRef tree;
};

LastTree& last_tree() {
  thread_local LastTree last;
  return last;
}

// The shape hint this thread last used and what the cache held under it,
// with the generation read before it was looked up. Every text of one
// statement with other constants has the same hint, so without this note
// all sessions running that statement would meet on the one lock of the
// hint's shard.
struct LastHint {
  uint64_t generation = 0;
  std::string hint;
  std::shared_ptr<const Shaped> shaped;
};

LastHint& last_hint() {
  thread_local LastHint last;
  return last;
}

void note_last_hint(uint64_t generation, std::string_view hint,
                    std::shared_ptr<const Shaped> shaped) {
  LastHint& last = last_hint();
  last.generation = generation;
  last.hint.assign(hint);
  last.shaped = std::move(shaped);
}

void note_last_tree(uint64_t generation, std::string_view text, const ParseTreeRef& tree) {
  LastTree& last = last_tree();
  last.generation = generation;
  last.text.assign(text);
  last.tree = tree;
}

std::atomic<uint64_t> g_parse_count{0};
std::atomic<uint64_t> g_derived_count{0};

// The NUL check and the scan every parse starts with. A text the scanner
// rejects will fail to parse too; it is given the deepest allowance so it
// still runs on a big stack, and it is treated as carrying a password.
constexpr std::string_view kPasswordWord = "password";
constexpr std::string_view kUndecodable = "could not decode the parse result";

bool mentions_password(std::string_view text) {
  if (text.size() < kPasswordWord.size()) return false;
  for (size_t i = 0; i + kPasswordWord.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kPasswordWord.size() && (text[i + k] | 0x20) == kPasswordWord[k]) {
      ++k;
    }
    if (k == kPasswordWord.size()) return true;
  }
  return false;
}

// `scanned`: the text's tokens when the caller has them already.
Result<TextShape> guard(std::string_view text, const std::vector<ScanToken>* scanned = nullptr) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(Error::parse(std::string(kNulInText)));
  // A text has no more levels than bytes: a short text without the
  // password keyword that fits the calling thread needs no scan.
  const auto size_bound = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  if (scanned == nullptr && size_bound <= kMaxParseDepth &&
      parse_guard::stack_has_room(size_bound) && !mentions_password(text)) {
    return TextShape{size_bound, false};
  }
  std::optional<std::vector<ScanToken>> tokens;
  if (scanned == nullptr) {
    tokens = scan_sql(text);
    if (!tokens) return TextShape{kMaxParseDepth, true};
    scanned = &*tokens;
  }
  TextShape shape = parse_guard::shape_of(*scanned);
  if (shape.depth > kMaxParseDepth) {
    return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  }
  return shape;
}

Error no_parse_thread() { return Error::internal(std::string(parse_guard::kNoParseThread)); }

struct Parsed {
  ParseTreeRef tree;
  bool cacheable = false;
};

Result<Parsed> parse_fresh(std::string_view text, const std::vector<ScanToken>* scanned = nullptr) {
  auto shape = guard(text, scanned);
  if (!shape) return std::unexpected(shape.error());
  g_parse_count.fetch_add(1, std::memory_order_relaxed);
  const std::string owned(text);
  std::optional<Error> error;
  PgQuery__ParseResult* unpacked = nullptr;
  std::unique_ptr<ParseArena> arena;
  const bool ran = parse_guard::run_with_stack(shape->depth, [&] {
    PgQueryProtobufParseResult raw = pg_query_parse_protobuf(owned.c_str());
    if (raw.error != nullptr) {
      error = parse_error(*raw.error);
    } else {
      // Unpacked nodes take a few times the packed bytes.
      arena = std::make_unique<ParseArena>(raw.parse_tree.len * 4);
      ProtobufCAllocator allocator = arena->allocator();
      unpacked = pg_query__parse_result__unpack(
          &allocator, raw.parse_tree.len, reinterpret_cast<const uint8_t*>(raw.parse_tree.data));
      if (unpacked == nullptr) error = parse_error(kUndecodable);
    }
    pg_query_free_protobuf_parse_result(raw);
  });
  if (!ran) return std::unexpected(no_parse_thread());
  if (error) return std::unexpected(std::move(*error));
  return Parsed{std::make_shared<const ParseTree>(unpacked, shape->depth, std::move(arena)),
                !shape->password};
}

}  // namespace

ParseTree::ParseTree(PgQuery__ParseResult* result, uint32_t depth,
                     std::unique_ptr<ParseArena> arena, std::shared_ptr<const ParseTree> base)
    : result_(result), depth_(depth), arena_(std::move(arena)), base_(std::move(base)) {}

ParseTree::~ParseTree() = default;

int32_t ParseTree::version() const { return result_->version; }
size_t ParseTree::statement_count() const { return result_->n_stmts; }
const PgQuery__RawStmt& ParseTree::statement(size_t i) const { return *result_->stmts[i]; }

namespace {

// Only a text with a digit or a quote can hold a constant a shape stands
// for; others are not scanned for one.
bool may_have_shape(std::string_view text) {
  if (text.size() > parse_template::kMaxShapedText) return false;
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '\''; });
}

// Stores a text's tree, and the shape's template when one was made or
// found to be impossible, emptying the whole cache at the bound.
void remember(Cache& c, std::string_view text, const ParseTreeRef& tree,
              const parse_template::Shape* shape,
              std::optional<std::shared_ptr<const parse_template::Template>> pattern) {
  if (c.texts.load(std::memory_order_relaxed) >= kParseCacheLimit) empty_cache(c);
  {
    CacheShard& s = c.shard(text);
    std::lock_guard lock(s.mu);
    if (s.map.insert_or_assign(std::string(text), tree).second)
      c.texts.fetch_add(1, std::memory_order_relaxed);
  }
  if (shape != nullptr && pattern) {
    CacheShard& s = c.shard(shape->key);
    std::lock_guard lock(s.mu);
    s.templates.insert_or_assign(shape->key, std::move(*pattern));
  }
}

// Keeps a text whose shape has a template under the shape's hint. Done
// after `remember`, whose emptying at the bound it follows, so there are
// never more hints than texts.
void remember_hint(Cache& c, std::string hint, std::string_view text,
                   const parse_template::Shape& shape,
                   std::shared_ptr<const parse_template::Template> pattern) {
  auto shaped = std::make_shared<const Shaped>(Shaped{std::string(text), shape, std::move(pattern)});
  const uint64_t generation = c.generation.load(std::memory_order_acquire);
  note_last_hint(generation, hint, shaped);
  std::shared_ptr<const Shaped> replaced;
  CacheShard& s = c.shard(hint);
  std::lock_guard lock(s.mu);
  auto [it, fresh] = s.hints.try_emplace(std::move(hint), shaped);
  if (!fresh) {
    replaced = std::move(it->second);
    it->second = std::move(shaped);
  }
}

}  // namespace

Result<ParseTreeRef> parse_tree(std::string_view text) {
  Cache& c = cache();
  const uint64_t generation = c.generation.load(std::memory_order_acquire);
  if (LastTree& last = last_tree(); last.tree && last.generation == generation && last.text == text)
    return last.tree;
  {
    CacheShard& s = c.shard(text);
    std::lock_guard lock(s.mu);
    if (!s.map.empty()) {
      if (auto it = s.map.find(text); it != s.map.end()) return it->second;
    }
  }
  std::optional<std::vector<ScanToken>> tokens;
  std::optional<parse_template::Shape> shape;
  std::string hint;
  if (may_have_shape(text) && text.find('\0') == std::string_view::npos) {
    // A text of a shape seen lately: its template without a scan.
    hint = parse_template::shape_hint(text);
    // Held by the thread's note, which nothing below changes before the
    // derived tree is made: read without taking a count on it, which every
    // session would otherwise bump on one shared line.
    const Shaped* seen = nullptr;
    if (const LastHint& last = last_hint(); last.shaped && last.generation == generation &&
                                            last.hint == hint) {
      seen = last.shaped.get();
    } else {
      std::shared_ptr<const Shaped> found;
      {
        CacheShard& s = c.shard(hint);
        std::lock_guard lock(s.mu);
        if (auto it = s.hints.find(hint); it != s.hints.end()) found = it->second;
      }
      if (found) {
        note_last_hint(generation, hint, std::move(found));
        seen = last_hint().shaped.get();
      }
    }
    if (seen && parse_template::same_shape(seen->shape, seen->text, text)) {
      if (ParseTreeRef tree = parse_template::derive(*seen->pattern, text, seen->shape)) {
        g_derived_count.fetch_add(1, std::memory_order_relaxed);
        remember(c, text, tree, nullptr, std::nullopt);
        note_last_tree(generation, text, tree);
        return tree;
      }
    }
    tokens = scan_sql(text);
    if (tokens && !parse_guard::shape_of(*tokens).password)
      shape = parse_template::shape_of(text, *tokens);
  }
  bool shape_known = false;
  std::shared_ptr<const parse_template::Template> pattern;
  if (shape) {
    {
      CacheShard& s = c.shard(shape->key);
      std::lock_guard lock(s.mu);
      if (auto it = s.templates.find(shape->key); it != s.templates.end()) {
        shape_known = true;
        pattern = it->second;
      }
    }
    if (pattern) {
      if (ParseTreeRef tree = parse_template::derive(*pattern, text, *shape)) {
        g_derived_count.fetch_add(1, std::memory_order_relaxed);
        remember(c, text, tree, nullptr, std::nullopt);
        remember_hint(c, std::move(hint), text, *shape, pattern);
        note_last_tree(generation, text, tree);
        return tree;
      }
    }
  }
  auto parsed = parse_fresh(text, tokens ? &*tokens : nullptr);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->cacheable) {
    if (shape && !shape_known) pattern = parse_template::make_template(parsed->tree, text, *shape);
    remember(c, text, parsed->tree, shape ? &*shape : nullptr,
             shape && !shape_known ? std::optional(pattern) : std::nullopt);
    if (shape && pattern) remember_hint(c, std::move(hint), text, *shape, pattern);
    note_last_tree(generation, text, parsed->tree);
  }
  return std::move(parsed->tree);
}

Result<StatementNode> parse_one(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(tree.error());
  const ParseTree& t = **tree;
  if (t.statement_count() >= 2) return std::unexpected(Error::multiple_commands());
  if (t.statement_count() == 0 || t.statement(0).stmt == nullptr ||
      t.statement(0).stmt->node_case == PG_QUERY__NODE__NODE__NOT_SET) {
    return std::unexpected(Error::parse(std::string(kEmptyStatement)));
  }
  const PgQuery__Node* node = t.statement(0).stmt;
  return StatementNode{std::move(*tree), node};
}

std::string_view statement_body(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  while (!text.empty() &&
         (text.back() == ';' || kSpace.find(text.back()) != std::string_view::npos))
    text.remove_suffix(1);
  return text;
}

namespace {

// The statements of a parsed text, as the splitter cuts them.
std::vector<std::string> statement_pieces(const ParseTree& tree, std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < tree.statement_count(); ++i) {
    const PgQuery__RawStmt& s = tree.statement(i);
    const auto start = static_cast<size_t>(std::max(0, s.stmt_location));
    if (start > text.size()) continue;
    const size_t len = s.stmt_len > 0 ? static_cast<size_t>(s.stmt_len) : text.size() - start;
    std::string_view piece = trim_white_space(text.substr(start, len));
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> split_statements(std::string_view text) {
  // The body of a query string is what the session plans when the string
  // holds one statement: its tree, from the cache or parsed into it now,
  // serves both the split and the planning. Long texts, which are seldom
  // sent twice, are only split. A failure is left to the splitter, whose
  // error positions count from the start of the whole text.
  const std::string_view body = statement_body(text);
  if (body.empty()) return std::vector<std::string>{};
  if (body.size() <= parse_template::kMaxShapedText) {
    if (auto tree = parse_tree(body)) return statement_pieces(**tree, body);
  }
  auto shape = guard(text);
  if (!shape) return std::unexpected(shape.error());
  const std::string owned(text);
  std::vector<std::string> out;
  std::optional<Error> error;
  const bool ran = parse_guard::run_with_stack(shape->depth, [&] {
    PgQuerySplitResult split = pg_query_split_with_parser(owned.c_str());
    if (split.error != nullptr) {
      error = parse_error(*split.error);
    } else {
      for (int i = 0; i < split.n_stmts; ++i) {
        const PgQuerySplitStmt* s = split.stmts[i];
        const auto start = static_cast<size_t>(std::max(0, s->stmt_location));
        if (start > owned.size()) continue;
        const size_t len =
            s->stmt_len > 0 ? static_cast<size_t>(s->stmt_len) : owned.size() - start;
        std::string_view piece = trim_white_space(std::string_view(owned).substr(start, len));
        if (!piece.empty()) out.emplace_back(piece);
      }
    }
    pg_query_free_split_result(split);
  });
  if (!ran) return std::unexpected(no_parse_thread());
  if (error) return std::unexpected(std::move(*error));
  return out;
}

bool is_single_statement(std::string_view text) {
  const std::string_view body = statement_body(text);
  if (body.empty() || body.size() > parse_template::kMaxShapedText) return false;
  auto tree = parse_tree(body);
  return tree && (*tree)->statement_count() == 1;
}

bool carries_password(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return true;
  auto tokens = scan_sql(text);
  return !tokens || parse_guard::shape_of(*tokens).password;
}

namespace parse_cache {

size_t size() {
  size_t n = 0;
  for (CacheShard& s : cache().shards) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

uint64_t parse_count() { return g_parse_count.load(std::memory_order_relaxed); }

uint64_t derived_count() { return g_derived_count.load(std::memory_order_relaxed); }

size_t template_count() {
  size_t n = 0;
  for (CacheShard& s : cache().shards) {
    std::lock_guard lock(s.mu);
    n += s.templates.size();
  }
  return n;
}

bool holds_text_containing(std::string_view needle) {
  for (CacheShard& s : cache().shards) {
    std::lock_guard lock(s.mu);
    for (const auto& [key, tree] : s.map) {
      if (key.find(needle) != std::string::npos) return true;
    }
    for (const auto& [key, pattern] : s.templates) {
      if (key.find(needle) != std::string::npos) return true;
    }
    for (const auto& [key, shaped] : s.hints) {
      if (key.find(needle) != std::string::npos || shaped->text.find(needle) != std::string::npos)
        return true;
    }
  }
  return false;
}

void clear() { empty_cache(cache()); }

}  // namespace parse_cache
}  // namespace morvalen_pgplan
