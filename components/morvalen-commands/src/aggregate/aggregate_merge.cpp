// The writing stages: $merge, which matches each document against the
// target and acts as its modes say, and $out, which replaces the target.
#include <fmt/format.h>

#include <algorithm>

#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/crud.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;
using Run = std::expected<Documents, CommandError>;

constexpr std::string_view kMergeNeedsSpec = "$merge requires a string or document spec";
constexpr std::string_view kMergeNeedsInto = "$merge requires 'into'";
constexpr std::string_view kMergeIntoColl = "$merge into.coll must be a string";
constexpr std::string_view kMergeOnType = "$merge 'on' must be a string or array of strings";
constexpr std::string_view kMergeWhenMatchedType =
    "$merge whenMatched must be a mode string or a pipeline array";
constexpr std::string_view kMergeNoMatch =
    "$merge whenNotMatched=fail and no matching document exists";
constexpr std::string_view kMergeMatched = "$merge whenMatched=fail matched an existing document";
// Ends in a blank because the quoted list of `on` names is appended to it.
constexpr std::string_view kMergeNoUniqueIndex =
    "$merge: no unique index on the target collection matches the 'on' fields ";
constexpr std::string_view kOutNeedsColl = "$out target document requires 'coll'";
constexpr std::string_view kOutBadValue = "$out requires a collection name or {db, coll}";
constexpr std::string_view kValidationFailed = "Document failed validation";

// These lists serve twice in parse_merge: as the test a mode must pass and, through quoted_list,
// as the names printed in the refusal. A mode added here also needs its branch in merge_one, where
// anything not handled earlier ends up in the deep merge.
constexpr std::array<std::string_view, 5> kMatchedModes = {"merge", "replace", "keepExisting",
                                                           "fail", "delete"};
constexpr std::array<std::string_view, 3> kNotMatchedModes = {"insert", "discard", "fail"};

// This and the two helpers after it return std::unexpected rather than a full result, so the same
// call serves functions that return a Check and functions that return an expected value.
std::unexpected<CommandError> bad_value(std::string message) {
  return std::unexpected(CommandError::bad_value(std::move(message)));
}
std::unexpected<CommandError> invalid_namespace(std::string message) {
  return std::unexpected(CommandError(73, "InvalidNamespace", std::move(message)));
}
std::unexpected<CommandError> storage_failure(const storage::StorageError& err) {
  return std::unexpected(util::command_error_during(err, ""));
}

// ["a", "b"]: each name in double quotes, comma and blank between.
template <typename Names>
std::string quoted_list(const Names& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", name);
  }
  return out + "]";
}

// Holds one form or the other. With a mode string the pipeline pointer is null; with a pipeline
// the mode is empty. Readers test the pointer first, since only it tells the forms apart.
struct WhenMatched {
  std::string mode;  // empty for the pipeline form
  // Borrowed from the stage's spec, not copied, so the spec has to outlive the parsed MergeSpec.
  const BsonArray* pipeline = nullptr;
};

// The member defaults are what the short string form of the stage means: match on `_id`, merge
// into a match, insert otherwise. parse_merge overwrites only what the spec states.
struct MergeSpec {
  std::string db;
  std::string coll;
  std::vector<std::string> on{"_id"};
  WhenMatched when_matched{"merge"};
  std::string when_not_matched = "insert";
};

