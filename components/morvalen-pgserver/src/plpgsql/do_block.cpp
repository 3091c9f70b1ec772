// DO blocks: checks the language, parses the body and runs its statements
// in order. There are no variables: every expression is evaluated by
// running "SELECT <expression>" as a nested statement through the
// per-statement driver, so nested work is planned, routed and executed
// exactly as if the client had sent it.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "exec/executor_internal.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/plpgsql_do.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

namespace pd = plpgsql_do;
using Responses = PgHandler::Responses;
using OptText = std::optional<std::string>;

// EXECUTE 'DO ...' may nest; past this depth the block fails rather than
// exhausting the stack.
constexpr int kMaxDoDepth = 32;

// Statement labels for the context line that statement_context builds; each error or notice names
// the kind of statement it came from.
constexpr std::string_view kPerform = "PERFORM";
constexpr std::string_view kExecute = "EXECUTE";
constexpr std::string_view kRaise = "RAISE";

// The first word of a SQL text, lower-cased, and the text after it.
std::pair<std::string, std::string_view> first_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::strchr(" \t\r\n\f\v", text[i]) != nullptr) ++i;
  size_t e = i;
  while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_'))
    ++e;
  return {ascii_lower(text.substr(i, e - i)), text.substr(e)};
}

// Whether a text EXECUTE would run is transaction control, which would end
// or change the caller's transaction from inside the block.
bool is_transaction_command(std::string_view sql) {
  static constexpr std::array<std::string_view, 8> kWords{
      "begin", "start", "commit", "end", "rollback", "abort", "savepoint", "release"};
  auto [word, rest] = first_word(sql);
  for (auto w : kWords)
    if (word == w) return true;
  // PREPARE alone is not enough to decide: PREPARE TRANSACTION is refused, while PREPARE of a
  // named statement may run.
  return word == "prepare" && first_word(rest).first == "transaction";
}

// Accepts five digits or upper-case ASCII letters: 23505 and P0001 pass, p0001 does not. It checks
// the form only, not whether the code is a known one.
bool is_sqlstate_code(std::string_view code) {
  if (code.size() != 5) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Takes the error apart and rebuilds it as a user error with the line that places it in the block.
halvern::HalvernError with_context(halvern::HalvernError error, size_t line,
                                   std::string_view label) {
  auto info = std::move(error).into_error_info();
  pd::add_context(info, pd::statement_context(line, label));
  return halvern::HalvernError::user_error(std::move(info));
}

// For errors the block itself raises; those of nested statements get their context in run_sql.
halvern::HalvernError error_at(std::string_view code, std::string message, size_t line,
                               std::string_view label) {
  return with_context(user_error(code, std::move(message)), line, label);
}

// The first column of a DataRow, or nothing for NULL or no column.
std::optional<std::string_view> first_field(const halvern::messages::data::DataRow& row) {
  // The values buffer starts with a four-byte big-endian length, then that many bytes: 00 00 00 02
  // followed by "42" gives "42", and a length of -1 means NULL. The returned view points into the
  // row and is valid only while the row lives.
  const std::string& v = row.values;
  if (row.column_count < 1 || v.size() < 4) return std::nullopt;
  // Goes through uint8_t so that a byte of 0x80 or more is not sign-extended over the other bytes
  // of the length.
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(v[i])); };
  const auto len = static_cast<int32_t>(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
  if (len < 0 || v.size() < 4 + static_cast<size_t>(len)) return std::nullopt;
  return std::string_view(v).substr(4, static_cast<size_t>(len));
}

// Debug and Log also fall into the default, but run_raise returns before a report of theirs is
// used.
const char* severity_of(pd::RaiseLevel level) {
  switch (level) {
    case pd::RaiseLevel::Info:
      return "INFO";
    case pd::RaiseLevel::Notice:
      return "NOTICE";
    case pd::RaiseLevel::Warning:
      return "WARNING";
    default:
      return "ERROR";
  }
}

// Applies when neither the message form nor an ERRCODE option has given a code.
const char* default_code(pd::RaiseLevel level) {
  switch (level) {
    case pd::RaiseLevel::Exception:
      return "P0001";
    case pd::RaiseLevel::Warning:
      return "01000";
    default:
      return "00000";
  }
}

