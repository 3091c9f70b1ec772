// The update driver: prepares an update call (replacement test,
// "$currentDate"), wraps it in its apply step and hands it to the executor
// (update_exec.cpp); and the pieces the executor calls back into: the apply
// steps, the upsert seed and the field order of an upserted document.
#include "morvalen_storage/updates.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/update.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::fallback::Fallback;

namespace {

constexpr std::string_view kCurrentDate = "$currentDate";
constexpr std::string_view kSet = "$set";
constexpr std::string_view kTypeRequiredText =
    "The '$type' string field is required to be 'date' or 'timestamp': {$currentDate: {field : "
    "{$type: 'date'}}}";
constexpr std::string_view kBadTypeSuffix =
    " is not valid type for $currentDate. Please use a boolean ('true') or a $type expression "
    "({$type: 'timestamp/date'}).";
constexpr std::string_view kUnrecognizedOption = "Unrecognized $currentDate option: ";

// Every refused "$currentDate" specification comes through here and so carries code 2 with a false
// flag. The overflow error in classify_update_fault shares the code but sets the flag to true.
std::unexpected<StorageError> bad_request(std::string message) {
  return std::unexpected(StorageError(StorageError::QueryError{2, std::move(message), false}));
}

// The dot belongs to the prefix, so "_id" and "_id.x" match while "_idx" does not.
bool starts_with_id_path(std::string_view name) {
  return name == "_id" || name.starts_with("_id.");
}

// The value that one "$currentDate" field's specification asks for.
std::expected<BsonValue, StorageError> current_date_value(const BsonValue& spec,
                                                          const BsonValue& date,
                                                          const BsonValue& timestamp) {
  // The boolean's value is not read: false asks for the date just as true does.
  if (spec.is_bool()) return date;
  if (!spec.is_document()) {
    return bad_request(
        fmt::format("{}{}", morvalen_core::bson_type_label(spec.type()), kBadTypeSuffix));
  }
  const BsonDocument& options = spec.as_document();
  // Unknown options are refused before "$type" is looked at, so {$type: "date", x: 1} fails naming
  // x. An empty document passes this loop and fails the next check with the text that asks for
  // "$type".
  for (const auto& [name, value] : options) {
    if (name != "$type") return bad_request(fmt::format("{}{}", kUnrecognizedOption, name));
  }
  const BsonValue* type = options.get("$type");
  if (type == nullptr || !type->is_string()) return bad_request(std::string(kTypeRequiredText));
  if (type->as_string() == "date") return date;
  if (type->as_string() == "timestamp") return timestamp;
  return bad_request(std::string(kTypeRequiredText));
}

// Whether some field name of the update, at any position, is an operator.
bool has_operator_field(const BsonDocument& update) {
  return std::any_of(update.begin(), update.end(),
                     [](const auto& f) { return !f.first.empty() && f.first[0] == '$'; });
}

// Whether applying `update` to a document holding `id` would change or
// remove that `_id`.
bool update_changes_id(const BsonDocument& update, const BsonValue& id) {
  // With no operator the update is the whole new document. Leaving "_id" out is no change here;
  // only a different value counts as one.
  if (!has_operator_field(update)) {
    const BsonValue* new_id = update.get("_id");
    return new_id != nullptr && !(*new_id == id);
  }
  for (const auto& [op, arg] : update) {
    // The length test skips names that no branch below could match: the shortest listed operators
    // ("$inc", "$set") have 4 characters, the longest ("$setOnInsert", "$currentDate") have 12.
    // Handling a longer operator needs a higher bound as well as a new branch.
    if (!arg.is_document() || op.size() < 4 || op.size() > 12) continue;
    const BsonDocument& fields = arg.as_document();
    if (op == "$set" || op == "$setOnInsert") {
      // Setting "_id" to the value it already has is allowed. A path inside it, such as "_id.x",
      // is refused without comparing values.
      const BsonValue* new_id = fields.get("_id");
      if (new_id != nullptr && !(*new_id == id)) return true;
      for (const auto& [name, value] : fields) {
        if (name.starts_with("_id.")) return true;
      }
    } else if (op == "$inc" || op == "$mul" || op == "$min" || op == "$max" || op == "$pop" ||
               op == "$bit" || op == "$push" || op == "$pull" || op == "$unset" ||
               op == "$pullAll" || op == "$addToSet" || op == "$currentDate") {
      // For these operators naming "_id" is enough: {$inc: {_id: 0}} counts as a change although
      // the sum would be the same.
      if (update_would_change_id(fields)) return true;
    } else if (op == "$rename") {
      // Both ends matter: a rename from "_id" would remove it, a rename onto it would overwrite
      // it.
      for (const auto& [source, target] : fields) {
        if (starts_with_id_path(source)) return true;
        if (target.is_string() && starts_with_id_path(target.as_string())) return true;
      }
    }
  }
  return false;
}

// Explains a failed operator update: the core's own error as it is, else
// the first of the error builders that recognises the failure.
StorageError classify_update_fault(Fallback fault, const BsonDocument& doc,
                                   const BsonDocument& update) {
  namespace up = morvalen_core::update;
  // Only this branch consumes the fault. The builders below do not read it; they look for the
  // cause again in the update and the document, and their order decides which error is reported
  // when several would apply.
  if (fault.is_server_error()) return query_fault(std::move(fault));
  if (auto text = up::path_conflict_error(update)) {
    return StorageError::UpdatePathConflict{std::move(*text)};
  }
  if (auto text = up::path_not_viable_error(doc, update)) {
    return StorageError::UpdatePathNotViable{std::move(*text)};
  }
  if (auto err = up::arith_type_error(doc, update)) {
    return StorageError::UpdateTypeMismatch{std::move(err->message), err->about_document};
  }
  if (auto text = up::arith_overflow_error(doc, update)) {
    return StorageError::QueryError{2, std::move(*text), true};
  }
  // No builder knew the cause, so the failure is reported as an unsupported query.
  return StorageError::QueryUnsupported{};
}

// Adds one seed (path, value), or returns the path when it is seeded twice.
std::optional<std::string> add_seed(const std::string& path, const BsonValue& value,
                                    UpsertSeeds& seeds, std::set<std::string>& seen) {
  // The insert both tests and records the path. Values are not compared, so {$and: [{a: 1}, {a:
  // 1}]} returns "a" as seeded twice although both sides agree.
  if (!seen.insert(path).second) return path;
  seeds.emplace_back(path, value);
  return std::nullopt;
}

// The seed value of an operator expression; none when it names no single
// value. Sets `twice` for an "$all" of several elements.
std::optional<BsonValue> operator_seed(const BsonDocument& ops, bool& twice) {
  // This test comes first so that an "$all" of two or more elements is reported even when an "$eq"
  // stands beside it.
  if (const BsonValue* all = ops.get("$all");
      all != nullptr && all->is_array() && all->as_array().size() > 1) {
    twice = true;
    return std::nullopt;
  }
  // An "$eq" wins over a one-element "$in" or "$all" in the same expression.
  if (const BsonValue* eq = ops.get("$eq")) return *eq;
  // A list names a value only when it has exactly one element: {$in: [5]} seeds 5, while {$in: [5,
  // 6]} and {$in: []} seed nothing. An expression such as {$gt: 3} falls through to no seed.
  for (std::string_view op : {"$in", "$all"}) {
    const BsonValue* v = ops.get(op);
    if (v != nullptr && v->is_array() && v->as_array().size() == 1) return v->as_array()[0];
  }
  return std::nullopt;
}

// All the fields must be operators. An empty document or a mixed one such as {$eq: 1, b: 2} is a
// literal, which collect_upsert_seed stores whole as the field's value.
bool is_operator_expression(const BsonValue& value) {
  if (!value.is_document() || value.as_document().empty()) return false;
  const BsonDocument& d = value.as_document();
  return std::all_of(d.begin(), d.end(),
                     [](const auto& f) { return !f.first.empty() && f.first[0] == '$'; });
}

}  // namespace

