// A session over a fresh store in a temporary directory, whose statements
// go through PgHandler::run on an event loop of their own, the way a
// connection task runs them.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "test_support.h"

namespace morvalen_pgserver::testing {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = morvalen_storage::Storage::open(dir_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // session.
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    session_ = PgHandler::create(store_, std::make_shared<DatabaseRegistry>());
    session_->set_current_database("postgres");
    session_->set_session_user("postgres");
  }

  halvern::Result<PgHandler::Responses> run(std::string text) {
    asio::io_context io;
    // Keeps io.run() from returning while the statement waits on work outside this loop; the
    // completion handler releases it.
    auto work = asio::make_work_guard(io);
    std::optional<halvern::Result<PgHandler::Responses>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<morvalen_core::BsonValue> none;
          auto call = session_->run(std::move(text), std::move(none), 0);
          out = co_await std::move(call);
        },
        [&](std::exception_ptr e) {
          // Released before the rethrow, so the loop can end on either path. The exception leaves
          // through io.run(), and the empty result below is then not reached.
          work.reset();
          if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
  }

  // The assertion leaves only this helper; the calling test carries on after a failed statement.
  void ok(std::string text) {
    auto r = run(text);
    ASSERT_TRUE(r) << text << ": " << info_of(r).message;
  }

  // Declared first so that it is destroyed last, after the fixture has let go of its session and
  // store.
  TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<PgHandler> session_;
};

}  // namespace morvalen_pgserver::testing
