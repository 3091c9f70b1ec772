/*
 * Serves bulkWrite by turning each operation into a one-statement insert, update or delete command
 * and running it through the crud handlers. run_ops checks the request, runs the operations and
 * gathers an Outcome of per-operation results and totals; cursor_reply then hands the results out
 * through a cursor. bulk_write chains the two directly. run_retryable wraps them in a claim and a
 * stored record, so that a repeated request gets its Outcome from the record instead of writing
 * again. While a handler runs, ctx.db holds the operation's database, and it is put back right
 * after.
 */
#include "morvalen_commands/bulkwrite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/command_error.h"
#include "morvalen_commands/crud.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::bulkwrite {

using morvalen_core::BsonArray;

namespace {

// Used both to register the cursor and as the ns field of the reply, so the two agree.
constexpr std::string_view kNs = "admin.$cmd.bulkWrite";
// Inclusive: 100000 operations run and 100001 are refused. The refusal message in run_ops spells
// the number out, so both have to change together.
constexpr size_t kMaxOps = 100000;
// One byte more than 16 MiB, and first_batch_len compares with >=, so results totalling exactly
// 16777216 encoded bytes still fit.
constexpr size_t kBatchBytes = 16 * 1024 * 1024 + 1;

// Let through by accepted_field so that they raise no unknown-field error; run_ops does not read
// them.
constexpr std::array<std::string_view, 12> kIgnoredFields = {"lsid",
                                                             "comment",
                                                             "maxTimeMS",
                                                             "txnNumber",
                                                             "apiStrict",
                                                             "autocommit",
                                                             "apiVersion",
                                                             "writeConcern",
                                                             "startTransaction",
                                                             "apiDeprecationErrors",
                                                             "bypassEmptyTsReplacement",
                                                             "bulkWrite"};
// The first four steer run_ops itself; let and bypassDocumentValidation are copied into each
// generated command.
constexpr std::array<std::string_view, 6> kReadFields = {
    "ops", "nsInfo", "ordered", "errorsOnly", "let", "bypassDocumentValidation"};

// Decides which top-level fields pass. Names starting with "$" pass whatever follows, and cursor
// is listed here because cursor_reply reads it rather than run_ops.
bool accepted_field(std::string_view name) {
  if (name.starts_with("$")) return true;
  if (name == "cursor") return true;
  return std::find(kIgnoredFields.begin(), kIgnoredFields.end(), name) != kIgnoredFields.end() ||
         std::find(kReadFields.begin(), kReadFields.end(), name) != kReadFields.end();
}

// Takes only the two BSON integer types. A double such as 1.0 gives nullopt, so it is an invalid
// nsInfo index, while a double batchSize is ignored.
std::optional<int64_t> integer(const BsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_int32()) return v->as_int32();
  if (v->is_int64()) return v->as_int64();
  return std::nullopt;
}

struct Namespace {
  std::string db;
  std::string coll;
};

// Resolves the value stored under an operation's kind, such as the 0 in {insert: 0}, as an index
// into nsInfo. A non-integer, negative or too large index, an entry without a string ns, or a name
// without a dot gives nullopt, which run_ops turns into a refusal.
std::optional<Namespace> namespace_of(const BsonValue& position, const BsonArray& ns_info) {
  auto index = integer(&position);
  if (!index || *index < 0 || static_cast<uint64_t>(*index) >= ns_info.size()) return std::nullopt;
  const BsonValue& entry = ns_info[static_cast<size_t>(*index)];
  if (!entry.is_document()) return std::nullopt;
  const BsonValue* ns = entry.as_document().get("ns");
  if (!ns || !ns->is_string()) return std::nullopt;
  const std::string& text = ns->as_string();
  // Splits at the first dot because a collection name may hold dots itself: "shop.orders.old"
  // becomes "shop" and "orders.old".
  size_t dot = text.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return Namespace{text.substr(0, dot), text.substr(dot + 1)};
}

// An absent field adds nothing, so the receiving handler applies its own default.
void copy_if_present(const BsonDocument& from, BsonDocument& to, std::string_view name) {
  if (const BsonValue* v = from.get(name)) to.append(std::string(name), *v);
}