// Only the first field decides, unlike in has_operator_field, which looks at all of them. An empty
// update and a first field with an empty name both count as replacements.
bool is_replacement_update(const BsonDocument& update) {
  if (update.empty()) return true;
  const std::string& first = update.at(0).first;
  return first.empty() || first[0] != '$';
}

// A clock set before the epoch reads as 0. Fractions of a millisecond are cut off, not rounded:
// 1.9999 seconds gives 1 * 1000 + 999 = 1999.
int64_t current_date_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1000000;
}

// Rewrites "$currentDate" as plain "$set" fields, so the apply step never has to read the clock.
// At 5000 ms, {$set: {a: 1}, $inc: {n: 1}, $currentDate: {t: true}} becomes {$inc: {n: 1}, $set:
// {a: 1, t: date 5000}}. An update without "$currentDate" comes back unchanged, and one bad field
// specification fails the whole call.
std::expected<BsonDocument, StorageError> resolve_current_date(const BsonDocument& update,
                                                               int64_t now_millis) {
  const BsonValue* spec = update.get(kCurrentDate);
  if (spec == nullptr) return update;
  if (!spec->is_document()) return std::unexpected(StorageError::QueryUnsupported{});
  const BsonValue date{morvalen_core::BsonDateTime{now_millis}};
  // The timestamp keeps whole seconds only: 1700000000123 ms becomes 1700000000 with a second part
  // of 0.
  const BsonValue timestamp{
      morvalen_core::BsonTimestamp{static_cast<uint32_t>(now_millis / 1000), 0}};

  BsonDocument resolved;
  BsonDocument target;
  for (const auto& [name, value] : update) {
    if (name == kCurrentDate) continue;
    if (name == kSet) {
      if (!value.is_document()) return std::unexpected(StorageError::QueryUnsupported{});
      // The existing "$set" is held back here and appended after the loop together with the dates.
      // It therefore ends up last, wherever it stood in the update.
      target = value.as_document();
      continue;
    }
    resolved.append(name, value);
  }
  for (const auto& [field, field_spec] : spec->as_document()) {
    auto value = current_date_value(field_spec, date, timestamp);
    if (!value) return std::unexpected(std::move(value.error()));
    target.set(field, std::move(*value));
  }
  resolved.append(std::string(kSet), std::move(target));
  return resolved;
}

