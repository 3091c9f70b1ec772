// The in-memory storage with the write operations the write commands need:
// inserts that assign `_id` and refuse duplicate `_id`s, updates (operator,
// replacement and pipeline forms, upserts, the validator), deletes, and
// reads with real filter matching, collation, let variables and sort, all
// done with the query core. `fail_next_write` makes the next write fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fake_storage.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/query.h"
#include "morvalen_core/update.h"

namespace morvalen_commands::testing {

// Holds a collection as a list of encoded documents in the inherited colls_, decoding them for
// matching and encoding them again when something is stored. Both update forms wrap their change
// in a callback and hand it to update_with, deletes end in delete_matching_with_let, and finds and
// counts end in find_collated; these paths share match for testing a filter. Inserts, updates and
// deletes first consume fail_next_write, then hold mu_ for the rest of the call. The private
// helpers take no lock, so those working on stored data rely on the caller's. An error partway
// through a batch leaves the earlier changes in place.
class FakeWriteStorage : public FakeStorage {
 public:
  using BsonValue = morvalen_core::BsonValue;
  using Collation = storage::CollationRef;

  // One-shot: the first insert, update or delete to run returns this error without touching the
  // data and clears it. Reads and seed leave it set.
  std::optional<storage::StorageError> fail_next_write;
  // Extra index descriptions listed after the `_id` index, per "db.coll".
  std::map<std::string, std::vector<BsonDocument>> extra_indexes;

  // Decoded documents of a collection, in storage order.
  std::vector<BsonDocument> docs(std::string_view db, std::string_view coll) {
    std::lock_guard lock(mu_);
    std::vector<BsonDocument> out;
    for (const auto& raw : colls_[ns(db, coll)])
      out.push_back(*morvalen_core::decode_document(raw));
    return out;
  }
  // Stores the documents as given, with no `_id` added, no duplicate check and no use of
  // fail_next_write, so a test can set up data before arming a failure.
  void seed(std::string_view db, std::string_view coll, const std::vector<BsonDocument>& docs) {
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    for (const auto& d : docs) c.push_back(morvalen_core::encode_document(d));
  }

  Result<std::pair<uint64_t, std::vector<BsonDocument>>> insert(std::string_view db,
                                                                std::string_view coll,
                                                                std::vector<RawDoc> raw,
                                                                bool ordered) override {
    if (auto e = take_failure()) return std::unexpected(*e);
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    std::vector<BsonDocument> errors;
    uint64_t written = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      auto doc = morvalen_core::decode_document(raw[i]);
      if (!doc) return std::unexpected(storage::StorageError::internal(doc.error().message));
      // A generated `_id` goes in as the first field; a document that already has one keeps its
      // field order.
      if (!doc->contains("_id")) doc->insert_at(0, "_id", next_object_id());
      const BsonValue& id = *doc->get("_id");
      // The search covers documents added earlier in this same call, so duplicates within a batch
      // are caught too. For `_id`s 1, 1, 2 into an empty collection, an ordered insert writes 1
      // and stops, while an unordered one writes 2; both report one error with index 1.
      if (find_by_id(c, id) != c.end()) {
        // The index is the position in the incoming batch, not among the documents written. A
        // duplicate is reported in the returned list, and the call itself still succeeds.
        errors.push_back(duplicate_error(db, coll, i, id));
        if (ordered) break;
        continue;
      }
      c.push_back(morvalen_core::encode_document(*doc));
      ++written;
    }
    return std::pair<uint64_t, std::vector<BsonDocument>>{written, std::move(errors)};
  }

  Result<storage::UpdateOutcome> update_matching_array_filters(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const BsonDocument& update, bool multi, bool upsert,
      const std::vector<BsonDocument>& array_filters, const BsonDocument& let_vars,
      Collation collation, const BsonDocument* validator, bool, bool return_new) override {
    // The positional matches are worked out afresh for each document from the filter, since the
    // matching array element can differ between documents.
    auto apply = [&](const BsonDocument& doc, bool inserting) {
      return morvalen_core::update::apply_update_with(
          doc, update, inserting, array_filters,
          morvalen_core::update::find_positional_matches(doc, filter));
    };
    return update_with(db, coll, filter, multi, upsert, let_vars, collation, validator, return_new,
                       apply);
  }