// The checks dispatch makes on a command's own namespace, applied to a
// generated operation: name length, NUL bytes and the read-only views.
std::expected<void, CommandError> namespace_checks(std::string_view kind, const Namespace& ns,
                                                   const BsonDocument& command) {
  // The size is in bytes: 63 passes and 64 is refused.
  if (ns.db.size() > 63) {
    return std::unexpected(CommandError(73, "InvalidNamespace",
                                        fmt::format("Invalid database name: '{}'. Database names "
                                                    "must be at most 63 characters.",
                                                    ns.db)));
  }
  if (auto c = nul_in_namespace("database name", ns.db); !c) return c;
  if (auto c = nul_in_namespace("collection name", ns.coll); !c) return c;
  return reject_synthetic_view_write(kind, command, ns.db);
}

// The fallback also covers a value of another type, 64-bit integers included. Reading n and
// nModified this way works because the crud handlers write their counts as 32-bit integers.
int32_t int32_or(const BsonDocument& doc, std::string_view name, int32_t fallback) {
  const BsonValue* v = doc.get(name);
  return v && v->is_int32() ? v->as_int32() : fallback;
}

std::string string_or_empty(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

// Callers pass the whole dotted path, such as bulkWrite.ops.filter, because the message quotes the
// label unchanged.
BsonDocument missing(std::string_view label) {
  return CommandError(40414, "IDLFailedToParse",
                      fmt::format("BSON field '{}' is missing but a required field", label))
      .into_reply();
}

BsonDocument bad_value(std::string errmsg) {
  return CommandError::bad_value(std::move(errmsg)).into_reply();
}

// The index is the operation's place in the request's ops array. Under errorsOnly, or once
// successes are left out, it differs from the entry's place in the results.
BsonDocument op_error(size_t index, int32_t code, std::string errmsg, const BsonDocument* source) {
  BsonDocument entry{{"ok", 0.0},
                     {"idx", static_cast<int32_t>(index)},
                     {"code", code},
                     {"errmsg", std::move(errmsg)}};
  if (source) {
    // Carries the key details of a failed write over, so the client can still tell which key was
    // involved.
    copy_if_present(*source, entry, "keyPattern");
    copy_if_present(*source, entry, "keyValue");
  }
  return entry;
}

std::string render_op(const BsonDocument& op) { return argtypes::render_stage_value(op); }

// Tells how many results go into the first batch, bounded by the limit and by encoded size. With
// three results of 9 MiB and a limit of 3, the running total reaches 18 MiB at i = 1, so the
// answer is 1 and the other two wait for the cursor.
size_t first_batch_len(const std::vector<BsonDocument>& results, size_t count, size_t limit) {
  size_t bytes = 0;
  const size_t walk = std::min({limit, count, results.size()});
  for (size_t i = 0; i < walk; ++i) {
    bytes += morvalen_core::encode_document(results[i]).size();
    // The result that crosses the cutoff is left out, except when it is the first: returning at
    // least 1 lets a batch make progress. A limit of 0 never enters the loop and still gives 0.
    if (bytes >= kBatchBytes) return std::max<size_t>(i, 1);
  }
  return std::min(limit, count);
}

namespace {

// What a bulkWrite did: one result per operation (failures only under
// errorsOnly) and the totals, in reply order. A retry of the same write is
// answered from it.
struct Outcome {
  std::vector<BsonDocument> results;
  BsonDocument totals;
};

// Names the results inside the stored retry record. run_retryable writes and reads the record
// under this name, so both sides have to agree.
constexpr std::string_view kResultsField = "results";

// A request refused as a whole.
std::unexpected<HandlerResult> refuse(BsonDocument reply) {
  // The refusal is an error of the outer expected, yet it wraps a HandlerResult that holds a
  // finished reply document. Callers can therefore return it as it is.
  return std::unexpected<HandlerResult>(std::move(reply));
}

// Runs the operations; a request refused as a whole is the error reply.
std::expected<Outcome, HandlerResult> run_ops(const BsonDocument& body, CommandContext& ctx) {
  // Tested against the request's own database, before the loop below starts switching ctx.db.
  if (ctx.db != "admin") {
    return refuse(
        CommandError(13, "Unauthorized", "bulkWrite may only be run against the admin database.")
            .into_reply());
  }
  // Done before the first operation runs, so an unknown field refuses the request with nothing
  // written.
  for (const auto& [name, value] : body) {
    if (!accepted_field(name)) {
      return refuse(
          CommandError(40415, "IDLUnknownField",
                       fmt::format("BSON field 'bulkWrite.{}' is an unknown field.", name))
              .into_reply());
    }
  }
  const BsonValue* ops_field = body.get("ops");
  // A missing or non-array ops counts as zero operations and gets the length error. Past that
  // check ops_field is known to be a non-null array, which the dereference further down relies on.
  const size_t op_count = ops_field && ops_field->is_array() ? ops_field->as_array().size() : 0;
  if (op_count == 0 || op_count > kMaxOps) {
    return refuse(CommandError(16, "InvalidLength",
                               fmt::format("Write batch sizes must be between 1 and "
                                           "100000. Got {} operations.",
                                           op_count))
                      .into_reply());
  }
  const BsonValue* ns_field = body.get("nsInfo");
  if (!ns_field || !ns_field->is_array()) {
    return refuse(bad_value("BSON field 'bulkWrite.nsInfo' is the wrong type"));
  }
  const BsonArray& ops = ops_field->as_array();
  const BsonArray& ns_info = ns_field->as_array();
  const bool ordered = util::bool_field(body, "ordered", true);
  const BsonValue* errors_only_field = body.get("errorsOnly");
  // Only a boolean true turns this on; a number such as 1 leaves it off.
  const bool errors_only =
      errors_only_field && errors_only_field->is_bool() && errors_only_field->as_bool();

  // A copy, since ctx.db is overwritten for each operation and has to be restored from something
  // that does not change.
  const std::string home_db = ctx.db;
  std::vector<BsonDocument> results;
  int32_t n_errors = 0, n_inserted = 0, n_matched = 0, n_modified = 0, n_upserted = 0,
          n_deleted = 0;

  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].is_document()) {
      return refuse(bad_value(fmt::format("BulkWrite ops entry {} is not an object",
                                          argtypes::render_stage_value(ops[i]))));
    }
    const BsonDocument& op = ops[i].as_document();
    std::string_view kind;
    // Tried in this order, so an operation holding both insert and update is taken as an insert.
    for (std::string_view k : {"insert", "update", "delete"}) {
      if (op.contains(k)) {
        kind = k;
        break;
      }
    }
    if (kind.empty()) {
      return refuse(bad_value(fmt::format(
          "BulkWrite ops entry {} does not contain a supported operation type", render_op(op))));
    }
    // The lookup cannot be null here, because the loop above picked a kind the operation contains.
    auto ns = namespace_of(*op.get(kind), ns_info);
    if (!ns) {
      return refuse(bad_value(
          fmt::format("BulkWrite ops entry {} has an invalid nsInfo index.", render_op(op))));
    }

    // The handlers take the collection from the field named after the command; the database
    // travels separately in ctx.db.
    BsonDocument command{{std::string(kind), ns->coll}};
    const BsonValue* multi_field = op.get("multi");
    const bool multi = multi_field && multi_field->is_bool() && multi_field->as_bool();
    Handler handler = nullptr;
    if (kind == "insert") {
      const BsonValue* document = op.get("document");
      if (!document) return refuse(missing("bulkWrite.ops.document"));
      command.append("documents", BsonArray{*document});
      handler = crud::insert;
    } else if (kind == "update") {
      const BsonValue* mods = op.get("updateMods");
      if (!mods) return refuse(missing("bulkWrite.ops.updateMods"));
      const BsonValue* filter = op.get("filter");
      // An update without a filter gets an empty one, unlike a delete, where a missing filter
      // refuses the request.
      BsonDocument statement{
          {"q", filter ? *filter : BsonValue(BsonDocument())}, {"u", *mods}, {"multi", multi}};
      for (std::string_view f : {"upsert", "arrayFilters", "hint", "collation", "sort"}) {
        copy_if_present(op, statement, f);
      }
      command.append("updates", BsonArray{std::move(statement)});
      handler = crud::update;
    } else {
      const BsonValue* filter = op.get("filter");
      if (!filter) return refuse(missing("bulkWrite.ops.filter"));
      // A delete statement has no multi field and says the same through limit: multi true becomes
      // 0, for no limit, and otherwise 1.
      BsonDocument statement{{"q", *filter}, {"limit", int32_t{multi ? 0 : 1}}};
      for (std::string_view f : {"hint", "collation"}) copy_if_present(op, statement, f);
      command.append("deletes", BsonArray{std::move(statement)});
      handler = crud::delete_;
    }
    copy_if_present(body, command, "let");
    copy_if_present(body, command, "bypassDocumentValidation");

    HandlerResult ran;
    // A failed check becomes this operation's error, not a refusal of the request, so an unordered
    // run carries on with the next operation.
    if (auto c = namespace_checks(kind, *ns, command); !c) {
      ran = std::unexpected(c.error());
    } else {
      // The crud handlers read their database from ctx.db. It is restored at once, because the
      // code after the loop uses ctx again for the cursor's owners.
      ctx.db = ns->db;
      ran = handler(command, ctx);
      ctx.db = home_db;
    }

    // A handler can fail in three ways: an error value, a reply with ok 0.0, or a writeErrors
    // entry under ok 1.0. All three become one op_error entry. Looking at the first write error is
    // enough, as each generated command carries a single statement.
    std::optional<BsonDocument> failure;
    if (!ran) {
      failure = op_error(i, ran.error().code, ran.error().errmsg);
    } else if (const BsonValue* ok = ran->get("ok");
               ok && ok->is_double() && ok->as_double() == 0.0) {
      failure = op_error(i, int32_or(*ran, "code", 8), string_or_empty(*ran, "errmsg"), &*ran);
    } else if (const BsonValue* we = ran->get("writeErrors");
               we && we->is_array() && !we->as_array().empty() &&
               we->as_array().front().is_document()) {
      const BsonDocument& first = we->as_array().front().as_document();
      failure = op_error(i, int32_or(first, "code", 8), string_or_empty(first, "errmsg"), &first);
    }
    if (failure) {
      results.push_back(std::move(*failure));
      ++n_errors;
      // An ordered run stops here with the later operations not attempted; the totals still count
      // the earlier ones.
      if (ordered) break;
      continue;
    }

    // Every failing result has left the iteration by now, so ran holds a reply.
    const int32_t n = int32_or(*ran, "n", 0);
    BsonDocument entry{{"ok", 1.0}, {"idx", static_cast<int32_t>(i)}, {"n", n}};
    if (kind == "insert") {
      n_inserted += n;
    } else if (kind == "delete") {
      n_deleted += n;
    } else {
      const int32_t modified = int32_or(*ran, "nModified", 0);
      n_modified += modified;
      entry.append("nModified", modified);
      const BsonValue* upserted = ran->get("upserted");
      // The update handler includes an upsert in n, so n must not be added to nMatched as well. An
      // upsert that inserts gives n 1 and counts as nUpserted 1, nMatched 0.
      if (upserted && upserted->is_array() && !upserted->as_array().empty() &&
          upserted->as_array().front().is_document()) {
        n_upserted += static_cast<int32_t>(upserted->as_array().size());
        if (const BsonValue* id = upserted->as_array().front().as_document().get("_id")) {
          entry.append("upserted", BsonDocument{{"_id", *id}});
        }
      } else {
        n_matched += n;
      }
    }
    // errorsOnly drops the entry alone; the counters above have already moved.
    if (!errors_only) results.push_back(std::move(entry));
  }

  BsonDocument totals{{"nErrors", n_errors},     {"nInserted", n_inserted},
                      {"nMatched", n_matched},   {"nModified", n_modified},
                      {"nUpserted", n_upserted}, {"nDeleted", n_deleted}};
  return Outcome{std::move(results), std::move(totals)};
}

