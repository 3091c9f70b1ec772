// An open Storage over a fresh data directory, and helpers that write and
// read oplog entries the way store writes do.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../morvalen-wt/tests/test_support.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage::testing {

// Waits, at most 30 seconds, for a forked child that ends by SIGKILL; a
// child still running then is killed, and the result says what went wrong.
inline ::testing::AssertionResult child_killed(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return ::testing::AssertionFailure() << "child did not finish";
  }
  if (!WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "child exited with " << WEXITSTATUS(status);
  if (WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "child died of signal " << WTERMSIG(status);
  return ::testing::AssertionSuccess();
}

inline StorageOptions test_options(bool async = false) {
  StorageOptions o;
  o.config = "create,cache_size=64M";
  o.durable = false;
  o.oplog_async = async;
  o.oplog_nonlogged = false;
  o.data_nonlogged = false;
  return o;
}

inline std::shared_ptr<Storage> open_store(const std::string& dir, StorageOptions options) {
  auto store = Storage::open_with_options(dir, std::move(options));
  EXPECT_TRUE(store) << (store ? "" : store.error().debug());
  return store ? *store : nullptr;
}

// A no-op entry whose message is `msg`.
inline OplogEntry msg_entry(std::string msg) {
  morvalen_core::BsonDocument doc;
  doc.append("op", "n");
  doc.append("ns", "");
  doc.append("o", morvalen_core::BsonDocument{{"msg", std::move(msg)}});
  return OplogEntry{std::move(doc)};
}

// One statement that logs `msgs` (one entry each); the last sequence
// number emitted (0 in asynchronous mode, where minting follows commit).
inline std::expected<int64_t, StorageError> log_statement(Storage& store,
                                                          const std::vector<std::string>& msgs) {
  auto op = store.op_session();
  if (!op) return std::unexpected(op.error());
  return store.with_statement_txn(*op, [&](morvalen_wt::Session& s) {
    std::vector<OplogEntry> entries;
    for (const auto& m : msgs) entries.push_back(msg_entry(m));
    return store.emit_oplog(s, std::move(entries), {});
  });
}

// The "o.msg" of every visible entry from 1 on, with its sequence number.
inline std::vector<std::pair<int64_t, std::string>> visible_msgs(Storage& store) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto entries = store.read_oplog(1, 1000000);
  EXPECT_TRUE(entries) << entries.error().debug();
  if (!entries) return out;
  for (const auto& [seq, bytes] : *entries) {
    auto doc = morvalen_core::decode_document(bytes);
    EXPECT_TRUE(doc);
    const auto* o = doc->get("o");
    out.emplace_back(seq, o->as_document().get("msg")->as_string());
  }
  return out;
}

}  // namespace morvalen_storage::testing