  Result<storage::UpdateOutcome> update_matching_pipeline(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const std::vector<BsonValue>& pipeline, bool multi, bool upsert, const BsonDocument& let_vars,
      Collation collation, const BsonDocument* validator, bool, bool return_new) override {
    // The inserting flag is ignored: a pipeline runs the same way on an upsert seed as on a stored
    // document.
    auto apply = [&](const BsonDocument& doc,
                     bool) -> morvalen_core::fallback::Result<BsonDocument> {
      auto out = morvalen_core::aggregate::apply_pipeline({doc}, pipeline, let_vars);
      if (!out) return std::unexpected(out.error());
      // An update must turn one document into exactly one. A pipeline that yields none or several
      // ends as a bare fallback, which core_error reports as an internal error.
      if (out->size() != 1) return std::unexpected(morvalen_core::fallback::Fallback::bare());
      return std::move(out->front());
    };
    return update_with(db, coll, filter, multi, upsert, let_vars, collation, validator, return_new,
                       apply);
  }

  Result<uint64_t> delete_matching(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, uint64_t limit) override {
    return delete_matching_with_let(db, coll, filter, limit, BsonDocument(), nullptr);
  }
  Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, uint64_t limit,
                                            const BsonDocument& let_vars,
                                            Collation collation) override {
    if (auto e = take_failure()) return std::unexpected(*e);
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    uint64_t removed = 0;
    // A limit of 0 means no limit. The header has no increment because erase already returns the
    // next position; advancing again would skip a document.
    for (auto it = c.begin(); it != c.end() && (limit == 0 || removed < limit);) {
      auto m = match(*it, filter, let_vars, collation);
      if (!m) return std::unexpected(m.error());
      if (*m) {
        it = c.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter, Collation collation) override {
    // Counting runs a full find and takes the size of its result, so it also raises finds.
    auto found = find_collated(db, coll, filter, nullptr, nullptr, collation, BsonDocument());
    if (!found) return std::unexpected(found.error());
    return found->size();
  }
  Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter) override {
    return count_collated(db, coll, filter, nullptr);
  }
  Result<std::vector<RawDoc>> find(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, const BsonDocument* sort,
                                   storage::HintRef hint) override {
    return find_collated(db, coll, filter, sort, hint, nullptr, BsonDocument());
  }
  Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef, Collation collation,
                                            const BsonDocument& let_vars) override {
    ++finds;
    std::lock_guard lock(mu_);
    std::vector<BsonDocument> found;
    for (const auto& raw : colls_[ns(db, coll)]) {
      auto m = match(raw, filter, let_vars, collation);
      if (!m) return std::unexpected(m.error());
      // match has already decoded these same bytes without error, so the result can be
      // dereferenced directly.
      if (*m) found.push_back(*morvalen_core::decode_document(raw));
    }
    // Without a sort the matches stay in storage order.
    if (sort) {
      auto sorted = morvalen_core::aggregate::sort_stage(std::move(found), BsonValue(*sort));
      if (!sorted) return std::unexpected(core_error(sorted.error()));
      found = std::move(*sorted);
    }
    std::vector<RawDoc> out;
    for (const auto& d : found) out.push_back(morvalen_core::encode_document(d));
    return out;
  }

  Result<std::vector<BsonDocument>> list_indexes(std::string_view db,
                                                 std::string_view coll) override {
    auto listed = FakeStorage::list_indexes(db, coll);
    std::lock_guard lock(mu_);
    // A collection with no entry gets an empty one from the lookup and adds nothing to the list.
    for (const auto& index : extra_indexes[ns(db, coll)]) listed->push_back(index);
    return listed;
  }

  // Number of find_collated calls, including those made through find, count_matching and
  // count_collated, and those that end in an error.
  int finds = 0;

 private:
  // Shared body of both update forms. apply takes a document and whether it is being inserted, and
  // returns the new document or a core fallback. Stored matches are updated first; only when there
  // are none, and upsert is set, is a new document built.
  template <typename Apply>
  Result<storage::UpdateOutcome> update_with(std::string_view db, std::string_view coll,
                                             const BsonDocument& filter, bool multi, bool upsert,
                                             const BsonDocument& let_vars, Collation collation,
                                             const BsonDocument* validator, bool return_new,
                                             Apply apply) {
    if (auto e = take_failure()) return std::unexpected(*e);
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    storage::UpdateOutcome outcome;
    for (auto& raw : c) {
      auto m = match(raw, filter, let_vars, collation);
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
      auto doc = *morvalen_core::decode_document(raw);
      auto updated = apply(doc, false);
      if (!updated) return std::unexpected(core_error(updated.error()));
      // Validation comes before the counters and the overwrite, so a rejected document keeps its
      // stored form.
      if (auto e = check_validator(*updated, validator)) return std::unexpected(*e);
      ++outcome.matched;
      // An update that changes nothing counts as matched but not modified: setting a to 1 on {a:
      // 1} and {a: 2} with multi gives matched 2, modified 1.
      if (!(*updated == doc)) {
        ++outcome.modified;
        // raw refers to the element in the list, so the document is replaced in place and keeps
        // its storage position.
        raw = morvalen_core::encode_document(*updated);
      }
      // With multi, each match overwrites the image, leaving that of the last one.
      if (return_new) outcome.post_image = *updated;
      if (!multi) break;
    }
    if (outcome.matched > 0 || !upsert) return outcome;
    // The upsert starts from the filter's plain equality fields: {a: 1, b: {$gt: 5}, $or: [...]}
    // gives {a: 1}. An empty document value counts as plain, and testing for it first keeps at(0)
    // from being called on it.
    BsonDocument seed;
    for (const auto& [name, value] : filter) {
      if (name.starts_with("$")) continue;
      if (value.is_document() && !value.as_document().empty() &&
          value.as_document().at(0).first.starts_with("$")) {
        continue;
      }
      seed.append(name, value);
    }
    auto inserted = apply(seed, true);
    if (!inserted) return std::unexpected(core_error(inserted.error()));
    // Done after apply, so an `_id` coming from the filter or the update wins over a generated
    // one.
    if (!inserted->contains("_id")) inserted->insert_at(0, "_id", next_object_id());
    if (auto e = check_validator(*inserted, validator)) return std::unexpected(*e);
    // This can happen although nothing matched: with {_id: 1, a: 3} stored, the filter {_id: 1, a:
    // 2} misses, yet its seed carries `_id` 1. Unlike in insert, the whole call fails.
    if (find_by_id(c, *inserted->get("_id")) != c.end()) {
      return std::unexpected(storage::StorageError(
          storage::DuplicateKey{"E11000 duplicate key error", BsonDocument{{"_id", int32_t{1}}},
                                BsonDocument{{"_id", *inserted->get("_id")}}}));
    }
    outcome.upserted_id = *inserted->get("_id");
    if (return_new) outcome.post_image = *inserted;
    c.push_back(morvalen_core::encode_document(*inserted));
    return outcome;
  }

  std::optional<storage::StorageError> take_failure() {
    // Reads and clears the error in one step, which is what limits it to a single write.
    return std::exchange(fail_next_write, std::nullopt);
  }
  static std::optional<storage::StorageError> check_validator(const BsonDocument& doc,
                                                              const BsonDocument* validator) {
    if (!validator) return std::nullopt;
    auto m = morvalen_core::query::matches(doc, *validator, BsonDocument());
    // A validator that cannot be evaluated is treated like one that does not match.
    if (m && *m) return std::nullopt;
    return storage::StorageError::write_error(121, "Document failed validation");
  }
  static storage::StorageError core_error(const morvalen_core::fallback::Fallback& f) {
    // A bare fallback is reported as an internal error; otherwise the core's own code and message
    // are passed on.
    if (f.is_bare()) return storage::StorageError::internal("not handled by the query core");
    return storage::StorageError::write_error(f.code(), std::string(f.message()), true);
  }
  // Decode and core errors are both turned into storage errors here, so callers return them
  // unchanged.
  static Result<bool> match(const RawDoc& raw, const BsonDocument& filter,
                            const BsonDocument& let_vars, Collation collation) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(storage::StorageError::internal(doc.error().message));
    auto m = morvalen_core::query::matches(*doc, filter, let_vars, collation);
    if (!m) return std::unexpected(core_error(m.error()));
    return *m;
  }
  // Linear scan that decodes as it goes, passing over documents that cannot be decoded or have no
  // `_id`. The iterator points into c and is only good until c changes.
  static std::vector<RawDoc>::iterator find_by_id(std::vector<RawDoc>& c, const BsonValue& id) {
    return std::find_if(c.begin(), c.end(), [&](const RawDoc& raw) {
      auto doc = morvalen_core::decode_document(raw);
      const BsonValue* other = doc ? doc->get("_id") : nullptr;
      return other && *other == id;
    });
  }
  static BsonDocument duplicate_error(std::string_view db, std::string_view coll, size_t index,
                                      const BsonValue& id) {
    return BsonDocument{
        {"index", static_cast<int32_t>(index)},
        {"code", int32_t{11000}},
        {"errmsg", "E11000 duplicate key error collection: " + ns(db, coll) + " index: _id_"},
        {"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
        {"keyValue", BsonDocument{{"_id", id}}}};
  }
  BsonValue next_object_id() {
    morvalen_core::ObjectId oid;
    uint32_t n = ++oid_counter_;
    // Writes the counter into the last four bytes, highest byte first, so later ids compare higher
    // until the counter wraps. For n = 258, byte 11 gets 2 and byte 10 gets 1.
    for (int i = 0; i < 4; ++i) oid.bytes[11 - i] = static_cast<uint8_t>(n >> (8 * i));
    return oid;
  }

  // Raised before use, so the first id carries 1. Changed only while the calling write holds mu_.
  uint32_t oid_counter_ = 0;
};

}  // namespace morvalen_commands::testing