// Turns both spec forms into one MergeSpec without touching storage, so a malformed stage is
// refused before anything is read or written. The `db` argument is the target database unless
// `into` names another.
std::expected<MergeSpec, CommandError> parse_merge(const BsonValue* spec, std::string_view db) {
  MergeSpec out;
  out.db = std::string(db);
  if (spec && spec->is_string()) {
    if (spec->as_string().empty()) {
      return invalid_namespace(fmt::format("Invalid $merge target namespace: '{}'", db));
    }
    out.coll = spec->as_string();
    // The string form states only the collection, so it returns with the defaults; these need no
    // check against the mode lists.
    return out;
  }
  if (!spec || !spec->is_document()) return bad_value(std::string(kMergeNeedsSpec));
  const BsonDocument& d = spec->as_document();
  const BsonValue* into = d.get("into");
  if (into && into->is_string()) {
    out.coll = into->as_string();
  } else if (into && into->is_document()) {
    const BsonValue* coll = into->as_document().get("coll");
    if (!coll || !coll->is_string()) return bad_value(std::string(kMergeIntoColl));
    out.coll = coll->as_string();
    if (const BsonValue* target_db = into->as_document().get("db");
        target_db && target_db->is_string()) {
      out.db = target_db->as_string();
    }
  } else {
    return bad_value(std::string(kMergeNeedsInto));
  }
  if (const BsonValue* on = d.get("on")) {
    if (on->is_string()) {
      out.on = {on->as_string()};
    } else if (on->is_array()) {
      // The default `_id` has to go first, otherwise the listed names would be added to it.
      out.on.clear();
      for (const auto& e : on->as_array()) {
        if (e.is_string()) out.on.push_back(e.as_string());
      }
    } else {
      return bad_value(std::string(kMergeOnType));
    }
  }
  if (const BsonValue* matched = d.get("whenMatched")) {
    if (matched->is_string()) {
      out.when_matched = {matched->as_string()};
    } else if (matched->is_array()) {
      out.when_matched = {"", &matched->as_array()};
    } else {
      return bad_value(std::string(kMergeWhenMatchedType));
    }
  }
  if (const BsonValue* not_matched = d.get("whenNotMatched");
      not_matched && not_matched->is_string()) {
    out.when_not_matched = not_matched->as_string();
  }
  // The pipeline form skips this test because its mode is empty and on no list. An empty string
  // given as whenMatched has no pipeline and is therefore refused here.
  if (!out.when_matched.pipeline && std::find(kMatchedModes.begin(), kMatchedModes.end(),
                                              out.when_matched.mode) == kMatchedModes.end()) {
    return bad_value(fmt::format("$merge whenMatched must be one of {} or a pipeline array",
                                 quoted_list(kMatchedModes)));
  }
  if (std::find(kNotMatchedModes.begin(), kNotMatchedModes.end(), out.when_not_matched) ==
      kNotMatchedModes.end()) {
    return bad_value(
        fmt::format("$merge whenNotMatched must be one of {}", quoted_list(kNotMatchedModes)));
  }
  return out;
}

// Some unique index of the target whose key names, as a set, are the `on`
// names.
Check require_unique_index(storage::Storage& storage, const MergeSpec& m) {
  // Matching on `_id` alone is accepted without reading the index list.
  if (m.on.size() == 1 && m.on.front() == "_id") return {};
  auto indexes = storage.list_indexes(m.db, m.coll);
  if (!indexes) return storage_failure(indexes.error());
  // Both name lists are sorted before they are compared, so order does not count. With `on` as
  // ["region", "sku"], a unique index on {sku: 1, region: -1} is accepted, while one on {sku: 1}
  // or {sku: 1, region: 1, day: 1} is not. The sort works on a copy so that the error text keeps
  // the caller's order.
  std::vector<std::string> wanted = m.on;
  std::sort(wanted.begin(), wanted.end());
  for (const auto& index : *indexes) {
    const BsonValue* unique = index.get("unique");
    const BsonValue* key = index.get("key");
    // `unique` must be a real boolean true; a missing or numeric value makes the index count as
    // not unique.
    if (!unique || !unique->is_bool() || !unique->as_bool() || !key || !key->is_document()) {
      continue;
    }
    std::vector<std::string> names;
    for (const auto& field : key->as_document()) names.push_back(field.first);
    std::sort(names.begin(), names.end());
    if (names == wanted) return {};
  }
  return std::unexpected(
      CommandError(51183, "Location51183", std::string(kMergeNoUniqueIndex) + quoted_list(m.on)));
}

