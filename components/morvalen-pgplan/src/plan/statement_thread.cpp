/*
 * Runs a function on a new POSIX thread whose stack size is set to kParseThreadStack, and lets its
 * handle be joined once, or detached on destruction if nobody joined it.
 */
#include "morvalen_pgplan/statement_thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace morvalen_pgplan {
namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

StatementThread::StatementThread(std::function<void()> body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  rc = pthread_attr_setstacksize(&attr, kParseThreadStack);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (rc == 0) rc = pthread_create(&thread_, &attr, &run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Only once the thread exists does run_body own the function; on a failure above, the unique_ptr
  // still frees it.
  owned.release();
  joinable_ = true;
}

StatementThread::StatementThread(StatementThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

StatementThread::~StatementThread() { detach(); }

void StatementThread::join() {
  // The flag is cleared first, so a second join, or the destructor's detach, does nothing.
  if (std::exchange(joinable_, false)) pthread_join(thread_, nullptr);
}

void StatementThread::detach() {
  if (std::exchange(joinable_, false)) pthread_detach(thread_);
}

}  // namespace morvalen_pgplan
