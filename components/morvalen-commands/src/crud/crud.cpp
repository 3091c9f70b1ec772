/*
 * Implements the insert, update, delete and count commands on top of the storage layer. Each
 * handler checks its arguments, obtains the storage from the context and reads the collection's
 * options; the three writes refuse a view, while count passes one on to aggregate. Inserts arrive
 * either as raw bytes or as decoded documents, and both roads meet in finish_insert. Updates and
 * deletes run statement by statement. A failure is either a write error tied to a batch index,
 * after which an ordered batch stops, or an error that replaces the whole reply.
 */
#include "morvalen_commands/crud.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"
#include "morvalen_core/update.h"

namespace morvalen_commands::crud {

using morvalen_core::BsonArray;
using storage::StorageError;

namespace {

// Shared by a missing, a non-array and an empty batch, which all count as 0 operations.
constexpr std::string_view kEmptyBatch =
    "Write batch sizes must be between 1 and 100000. Got 0 operations.";
constexpr std::string_view kFailedValidation = "Document failed validation";
// Validators are evaluated with no variables bound, whatever the command's own let says.
const BsonDocument kNoVariables;

CommandError invalid_length() {
  return CommandError(16, "InvalidLength", std::string(kEmptyBatch));
}

// The common shape of a write error. The index is the position in the client's batch, which is not
// always the position among the documents sent to the store.
BsonDocument pre_check_error(size_t index, int32_t code, std::string errmsg) {
  BsonDocument e;
  e.append("index", static_cast<int32_t>(index));
  e.append("code", code);
  e.append("errmsg", std::move(errmsg));
  return e;
}

BsonDocument validation_write_error(size_t index, const BsonDocument& validator,
                                    const BsonDocument& doc) {
  BsonDocument e = pre_check_error(index, 121, std::string(kFailedValidation));
  e.append("errInfo", validation_error_info(validator, doc));
  return e;
}

std::string dollar_id_message(std::string_view first) {
  return fmt::format("_id fields may not contain '$'-prefixed fields: {} is not valid for storage.",
                     first);
}

// The first field name of an `_id` document when any of its names begins
// with "$".
std::optional<std::string> dollar_id_field(const BsonDocument& doc) {
  const BsonValue* id = doc.get("_id");
  if (!id || !id->is_document() || id->as_document().empty()) return std::nullopt;
  const BsonDocument& fields = id->as_document();
  for (const auto& [name, value] : fields) {
    // Any name can trigger this, but the first one is reported: for {_id: {a: 1, $b: 2}} the
    // result is "a".
    if (name.starts_with("$")) return fields.at(0).first;
  }
  return std::nullopt;
}

// The same test on raw bytes, without decoding the document.
std::optional<std::string> raw_dollar_id_field(std::string_view bytes) {
  // Five bytes is the smallest BSON document: a four-byte length and the closing zero byte. Bytes
  // that fail these tests give nullopt, meaning no complaint from here, and stay in the batch.
  if (bytes.size() < 5 || bytes.back() != '\0') return std::nullopt;
  // The length prefix is little-endian: 05 01 00 00 gives 5 + 256 = 261. Going through uint8_t
  // keeps bytes above 0x7f from being sign-extended, and the top byte is widened to uint32_t so
  // that its shift cannot reach an int's sign bit.
  uint32_t len = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                 static_cast<uint8_t>(bytes[2]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
  if (len != bytes.size()) return std::nullopt;
  auto raw = morvalen_core::RawDocument::from(bytes);
  if (!raw) return std::nullopt;
  auto it = raw->iter();
  morvalen_core::RawElement element;
  while (it.next(element)) {
    if (element.name != "_id") continue;
    // Only a document can hold field names, so another type of _id settles the question at once.
    if (element.type != morvalen_core::BsonType::kDocument) return std::nullopt;
    auto inner = element.as_document().iter();
    morvalen_core::RawElement field;
    std::optional<std::string> first;
    bool marked = false;
    while (inner.next(field)) {
      // The first name is kept while walking, because the "$" that makes it reportable may only
      // turn up in a later field.
      if (!first) first = std::string(field.name);
      if (field.name.starts_with("$")) marked = true;
    }
    return marked ? first : std::nullopt;
  }
  return std::nullopt;
}

// Whether a document passes the validator. An evaluation error rejects it:
// a validator that cannot be evaluated must not let documents in.
bool passes_validator(const BsonDocument& doc, const BsonDocument& validator) {
  auto matched = morvalen_core::query::matches(doc, validator, kNoVariables);
  return matched && *matched;
}

// The raw road evaluates the validator clause by clause, in its order.
bool passes_validator_by_clause(const BsonDocument& doc, const BsonDocument& validator) {
  // Stops at the first clause that fails or cannot be evaluated. A validator without clauses
  // passes every document.
  for (const auto& [key, value] : validator) {
    auto matched = morvalen_core::query::match_clause(doc, key, value, kNoVariables);
    if (!matched || !*matched) return false;
  }
  return true;
}

// Reports ok 1.0 with n 0: failed documents are listed in writeErrors, and the command itself
// counts as having run.
BsonDocument batch_failed_reply(std::vector<BsonDocument> pre_errors) {
  BsonArray errors;
  for (auto& e : pre_errors) errors.emplace_back(std::move(e));
  return BsonDocument{{"n", int32_t{0}}, {"ok", 1.0}, {"writeErrors", std::move(errors)}};
}

// Sends the accepted documents to the store, or answers without writing
// when an ordered batch already failed or nothing was accepted.
HandlerResult finish_insert(storage::Storage& storage, std::string_view db, std::string_view coll,
                            std::vector<std::string> accepted, std::vector<size_t> positions,
                            std::vector<BsonDocument> pre_errors, bool ordered) {
  if ((!pre_errors.empty() && ordered) || accepted.empty()) {
    return batch_failed_reply(std::move(pre_errors));
  }
  // The store sees only the accepted documents, so the indexes in its errors count within that
  // list. The positions go along to insert_reply, which translates them back.
  auto written = storage.insert(db, coll, std::move(accepted), ordered);
  if (!written) return std::unexpected(util::command_error_during(written.error(), ""));
  return insert_reply(written->first, std::move(written->second), std::move(pre_errors), positions);
}

std::string_view reason_for(std::string_view op) {
  // Operators not listed here, such as $gt or the implied $eq, get the general text at the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kReasons = {{
      {"$in", "value was not in the set of allowed values"},
      {"$nin", "value was in the set of disallowed values"},
      {"$mod", "$mod did not evaluate to the expected remainder"},
      {"$all", "array did not contain all specified values"},
      {"$type", "type did not match"},
      {"$size", "array did not match specified size"},
      {"$regex", "regular expression did not match"},
      {"$exists", "field was missing"},
      {"$elemMatch", "no matching array element found"},
  }};
  for (const auto& [name, reason] : kReasons) {
    if (name == op) return reason;
  }
  return "comparison failed";
}

// True only when every name starts with "$". {$gte: 1} is a set of operators, while {}, {a: 1} and
// {$gte: 1, a: 2} are read as literal values to compare with.
bool is_operator_condition(const BsonValue& condition) {
  if (!condition.is_document() || condition.as_document().empty()) return false;
  for (const auto& [name, value] : condition.as_document()) {
    if (name.empty() || name[0] != '$') return false;
  }
  return true;
}

// Whether a value holds a string anywhere, so that a collation can make it
// equal to a different value.
bool collation_sensitive(const BsonValue& v) {
  // Looks at values only; field names of nested documents play no part.
  if (v.is_string() || v.get_if<morvalen_core::BsonSymbol>()) return true;
  if (v.is_document()) {
    for (const auto& [name, inner] : v.as_document()) {
      if (collation_sensitive(inner)) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& inner : v.as_array()) {
      if (collation_sensitive(inner)) return true;
    }
  }
  return false;
}

BsonDocument error_reply(int32_t code, std::string_view code_name, std::string errmsg) {
  return CommandError(code, std::string(code_name), std::move(errmsg)).into_reply();
}

// How a write statement's store error ends up: a reply that replaces the
// whole command's reply, or a write error of the statement.
struct StatementFailure {
  // classify_store_error fills exactly one of the two, so a caller that finds no command_reply can
  // rely on write_error.
  std::optional<BsonDocument> command_reply;
  std::optional<BsonDocument> write_error;
};

StatementFailure classify_store_error(const StorageError& err, size_t index,
                                      std::string_view during) {
  // Internal errors and write conflicts concern the command as a whole, so they become its reply.
  // Every other store error is charged to the statement at this index, and an unordered batch goes
  // on after it.
  if (auto* e = err.get_if<storage::Internal>()) {
    return {error_reply(1, "InternalError", e->message), std::nullopt};
  }
  if (err.get_if<storage::WriteConflict>()) {
    return {util::command_error_during(err, "").into_reply(), std::nullopt};
  }
  return {std::nullopt, util::write_error(static_cast<int32_t>(index), err, during)};
}

// The variable names a `let` field binds (`let` null when absent).
argtypes::BoundNames let_names_of(const BsonValue* let) {
  // A let that is absent or not a document binds no names. The expression checks receive this list
  // together with the filter or pipeline.
  argtypes::BoundNames names;
  if (let && let->is_document()) {
    for (const auto& [name, value] : let->as_document()) names.push_back(name);
  }
  return names;
}

argtypes::BoundNames let_names(const BsonDocument& body) { return let_names_of(body.get("let")); }

CommandError problem_command_error(const argtypes::ExpressionProblem& p) {
  return CommandError(p.code, util::error_code_name(p.code), p.message);
}

// {n, <counts>..., ok: 1} with room for the fields every reply gains on
// its way out (cluster and operation times), so that adding them moves
// nothing.
BsonDocument counted_reply(std::initializer_list<std::pair<std::string_view, int64_t>> counts) {
  BsonDocument reply;
  // Three slots beyond the counts: one for ok, appended below, and two for the times added later.
  reply.reserve(counts.size() + 3);
  // Built in place: every write's reply is one of these.
  for (const auto& [name, count] : counts) reply.emplace_back(name, static_cast<int32_t>(count));
  reply.emplace_back("ok", 1.0);
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

ValidatorChoice choose_validator(const BsonDocument& options, bool bypass) {
  // Finds the validator that writes have to pass, if there is one. It stays unset under bypass,
  // with validationLevel "off", or with validationAction "off" or "warn", and an unset validator
  // means no check at all.
  ValidatorChoice choice;
  const BsonValue* level = options.get("validationLevel");
  // Set before the early returns, so the flag reflects the options even when no validator is
  // chosen.
  choice.moderate = level && level->is_string() && level->as_string() == "moderate";
  if (bypass) return choice;
  if (level && level->is_string() && level->as_string() == "off") return choice;
  const BsonValue* action = options.get("validationAction");
  if (action && action->is_string() &&
      (action->as_string() == "off" || action->as_string() == "warn")) {
    return choice;
  }
  const BsonValue* validator = options.get("validator");
  if (validator && validator->is_document()) choice.validator = validator->as_document();
  return choice;
}

std::expected<void, CommandError> refuse_view_write(const BsonDocument& options,
                                                    std::string_view db, std::string_view coll) {
  // A string viewOn is what marks a view. The write handlers call this before touching documents,
  // so a write to a view changes nothing.
  const BsonValue* view_on = options.get("viewOn");
  if (view_on == nullptr || !view_on->is_string()) return {};
  return std::unexpected(
      CommandError(166, "CommandNotSupportedOnView",
                   fmt::format("Namespace {}.{} is a view, not a collection", db, coll)));
}

BsonDocument picked_target(const BsonValue& id, const BsonDocument& query, bool collated) {
  // Builds the filter that pins one picked document. For _id 7 and the query {"items.sku": "x",
  // qty: 1} the result is {_id: 7, "items.sku": "x", $and: [{"items.sku": "x", qty: 1}]}.
  BsonDocument target{{"_id", id}};
  // The positional "$" of an update path takes its index from the filter's
  // top-level clauses on dotted paths; left only inside "$and" they would
  // give no position, so they are repeated at the top level (a conjunction
  // with a clause it already holds selects the same document).
  for (const auto& [key, value] : query) {
    if (!key.empty() && key.front() != '$' && key.find('.') != std::string::npos) {
      target.append(key, value);
    }
  }
  BsonArray clauses;
  // The whole query is kept, so a document changed since it was picked no longer matches. Nesting
  // it under $and also stops an _id clause of its own from clashing with the pinned one.
  if (!query.empty()) clauses.emplace_back(query);
  // Needed only when a collation can make two ids equal, as a case-insensitive one does with "a"
  // and "A"; a number has no such twin.
  if (collated && collation_sensitive(id)) {
    // Expressions compare without the collation, so this pins the one
    // document whose `_id` is exactly the picked one.
    BsonArray operands{BsonValue("$_id"), BsonValue(BsonDocument{{"$literal", id}})};
    clauses.emplace_back(BsonDocument{{"$expr", BsonDocument{{"$eq", std::move(operands)}}}});
  }
  if (!clauses.empty()) target.append("$and", std::move(clauses));
  return target;
}

// The span points into the document, which therefore has to outlive it. A missing or non-array
// field gives an empty span.
std::span<const BsonValue> array_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  if (!v || !v->is_array()) return {};
  return v->as_array();
}

std::expected<void, CommandError> empty_batch(const BsonDocument& body, std::string_view name) {
  return empty_batch(body.get(name));
}

// Also protects later code: once this passes, the value is a non-null, non-empty array.
std::expected<void, CommandError> empty_batch(const BsonValue* v) {
  if (!v || !v->is_array() || v->as_array().empty()) return std::unexpected(invalid_length());
  return {};
}

// ---------------------------------------------------------------------------
// Document validation

bool clause_matches(const BsonDocument& doc, std::string_view path, const BsonValue& condition) {
  // A clause that cannot be evaluated counts as not matching, so validation_error_info can name it
  // as the failing one.
  auto matched = morvalen_core::query::match_clause(doc, path, condition, kNoVariables);
  return matched && *matched;
}

// Explains a refusal by the first field clause that fails. With the validator {qty: {$gte: 1, $lt:
// 10}} and qty 12, $gte passes alone and $lt does not, so the details name $lt, quote the full qty
// condition, give "comparison failed" and show the considered value 12.
BsonDocument validation_error_info(const BsonDocument& validator, const BsonDocument& doc) {
  BsonDocument info;
  if (const BsonValue* id = doc.get("_id")) info.append("failingDocumentId", *id);
  BsonDocument details;
  // A schema is reported by operator name only, and any clauses next to it are not looked at.
  if (validator.contains("$jsonSchema")) {
    details.append("operatorName", "$jsonSchema");
    info.append("details", std::move(details));
    return info;
  }
  for (const auto& [path, condition] : validator) {
    // Top-level operators such as $and or $expr have no single path to report. When only they
    // fail, the general entry at the end is used.
    if (path.starts_with("$")) continue;
    if (clause_matches(doc, path, condition)) continue;
    // A plain value, as in {status: "A"}, is an implied equality.
    std::string op = "$eq";
    if (is_operator_condition(condition)) {
      const BsonDocument& ops = condition.as_document();
      // Starts from the first operator, which stays the answer when each operator passes on its
      // own although the condition as a whole fails. The name at index 0 exists because
      // is_operator_condition rejects empty documents.
      op = ops.at(0).first;
      for (const auto& [name, argument] : ops) {
        if (!clause_matches(doc, path, BsonDocument{{name, argument}})) {
          op = name;
          break;
        }
      }
    }
    details.append("operatorName", op);
    details.append("specifiedAs", BsonDocument{{path, condition}});
    details.append("reason", std::string(reason_for(op)));
    // When the document lacks the path, both considered fields are left out.
    if (const BsonValue* considered = morvalen_core::paths::get_path(doc, path)) {
      details.append("consideredValue", *considered);
      details.append("consideredType",
                     std::string(morvalen_core::query::bson_type_name(*considered)));
    }
    info.append("details", std::move(details));
    return info;
  }
  // Reached when no field clause failed by itself.
  details.append("operatorName", "validator");
  info.append("details", std::move(details));
  return info;
}

// ---------------------------------------------------------------------------
// insert

std::expected<std::string, CommandError> encode_doc(const BsonDocument& doc) {
  // The writer cannot fail on a document already in memory.
  return morvalen_core::encode_document(doc);
}

BsonDocument insert_reply(uint64_t n, std::vector<BsonDocument> store_errors,
                          std::vector<BsonDocument> pre_errors,
                          const std::vector<size_t>& positions) {
  BsonDocument reply = counted_reply({{"n", static_cast<int64_t>(n)}});
  // A batch without errors gets no writeErrors field, not an empty one.
  if (store_errors.empty() && pre_errors.empty()) return reply;
  BsonArray errors;
  // Errors found before the store come first, then the store's, so the list is not sorted by index
  // across the two groups.
  for (auto& e : pre_errors) errors.emplace_back(std::move(e));
  for (auto& e : store_errors) {
    if (BsonValue* index = e.get("index")) {
      if (auto p = util::as_i64(*index)) {
        // Translates the store's index into the client's. If document 0 of three was refused
        // beforehand, positions is {1, 2}, and a store error at index 0 is reported as 1. An index
        // outside the list is kept unchanged.
        int64_t mapped = *p >= 0 && static_cast<uint64_t>(*p) < positions.size()
                             ? static_cast<int64_t>(positions[static_cast<size_t>(*p)])
                             : *p;
        *index = static_cast<int32_t>(mapped);
      }
    }
    errors.emplace_back(std::move(e));
  }
  reply.append("writeErrors", std::move(errors));
  return reply;
}

// The road for documents that arrive already encoded: the bytes go to the store unchanged, and
// decoding happens only when there is a validator to run.
HandlerResult insert_raw_path(std::string_view db, std::string_view coll,
                              std::vector<std::string> raw, bool ordered,
                              const BsonDocument* validator, storage::Storage& storage) {
  if (raw.empty()) return invalid_length().into_reply();
  std::vector<std::string> accepted;
  std::vector<size_t> positions;
  std::vector<BsonDocument> pre_errors;
  // The explicit length keeps the closing zero byte in the view, so a field called "_idx" does not
  // compare equal. In an encoded document the first name starts at offset 5, after the four length
  // bytes and the type byte.
  constexpr std::string_view kIdName("_id\0", 4);
  for (size_t i = 0; i < raw.size(); ++i) {
    // A leading `_id` that is not a document holds no field names: the
    // usual document goes on without being walked.
    const bool plain_id = raw[i].size() > 4 + 1 + kIdName.size() &&
                          raw[i][4] != static_cast<char>(morvalen_core::BsonType::kDocument) &&
                          std::string_view(raw[i]).substr(5, kIdName.size()) == kIdName;
    // Documents that begin with another field, or whose leading _id is itself a document, take the
    // slower walk.
    if (auto first = plain_id ? std::nullopt : raw_dollar_id_field(raw[i])) {
      pre_errors.push_back(pre_check_error(i, 2, dollar_id_message(*first)));
      // An ordered batch ends at its first refused document, so later ones are not examined.
      if (ordered) break;
      continue;
    }
    if (validator) {
      // Bytes that do not decode are left to the store, which refuses them.
      if (auto doc = morvalen_core::decode_document(raw[i])) {
        if (!passes_validator_by_clause(*doc, *validator)) {
          pre_errors.push_back(validation_write_error(i, *validator, *doc));
          if (ordered) break;
          continue;
        }
      }
    }
    // Takes the bytes out of raw[i], so this has to stay the last use of that entry. The two lists
    // grow in step: accepted[k] came from batch position positions[k].
    accepted.push_back(std::move(raw[i]));
    positions.push_back(i);
  }
  return finish_insert(storage, db, coll, std::move(accepted), std::move(positions),
                       std::move(pre_errors), ordered);
}

HandlerResult insert(const BsonDocument& body, CommandContext& ctx) {
  // The command's own fields, in one pass: some are read more than once.
  static constexpr util::FieldNames<5> kFields(std::array<std::string_view, 5>{
      "insert", "ordered", "writeConcern", "bypassDocumentValidation", "documents"});
  const auto [coll_field, ordered_field, write_concern, bypass_field, documents] =
      util::first_fields(body, kFields);
  // Argument checks come before the storage is obtained, so a malformed command is refused without
  // reaching the store.
  auto coll = util::coll_arg(coll_field, "insert");
  if (!coll) return std::unexpected(coll.error());
  if (auto c = argtypes::require_bool_field(ordered_field, "insert.ordered"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_object(write_concern, "insert.writeConcern"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_bool_or_number(bypass_field, "insert.bypassDocumentValidation");
      !c) {
    return std::unexpected(c.error());
  }
  // Moves the encoded documents out of the context and leaves it empty, so whatever uses the
  // context afterwards does not find them again.
  std::optional<std::vector<std::string>> raw = std::exchange(ctx.raw_sequences, std::nullopt);
  const std::string db = ctx.db;
  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());
  const bool ordered = util::bool_value(ordered_field, true);
  const bool bypass = util::bool_value(bypass_field, false);
  // Declared outside the block because the validator pointer taken below points into it and is
  // used until the insert has finished.
  ValidatorChoice choice;
  {
    auto options = (*storage)->shared_collection_options(db, *coll);
    if (!options) return std::unexpected(util::command_error_during(options.error(), ""));
    // Placed ahead of the split into raw and decoded documents, so both roads refuse views.
    if (auto r = refuse_view_write(**options, db, *coll); !r) return std::unexpected(r.error());
    if (!bypass) choice = choose_validator(**options, false);
  }
  const BsonDocument* validator = choice.validator ? &*choice.validator : nullptr;
  // Encoded documents take precedence: when they are present, the documents field is not read.
  if (raw) return insert_raw_path(db, *coll, std::move(*raw), ordered, validator, **storage);

  if (!documents || !documents->is_array() || documents->as_array().empty()) {
    return invalid_length().into_reply();
  }
  std::vector<std::string> accepted;
  std::vector<size_t> positions;
  std::vector<BsonDocument> pre_errors;
  const BsonArray& batch = documents->as_array();
  // A document goes through the checks in order and the first one it fails decides its error. The
  // object test has to come first, because the later ones call as_document.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].is_document()) {
      pre_errors.push_back(pre_check_error(i, 2, "insert document must be an object"));
    } else if (auto first = dollar_id_field(batch[i].as_document())) {
      pre_errors.push_back(pre_check_error(i, 2, dollar_id_message(*first)));
    } else if (validator && !passes_validator(batch[i].as_document(), *validator)) {
      pre_errors.push_back(validation_write_error(i, *validator, batch[i].as_document()));
    } else {
      auto bytes = encode_doc(batch[i].as_document());
      if (!bytes) return std::unexpected(bytes.error());
      accepted.push_back(std::move(*bytes));
      positions.push_back(i);
      // Skips the ordered test below, which only the refused documents are meant to reach.
      continue;
    }
    if (ordered) break;
  }
  return finish_insert(**storage, db, *coll, std::move(accepted), std::move(positions),
                       std::move(pre_errors), ordered);
}