// An ordered insert; the first refused document fails the call with the
// store's code and text (a duplicate key keeps its key pattern and value).
Check insert_all(storage::Storage& storage, std::string_view db, std::string_view coll,
                 Documents docs) {
  // Two layers of failure come back. The outer error means the call itself failed; a successful
  // call can still carry a list of refused documents in its second part, and an empty list means
  // that none was refused.
  auto inserted = storage.insert(db, coll, util::encode_docs(std::move(docs)), true);
  if (!inserted) return storage_failure(inserted.error());
  if (inserted->second.empty()) return {};
  const BsonDocument& first = inserted->second.front();
  const BsonValue* code = first.get("code");
  const BsonValue* errmsg = first.get("errmsg");
  // A refusal without an int32 code is reported as code 1. Code 11000 gets its name here directly,
  // the other codes through the util lookup.
  const int32_t n = code && code->is_int32() ? code->as_int32() : 1;
  CommandError error(n, n == 11000 ? std::string("DuplicateKey") : util::error_code_name(n),
                     errmsg && errmsg->is_string() ? errmsg->as_string() : std::string());
  BsonDocument extra;
  for (std::string_view name : {"keyPattern", "keyValue"}) {
    if (const BsonValue* v = first.get(name)) extra.append(std::string(name), *v);
  }
  if (!extra.empty()) return std::unexpected(std::move(error).with_extra(std::move(extra)));
  return std::unexpected(std::move(error));
}

// The id is wrapped in $eq so that an `_id` which is itself a document is compared as a value and
// not read as a set of query operators.
BsonDocument id_filter(const BsonValue& id) {
  return BsonDocument{{"_id", BsonDocument{{"$eq", id}}}};
}

// Only a failure of the store is reported; the result of a successful update is not inspected.
Check replace_one(storage::Storage& storage, const MergeSpec& m, const BsonDocument& filter,
                  const BsonDocument& replacement) {
  auto updated = storage.update_matching(m.db, m.coll, filter, replacement, false, false);
  if (!updated) return storage_failure(updated.error());
  return {};
}

// whenMatched "replace" for a document with another `_id` than the target
// document's: the delete and the insert commit together, so a refused
// insert leaves the target document in place.
Check replace_with_new_id(storage::Storage& storage, const MergeSpec& m, const BsonDocument& filter,
                          BsonDocument doc) {
  auto txn = storage.begin_user_transaction();
  if (!txn) return storage_failure(txn.error());
  // Starts out as success. The callback has to return a BsonDocument, so its own errors travel
  // through this variable, while `ran` reports failures of running the transaction.
  Check outcome;
  auto ran = storage.run_in_user_transaction(*txn, [&]() -> BsonDocument {
    auto deleted = storage.delete_matching(m.db, m.coll, filter, 1);
    if (!deleted) {
      // Returning here keeps the insert from being tried when the old document could not be
      // deleted.
      outcome = storage_failure(deleted.error());
      return {};
    }
    Documents one;
    one.push_back(std::move(doc));
    outcome = insert_all(storage, m.db, m.coll, std::move(one));
    return {};
  });
  // An error from the transaction run takes precedence over whatever the callback recorded. From
  // here on `outcome` alone decides between rollback and commit, and the rollback's own result is
  // dropped so that the first error is the one returned.
  if (!ran) outcome = storage_failure(ran.error());
  if (!outcome) {
    (void)storage.rollback_user_transaction(std::move(*txn));
    return outcome;
  }
  if (auto committed = storage.commit_user_transaction(std::move(*txn)); !committed) {
    return storage_failure(committed.error());
  }
  return {};
}

