// Session statements are planned by copying names and flags out of the
// parse node; the session acts on the result.
#include "morvalen_pgplan/session_stmt.h"

#include <pg_query.h>

#include <charconv>
#include <string>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/role_options.h"
#include "morvalen_pgplan/select_plan.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kThisSetForm = "this SET form";
constexpr std::string_view kThisTransactionStatement = "this transaction statement";
constexpr std::string_view kDeclareWithoutQuery = "DECLARE CURSOR without a query";
constexpr std::string_view kThisFetchDirection = "this FETCH direction";
// Used by plan_do when the statement names no language.
constexpr std::string_view kDefaultLanguage = "plpgsql";
// Cursor option bits of the parser.
constexpr int32_t kCursorBinary = 0x1;
// These are bit masks, so several can be set in one options value.
constexpr int32_t kCursorNoScroll = 0x4;
constexpr int32_t kCursorHold = 0x20;

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

// A SET argument as the setting's text.
std::string setting_text(const BsonValue& v) {
  // Doubles are written in fixed notation, so no exponent appears in a setting. The longest such
  // text, a tiny negative number, needs fewer than 350 characters, so the buffer holds any double
  // and the conversion cannot run out of room.
  if (v.is_double()) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v.as_double(), std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  if (v.is_string()) return v.as_string();
  // Booleans take the on/off spelling that PostgreSQL shows for its settings, not true/false.
  if (v.is_bool()) return v.as_bool() ? "on" : "off";
  if (v.is_null()) return {};
  if (v.is_int32()) return std::to_string(v.as_int32());
  if (v.is_int64()) return std::to_string(v.as_int64());
  // A decimal literal (SET x = 1.5), a date, an interval: the value's SQL
  // text, as the setting would read it from a quoted literal.
  if (auto text = cast_value(v, "text"); text && text->is_string()) return text->as_string();
  // Last resort for a value that has no text cast, so that a setting still gets some text instead
  // of an error.
  return morvalen_core::debug_string(v);
}

// The query node rendered back to SQL; empty when that fails.
std::string deparsed(PgQuery__Node* query) {
  // The deparser takes a packed parse result, not a single node, so the query is wrapped as the
  // one statement of a result built on the stack. The wrappers only borrow the query.
  PgQuery__RawStmt raw = PG_QUERY__RAW_STMT__INIT;
  raw.stmt = query;
  PgQuery__RawStmt* stmts[] = {&raw};
  PgQuery__ParseResult result = PG_QUERY__PARSE_RESULT__INIT;
  result.version = PG_VERSION_NUM;
  result.n_stmts = 1;
  result.stmts = stmts;
  // The buffer is sized first, because the pack call writes into it without checking its length.
  std::string packed(pg_query__parse_result__get_packed_size(&result), '\0');
  pg_query__parse_result__pack(&result, reinterpret_cast<uint8_t*>(packed.data()));
  PgQueryProtobuf pbuf{packed.size(), packed.data()};
  PgQueryDeparseResult d = pg_query_deparse_protobuf(pbuf);
  // The text has to be copied before the result is freed, since d.query belongs to that result.
  std::string out = d.error == nullptr && d.query != nullptr ? d.query : "";
  pg_query_free_deparse_result(d);
  return out;
}

}  // namespace

// Handles SET and RESET, which share one parse node and differ in its kind. Kinds not listed end
// in the unsupported error.
Result<Statement> plan_variable_set(const PgQuery__VariableSetStmt& s) {
  const std::string name = text_of(s.name);
  switch (s.kind) {
    case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_VALUE: {
      std::string value;
      for (size_t i = 0; i < s.n_args; ++i) {
        // No parameters are passed, so the arguments have to fold to constants by themselves. The
        // first one that fails ends the statement with its error.
        auto v = const_value(s.args[i], {});
        if (!v) return std::unexpected(v.error());
        // A list is stored as one text: SET search_path = a, b gives "a, b".
        if (i > 0) value += ", ";
        value += setting_text(*v);
      }
      return Statement(Statement::Set{name, std::move(value), s.is_local});
    }
    case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_DEFAULT:
      // SET ... TO DEFAULT stays a Set, with a default-initialised value and the is_local flag
      // kept.
      return Statement(Statement::Set{name, {}, s.is_local});
    case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_MULTI: {
      // SET TRANSACTION and SET SESSION CHARACTERISTICS arrive with the same kind and are told
      // apart by name. The first concerns the current transaction, the second the defaults of
      // later ones, hence two result types.
      TransactionModes modes = parse_transaction_modes({s.args, s.n_args});
      if (name == "TRANSACTION") return Statement(Statement::SetTransaction{std::move(modes)});
      if (name == "SESSION CHARACTERISTICS")
        return Statement(Statement::SetSessionCharacteristics{std::move(modes)});
      return std::unexpected(unsupported(kThisSetForm));
    }
    case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET:
      return Statement(Statement::Reset{name});
    case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET_ALL:
      // RESET ALL is a Reset without a name, so an empty name must be read as all settings.
      return Statement(Statement::Reset{});
    default:
      return std::unexpected(unsupported(kThisSetForm));
  }
}

Result<Statement> plan_variable_show(const PgQuery__VariableShowStmt& s) {
  return Statement(Statement::Show{text_of(s.name)});
}

