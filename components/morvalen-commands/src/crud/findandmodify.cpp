/*
 * Runs the findAndModify command: picks one document matching a query, then updates or deletes it,
 * and returns its image from before or after the change. find_and_modify checks the body in a
 * fixed order and gathers the arguments in one Request, which pick_and_write then uses unchanged.
 * That loop reads a candidate, writes to it, and picks again when the write hits nothing because a
 * concurrent writer got there first. With no candidate at all, no_match either upserts or replies
 * that nothing was found. The Request points into the body, so the body must outlive the call.
 */
#include "morvalen_commands/findandmodify.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/crud.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/projection.h"
#include "morvalen_core/query.h"
#include "morvalen_core/update.h"

namespace morvalen_commands::findandmodify {

using morvalen_core::BsonArray;

namespace {

using Clock = std::chrono::steady_clock;

const BsonDocument kNoVariables;

// `remove` counts any non-zero number as true; NaN is non-zero.
bool remove_truth(const BsonValue* v) {
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_double()) return v->as_double() != 0.0 || std::isnan(v->as_double());
  if (v->is_int32()) return v->as_int32() != 0;
  if (v->is_int64()) return v->as_int64() != 0;
  // A decimal is read through its text: "0.00" parses to 0.0 and gives false, "NaN" gives true.
  // Text that strtod does not consume to its end gives false.
  if (v->is_decimal()) {
    std::string text = v->as_decimal().to_string();
    const char* begin = text.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return false;
    return d != 0.0 || std::isnan(d);
  }
  return false;
}

// The braced list is built in full before this runs, so all the checks have been made by then;
// their order in the list decides which failure the client sees.
std::expected<void, CommandError> first_failure(std::initializer_list<argtypes::Check> checks) {
  for (const auto& c : checks) {
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

CommandError problem_error(int32_t code, std::string message) {
  return CommandError(code, util::error_code_name(code), std::move(message));
}

// A field whose argument is absent is left out: a removal passes nullopt and so has no
// updatedExisting, while an update passes true or false.
BsonDocument last_error(int32_t n, std::optional<bool> updated_existing,
                        const BsonValue* upserted = nullptr) {
  BsonDocument doc{{"n", n}};
  if (updated_existing) doc.append("updatedExisting", *updated_existing);
  if (upserted) doc.append("upserted", *upserted);
  return doc;
}

BsonDocument reply_of(BsonDocument last_error_object, BsonValue value) {
  return BsonDocument{
      {"lastErrorObject", std::move(last_error_object)}, {"value", std::move(value)}, {"ok", 1.0}};
}

// Everything one call works with, read once from the body.
struct Request {
  std::string db;
  std::string coll;
  BsonDocument query;
  // sort, fields and update point into the command body rather than owning copies, so the body has
  // to stay alive and unchanged while the Request is in use.
  const BsonDocument* sort = nullptr;
  const BsonDocument* fields = nullptr;
  bool remove = false;
  bool return_new = false;
  bool upsert = false;
  // Null just for a removal once find_and_modify has passed its checks; write_update dereferences
  // it without a test.
  const BsonValue* update = nullptr;
  BsonDocument vars;
  std::optional<morvalen_core::collation::Collation> collation;
  std::vector<BsonDocument> array_filters;
  std::vector<BsonValue> stages;
  crud::ValidatorChoice validation;

  storage::CollationRef collation_ref() const { return collation ? &*collation : nullptr; }
  const BsonDocument* validator() const {
    return validation.validator ? &*validation.validator : nullptr;
  }
  bool is_pipeline() const { return update && update->is_array(); }
};

// An array runs as a pipeline, a document goes with the array filters. `upsert` is a parameter
// apart from r.upsert because pick_and_write passes false even when the client asked for an
// upsert: a picked document that has vanished must lead to a new pick, not to an insert.
storage::Result<storage::UpdateOutcome> write_update(storage::Storage& storage, const Request& r,
                                                     const BsonDocument& filter, bool upsert) {
  if (r.is_pipeline()) {
    return storage.update_matching_pipeline(r.db, r.coll, filter, r.stages, false, upsert, r.vars,
                                            r.collation_ref(), r.validator(), r.validation.moderate,
                                            r.return_new);
  }
  return storage.update_matching_array_filters(r.db, r.coll, filter, r.update->as_document(), false,
                                               upsert, r.array_filters, r.vars, r.collation_ref(),
                                               r.validator(), r.validation.moderate, r.return_new);
}

// Reports, at most every 5 seconds, a pick-and-write loop that concurrent
// writers keep beating.
class StealReporter {
 public:
  // `last_` starts at the construction time, so a loop that settles within 5 seconds prints
  // nothing. The Request is held by reference and must outlive the reporter.
  StealReporter(const Request& r) : r_(r), start_(Clock::now()), last_(start_) {}  // NOLINT

  void tick(uint64_t steals) {
    if (steals == 0) return;
    auto now = Clock::now();
    // Ticks at 4.9, 5.2 and 9.8 seconds after the start print just once, at 5.2, as the next line
    // is not due before 10.2.
    if (now - last_ < std::chrono::seconds(5)) return;
    last_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string line = fmt::format(
        "morvalen: findAndModify on {}.{} re-picking for {:.1f}s ({} steals) \u2014 concurrent "
        "writers keep taking the matched document\n",
        r_.db, r_.coll, elapsed, steals);
    std::fputs(line.c_str(), stderr);
  }

 private:
  const Request& r_;
  Clock::time_point start_;
  Clock::time_point last_;
};

// A removal, or an update without upsert, ends with n 0 and a default value. An upsert inserts
// from the client's own query, as there is no picked `_id` to aim at.
HandlerResult no_match(storage::Storage& storage, const Request& r) {
  if (r.remove || !r.upsert) {
    return reply_of(last_error(0, r.remove ? std::nullopt : std::optional<bool>(false)),
                    BsonValue());
  }
  auto outcome = write_update(storage, r, r.query, true);
  if (!outcome) return storage_err_reply(outcome.error());
  BsonValue id = outcome->upserted_id ? *outcome->upserted_id : BsonValue();
  // Stays default unless new=true was asked for: before the insert there was no document to
  // return.
  BsonValue value;
  if (r.return_new && !id.is_null() && outcome->post_image) {
    auto projected = project_value(*outcome->post_image, r.fields, r.query);
    if (!projected) return std::unexpected(projected.error());
    value = std::move(*projected);
  }
  return reply_of(last_error(1, false, &id), std::move(value));
}

// Pick and write are separate storage calls, so another writer can change or delete the document
// between them. A write that hits nothing counts as a steal and the query is run again; there is
// no limit on the rounds.
HandlerResult pick_and_write(storage::Storage& storage, const Request& r) {
  uint64_t steals = 0;
  StealReporter reporter(r);
  for (;;) {
    reporter.tick(steals);
    auto candidates =
        storage.find_collated(r.db, r.coll, r.query, r.sort, nullptr, r.collation_ref(), r.vars);
    if (!candidates) return std::unexpected(util::command_error_during(candidates.error(), ""));
    // Tested on each round, so a document stolen in the first can still end in an upsert or an
    // empty reply in the second, if nothing else matches.
    if (candidates->empty()) return no_match(storage, r);
    auto candidate = decode(candidates->front());
    if (!candidate) return std::unexpected(candidate.error());
    const BsonValue* id_field = candidate->get("_id");
    const BsonValue id = id_field ? *id_field : BsonValue();
    // The write filter is made from the picked `_id` and the client's query, so that the write
    // aims at this candidate and not at whichever document matches first.
    const BsonDocument target = crud::picked_target(id, r.query, r.collation.has_value());

    if (r.remove) {
      auto removed =
          storage.delete_matching_with_let(r.db, r.coll, target, 1, r.vars, r.collation_ref());
      if (!removed) return storage_err_reply(removed.error());
      if (*removed == 0) {
        ++steals;
        continue;
      }
      // The document is gone from the storage by now, so the reply uses the copy decoded before
      // the delete.
      auto value = project_value(*candidate, r.fields, r.query);
      if (!value) return std::unexpected(value.error());
      return reply_of(last_error(1, std::nullopt), std::move(*value));
    }

    // Tries the update in memory first, so that a rejected document can be reported with errInfo.
    // If the update cannot be applied or the validator cannot be evaluated, nothing is decided
    // here and write_update goes ahead, with the same validator passed to the storage. Pipelines
    // skip this trial.
    if (r.validator() && !r.is_pipeline()) {
      auto updated =
          morvalen_core::update::apply_update(*candidate, r.update->as_document(), false);
      if (updated) {
        auto valid = morvalen_core::query::matches(*updated, *r.validator(), kNoVariables);
        if (valid && !*valid) {
          return CommandError(121, "DocumentValidationFailure", "Document failed validation")
              .with_extra(
                  BsonDocument{{"errInfo", crud::validation_error_info(*r.validator(), *updated)}})
              .into_reply();
        }
      }
    }
    auto outcome = write_update(storage, r, target, false);
    if (!outcome) return storage_err_reply(outcome.error());
    if (outcome->matched == 0) {
      ++steals;
      continue;
    }
    BsonValue value;
    // new=true needs the image that the storage returns from the write itself; otherwise the
    // candidate read before the write serves as the old image.
    if (r.return_new) {
      if (outcome->post_image) {
        auto projected = project_value(*outcome->post_image, r.fields, r.query);
        if (!projected) return std::unexpected(projected.error());
        value = std::move(*projected);
      }
    } else {
      auto projected = project_value(*candidate, r.fields, r.query);
      if (!projected) return std::unexpected(projected.error());
      value = std::move(*projected);
    }
    return reply_of(last_error(1, true), std::move(value));
  }
}

}  // namespace

// An empty `fields` counts as no projection and yields the whole document; an empty query is
// handed on as null.
std::expected<BsonValue, CommandError> project_value(const BsonDocument& doc,
                                                     const BsonDocument* fields,
                                                     const BsonDocument& query) {
  if (!fields || fields->empty()) return BsonValue(doc);
  auto projected =
      morvalen_core::projection::apply_projection(doc, *fields, query.empty() ? nullptr : &query);
  if (!projected) {
    return std::unexpected(util::command_error_from_fallback(
        projected.error(), "projection is not supported by the Core server"));
  }
  return BsonValue(std::move(*projected));
}

// Returns a finished reply with ok 0 rather than an error object, which lets a duplicate key carry
// keyPattern and keyValue when the storage supplies them.
BsonDocument storage_err_reply(const storage::StorageError& err) {
  if (auto* dup = err.get_if<storage::DuplicateKey>()) {
    BsonDocument reply{{"ok", 0.0},
                       {"errmsg", dup->errmsg},
                       {"code", int32_t{11000}},
                       {"codeName", "DuplicateKey"}};
    if (dup->key_pattern) reply.append("keyPattern", *dup->key_pattern);
    if (dup->key_value) reply.append("keyValue", *dup->key_value);
    return reply;
  }
  return util::command_error_during(err, "findAndModify").into_reply();
}

std::expected<BsonDocument, CommandError> decode(std::string_view bytes) {
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return std::unexpected(CommandError::internal("decode: " + doc.error().message));
  return std::move(*doc);
}

// The order of the checks determines which error a client gets: argument types first, then
// expressions in query and update, then new and remove, the collection name and the forbidden
// combinations. The storage is not reached until these have passed.
HandlerResult find_and_modify(const BsonDocument& body, CommandContext& ctx) {
  if (auto c = first_failure({
          argtypes::require_bool_or_number(body, "upsert", "findAndModify.upsert"),
          argtypes::require_object(body, "let", "findAndModify.let"),
          argtypes::require_object(body, "fields", "findAndModify.fields"),
          argtypes::require_object(body, "sort", "findAndModify.sort"),
          argtypes::require_object(body, "collation", "findAndModify.collation"),
          argtypes::require_array(body, "arrayFilters", "findAndModify.arrayFilters"),
          argtypes::require_hint(body, "hint"),
      });
      !c) {
    return std::unexpected(c.error());
  }
  argtypes::BoundNames names;
  // Names bound by `let` are collected before the expression checks, which take them as the
  // variables a query or pipeline may refer to.
  if (const BsonValue* let = body.get("let"); let && let->is_document()) {
    for (const auto& [name, value] : let->as_document()) names.push_back(name);
  }
  const BsonValue* query_field = body.get("query");
  if (query_field && query_field->is_document()) {
    if (auto p = argtypes::expression_problem_in_filter(query_field->as_document(), names)) {
      return std::unexpected(problem_error(p->code, p->message));
    }
  }
  const BsonValue* update = body.get("update");
  if (update && update->is_array()) {
    if (auto p = argtypes::expression_problem_in_pipeline(update->as_array(), names)) {
      return std::unexpected(problem_error(
          p->problem.code, argtypes::wrap_expression_problem(p->problem.message, p->context)));
    }
  }
  if (auto c = first_failure({
          argtypes::require_bool_or_number(body, "new", "findAndModify.new"),
          argtypes::require_bool_or_number(body, "remove", "findAndModify.remove"),
      });
      !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* name = body.get("findAndModify");
  if (!name) name = body.get("findandmodify");
  if (!name || !name->is_string()) {
    return std::unexpected(
        CommandError::bad_value("findAndModify requires a string collection name"));
  }

  Request r;
  r.db = ctx.db;
  r.coll = name->as_string();
  r.remove = remove_truth(body.get("remove"));
  r.return_new = util::bool_field(body, "new", false);
  r.upsert = util::bool_field(body, "upsert", false);
  r.update = update;

  // A missing query is allowed and leaves r.query empty. This check is what lets the later
  // as_document() call go without a test.
  if (query_field && !query_field->is_document()) {
    return CommandError::type_mismatch(
               fmt::format("BSON field 'findAndModify.query' is the wrong type '{}', expected "
                           "type 'object'",
                           morvalen_core::query::bson_type_name(*query_field)))
        .into_reply();
  }
  // A removal excludes update, new and upsert. `update` is tested for presence, whatever its type.
  if (r.remove) {
    if (update) {
      return CommandError::failed_to_parse("Cannot specify both an update and remove=true")
          .into_reply();
    }
    if (r.return_new) {
      return CommandError::failed_to_parse(
                 "Cannot specify both new=true and remove=true; 'remove' always returns the "
                 "deleted document")
          .into_reply();
    }
    if (r.upsert) {
      return CommandError::failed_to_parse("Cannot specify both upsert=true and remove=true ")
          .into_reply();
    }
  } else if (update && !update->is_document() && !update->is_array()) {
    return CommandError::failed_to_parse("Update argument must be either an object or an array")
        .into_reply();
  } else if (!update) {
    return CommandError::failed_to_parse("Either an update or remove=true must be specified")
        .into_reply();
  }

  auto storage = ctx.storage_or_error();
  if (!storage) return std::unexpected(storage.error());
  if (auto h = util::validate_write_hint(**storage, r.db, r.coll, body.get("hint")); !h) {
    return std::unexpected(h.error());
  }
  r.vars = util::resolve_let_vars(body.get("let"));
  r.collation = util::collation_of(body);
  for (const auto& f : crud::array_field(body, "arrayFilters")) {
    if (f.is_document()) r.array_filters.push_back(f.as_document());
  }
  if (update && update->is_document()) {
    if (auto e = argtypes::array_filter_identifier_error(update->as_document(), r.array_filters);
        !e) {
      return e.error().into_reply();
    }
  }
  if (update && update->is_array() && !r.remove) r.stages = update->as_array();
  const bool bypass = util::bool_field(body, "bypassDocumentValidation", false) ||
                      util::bool_field(body, "bypass_document_validation", false);
  // One read of the options serves two steps: writes to a view are refused, then the validator is
  // chosen with `bypass` taken into account.
  auto options = (*storage)->get_collection_options(r.db, r.coll);
  if (!options) return std::unexpected(util::command_error_during(options.error(), ""));
  if (auto refused = crud::refuse_view_write(*options, r.db, r.coll); !refused) {
    return std::unexpected(refused.error());
  }
  r.validation = crud::choose_validator(*options, bypass);
  if (query_field) r.query = query_field->as_document();
  if (const BsonValue* s = body.get("sort"); s && s->is_document()) r.sort = &s->as_document();
  if (const BsonValue* f = body.get("fields"); f && f->is_document()) r.fields = &f->as_document();
  return pick_and_write(**storage, r);
}

}  // namespace morvalen_commands::findandmodify
