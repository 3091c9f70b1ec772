// Starting the store's background threads.
#pragma once

#include <fmt/format.h>
#include <pthread.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "morvalen_storage/error.h"

namespace morvalen_storage {

// Starts `body` on a new thread named `name` (unnamed when empty). The
// system keeps at most 15 bytes of a thread name, so longer names are cut
// there. A thread the system refuses is Internal, never an exception.
template <typename Body>
std::expected<std::thread, StorageError> spawn_thread(std::string_view name, Body&& body) {
  try {
    std::thread thread(std::forward<Body>(body));
    // Named by the starter, so the name is there once the store is open.
    if (!name.empty()) {
      std::string label(name.substr(0, 15));
      pthread_setname_np(thread.native_handle(), label.c_str());
    }
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(StorageError::internal(fmt::format("could not start thread {}: {}",
                                                              name.empty() ? "oplog drainer" : name,
                                                              e.code().message())));
  }
}

}  // namespace morvalen_storage