// A nested statement through the driver, its results in text; an error
// gains the lines that say where in the block it arose.
asio::awaitable<halvern::Result<Responses>> run_sql(PgHandler& session, std::string sql,
                                                    std::string_view label, size_t line,
                                                    bool expression) {
  // The block reads results as text, so the client's wish for binary results is set aside for the
  // nested statement. It is restored right after the await, before any of the returns below.
  const bool binary = session.binary_results.exchange(false);
  auto call = session.run_typed(sql, {}, {}, 0);
  auto result = co_await std::move(call);
  session.binary_results.store(binary);
  if (result) co_return result;
  // An error without user-facing details has nothing to attach context to and is passed on
  // unchanged.
  if (result.error().user_info() == nullptr) co_return result;
  auto info = std::move(result.error()).into_error_info();
  // An expression is quoted without the "SELECT " that eval put before it, so a caller that passes
  // true must supply a text starting with those seven characters. Class 42 errors, such as syntax
  // errors and unknown names, carry a position within the nested text; it moves to the internal
  // position along with that text, as it would point at the wrong place in what the client sent.
  // Other errors quote the whole statement.
  if (expression) {
    pd::add_context(info, "SQL expression \"" + sql.substr(std::strlen("SELECT ")) + "\"");
  } else if (info.code.starts_with("42")) {
    info.internal_query = sql;
    info.internal_position = std::exchange(info.position, std::nullopt);
  } else {
    pd::add_context(info, "SQL statement \"" + sql + "\"");
  }
  pd::add_context(info, pd::statement_context(line, label));
  co_return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
}

// The text of "SELECT <expression>": its first column of its first row, or
// nothing for NULL or no row.
asio::awaitable<halvern::Result<OptText>> eval(PgHandler& session, std::string_view expression,
                                               std::string_view label, size_t line) {
  auto call = run_sql(session, "SELECT " + std::string(expression), label, line, true);
  auto responses = co_await std::move(call);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  // Only a first response with rows can yield a value; an empty list or another kind of response
  // is refused below.
  auto* query =
      responses->empty() ? nullptr : responses->front().get<halvern::api::results::QueryResponse>();
  if (query == nullptr) {
    co_return std::unexpected(
        user_error("0A000", "evaluating \"" + std::string(expression) +
                                "\" in an inline code block is not supported yet"));
  }
  OptText value;
  bool first = true;
  // Reads to the end although only the first row counts, so an error in a later row still fails
  // the expression.
  while (auto row = query->rows->next()) {
    if (!*row) co_return std::unexpected(std::move(row->error()));
    if (first) {
      // The nested statement's text is in the client's encoding and is decoded before the block
      // uses it. A NULL leaves `value` empty, the same as no row at all.
      if (auto field = first_field(**row))
        value = encoding::decode(session.client_encoding(), *field);
      first = false;
    }
  }
  co_return value;
}

// Works in two stages: the expression is evaluated to a text, then that text runs as a statement.
// EXECUTE 'DELETE FROM ' || 't' first runs a SELECT that yields DELETE FROM t, then the DELETE.
asio::awaitable<halvern::Result<void>> run_execute(PgHandler& session, const pd::Stmt& stmt) {
  auto eval_call = eval(session, stmt.text, kExecute, stmt.line);
  auto sql = co_await std::move(eval_call);
  if (!sql) co_return std::unexpected(std::move(sql.error()));
  if (!*sql) {
    co_return std::unexpected(
        error_at("22004", "query string argument of EXECUTE is null", stmt.line, kExecute));
  }
  // Can be tested only now, since the command is not known until the expression has been
  // evaluated.
  if (is_transaction_command(**sql)) {
    co_return std::unexpected(error_at(
        "0A000", "EXECUTE of transaction commands is not implemented", stmt.line, kExecute));
  }
  auto run_call = run_sql(session, std::move(**sql), kExecute, stmt.line, false);
  auto responses = co_await std::move(run_call);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  // The rows are discarded but still pulled one by one, because an error in a later row shows up
  // only on reading it. Responses without rows need nothing more.
  for (auto& r : *responses) {
    auto* query = r.get<halvern::api::results::QueryResponse>();
    if (query == nullptr) continue;
    while (auto row = query->rows->next())
      if (!*row) co_return std::unexpected(std::move(row->error()));
  }
  co_return halvern::Result<void>{};
}

