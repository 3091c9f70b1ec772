// The session's side of the simple query flow: string syntax, splitting,
// the implicit transaction of a query of several statements, and the
// notices and parameter reports that precede the responses.
#include <string>
#include <utility>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/server.h"
#include "morvalen_storage/storage.h"
#include "statement_text.h"
#include "txn/txn_internal.h"

namespace morvalen_pgserver {
namespace {

namespace results = halvern::api::results;
namespace rsp = halvern::messages::response;
using Responses = PgHandler::Responses;
using FramedSocket = PgHandler::FramedSocket;

// When no transaction is open, opens the implicit one the rest of the
// query runs in and sets `implicit`.
asio::awaitable<halvern::Result<void>> open_implicit_if_none(PgHandler& s, bool& implicit) {
  {
    std::lock_guard lock(s.user_txn_mu);
    if (s.user_txn && s.user_txn->is_open()) co_return halvern::Result<void>{};
  }
  implicit = true;
  auto begin = server::on_pool<halvern::Result<void>>([&s] { return s.begin_implicit(); });
  co_return co_await std::move(begin);
}

// One run of a query string of two or more statements: one implicit
// transaction around them, unless a block is open or a statement opens one
// (which then owns the work done). The first failure rolls the implicit
// transaction back and is the only answer: the earlier statements'
// responses are dropped. `retryable` tells whether the failure was a write
// conflict met while the string's first implicit transaction held all its
// work, so that running the whole string again is sound.
asio::awaitable<halvern::Result<Responses>> run_statements_once(
    PgHandler& s, std::string_view text, const std::vector<std::string>& statements,
    bool& retryable) {
  retryable = false;
  bool implicit = false;
  size_t searched = 0;  // where the next statement's text is looked for
  if (auto opened = co_await open_implicit_if_none(s, implicit); !opened)
    co_return std::unexpected(std::move(opened.error()));
  bool first_transaction = implicit;
  Responses collected;
  for (size_t i = 0; i < statements.size(); ++i) {
    // Each statement is a piece of the text: its errors' positions count
    // from the start of the text.
    const size_t found = text.find(statements[i], searched);
    const size_t start = found == std::string_view::npos ? 0 : found;
    if (found != std::string_view::npos) searched = found + statements[i].size();
    std::vector<morvalen_core::BsonValue> no_params;
    auto call = s.run(statements[i], std::move(no_params), 0);
    auto ran = co_await std::move(call);
    if (!ran) {
      if (implicit) {
        auto rollback =
            server::on_pool<halvern::Result<void>>([&s] { return s.rollback_implicit(); });
        (void)co_await std::move(rollback);
      }
      retryable = first_transaction && implicit && s.statement_met_conflict.load();
      co_return std::unexpected(
          shift_position(std::move(ran.error()), character_count(text.substr(0, start))));
    }
    for (auto& response : *ran) {
      if (response.get<results::TransactionStart>()) implicit = false;
      collected.push_back(std::move(response));
    }
    {
      std::lock_guard lock(s.user_txn_mu);
      if (!implicit || !s.user_txn || !s.user_txn->is_open()) first_transaction = false;
    }
    if (i + 1 < statements.size())
      if (auto opened = co_await open_implicit_if_none(s, implicit); !opened)
        co_return std::unexpected(std::move(opened.error()));
  }
  if (implicit) {
    bool conflict = false;
    auto commit = server::on_pool<halvern::Result<void>>([&s, &conflict] {
      const uint64_t before = txn::write_conflicts_reported();
      auto committed = s.commit_implicit();
      conflict = !committed && txn::write_conflicts_reported() != before;
      return committed;
    });
    if (auto committed = co_await std::move(commit); !committed) {
      retryable = first_transaction && conflict;
      co_return std::unexpected(std::move(committed.error()));
    }
  }
  co_return collected;
}

// A string run in an implicit transaction of its own that met a write
// conflict runs again from its first statement after the store's back-off,
// as a single statement outside a block does, until it ends otherwise or
// the client cancels it.
asio::awaitable<halvern::Result<Responses>> run_statements(PgHandler& s, std::string_view text,
                                                           std::vector<std::string> statements) {
  morvalen_storage::ConflictBackoff backoff("SQL query string");
  while (true) {
    bool retryable = false;
    auto call = run_statements_once(s, text, statements, retryable);
    auto result = co_await std::move(call);
    if (result || !retryable || s.backend()->terminate_requested.load() ||
        s.backend()->cancel_requested.load())
      co_return result;
    auto pause = server::on_pool<int>([&backoff] {
      backoff.pause();
      return 0;
    });
    (void)co_await std::move(pause);
    if (s.backend()->cancel_requested.load()) co_return result;
  }
}

// With standard_conforming_strings off the statements planned are the
// client's text with characters inserted before string literals (an E,
// or CHAR E after an N), nothing removed. A position counted in that text
// is moved back onto the client's text, whose positions its caret marks:
// an inserted character stands for the client's character after it.
halvern::HalvernError position_in_sent_text(halvern::HalvernError error, std::string_view sent,
                                            std::string_view planned) {
  const halvern::error::ErrorInfo* info = error.user_info();
  if (info == nullptr || !info->position || info->position->empty()) return error;
  size_t at = 0;
  for (char c : *info->position) {
    if (c < '0' || c > '9') return error;
    at = at * 10 + static_cast<size_t>(c - '0');
  }
  auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  size_t planned_chars = 0, sent_chars = 0, j = 0;
  bool reached = false;
  for (size_t i = 0; i < planned.size(); ++i) {
    if (starts_char(planned[i]) && ++planned_chars == at) {
      reached = true;
      break;
    }
    if (j < sent.size() && planned[i] == sent[j]) {
      if (starts_char(sent[j])) ++sent_chars;
      ++j;
    }
  }
  // Past the end (the end of input): as far beyond the client's text.
  const size_t mapped = reached ? sent_chars + 1 : at - (planned_chars - sent_chars);
  halvern::error::ErrorInfo moved = *info;
  moved.position = std::to_string(mapped);
  return halvern::HalvernError::user_error(std::move(moved));
}

// The queued notices, then `error`; a failed write wins.
asio::awaitable<halvern::Result<Responses>> fail_after_notices(PgHandler& s, FramedSocket& socket,
                                                               halvern::HalvernError error) {
  if (auto sent = co_await s.flush_notices(socket); !sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return std::unexpected(std::move(error));
}

}  // namespace

halvern::Result<std::string> PgHandler::decode_query_text(std::string_view raw) {
  auto text = encoding::decode_strict(client_encoding(), raw);
  if (!text) mark_failed();
  return text;
}

asio::awaitable<halvern::Result<Responses>> PgHandler::do_query(FramedSocket& socket,
                                                                std::string text) {
  // Every column of a simple query goes out in text format.
  binary_results.store(false);
  if (auto fits = refuse_oversized_query(text); !fits) {
    mark_failed();
    auto fail = fail_after_notices(*this, socket, std::move(fits.error()));
    co_return co_await std::move(fail);
  }
  auto rewritten = apply_string_syntax(text);
  if (!rewritten) {
    mark_failed();
    auto fail = fail_after_notices(*this, socket, std::move(rewritten.error()));
    co_return co_await std::move(fail);
  }
  // Kept only when the rewrite changed the text, to place error positions.
  const std::string planned_text = *rewritten != text ? *rewritten : std::string();
  // The usual query is one statement, found so by its parse, which its
  // planning reuses: it runs whole, without the text cut into pieces.
  const bool single = morvalen_pgplan::is_single_statement(*rewritten);
  morvalen_pgplan::Result<std::vector<std::string>> statements = std::vector<std::string>{};
  if (!single) statements = morvalen_pgplan::split_statements(*rewritten);
  if (!statements) {
    mark_failed();
    auto error = err(statements.error());
    if (!planned_text.empty()) error = position_in_sent_text(std::move(error), text, planned_text);
    auto fail = fail_after_notices(*this, socket, std::move(error));
    co_return co_await std::move(fail);
  }

  // A query inside a group begun without a transaction runs in the
  // group's transaction, as when the group had opened it.
  if (extended_group_deferred.load() && !extended_group.load()) {
    auto open = server::on_pool<halvern::Result<void>>([this] { return open_extended_group(); });
    if (auto opened = co_await std::move(open); !opened) {
      auto fail = fail_after_notices(*this, socket, std::move(opened.error()));
      co_return co_await std::move(fail);
    }
  }

  halvern::Result<Responses> result = Responses{};
  if (!single && statements->empty()) {
    // Only comments: nothing to run, as for a query of white space.
    result->emplace_back(results::EmptyQuery{});
  } else if (single || statements->size() == 1) {
    std::vector<morvalen_core::BsonValue> no_params;
    // An open extended-query group is closed before the rows go out.
    results_sent_at_once.store(!extended_group.load());
    auto call = run(std::move(*rewritten), std::move(no_params), 0);
    result = co_await std::move(call);
    results_sent_at_once.store(false);
  } else {
    auto call = run_statements(*this, *rewritten, std::move(*statements));
    result = co_await std::move(call);
  }

  if (!result && !planned_text.empty())
    result = std::unexpected(position_in_sent_text(std::move(result.error()), text, planned_text));

  if (extended_group.load()) {
    const bool failed = !result.has_value();
    auto close = server::on_pool<halvern::Result<void>>(
        [this, failed] { return close_extended_group(failed); });
    auto closed = co_await std::move(close);
    if (!closed && result) result = std::unexpected(std::move(closed.error()));
  }
  if (auto sent = co_await flush_notices(socket); !sent) {
    result = std::unexpected(std::move(sent.error()));
  } else if (auto reported = co_await report_pending_params(socket); !reported) {
    result = std::unexpected(std::move(reported.error()));
  }
  if (reset_txn_status.exchange(false)) socket.set_transaction_status(rsp::kTransactionIdle);
  // A block that a statement of this query opened stays open after a later
  // statement failed: the error reply must report it failed, not idle.
  if (!result && in_transaction.load() && socket.transaction_status() == rsp::kTransactionIdle)
    socket.set_transaction_status(rsp::kTransactionInBlock);

  if (!result) {
    const halvern::error::ErrorInfo* info = result.error().user_info();
    if (info != nullptr && info->is_fatal()) {
      const halvern::messages::HalvernBackendMessage fatal{rsp::ErrorResponse(*info)};
      if (auto sent = co_await socket.queue(fatal); !sent)
        co_return std::unexpected(std::move(sent.error()));
      if (auto flushed = co_await socket.flush(); !flushed)
        co_return std::unexpected(std::move(flushed.error()));
      if (auto shut = socket.shutdown_send(); !shut)
        co_return std::unexpected(std::move(shut.error()));
      co_return Responses{};
    }
  }
  co_return result;
}

}  // namespace morvalen_pgserver