// $out's replacement of its target: the old collection is dropped, the new
// one created and filled in one store transaction, so a reader sees the old
// content or the new, never a mix, and a failure or a crash part-way leaves
// the old target as it was. Each document is written once, straight into
// the target. The new collection has default options and only the `_id`
// index. A write conflict with another client's write into the target
// starts the replacement again, a bounded number of times.
Check replace_target(storage::Storage& storage, std::string_view db, std::string_view coll,
                     const Documents& docs) {
  constexpr int kAttempts = 5;
  // The loop has no end condition of its own; it leaves through a return. A write conflict on
  // attempts 1 to 4 starts over with a new transaction, and one on attempt 5 is returned as the
  // error.
  for (int attempt = 1;; ++attempt) {
    auto txn = storage.begin_user_transaction();
    if (!txn) return storage_failure(txn.error());
    Check outcome;
    auto ran = storage.run_in_user_transaction(*txn, [&]() -> BsonDocument {
      if (auto dropped = storage.drop_collection(db, coll); !dropped) {
        outcome = storage_failure(dropped.error());
        return {};
      }
      if (auto created = storage.create_collection(db, coll); !created) {
        outcome = storage_failure(created.error());
        return {};
      }
      // insert_all takes its documents by value, so each attempt inserts a copy and `docs` is
      // still whole for the next one. With no documents the target ends up as an empty collection.
      if (!docs.empty()) outcome = insert_all(storage, db, coll, docs);
      return {};
    });
    // Separates two kinds of failure. `failed` holds a store error from the run or the commit,
    // whose type can still be tested for a write conflict; `outcome` holds an error already turned
    // into a command error, which ends the replacement without another attempt.
    std::optional<storage::StorageError> failed;
    if (!ran) failed = ran.error();
    if (!failed && !outcome) {
      (void)storage.rollback_user_transaction(std::move(*txn));
      return outcome;
    }
    // A commit may fail as well, and its error goes through the same conflict test as one from the
    // run.
    if (!failed) {
      auto committed = storage.commit_user_transaction(std::move(*txn));
      if (committed) return {};
      failed = committed.error();
    } else {
      (void)storage.rollback_user_transaction(std::move(*txn));
    }
    if (!failed->get_if<storage::WriteConflict>() || attempt == kAttempts) {
      return storage_failure(*failed);
    }
  }
}

// Handles one document: looks up its match by the `on` fields, then inserts, discards or fails
// when there is none, or acts by the whenMatched form when there is one. The later writes address
// the match by its `_id`, not by the `on` filter.
Check merge_one(storage::Storage& storage, const MergeSpec& m, BsonDocument doc) {
  BsonDocument filter;
  // Builds one equality per `on` name. For `on` ["sku", "region"] and a document {sku: 7, region:
  // "north"} the filter is {sku: {$eq: 7}, region: {$eq: "north"}}. A path the document lacks is
  // compared with a default BsonValue, so the clause is kept and the filter does not become wider.
  for (const auto& path : m.on) {
    const BsonValue* v = morvalen_core::paths::get_path(doc, path);
    filter.append(path, BsonDocument{{"$eq", v ? *v : BsonValue()}});
  }
  auto raw = storage.find(m.db, m.coll, filter, nullptr, nullptr);
  if (!raw) return storage_failure(raw.error());
  auto found = util::decode_docs(std::move(*raw));
  if (!found) return std::unexpected(std::move(found.error()));

  if (found->empty()) {
    if (m.when_not_matched == "fail") return bad_value(std::string(kMergeNoMatch));
    if (m.when_not_matched == "discard") return {};
    Documents one;
    one.push_back(std::move(doc));
    return insert_all(storage, m.db, m.coll, std::move(one));
  }

  // Only the first match is used; apply_merge has by then made sure that the `on` fields are `_id`
  // or the key of a unique index. The reference points into `found`, which stays alive to the end
  // of the function.
  const BsonDocument& target = found->front();
  const BsonValue id = target.get("_id") ? *target.get("_id") : BsonValue();
  const BsonDocument by_id = id_filter(id);
  const std::string& mode = m.when_matched.mode;
  if (m.when_matched.pipeline) {
    // The pipeline runs over a copy of the target document, because the original is still needed
    // if the pipeline yields nothing. The incoming document is not part of the input; the pipeline
    // reaches it as the variable `new`.
    Documents single{target};
    BsonDocument vars{{"new", std::move(doc)}};
    auto result =
        core_run(std::move(single), *m.when_matched.pipeline, vars, nullptr, std::nullopt);
    if (!result) return std::unexpected(std::move(result.error()));
    // An empty result writes the target document back unchanged, and of several results only the
    // first is used.
    BsonDocument next = result->empty() ? target : std::move(result->front());
    // Whatever the pipeline did to `_id`, the target document keeps its own.
    next.set("_id", id);
    return replace_one(storage, m, by_id, next);
  }
  if (mode == "fail") {
    return std::unexpected(
        CommandError(11000, "DuplicateKey", std::string(kMergeMatched))
            .with_extra(BsonDocument{{"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
                                     {"keyValue", BsonDocument{{"_id", id}}}}));
  }
  // Leaves the target document alone and still counts as success, so the next document is
  // processed.
  if (mode == "keepExisting") return {};
  if (mode == "delete") {
    auto deleted = storage.delete_matching(m.db, m.coll, by_id, 1);
    if (!deleted) return storage_failure(deleted.error());
    return {};
  }
  if (mode == "replace") {
    const BsonValue* own = doc.get("_id");
    // A document without an `_id` takes over the one of its match. `own` stays null after this, so
    // the test below short-circuits and does not read through it.
    if (!own) doc.append("_id", id);
    // Under the same `_id` one replacement does it; a deleted document
    // can never be lost to a refused insert.
    if (!own || *own == id) return replace_one(storage, m, by_id, doc);
    // Reached only when the incoming `_id` differs from the matched one, which needs `on` fields
    // other than `_id` alone. The old document has to go and a new one come in, hence the
    // transaction.
    return replace_with_new_id(storage, m, by_id, std::move(doc));
  }
  // The one mode left is "merge", as parse_merge lets no unknown name through. The incoming
  // document lies on top, so its `_id` would win when matching went by other fields; the next line
  // puts the target's back.
  BsonDocument merged = deep_merge_docs(target, doc);
  merged.set("_id", id);
  return replace_one(storage, m, by_id, merged);
}

}  // namespace