// The reply to an outcome: its results through a new cursor, then totals.
HandlerResult cursor_reply(Outcome outcome, const BsonDocument& body, CommandContext& ctx) {
  std::vector<BsonDocument>& results = outcome.results;
  size_t limit = results.size();
  if (const BsonValue* cursor = body.get("cursor"); cursor && cursor->is_document()) {
    // A negative batchSize becomes 0, which leaves the first batch empty. Without an integer
    // batchSize the limit stays at the full number of results.
    if (auto b = integer(cursor->as_document().get("batchSize"))) {
      limit = *b < 0 ? 0 : static_cast<size_t>(*b);
    }
  }
  // Must be worked out before the split, which takes the results by move.
  const size_t first = first_batch_len(results, results.size(), limit);
  auto registry = ctx.cursors_or_error();
  if (!registry) return std::unexpected(registry.error());
  auto split = find::split_docs_into_cursor(std::move(results), static_cast<int64_t>(first),
                                            std::string(kNs), **registry, true,
                                            cursors::owners_of(ctx), ctx.conn_id);
  if (!split) return std::unexpected(split.error());
  BsonDocument cursor{{"id", split->cursor_id},
                      {"firstBatch", BsonArray(std::move(split->first_batch))},
                      {"ns", std::string(kNs)}};
  BsonDocument reply{{"cursor", std::move(cursor)}};
  // The totals go between cursor and ok. The reply says ok 1.0 even when operations failed;
  // nErrors and the entries tell about those.
  for (auto& [name, value] : outcome.totals) reply.append(name, std::move(value));
  reply.append("ok", 1.0);
  return reply;
}