bool update_would_change_id(const BsonDocument& argument) {
  return std::any_of(argument.begin(), argument.end(),
                     [](const auto& f) { return starts_with_id_path(f.first); });
}

// The step captures its arguments by reference, so all three must outlive it.
// update_matching_leveled meets this by keeping the resolved update in a local until the executor
// call returns.
ApplyStep operator_update_step(const BsonDocument& update, const BsonDocument& filter,
                               const std::vector<BsonDocument>& array_filters) {
  return [&update, &filter, &array_filters](
             const BsonDocument& doc, bool insert) -> std::expected<BsonDocument, StorageError> {
    // The check runs before anything is applied, so a refused document costs no update work. A
    // document without "_id" has nothing to compare and skips it.
    if (const BsonValue* id = doc.get("_id"); id != nullptr && update_changes_id(update, *id)) {
      return std::unexpected(StorageError::ImmutableField{});
    }
    // Positional matches are worked out anew for each document, because the array elements that
    // the filter hits can differ from one document to the next.
    BsonDocument positional = morvalen_core::update::find_positional_matches(doc, filter);
    auto updated = morvalen_core::update::apply_update_with(
        doc, update, insert, std::span<const BsonDocument>(array_filters), positional);
    // The document is untouched by the failed attempt, so the error builders see the values that
    // the operators met.
    if (!updated)
      return std::unexpected(classify_update_fault(std::move(updated.error()), doc, update));
    return std::move(*updated);
  };
}