// Gathers message and code from the statement's form, then lets the USING options add to them, and
// fills in defaults last. The expressions run as nested statements in the order written, and the
// first failure ends the RAISE with that error.
asio::awaitable<halvern::Result<void>> run_raise(PgHandler& session, const pd::Stmt& stmt) {
  halvern::error::ErrorInfo report(severity_of(stmt.level), "", "");
  OptText message;
  OptText code;
  const auto& m = stmt.message;
  switch (m.kind) {
    case pd::RaiseMessage::Kind::Format: {
      std::vector<OptText> values;
      // A NULL argument is kept as an empty optional, so render_format still gets one value per
      // argument.
      for (const auto& arg : m.args) {
        auto call = eval(session, arg, kRaise, stmt.line);
        auto v = co_await std::move(call);
        if (!v) co_return std::unexpected(std::move(v.error()));
        values.push_back(std::move(*v));
      }
      message = pd::render_format(m.text, values);
      break;
    }
    // The condition's name serves as the message and its SQLSTATE as the code: RAISE
    // unique_violation reports that name with 23505.
    case pd::RaiseMessage::Kind::Condition: {
      auto found = pd::condition_sqlstate(m.text);
      if (!found) co_return std::unexpected(pd::unknown_condition(m.text, stmt.line, true));
      message = m.text;
      code = std::string(*found);
      break;
    }
    // The five characters serve as both message and code, once their form has been checked.
    case pd::RaiseMessage::Kind::Sqlstate:
      if (!is_sqlstate_code(m.text))
        co_return std::unexpected(pd::unknown_condition(m.text, stmt.line, false));
      message = m.text;
      code = m.text;
      break;
    case pd::RaiseMessage::Kind::Absent:
      break;
  }

  std::vector<std::string_view> applied;
  // Duplicates are caught before the option's expression runs. MESSAGE also clashes with a message
  // the form has already set, whereas ERRCODE may replace the code given by a condition or
  // SQLSTATE.
  for (const auto& [name, expression] : stmt.options) {
    if (std::find(applied.begin(), applied.end(), name) != applied.end() ||
        (name == "MESSAGE" && message)) {
      co_return std::unexpected(
          error_at("42601", "RAISE option already specified: " + name, stmt.line, kRaise));
    }
    auto call = eval(session, expression, kRaise, stmt.line);
    auto v = co_await std::move(call);
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (!*v) {
      co_return std::unexpected(
          error_at("22004", "RAISE statement option cannot be null", stmt.line, kRaise));
    }
    std::string value = std::move(**v);
    if (name == "MESSAGE") {
      message = std::move(value);
    } else if (name == "DETAIL") {
      report.detail = std::move(value);
    } else if (name == "HINT") {
      report.hint = std::move(value);
    } else if (name == "COLUMN") {
      report.column = std::move(value);
    } else if (name == "CONSTRAINT") {
      report.constraint = std::move(value);
    } else if (name == "DATATYPE") {
      report.datatype = std::move(value);
    } else if (name == "TABLE") {
      report.table = std::move(value);
    } else if (name == "SCHEMA") {
      report.schema = std::move(value);
    } else if (name == "ERRCODE") {
      // The literal form is tried first: 23505 is taken as it is, while unique_violation is too
      // long for a code and is looked up by name.
      if (is_sqlstate_code(value)) {
        code = std::move(value);
      } else if (auto found = pd::condition_sqlstate(value)) {
        code = std::string(*found);
      } else {
        co_return std::unexpected(pd::unknown_condition(value, stmt.line, false));
      }
    }
    applied.push_back(name);
  }

  // True for a bare RAISE. At exception level that means raising the current error again, and a
  // block without handlers has none; lower levels go on with the defaults.
  const bool nothing = !message && !code && !report.detail && !report.hint && !report.column &&
                       !report.constraint && !report.datatype && !report.table && !report.schema;
  if (stmt.level == pd::RaiseLevel::Exception && nothing) {
    co_return std::unexpected(
        error_at("0Z002", "RAISE without parameters cannot be used outside an exception handler",
                 stmt.line, kRaise));
  }
  // These levels produce no output, but they are dropped only here, after their expressions have
  // run and could fail.
  if (stmt.level == pd::RaiseLevel::Debug || stmt.level == pd::RaiseLevel::Log)
    co_return halvern::Result<void>{};
  // The code is settled first because the message falls back to it: RAISE EXCEPTION USING DETAIL =
  // 'd' reports P0001 as both code and message.
  report.code = code.value_or(default_code(stmt.level));
  report.message = message.value_or(report.code);
  report.where_context = pd::statement_context(stmt.line, kRaise);
  // An exception becomes the statement's error and so stops the block; other levels queue a notice
  // and let it continue.
  if (stmt.level == pd::RaiseLevel::Exception)
    co_return std::unexpected(halvern::HalvernError::user_error(std::move(report)));
  session.queue_notice(std::move(report));
  co_return halvern::Result<void>{};
}