BsonDocument into_document(HandlerResult result) {
  return result ? std::move(*result) : result.error().into_reply();
}

}  // namespace

HandlerResult bulk_write(const BsonDocument& body, CommandContext& ctx) {
  auto outcome = run_ops(body, ctx);
  // The error is itself a HandlerResult, so it is returned without being wrapped again.
  if (!outcome) return std::move(outcome.error());
  return cursor_reply(std::move(*outcome), body, ctx);
}

BsonDocument run_retryable(const BsonDocument& body, CommandContext& ctx, const std::string& key,
                           int64_t txn_number) {
  // ctx.transactions is dereferenced unchecked, so callers must provide a registry.
  transactions::TransactionRegistry& registry = *ctx.transactions;
  const transactions::Fingerprint fingerprint = retry_fingerprint(body);
  // A second attempt waits for the first, then reads what it recorded.
  transactions::RetryClaim claim = registry.claim_retryable(key, txn_number);
  // Looked up only once the claim is held. Without that order two attempts could both find nothing
  // stored and both write.
  if (auto stored = registry.retryable_reply(key, txn_number, fingerprint)) {
    Outcome outcome;
    // Takes the flat record apart again: results go back into the list, ok is dropped because
    // cursor_reply adds its own, and the remaining fields are the totals in their stored order.
    for (auto& [name, value] : *stored) {
      if (name == kResultsField) {
        for (const BsonValue& r : value.as_array()) outcome.results.push_back(r.as_document());
      } else if (name != "ok") {
        outcome.totals.append(name, std::move(value));
      }
    }
    // A retry gets a new cursor, and its first batch follows the batchSize of the retry's own
    // body.
    return into_document(cursor_reply(std::move(outcome), body, ctx));
  }
  auto outcome = run_ops(body, ctx);
  if (!outcome) return into_document(std::move(outcome.error()));
  // Copies the results, because the outcome itself is still needed for the reply below.
  BsonDocument record{
      {std::string(kResultsField), BsonArray(outcome->results.begin(), outcome->results.end())}};
  for (const auto& [name, value] : outcome->totals) record.append(name, value);
  record.append("ok", 1.0);
  // Recorded before the cursor is opened, so if that step fails the writes are still known and a
  // retry is answered from the record.
  registry.record_retryable(key, txn_number, fingerprint, record);
  return into_document(cursor_reply(std::move(*outcome), body, ctx));
}

}  // namespace morvalen_commands::bulkwrite