// Runs the pipeline over a batch of one document. The insert flag is ignored, so an upserted
// document takes the same path as a stored one. The pipeline and the variables are captured by
// reference and must outlive the step.
ApplyStep pipeline_update_step(const std::vector<BsonValue>& pipeline,
                               const BsonDocument& variables) {
  return [&pipeline, &variables](const BsonDocument& doc,
                                 bool) -> std::expected<BsonDocument, StorageError> {
    auto out = morvalen_core::aggregate::apply_pipeline({doc}, std::span<const BsonValue>(pipeline),
                                                        variables, nullptr);
    if (!out) return std::unexpected(query_fault(std::move(out.error())));
    // A pipeline that lets no document through leaves nothing to write, which is refused here. It
    // also keeps the front() below from reading an empty batch.
    if (out->empty()) return std::unexpected(StorageError::QueryUnsupported{});
    BsonDocument result = std::move(out->front());
    if (const BsonValue* id = doc.get("_id")) {
      // The record keeps its id key, so a changed `_id` cannot be written.
      const BsonValue* new_id = result.get("_id");
      // An "_id" that the pipeline dropped is put back, at the end of the document: {_id: 1, a: 2}
      // projected to {a: 2} is returned as {a: 2, _id: 1}.
      if (new_id == nullptr) {
        result.append("_id", *id);
      } else if (!(*new_id == *id)) {
        return std::unexpected(StorageError::ImmutableField{});
      }
    }
    return result;
  };
}

// Walks the filter for the fields that an upserted document must start with: {a: 1, $and: [{b:
// {$gt: 3}}, {c: {$in: [4]}}]} seeds a = 1 and c = 4. Returns the first path seeded twice, or
// nothing on success. The recursion shares seeds and seen, so a clash between different "$and"
// elements is found too. After a clash, seeds still holds what was gathered before it.
std::optional<std::string> collect_upsert_seed(const BsonDocument& filter, UpsertSeeds& seeds,
                                               std::set<std::string>& seen) {
  for (const auto& [name, value] : filter) {
    if (name == "$and" && value.is_array()) {
      for (const BsonValue& element : value.as_array()) {
        if (!element.is_document()) continue;
        if (auto twice = collect_upsert_seed(element.as_document(), seeds, seen)) return twice;
      }
      continue;
    }
    if (name == "$or" && value.is_array()) {
      // An "$or" with a single branch means the same as that branch. With several branches it is
      // open which one should hold, so none gives a seed.
      const BsonArray& branches = value.as_array();
      if (branches.size() == 1 && branches[0].is_document()) {
        if (auto twice = collect_upsert_seed(branches[0].as_document(), seeds, seen)) return twice;
      }
      continue;
    }
    // Other operators at this level give no seeds. An "$and" or "$or" whose value is not an array
    // also ends here.
    if (!name.empty() && name[0] == '$') continue;
    if (is_operator_expression(value)) {
      bool twice = false;
      std::optional<BsonValue> seed = operator_seed(value.as_document(), twice);
      if (twice) return name;
      if (!seed) continue;
      if (auto again = add_seed(name, *seed, seeds, seen)) return again;
      continue;
    }
    if (auto again = add_seed(name, value, seeds, seen)) return again;
  }
  return std::nullopt;
}

std::string upsert_seed_twice_message(std::string_view path) {
  return fmt::format("cannot infer query fields to set, path '{}' is matched twice", path);
}