// Lays `overlay` over a copy of `base`. Only where both sides hold a document does it recurse; any
// other value, arrays included, is replaced whole. Base {a: {x: 1, y: 2}, b: [1, 2]} with overlay
// {a: {y: 3}, b: [4]} gives {a: {x: 1, y: 3}, b: [4]}. Fields found only in `base` stay, and an
// empty overlay returns `base` as it was.
BsonDocument deep_merge_docs(const BsonDocument& base, const BsonDocument& overlay) {
  BsonDocument out = base;
  for (const auto& [name, value] : overlay) {
    BsonValue* existing = out.get(name);
    if (existing && existing->is_document() && value.is_document()) {
      *existing = deep_merge_docs(existing->as_document(), value.as_document());
    } else {
      out.set(name, value);
    }
  }
  return out;
}

namespace {

// A write stage's target may be a collection or a name not yet taken, never a
// view.
Check refuse_view_target(storage::Storage& storage, std::string_view db, std::string_view coll) {
  auto options = storage.get_collection_options(db, coll);
  if (!options) return storage_failure(options.error());
  return crud::refuse_view_write(*options, db, coll);
}

}  // namespace

// Both write stages call this before their first write, so a refused document leaves the target
// untouched. For $out it also has to come before the replacement, which drops the collection and
// with it the validator read here.
Check enforce_target_validator(storage::Storage& storage, std::string_view db,
                               std::string_view coll, std::span<const BsonDocument> docs,
                               bool bypass) {
  if (bypass) return {};
  auto options = storage.get_collection_options(db, coll);
  if (!options) return storage_failure(options.error());
  const BsonValue* validator = options->get("validator");
  if (!validator || !validator->is_document() || validator->as_document().empty()) return {};
  // A validationAction that is absent or not a string counts as "error". Any other string, such as
  // "warn", lets the documents through without evaluating them.
  if (const BsonValue* action = options->get("validationAction");
      action && action->is_string() && action->as_string() != "error") {
    return {};
  }
  const BsonDocument no_vars;
  for (const auto& doc : docs) {
    // Each top-level entry of the validator is a clause of its own and all must hold; the first
    // that does not ends the check.
    for (const auto& [name, value] : validator->as_document()) {
      auto r = morvalen_core::query::match_clause(doc, name, value, no_vars, nullptr);
      // A clause that cannot be evaluated refuses the document just like one that does not match.
      if (!r || !*r) {
        return std::unexpected(
            CommandError(121, "DocumentValidationFailure", std::string(kValidationFailed)));
      }
    }
  }
  return {};
}

