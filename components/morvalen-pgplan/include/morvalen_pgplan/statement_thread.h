// Threads that parse or run statements: the parse threads, and the SQL
// server's I/O threads and its blocking pool. Parsing, planning and
// evaluating a statement each recurse once per level of its nesting, as
// deep as the parser's depth limit lets a text go, and a node copy in the
// parser library recurses with no check of its own. The default thread
// stack overflows well short of that limit, so these threads get a stack
// of kParseThreadStack (reserved, and touched only as deep as a statement
// goes).
//
// Thread safety: one owner per value, as with std::thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "morvalen_pgplan/parse_cache.h"

namespace morvalen_pgplan {

class StatementThread {
 public:
  // Starts `body`; std::system_error when no thread could be started.
  explicit StatementThread(std::function<void()> body);
  StatementThread(StatementThread&& other) noexcept;
  StatementThread& operator=(StatementThread&&) = delete;
  StatementThread(const StatementThread&) = delete;
  StatementThread& operator=(const StatementThread&) = delete;
  // A thread still joinable here is detached, never left to abort.
  ~StatementThread();

  void join();
  void detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace morvalen_pgplan