// Puts "_id" first, then the seeded fields by name, then the others by name. With seeds z and b,
// {z: 1, _id: 7, b: 2, a: 3} becomes {_id: 7, b: 2, z: 1, a: 3}. Seed names are compared whole
// with top-level field names, so a dotted path matches no field "a" by its first part.
BsonDocument order_upserted_doc(const BsonDocument& doc,
                                const std::vector<std::string>& seed_names) {
  using Field = BsonDocument::Field;
  // Pointers into doc avoid copying fields while sorting. They hold because doc is not changed
  // before the appends below.
  std::vector<const Field*> seeded;
  std::vector<const Field*> rest;
  for (const Field& f : doc) {
    if (f.first == "_id") continue;
    bool named = std::find(seed_names.begin(), seed_names.end(), f.first) != seed_names.end();
    (named ? seeded : rest).push_back(&f);
  }
  // Names compare as plain strings, without regard to language, so "B" sorts before "a".
  auto by_name = [](const Field* a, const Field* b) { return a->first < b->first; };
  std::stable_sort(seeded.begin(), seeded.end(), by_name);
  std::stable_sort(rest.begin(), rest.end(), by_name);
  BsonDocument out;
  out.reserve(doc.size());
  if (const BsonValue* id = doc.get("_id")) out.append("_id", *id);
  for (const Field* f : seeded) out.append(f->first, f->second);
  for (const Field* f : rest) out.append(f->first, f->second);
  return out;
}

// ---- The update operations --------------------------------------------------

std::expected<UpdateOutcome, StorageError> Storage::update_matching(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument& update, bool multi, bool upsert,
    const std::vector<BsonDocument>& array_filters, const BsonDocument& variables,
    const morvalen_core::collation::Collation* collation, const BsonDocument* validator,
    bool return_new) {
  auto ticket = write_tickets().acquire();
  // The false is the moderate argument; the replacement test and the date resolution happen in the
  // called method.
  return update_matching_leveled(db, coll, filter, update, multi, upsert, array_filters, variables,
                                 collation, validator, false, return_new);
}

std::expected<UpdateOutcome, StorageError> Storage::update_matching_leveled(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument& update, bool multi, bool upsert,
    const std::vector<BsonDocument>& array_filters, const BsonDocument& variables,
    const morvalen_core::collation::Collation* collation, const BsonDocument* validator,
    bool moderate, bool return_new) {
  auto ticket = write_tickets().acquire();
  const bool replacement = is_replacement_update(update);
  // One clock reading for every field, kept across repeated transactions.
  std::optional<BsonDocument> resolved_storage;
  // Points at the caller's update, or at the local copy when "$currentDate" had to be resolved.
  // Either one lives until this method returns, which the request and the apply step below both
  // rely on.
  const BsonDocument* resolved = &update;
  if (update.contains(kCurrentDate)) {
    auto r = resolve_current_date(update, current_date_millis());
    if (!r) return std::unexpected(std::move(r.error()));
    resolved_storage = std::move(*r);
    resolved = &*resolved_storage;
  }
  UpdateRequest request{.db = db,
                        .coll = coll,
                        .filter = &filter,
                        .variables = &variables,
                        .collation = collation,
                        .multi = multi,
                        .upsert = upsert,
                        .replacement = replacement,
                        .update = resolved,
                        .has_array_filters = !array_filters.empty(),
                        .validator = validator,
                        .moderate = moderate,
                        .return_new = return_new};
  // The step gets the resolved update, the same document that the request points at, so the
  // executor and the step agree on the dates.
  return update_matching_core(request, operator_update_step(*resolved, filter, array_filters));
}

// Pipeline form of the update: the request carries a null update and is never a replacement, so
// the change is described by the apply step alone. The "$currentDate" resolution does not take
// place here.
std::expected<UpdateOutcome, StorageError> Storage::update_matching_pipeline(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const std::vector<BsonValue>& pipeline, bool multi, bool upsert, const BsonDocument& variables,
    const morvalen_core::collation::Collation* collation, const BsonDocument* validator,
    bool moderate, bool return_new) {
  auto ticket = write_tickets().acquire();
  UpdateRequest request{.db = db,
                        .coll = coll,
                        .filter = &filter,
                        .variables = &variables,
                        .collation = collation,
                        .multi = multi,
                        .upsert = upsert,
                        .replacement = false,
                        .update = nullptr,
                        .validator = validator,
                        .moderate = moderate,
                        .return_new = return_new};
  return update_matching_core(request, pipeline_update_step(pipeline, variables));
}

}  // namespace morvalen_storage