// The target is checked, created and checked for an index in that order, then the documents are
// applied one at a time. On success the result is an empty list, as a write stage passes nothing
// on.
std::expected<Documents, CommandError> apply_merge(const BsonValue* spec, Documents docs,
                                                   std::string_view db, storage::Storage& storage,
                                                   bool bypass) {
  auto parsed = parse_merge(spec, db);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto nul = nul_in_names(parsed->db, "collection name", parsed->coll); !nul) {
    return std::unexpected(std::move(nul.error()));
  }
  // The view and validator checks read the target's options and come before the create call, so a
  // refusal by either does not create a collection.
  if (auto c = refuse_view_target(storage, parsed->db, parsed->coll); !c) {
    return std::unexpected(std::move(c.error()));
  }
  if (auto c = enforce_target_validator(storage, parsed->db, parsed->coll, docs, bypass); !c) {
    return std::unexpected(std::move(c.error()));
  }
  if (auto created = storage.create_collection(parsed->db, parsed->coll); !created) {
    return storage_failure(created.error());
  }
  if (auto c = require_unique_index(storage, *parsed); !c) {
    return std::unexpected(std::move(c.error()));
  }
  // Each document is a write of its own, with no transaction around the loop. An error on the
  // third leaves the first two in place. Later documents also see earlier writes: of two with the
  // same `on` values and no match at first, the default modes insert the first and merge the
  // second into it.
  for (auto& doc : docs) {
    if (auto c = merge_one(storage, *parsed, std::move(doc)); !c) {
      return std::unexpected(std::move(c.error()));
    }
  }
  return Documents{};
}

// Resolves the target, checks it, then hands the whole list to replace_target, so unlike $merge it
// writes everything or nothing. Success returns an empty list.
std::expected<Documents, CommandError> apply_out(const BsonValue& spec, Documents docs,
                                                 std::string_view db, storage::Storage& storage,
                                                 bool bypass) {
  std::string target_db(db);
  std::string target;
  if (spec.is_string()) {
    if (spec.as_string().empty()) {
      return invalid_namespace(fmt::format("Invalid $out target namespace, {}", db));
    }
    target = spec.as_string();
  } else if (spec.is_document()) {
    const BsonValue* coll = spec.as_document().get("coll");
    if (!coll || !coll->is_string()) return bad_value(std::string(kOutNeedsColl));
    target = coll->as_string();
    if (const BsonValue* d = spec.as_document().get("db"); d && d->is_string()) {
      target_db = d->as_string();
    }
  } else {
    return bad_value(std::string(kOutBadValue));
  }
  if (auto nul = nul_in_names(target_db, "collection name", target); !nul) {
    return std::unexpected(std::move(nul.error()));
  }
  // The rename below would replace a view by a collection without a word.
  if (auto c = refuse_view_target(storage, target_db, target); !c) {
    return std::unexpected(std::move(c.error()));
  }
  if (auto c = enforce_target_validator(storage, target_db, target, docs, bypass); !c) {
    return std::unexpected(std::move(c.error()));
  }
  // A leftover that the start did not manage to drop goes now.
  (void)drop_out_leftovers_in(storage, target_db);
  if (auto c = replace_target(storage, target_db, target, docs); !c) {
    return std::unexpected(std::move(c.error()));
  }
  return Documents{};
}

// Decides which collections may be dropped unasked, so the test is strict: the 12-character prefix
// followed by exactly 32 lowercase hex digits, 44 characters in all. A name such as
// "tmp.agg_out.report" fails on its length and is kept, as is one with an uppercase digit.
bool is_out_leftover(std::string_view name) {
  constexpr std::string_view kPrefix = "tmp.agg_out.";
  constexpr size_t kDigits = 32;
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + kDigits) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Works as far as it can and reports no errors: an unreadable list of collections gives 0, and a
// drop that fails is passed over while the loop goes on.
uint64_t drop_out_leftovers_in(storage::Storage& storage, std::string_view db) {
  auto names = storage.list_collections(db);
  if (!names) return 0;
  uint64_t dropped = 0;
  for (const std::string& name : *names) {
    if (!is_out_leftover(name)) continue;
    auto gone = storage.drop_collection(db, name);
    // Counts only drops that succeeded and also returned true.
    if (gone && *gone) ++dropped;
  }
  return dropped;
}

// A database whose collections cannot be listed adds 0 to the sum and does not stop the others.
uint64_t drop_out_leftovers(storage::Storage& storage) {
  auto dbs = storage.list_databases();
  if (!dbs) return 0;
  uint64_t dropped = 0;
  for (const std::string& db : *dbs) dropped += drop_out_leftovers_in(storage, db);
  return dropped;
}

}  // namespace morvalen_commands::aggregate