// Stops at the first statement that fails and returns its error. Undoing what earlier statements
// did is left to the transaction around the block.
asio::awaitable<halvern::Result<void>> run_block(PgHandler& session,
                                                 const std::vector<pd::Stmt>& stmts) {
  for (const auto& stmt : stmts) {
    // Starts as success, so a NULL statement passes without doing anything.
    halvern::Result<void> done;
    switch (stmt.kind) {
      case pd::Stmt::Kind::Null:
        break;
      case pd::Stmt::Kind::Perform: {
        // PERFORM's text becomes a SELECT, but is flagged as a statement and not an expression, so
        // errors quote it with the SELECT included.
        auto call = run_sql(session, "SELECT " + stmt.text, kPerform, stmt.line, false);
        auto r = co_await std::move(call);
        if (!r) done = std::unexpected(std::move(r.error()));
        break;
      }
      case pd::Stmt::Kind::Execute: {
        auto call = run_execute(session, stmt);
        done = co_await std::move(call);
        break;
      }
      case pd::Stmt::Kind::Raise: {
        auto call = run_raise(session, stmt);
        done = co_await std::move(call);
        break;
      }
    }
    if (!done) co_return done;
  }
  co_return halvern::Result<void>{};
}

}  // namespace

asio::awaitable<halvern::Result<PgHandler::Responses>> PgHandler::run_do(
    morvalen_pgplan::Statement::DoBlock block, std::string statement) {
  // The language is matched regardless of case, while the errors show it as the client wrote it.
  const std::string language = ascii_lower(block.language);
  if (language == "sql") {
    co_return std::unexpected(user_error(
        "0A000", "language \"" + block.language + "\" does not support inline code execution"));
  }
  if (language != "plpgsql") {
    co_return std::unexpected(
        user_error("42704", "language \"" + block.language + "\" does not exist"));
  }
  // The whole body is parsed before anything runs, so a syntax error in its last statement keeps
  // the first from taking effect.
  auto stmts = pd::parse(block.code);
  if (!stmts) co_return std::unexpected(pd::do_parse_error(stmts.error(), block.code, statement));

  // fetch_add returns the depth before this block: the outermost sees 0, the 32nd sees 31 and
  // runs, the 33rd sees 32 and fails. From here each way out has to lower the counter once, or
  // later blocks would hit the limit too early.
  if (do_depth.fetch_add(1) >= kMaxDoDepth) {
    do_depth.fetch_sub(1);
    co_return std::unexpected(user_error("54001", "stack depth limit exceeded"));
  }
  // Outside any transaction the block's statements share one implicit
  // transaction, so a failing block leaves nothing of its earlier work.
  bool own_transaction = false;
  {
    // The lock covers just this test. It is released before begin_implicit and is not held across
    // the await.
    std::lock_guard lock(user_txn_mu);
    own_transaction = !user_txn && !in_transaction.load() && !extended_group.load();
  }
  if (own_transaction) {
    if (auto begun = begin_implicit(); !begun) {
      do_depth.fetch_sub(1);
      co_return std::unexpected(std::move(begun.error()));
    }
  }
  auto call = run_block(*this, *stmts);
  auto done = co_await std::move(call);
  // Lowered as soon as the block has ended, so that neither a failed commit nor a failed block
  // leaves the depth raised.
  do_depth.fetch_sub(1);
  // Only the block that opened the transaction ends it; otherwise its work stays with the
  // caller's. A failed commit replaces the success with its own error, while the rollback's
  // outcome is ignored so that the client gets the error that stopped the block.
  if (own_transaction) {
    if (done) {
      if (auto committed = commit_implicit(); !committed)
        co_return std::unexpected(std::move(committed.error()));
    } else {
      (void)rollback_implicit();
    }
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return exec::completed(halvern::api::results::Tag("DO"));
}

}  // namespace morvalen_pgserver