// ---------------------------------------------------------------------------
// update

bool ts_update_is_meta_only(const BsonValue* u, std::string_view meta_field) {
  // Tells whether an update touches nothing outside the given top-level field. With "sensor",
  // {$set: {"sensor.room": 1}} passes, while {$set: {temp: 1}} and {$set: {sensors: 1}} do not. An
  // empty field name, a pipeline or a replacement document gives false.
  if (!u || meta_field.empty()) return false;
  if (!u->is_document() || u->as_document().empty()) return false;
  for (const auto& [op, paths] : u->as_document()) {
    // A name without "$" means a replacement document, which would rewrite the other fields as
    // well.
    if (op.empty() || op[0] != '$') return false;
  }
  for (const auto& [op, paths] : u->as_document()) {
    if (!paths.is_document()) return false;
    for (const auto& [path, value] : paths.as_document()) {
      // Compares the part before the first dot; a path without a dot is compared whole.
      if (std::string_view(path).substr(0, path.find('.')) != meta_field) return false;
    }
  }
  return true;
}

namespace {

// A pipeline update using another stage ends the whole command, not just its statement.
constexpr std::array<std::string_view, 6> kPipelineUpdateStages = {
    "$set", "$unset", "$addFields", "$project", "$replaceRoot", "$replaceWith"};

// What one update statement produced.
struct StatementOutcome {
  std::optional<BsonDocument> command_reply;  // ends the command
  // Added to writeErrors; an ordered command then stops, an unordered one moves on.
  std::optional<BsonDocument> write_error;
  // Read only when neither of the two fields above is set.
  storage::UpdateOutcome counts;
};

// Builds the statement's write error from a check's code and message.
StatementOutcome statement_error(size_t index, int32_t code, std::string errmsg) {
  StatementOutcome out;
  out.write_error = pre_check_error(index, code, std::move(errmsg));
  return out;
}

StatementOutcome from_store_error(const StorageError& err, size_t index) {
  StatementFailure f = classify_store_error(err, index, "update");
  StatementOutcome out;
  out.command_reply = std::move(f.command_reply);
  out.write_error = std::move(f.write_error);
  return out;
}

// What all statements of one update command share. update fills it once before its loop, and the
// statements get it as const.
struct UpdateCommand {
  std::string db;
  std::string coll;
  // Borrowed: update holds the handle it came from in a local until the last statement has run.
  storage::Storage* storage = nullptr;
  BsonDocument vars;
  argtypes::BoundNames names;
  ValidatorChoice validation;
  bool timeseries = false;
  // Stays empty when the time-series options name no string metaField, and ts_update_is_meta_only
  // then rejects every update.
  std::string meta_field;
};

// Has three ways to report trouble. A returned error ends the command, out.command_reply ends it
// with a finished reply, and out.write_error fails this statement only. The returned document is
// an empty placeholder that the caller does not use.
HandlerResult run_update_statement(const UpdateCommand& cmd, const BsonDocument& st, size_t i,
                                   StatementOutcome& out) {
  if (auto c = argtypes::require_write_statement(st, "update"); !c) {
    return std::unexpected(c.error());
  }
  // The statement's fields, in one pass: each is read more than once below.
  static constexpr util::FieldNames<8> kFields(std::array<std::string_view, 8>{
      "q", "u", "multi", "upsert", "collation", "arrayFilters", "hint", "sort"});
  const auto [q_field, u, multi_field, upsert_field, collation_field, array_filters_field,
              hint_field, sort] = util::first_fields(st, kFields);
  if (auto c = argtypes::require_bool_field(multi_field, "update.updates.multi"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_object(collation_field, "update.updates.collation"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_array(array_filters_field, "update.updates.arrayFilters"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_hint(hint_field); !c) return std::unexpected(c.error());

  // Unlike the type checks above, a hint that does not validate fails only this statement.
  if (auto h = util::validate_write_hint(*cmd.storage, cmd.db, cmd.coll, hint_field); !h) {
    out = statement_error(i, h.error().code, h.error().errmsg);
    return BsonDocument{};
  }
  if (sort && !sort->is_document()) {
    out.command_reply =
        CommandError::bad_value("BSON field 'update.updates.sort' is the wrong type").into_reply();
    return BsonDocument{};
  }
  // A sort chooses one document to update, which contradicts updating them all.
  if (sort && multi_field && multi_field->is_bool() && multi_field->as_bool()) {
    out.command_reply =
        CommandError::failed_to_parse("Cannot specify sort with multi=true").into_reply();
    return BsonDocument{};
  }
  const auto collation = util::collation_of(collation_field);
  // Points into the local collation above, which must stay alive until the last store call of this
  // function.
  const storage::CollationRef coll_ref = collation ? &*collation : nullptr;
  // Views into the statement, which outlives this call: no copies.
  static const BsonDocument kNoDocument;
  const BsonDocument& q = q_field && q_field->is_document() ? q_field->as_document() : kNoDocument;
  const bool multi = util::bool_value(multi_field, false);
  const bool upsert = util::bool_value(upsert_field, false);

  // The command's let names are passed along so that references to them are recognised.
  if (auto p = argtypes::expression_problem_in_filter(q, cmd.names)) {
    out = statement_error(i, p->code, p->message);
    return BsonDocument{};
  }
  if (u && u->is_array()) {
    if (auto p = argtypes::expression_problem_in_pipeline(u->as_array(), cmd.names)) {
      out = statement_error(i, p->problem.code,
                            argtypes::wrap_expression_problem(p->problem.message, p->context));
      return BsonDocument{};
    }
  }
  if (cmd.timeseries && !ts_update_is_meta_only(u, cmd.meta_field)) {
    out = statement_error(i, 2,
                          "Cannot perform an update on a time-series collection that modifies a "
                          "field other than the metaField");
    return BsonDocument{};
  }
  std::vector<BsonDocument> array_filters;
  if (!u || !u->is_array()) {
    const BsonDocument& update_doc = u && u->is_document() ? u->as_document() : kNoDocument;
    // Checked ahead of the store, so a malformed update becomes a write error of this statement. A
    // u that is neither document nor array is treated as an empty update document.
    if (auto e = morvalen_core::update::update_spec_error(update_doc)) {
      out = statement_error(i, e->code, e->message);
      return BsonDocument{};
    }
    if (array_filters_field && array_filters_field->is_array()) {
      for (const auto& f : array_filters_field->as_array()) {
        if (f.is_document()) array_filters.push_back(f.as_document());
      }
    }
    // Needs both the update paths and the collected filters, since it compares the identifiers
    // used on either side.
    if (auto e = argtypes::array_filter_identifier_error(update_doc, array_filters); !e) {
      out = statement_error(i, e.error().code, e.error().errmsg);
      return BsonDocument{};
    }
  } else {
    for (const auto& stage : u->as_array()) {
      // Guarantees that the stage has a first field, which the name lookup below reads.
      if (!stage.is_document() || stage.as_document().size() != 1) {
        out.command_reply =
            CommandError::failed_to_parse("each pipeline stage must be a single-key document")
                .into_reply();
        return BsonDocument{};
      }
      const std::string& name = stage.as_document().at(0).first;
      if (std::find(kPipelineUpdateStages.begin(), kPipelineUpdateStages.end(), name) ==
          kPipelineUpdateStages.end()) {
        out.command_reply =
            CommandError(168, "InvalidPipelineOperator",
                         fmt::format("stage {} not allowed in pipeline updates", name))
                .into_reply();
        return BsonDocument{};
      }
    }
  }

  // Null means the store is given no validator. The pointer refers into cmd, which outlives the
  // call.
  const BsonDocument* validator = cmd.validation.validator ? &*cmd.validation.validator : nullptr;
  const BsonDocument& update_doc = u && u->is_document() ? u->as_document() : kNoDocument;
  // Picks the store call by the form of u, so the loop below can run either kind with the original
  // filter or the pinned one.
  auto write = [&](const BsonDocument& filter, bool may_upsert) {
    return u && u->is_array()
               ? cmd.storage->update_matching_pipeline(cmd.db, cmd.coll, filter, u->as_array(),
                                                       multi, may_upsert, cmd.vars, coll_ref,
                                                       validator, cmd.validation.moderate, false)
               : cmd.storage->update_matching_array_filters(
                     cmd.db, cmd.coll, filter, update_doc, multi, may_upsert, array_filters,
                     cmd.vars, coll_ref, validator, cmd.validation.moderate, false);
  };
  // With a sort, the statement updates the first match in that order: pick
  // it, then write to exactly that document while it still matches. When a
  // concurrent writer took it in between, the write finds nothing and the
  // statement picks again; with nothing left to pick it runs on its own
  // filter, which is where an upsert happens.
  storage::Result<storage::UpdateOutcome> result = storage::UpdateOutcome{};
  for (;;) {
    std::optional<BsonDocument> target;
    if (sort) {
      auto picked = cmd.storage->find_collated(cmd.db, cmd.coll, q, &sort->as_document(), nullptr,
                                               coll_ref, cmd.vars);
      if (!picked) {
        out = from_store_error(picked.error(), i);
        return BsonDocument{};
      }
      // Nothing picked leaves the target unset, and the statement then runs on its own filter.
      if (!picked->empty()) {
        auto first = morvalen_core::decode_document(picked->front());
        // A picked document that cannot be decoded ends the command, not just the statement.
        if (!first) return std::unexpected(util::minimal_decode_err(first.error()));
        if (const BsonValue* id = first->get("_id")) {
          target = picked_target(*id, q, coll_ref != nullptr);
        }
      }
    }
    // Upsert is off for a pinned target: missing it only means another writer was faster, and
    // inserting a document then would be wrong.
    result = target ? write(*target, false) : write(q, upsert);
    // Goes round again only when a pinned target matched nothing. Without a sort there is no
    // target, so the loop runs once.
    if (!target || !result || result->matched > 0) break;
  }
  if (!result) {
    out = from_store_error(result.error(), i);
    return BsonDocument{};
  }
  out.counts = std::move(*result);
  return BsonDocument{};
}

}  // namespace

HandlerResult update(const BsonDocument& body, CommandContext& ctx) {
  // The command's own fields, in one pass: each is read more than once below.
  static constexpr util::FieldNames<5> kFields(std::array<std::string_view, 5>{
      "update", "updates", "ordered", "let", "bypassDocumentValidation"});
  const auto [coll_field, updates, ordered_field, let, bypass] = util::first_fields(body, kFields);
  if (auto c = argtypes::require_object(let, "update.let"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_bool_field(ordered_field, "update.ordered"); !c) {
    return std::unexpected(c.error());
  }
  // Has to precede the as_array call on updates below, because the field may be absent and its
  // pointer null.
  if (auto c = empty_batch(updates); !c) return std::unexpected(c.error());
  auto coll = util::coll_arg(coll_field, "update");
  if (!coll) return std::unexpected(coll.error());
  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());

  UpdateCommand cmd;
  cmd.db = ctx.db;
  cmd.coll = *coll;
  cmd.storage = storage->get();
  const std::span<const BsonValue> statements = updates->as_array();
  const bool ordered = util::bool_value(ordered_field, true);
  cmd.vars = util::resolve_let_vars(let);
  cmd.names = let_names_of(let);
  auto options = cmd.storage->shared_collection_options(cmd.db, cmd.coll);
  if (!options) return std::unexpected(util::command_error_during(options.error(), ""));
  // Refused here, before the first statement, so an update of a view cannot be half done.
  if (auto r = refuse_view_write(**options, cmd.db, cmd.coll); !r) {
    return std::unexpected(r.error());
  }
  cmd.validation = choose_validator(**options, util::bool_value(bypass, false));
  if (const BsonValue* ts = (*options)->get("timeseries"); ts && ts->is_document()) {
    cmd.timeseries = true;
    const BsonValue* meta = ts->as_document().get("metaField");
    if (meta && meta->is_string()) cmd.meta_field = meta->as_string();
  }

  int64_t n = 0;
  int64_t modified = 0;
  BsonArray upserted;
  BsonArray write_errors;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (!statements[i].is_document()) continue;
    StatementOutcome out;
    auto ran = run_update_statement(cmd, statements[i].as_document(), i, out);
    if (!ran) return std::unexpected(ran.error());
    // Replaces the counts and write errors gathered so far.
    if (out.command_reply) return std::move(*out.command_reply);
    if (out.write_error) {
      write_errors.emplace_back(std::move(*out.write_error));
      if (ordered) break;
      continue;
    }
    // The store reports an upsert apart from its matches, so n is raised once more for it below. A
    // statement that matches nothing and inserts one document adds 1 to n and 0 to nModified.
    n += static_cast<int64_t>(out.counts.matched);
    modified += static_cast<int64_t>(out.counts.modified);
    if (out.counts.upserted_id) {
      // The index ties the new _id to the statement that created it, as one command may hold
      // several upserts.
      upserted.emplace_back(BsonDocument{{"index", static_cast<int32_t>(i)},
                                         {"_id", std::move(*out.counts.upserted_id)}});
      ++n;
    }
  }
  BsonDocument reply = counted_reply({{"n", n}, {"nModified", modified}});
  // Both lists appear only when they have entries; clients and run_ops test for their presence.
  if (!upserted.empty()) reply.append("upserted", std::move(upserted));
  if (!write_errors.empty()) reply.append("writeErrors", std::move(write_errors));
  return reply;
}

// ---------------------------------------------------------------------------
// delete

HandlerResult delete_(const BsonDocument& body, CommandContext& ctx) {
  auto coll = util::coll_arg(body, "delete");
  if (!coll) return std::unexpected(coll.error());
  if (auto c = argtypes::require_bool_field(body, "ordered", "delete.ordered"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = empty_batch(body, "deletes"); !c) return std::unexpected(c.error());
  const std::span<const BsonValue> statements = array_field(body, "deletes");
  // Goes over all statements before the first delete, so a badly typed collation or hint in the
  // last one refuses the command with nothing removed.
  for (const auto& st : statements) {
    if (!st.is_document()) continue;
    const BsonDocument& d = st.as_document();
    if (auto c = argtypes::require_object(d, "collation", "delete.deletes.collation"); !c) {
      return std::unexpected(c.error());
    }
    if (auto c = argtypes::require_hint(d, "hint"); !c) return std::unexpected(c.error());
  }
  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());
  const std::string db = ctx.db;
  const bool ordered = util::bool_field(body, "ordered", true);
  const BsonDocument vars = util::resolve_let_vars(body.get("let"));
  const argtypes::BoundNames names = let_names(body);
  {
    // The options serve only the view test, as deletes run no validator.
    auto options = (*storage)->get_collection_options(db, *coll);
    if (!options) return std::unexpected(util::command_error_during(options.error(), ""));
    if (auto r = refuse_view_write(*options, db, *coll); !r) return std::unexpected(r.error());
  }

  int64_t n = 0;
  BsonArray write_errors;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (!statements[i].is_document()) continue;
    const BsonDocument& st = statements[i].as_document();
    if (auto c = argtypes::require_write_statement(st, "delete"); !c) {
      return std::unexpected(c.error());
    }
    const BsonDocument q = util::doc_field(st, "q");
    std::optional<BsonDocument> write_error;
    if (auto p = argtypes::expression_problem_in_filter(q, names)) {
      write_error = pre_check_error(i, p->code, p->message);
    } else if (auto h = util::validate_write_hint(**storage, db, *coll, st.get("hint")); !h) {
      write_error = pre_check_error(i, h.error().code, h.error().errmsg);
    } else {
      const auto collation = util::collation_of(st);
      // 0 stands for no limit. It is kept when limit is missing, not a number, or not positive;
      // bulkWrite sends 0 for a multi delete.
      uint64_t limit = 0;
      if (const BsonValue* l = st.get("limit")) {
        if (auto v = util::as_i64(*l); v && *v > 0) limit = static_cast<uint64_t>(*v);
      }
      auto removed = (*storage)->delete_matching_with_let(db, *coll, q, limit, vars,
                                                          collation ? &*collation : nullptr);
      if (removed) {
        n += static_cast<int64_t>(*removed);
        // Leaves only failures for the code below, where write_error is always set: each failing
        // branch fills it, or returns the command's reply first.
        continue;
      }
      StatementFailure f = classify_store_error(removed.error(), i, "delete");
      // An internal error or a write conflict ends the command, dropping the count so far.
      if (f.command_reply) return std::move(*f.command_reply);
      write_error = std::move(f.write_error);
    }
    write_errors.emplace_back(std::move(*write_error));
    if (ordered) break;
  }
  BsonDocument reply = counted_reply({{"n", n}});
  if (!write_errors.empty()) reply.append("writeErrors", std::move(write_errors));
  return reply;
}

// ---------------------------------------------------------------------------
// count

namespace {

// Hands a count on a view to the aggregate command, found by name so that
// counting does not depend on how aggregation is linked in.
std::expected<int64_t, CommandError> count_view(const BsonDocument& options,
                                                const BsonDocument& query, CommandContext& ctx) {
  // Counts by running the view's own stages, then the query, then $count. The $match comes after
  // the view's stages because the query is about the documents the view yields, not those of the
  // collection beneath it.
  BsonArray pipeline;
  if (const BsonValue* vp = options.get("viewPipeline"); vp && vp->is_array()) {
    pipeline = vp->as_array();
  }
  // An empty query would match everything, so its stage is left out.
  if (!query.empty()) pipeline.emplace_back(BsonDocument{{"$match", query}});
  pipeline.emplace_back(BsonDocument{{"$count", "n"}});
  // Reads viewOn without a check: the caller must already know that it is a string, as count does.
  BsonDocument body{{"aggregate", options.get("viewOn")->as_string()},
                    {"pipeline", std::move(pipeline)},
                    {"cursor", BsonDocument()}};
  Handler aggregate = nullptr;
  for (const auto& entry : command_table()) {
    if (entry.name == "aggregate") aggregate = entry.handler;
  }
  if (!aggregate) return std::unexpected(CommandError::internal("aggregate is not available"));
  auto reply = aggregate(body, ctx);
  if (!reply) return std::unexpected(reply.error());
  const BsonValue* cursor = reply->get("cursor");
  if (!cursor || !cursor->is_document()) return 0;
  const BsonValue* batch = cursor->as_document().get("firstBatch");
  // $count yields no document at all for empty input, so an empty batch means a count of 0.
  if (!batch || !batch->is_array() || batch->as_array().empty()) return 0;
  const BsonValue& first = batch->as_array().front();
  if (!first.is_document()) return 0;
  const BsonValue* n = first.as_document().get("n");
  if (!n) return 0;
  return util::as_i64(*n).value_or(0);
}

}  // namespace

HandlerResult count(const BsonDocument& body, CommandContext& ctx) {
  auto coll = util::coll_arg(body, "count");
  if (!coll) return std::unexpected(coll.error());
  if (auto c = argtypes::require_object(body, "query", "count.query"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_count_limit(body, "limit"); !c) return std::unexpected(c.error());
  if (auto c = argtypes::require_number(body, "skip", "count.skip"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_hint(body, "hint"); !c) return std::unexpected(c.error());
  const BsonDocument query = util::doc_field(body, "query");
  // A count has no statements to charge an error to, so a faulty filter fails the command.
  if (auto p = argtypes::expression_problem_in_filter(query, let_names(body))) {
    return std::unexpected(problem_command_error(*p));
  }
  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());
  const std::string db = ctx.db;
  const auto collation = util::collation_of(body);

  int64_t count = 0;
  auto options = (*storage)->get_collection_options(db, *coll);
  const BsonValue* view_on = options ? options->get("viewOn") : nullptr;
  if (view_on && view_on->is_string()) {
    auto again = (*storage)->get_collection_options(db, *coll);
    if (!again) return std::unexpected(util::command_error_during(again.error(), ""));
    auto counted = count_view(*again, query, ctx);
    if (!counted) return std::unexpected(counted.error());
    count = *counted;
  } else if (const BsonValue* hint = body.get("hint")) {
    // With a hint the matching documents are fetched and counted here, because count_collated
    // takes no hint.
    auto docs = (*storage)->find_collated(db, *coll, query, nullptr, hint,
                                          collation ? &*collation : nullptr, BsonDocument());
    if (!docs) return std::unexpected(util::command_error_during(docs.error(), ""));
    count = static_cast<int64_t>(docs->size());
  } else {
    auto counted = (*storage)->count_collated(db, *coll, query, collation ? &*collation : nullptr);
    if (!counted) return std::unexpected(util::command_error_during(counted.error(), ""));
    // The store counts in unsigned 64 bits; capping at the signed maximum first keeps the cast
    // from turning negative.
    count = static_cast<int64_t>(
        std::min<uint64_t>(*counted, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  // Skip has to come before limit. Of 10 matches with skip 3 and limit 5, 7 remain and the answer
  // is 5; the other way round would give 2. Values that are not positive change nothing.
  if (const BsonValue* skip = body.get("skip")) {
    // Skipping more than there is, such as 12 of 10, gives 0 and not a negative count.
    if (auto s = util::as_i64(*skip); s && *s > 0) count = count > *s ? count - *s : 0;
  }
  if (const BsonValue* limit = body.get("limit")) {
    if (auto l = util::as_i64(*limit); l && *l > 0) count = std::min(count, *l);
  }
  // A 32-bit integer while the count fits one, as clients expect; a 64-bit
  // one beyond, rather than a wrapped value.
  const BsonValue n = count <= std::numeric_limits<int32_t>::max()
                          ? BsonValue(static_cast<int32_t>(count))
                          : BsonValue(count);
  return BsonDocument{{"n", n}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::crud