Result<Statement> plan_transaction(const PgQuery__TransactionStmt& s) {
  using TC = TransactionControl;
  // A lambda, so that the options are parsed just for BEGIN and START; the other kinds do not read
  // them.
  auto modes = [&] { return parse_transaction_modes({s.options, s.n_options}); };
  switch (s.kind) {
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_BEGIN:
      return Statement(TC(TC::Begin{modes()}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_START:
      return Statement(TC(TC::Start{modes()}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT:
      // The chain flag asks for a new transaction to start as soon as this one ends; ROLLBACK
      // below carries it too.
      return Statement(TC(TC::Commit{s.chain}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK:
      return Statement(TC(TC::Rollback{s.chain}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_SAVEPOINT:
      return Statement(TC(TC::Savepoint{text_of(s.savepoint_name)}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_RELEASE:
      return Statement(TC(TC::Release{text_of(s.savepoint_name)}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK_TO:
      return Statement(TC(TC::RollbackTo{text_of(s.savepoint_name)}));
    // The two-phase statements are identified by gid, the savepoint statements above by
    // savepoint_name. Reading the wrong field would give an empty name, because text_of hides the
    // null.
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_PREPARE:
      return Statement(TC(TC::PrepareTransaction{text_of(s.gid)}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT_PREPARED:
      return Statement(TC(TC::CommitPrepared{text_of(s.gid)}));
    case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK_PREPARED:
      return Statement(TC(TC::RollbackPrepared{text_of(s.gid)}));
    default:
      return std::unexpected(unsupported(kThisTransactionStatement));
  }
}

// Plans the cursor's query at once, so an error in it surfaces at DECLARE and not at the first
// FETCH. The result carries both the plan and the query's SQL text.
Result<Statement> plan_declare_cursor(const PgQuery__DeclareCursorStmt& s,
                                      const TableLookup& lookup,
                                      std::span<const BsonValue> params) {
  // Covers both a missing node and one that is present but holds no statement.
  if (s.query == nullptr || s.query->node_case == PG_QUERY__NODE__NODE__NOT_SET)
    return std::unexpected(Error::parse(std::string(kDeclareWithoutQuery)));
  if (s.query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
    return std::unexpected(Error::unsupported(disc(*s.query)));
  auto plan = plan_select(*s.query->select_stmt, lookup, params);
  if (!plan) return std::unexpected(plan.error());
  // The first flag is inverted: a cursor counts as scrollable unless NO SCROLL is set. Options
  // 0x24 have the bits 0x20 and 0x4, giving scroll false, hold true and binary false. A query that
  // cannot be rendered leaves its text empty and does not fail the statement.
  Statement::DeclareCursor out{text_of(s.portalname),          deparsed(s.query),
                               StatementBox(std::move(*plan)), (s.options & kCursorNoScroll) == 0,
                               (s.options & kCursorHold) != 0, (s.options & kCursorBinary) != 0};
  return Statement(std::move(out));
}

// FETCH and MOVE share this node, and ismove tells them apart. The count is passed on unchanged,
// so its meaning depends on the direction beside it: a number of rows for Forward and Backward, a
// position for Absolute, an offset for Relative.
Result<Statement> plan_fetch(const PgQuery__FetchStmt& s) {
  FetchDirection d;
  switch (s.direction) {
    case PG_QUERY__FETCH_DIRECTION__FETCH_FORWARD:
      d = FetchDirection::Forward;
      break;
    case PG_QUERY__FETCH_DIRECTION__FETCH_BACKWARD:
      d = FetchDirection::Backward;
      break;
    case PG_QUERY__FETCH_DIRECTION__FETCH_ABSOLUTE:
      d = FetchDirection::Absolute;
      break;
    case PG_QUERY__FETCH_DIRECTION__FETCH_RELATIVE:
      d = FetchDirection::Relative;
      break;
    default:
      return std::unexpected(unsupported(kThisFetchDirection));
  }
  return Statement(Statement::Fetch{text_of(s.portalname), s.how_many, s.ismove, d});
}

Result<Statement> plan_close_portal(const PgQuery__ClosePortalStmt& s) {
  // CLOSE ALL arrives without a portal name and so gives an empty one.
  return Statement(Statement::CloseCursor{text_of(s.portalname)});
}

Result<Statement> plan_deallocate(const PgQuery__DeallocateStmt& s) {
  // A missing or empty name stands for DEALLOCATE ALL, so an empty name never reaches Deallocate.
  if (s.name == nullptr || *s.name == '\0') return Statement(Statement::DeallocateAll{});
  return Statement(Statement::Deallocate{s.name});
}

Result<Statement> plan_notify(const PgQuery__NotifyStmt& s) {
  // NOTIFY without a payload gives an empty one, which PostgreSQL treats as the same thing.
  return Statement(Statement::Notify{text_of(s.conditionname), text_of(s.payload)});
}

Result<Statement> plan_listen(const PgQuery__ListenStmt& s) {
  return Statement(Statement::Listen{text_of(s.conditionname)});
}

Result<Statement> plan_unlisten(const PgQuery__UnlistenStmt& s) {
  const std::string channel = text_of(s.conditionname);
  // UNLISTEN * and a missing channel both become an Unlisten without a channel.
  if (channel.empty() || channel == "*") return Statement(Statement::Unlisten{});
  return Statement(Statement::Unlisten{channel});
}

Result<Statement> plan_do(const PgQuery__DoStmt& s) {
  // Starts with the default language and empty code, then lets the options overwrite them in
  // whatever order they were written. If an option is repeated, the last one wins.
  Statement::DoBlock out{std::string(kDefaultLanguage), {}};
  for (size_t i = 0; i < s.n_args; ++i) {
    const PgQuery__Node* item = s.args[i];
    // Items that are not options, and options without a string value, are skipped without an
    // error.
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
    const PgQuery__DefElem& e = *item->def_elem;
    if (e.arg == nullptr || e.arg->node_case != PG_QUERY__NODE__NODE_STRING) continue;
    const std::string name = text_of(e.defname);
    if (name == "language") out.language = text_of(e.arg->string->sval);
    if (name == "as") out.code = text_of(e.arg->string->sval);
  }
  return Statement(std::move(out));
}

}  // namespace morvalen_pgplan
