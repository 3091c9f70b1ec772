// Runs a test's job on a thread with a stack as small as a session's may
// be, to show that the job needs no deep stack of its own.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace morvalen_pgplan {

inline void on_small_stack(void (*job)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{256} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* j) -> void* {
                  reinterpret_cast<void (*)()>(j)();
                  return nullptr;
                },
                reinterpret_cast<void*>(job)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace morvalen_pgplan
