// The $lookup stage: the join of each input document with the documents of
// another collection, through an index on the foreign field when there is
// one, else over one in-memory copy of that collection.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "aggregate_foreign.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::aggregate::Unwinder;
using Collation = morvalen_core::collation::Collation;
using Run = std::expected<Documents, CommandError>;

constexpr std::string_view kNeedsDocument = "$lookup requires a document spec";
constexpr std::string_view kNeedsFrom = "$lookup requires 'from' (string)";
constexpr std::string_view kNeedsAs = "$lookup requires 'as' (string)";
constexpr std::string_view kNeedsFields = "$lookup requires localField+foreignField or pipeline";
constexpr std::string_view kLetFailed = "$lookup let expression not supported";

// Distinct local values that one indexed read serves. The read tests each
// document it fetches against the whole `$in` list, so the list stays
// short: past this size that test costs more than the saved calls.
constexpr size_t kIndexedBatch = 64;

const BsonValue kNull;

std::unexpected<CommandError> bad_value(std::string_view message) {
  return std::unexpected(CommandError::bad_value(std::string(message)));
}

bool values_equal(const BsonValue& a, const BsonValue& b) {
  if (morvalen_core::order::is_comparable(a) && morvalen_core::order::is_comparable(b)) {
    return morvalen_core::order::cmp(a, b) == 0;
  }
  return a == b;
}

struct LookupSpec {
  std::string from;
  std::string as;
  const std::string* local = nullptr;
  const std::string* foreign = nullptr;
  const BsonArray* pipeline = nullptr;
  const BsonDocument* let = nullptr;
};

std::expected<LookupSpec, CommandError> parse_spec(const BsonValue* spec) {
  if (!spec || !spec->is_document()) return bad_value(kNeedsDocument);
  const BsonDocument& d = spec->as_document();
  const BsonValue* from = d.get("from");
  if (!from || !from->is_string()) return bad_value(kNeedsFrom);
  const BsonValue* as = d.get("as");
  if (!as || !as->is_string()) return bad_value(kNeedsAs);
  // An `as` path of more components than a document may nest.
  if (morvalen_core::aggregate::path_nests_too_deep(as->as_string())) {
    return nesting_too_deep("$lookup");
  }
  LookupSpec out{from->as_string(), as->as_string()};
  if (const BsonValue* v = d.get("localField"); v && v->is_string()) out.local = &v->as_string();
  if (const BsonValue* v = d.get("foreignField"); v && v->is_string()) {
    out.foreign = &v->as_string();
  }
  if (const BsonValue* v = d.get("pipeline"); v && v->is_array()) out.pipeline = &v->as_array();
  if (const BsonValue* v = d.get("let"); v && v->is_document()) out.let = &v->as_document();
  return out;
}

// An ascending index whose first field is the foreign field serves the
// equality form; geo, text, hashed or double-valued keys do not.
std::expected<bool, CommandError> has_usable_index(storage::Storage& storage, std::string_view db,
                                                   std::string_view coll,
                                                   std::string_view foreign) {
  auto indexes = storage.list_indexes(db, coll);
  if (!indexes) return std::unexpected(util::command_error_during(indexes.error(), ""));
  for (const auto& index : *indexes) {
    const BsonValue* key = index.get("key");
    if (!key || !key->is_document() || key->as_document().empty()) continue;
    const BsonDocument& pattern = key->as_document();
    if (pattern.at(0).first != foreign) continue;
    const bool plain = std::all_of(pattern.begin(), pattern.end(), [](const auto& field) {
      const BsonValue& v = field.second;
      const int64_t n = v.is_int32() ? v.as_int32() : v.is_int64() ? v.as_int64() : 0;
      return n == 1 || n == -1;
    });
    if (plain) return true;
  }
  return false;
}

// The foreign documents, in foreign order, that join `local`.
BsonArray matches_of(const Documents& foreign_docs, const ForeignIndex& index,
                     const BsonValue* local, std::string_view foreign_field) {
  BsonArray out;
  for (size_t pos : index.candidates(local)) {
    const BsonDocument& f = foreign_docs[pos];
    if (lookup_match(local, morvalen_core::paths::get_path(f, foreign_field))) out.emplace_back(f);
  }
  return out;
}

// The sub-pipeline's variables: the enclosing ones with the stage's `let`
// values over them, each evaluated against the enclosing variables only.
std::expected<BsonDocument, CommandError> let_vars(const BsonDocument* let, const BsonDocument& doc,
                                                   const BsonDocument& vars,
                                                   std::optional<std::string_view> ns) {
  BsonDocument out = vars;
  if (!let) return out;
  for (const auto& [name, expr] : *let) {
    auto value = morvalen_core::expressions::eval(expr, {doc, vars});
    if (!value) {
      return std::unexpected(
          stage_expression_error(value.error(), kLetFailed, ns, doc, expr, vars));
    }
    out.set(name, std::move(*value));
  }
  return out;
}

// Whether an indexed read's `$in` list may hold `v`: a regex there is read
// as a pattern and a document with operator names is refused, so such
// values are read through their own equality filter instead.
bool fits_in_list(const BsonValue& v) {
  if (v.type() == morvalen_core::BsonType::kRegex) return false;
  if (v.is_undefined()) return false;
  if (!v.is_document()) return true;
  for (const auto& [name, inner] : v.as_document()) {
    if (!name.empty() && name[0] == '$') return false;
  }
  return true;
}

// The exact encoding of one value (its type, then its bytes), built
// without a document around it: two values share a key only when they
// encode the same.
std::string exact_key(const BsonValue& v) {
  std::string key;
  morvalen_core::append_element(key, "", v);
  return key;
}

void for_each_probe(const BsonValue* local, auto&& fn) {
  const BsonValue& v = local ? *local : kNull;
  if (!v.is_array()) {
    fn(v);
    return;
  }
  for (const auto& element : v.as_array()) fn(element);
}

// The joined arrays of single (non-array) local values already read, kept
// while their documents fit a byte budget: a value that many input
// documents share is read once. Keyed by the exact encoding of the value.
class JoinMemo {
 public:
  static constexpr size_t kBudgetBytes = size_t{64} << 20;

  static std::optional<std::string> key_of(const BsonValue* local) {
    if (local && local->is_array()) return std::nullopt;
    return exact_key(local ? *local : kNull);
  }
  const BsonArray* find(const std::string& key) const {
    auto it = joined_.find(key);
    return it == joined_.end() ? nullptr : &it->second;
  }
  void remember(std::string key, const BsonArray& joined, size_t bytes) {
    if (used_ + bytes > kBudgetBytes || joined_.contains(key)) return;
    used_ += bytes;
    joined_.emplace(std::move(key), joined);
  }

 private:
  std::unordered_map<std::string, BsonArray> joined_;
  size_t used_ = 0;
};

// Where each document's join goes: into the document at `as`, or, with
// the $unwind that follows taken in, straight to that stage's outputs, so
// that the array is never built and the documents are not walked twice.
class JoinOutput {
 public:
  JoinOutput(std::string_view as, const Unwinder* unwind, size_t docs)
      : as_(as), unwind_(unwind) {
    if (unwind_) out_.reserve(docs);
  }

  // Joins `doc` with `joined`; `doc` may be moved away.
  std::expected<void, CommandError> place(BsonDocument& doc, BsonArray joined) {
    if (!unwind_) {
      set_field_path(doc, as_, std::move(joined));
      return {};
    }
    prepare(doc);
    return checked(unwind_->add_elements(std::move(doc), std::move(joined), out_));
  }
  // As place, with a join remembered elsewhere: it is copied into place.
  std::expected<void, CommandError> place_copy(BsonDocument& doc, const BsonArray& joined) {
    if (!unwind_) {
      set_field_path(doc, as_, joined);
      return {};
    }
    prepare(doc);
    return checked(unwind_->add_copies(std::move(doc), joined, out_));
  }

  Documents finish(Documents docs) { return unwind_ ? std::move(out_) : std::move(docs); }

 private:
  // The path made as the stage makes it (documents all the way), holding
  // a null where the array would stand.
  void prepare(BsonDocument& doc) const { set_field_path(doc, as_, BsonValue()); }
  // The engine's refusal, as the $unwind stage run on its own words it.
  static std::expected<void, CommandError> checked(morvalen_core::aggregate::Result<void> r) {
    if (r) return {};
    return std::unexpected(CommandError::make(
        2, util::error_code_name(2),
        "aggregation pipeline uses a stage or operator not supported by the Core server"));
  }

  std::string_view as_;
  const Unwinder* unwind_;
  Documents out_;
};

// The equality form over an index on the foreign field. Input documents
// share the reads: one `$in` over the distinct local values of a batch (and
// one equality read per value the list cannot hold). The reads return a
// superset of the joins (`$in` also matches whole arrays, and a missing
// field as null), which lookup_match then narrows, so this path joins
// exactly as the scan path does.
Run lookup_indexed(const LookupSpec& spec, Documents docs, std::string_view db,
                   storage::Storage& storage, const Unwinder* unwind) {
  // Memo hits wait in `waiting` too, so that joins are placed in input
  // order; this many waiting place theirs even when no read is due.
  constexpr size_t kMostWaiting = 1024;
  const std::string& local_field = *spec.local;
  const std::string& foreign_field = *spec.foreign;
  JoinOutput output(spec.as, unwind, docs.size());
  JoinMemo memo;
  // Input documents since the last read, in order, each with its
  // remembered join, or null when it waits for the next read.
  std::vector<std::pair<size_t, const BsonArray*>> waiting;
  bool reads_due = false;
  BsonArray in_list;
  std::vector<BsonValue> own_reads;
  // Exact encodings: the group key would fold documents whose fields
  // differ in order, which the read must still see apart.
  std::unordered_set<std::string> probed;

  auto flush = [&]() -> std::expected<void, CommandError> {
    if (waiting.empty()) return {};
    Documents found;
    std::vector<size_t> found_bytes;
    std::unordered_set<std::string> found_ids;
    auto read = [&](BsonDocument filter) -> std::expected<void, CommandError> {
      auto raw = storage.find(db, spec.from, filter, nullptr, nullptr);
      if (!raw) return std::unexpected(util::command_error_during(raw.error(), ""));
      std::vector<size_t> sizes;
      for (const auto& r : *raw) sizes.push_back(r.size());
      auto got = util::decode_docs(std::move(*raw));
      if (!got) return std::unexpected(std::move(got.error()));
      for (size_t i = 0; i < got->size(); ++i) {
        BsonDocument& d = (*got)[i];
        const BsonValue* id = d.get("_id");
        if (!found_ids.insert(exact_key(id ? *id : kNull)).second) continue;
        found.push_back(std::move(d));
        found_bytes.push_back(sizes[i]);
      }
      return {};
    };
    if (!in_list.empty()) {
      BsonDocument filter;
      filter.append(foreign_field, BsonDocument{{"$in", std::move(in_list)}});
      if (auto r = read(std::move(filter)); !r) return r;
    }
    for (auto& v : own_reads) {
      BsonDocument filter;
      filter.append(foreign_field, BsonDocument{{"$eq", std::move(v)}});
      if (auto r = read(std::move(filter)); !r) return r;
    }
    std::optional<ForeignIndex> index;
    if (reads_due) index.emplace(found, foreign_field, true);
    for (const auto& [i, remembered] : waiting) {
      if (remembered) {
        if (auto r = output.place_copy(docs[i], *remembered); !r) return r;
        continue;
      }
      const BsonValue* local = morvalen_core::paths::get_path(docs[i], local_field);
      BsonArray joined;
      size_t bytes = 0;
      for (size_t pos : index->candidates(local)) {
        if (!lookup_match(local, morvalen_core::paths::get_path(found[pos], foreign_field))) {
          continue;
        }
        joined.emplace_back(found[pos]);
        bytes += found_bytes[pos];
      }
      if (auto key = JoinMemo::key_of(local)) memo.remember(std::move(*key), joined, bytes);
      if (auto r = output.place(docs[i], std::move(joined)); !r) return r;
    }
    waiting.clear();
    reads_due = false;
    in_list = BsonArray();
    own_reads.clear();
    probed.clear();
    return {};
  };

  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    const BsonValue* local = morvalen_core::paths::get_path(docs[i], local_field);
    const BsonArray* remembered = nullptr;
    if (auto key = JoinMemo::key_of(local)) remembered = memo.find(*key);
    waiting.emplace_back(i, remembered);
    if (!remembered) {
      reads_due = true;
      for_each_probe(local, [&](const BsonValue& v) {
        if (!probed.insert(exact_key(v)).second) return;
        if (fits_in_list(v)) {
          in_list.push_back(v);
        } else {
          own_reads.push_back(v);
        }
      });
    }
    if (probed.size() >= kIndexedBatch || waiting.size() >= kMostWaiting) {
      if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
    }
  }
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  return output.finish(std::move(docs));
}

Run lookup_scan(const LookupSpec& spec, Documents docs, std::string_view db,
                const BsonDocument& vars, storage::Storage& storage, const Collation* collation,
                std::optional<std::string_view> ns, const Unwinder* unwind) {
  auto read = read_foreign(storage, db, spec.from, "$lookup", vars, collation);
  if (!read) return std::unexpected(std::move(read.error()));
  const Documents foreign_docs = std::move(*read);
  const bool equality = spec.local && spec.foreign;
  if (!spec.pipeline && !equality && !docs.empty()) return bad_value(kNeedsFields);
  std::optional<ForeignIndex> index;
  if (equality) index.emplace(foreign_docs, *spec.foreign, true);

  const BsonDocument no_command;
  const std::optional<BsonDocument> no_metadata;
  JoinOutput output(spec.as, unwind, docs.size());
  for (auto& doc : docs) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    const BsonValue* local = equality ? morvalen_core::paths::get_path(doc, *spec.local) : nullptr;
    if (!spec.pipeline) {
      auto placed = output.place(doc, matches_of(foreign_docs, *index, local, *spec.foreign));
      if (!placed) return std::unexpected(std::move(placed.error()));
      continue;
    }
    auto sub_vars = let_vars(spec.let, doc, vars, ns);
    if (!sub_vars) return std::unexpected(std::move(sub_vars.error()));
    Documents candidates;
    if (equality) {
      for (auto& v : matches_of(foreign_docs, *index, local, *spec.foreign)) {
        candidates.push_back(std::move(v.as_document()));
      }
    } else {
      candidates = foreign_docs;
    }
    RunInput nested{db, spec.from, *sub_vars, storage, collation, no_command, no_metadata};
    auto result = run_segmented(std::move(candidates), *spec.pipeline, nested);
    if (!result) return std::unexpected(std::move(result.error()));
    BsonArray out;
    out.reserve(result->size());
    for (auto& d : *result) out.emplace_back(std::move(d));
    // The sub-pipeline may return its input wrapped, and each such join
    // nests the document deeper.
    BsonValue joined(std::move(out));
    if (!morvalen_core::aggregate::check_write_depth("$lookup", spec.as, joined)) {
      return nesting_too_deep("$lookup");
    }
    auto placed = output.place(doc, std::move(joined.as_array()));
    if (!placed) return std::unexpected(std::move(placed.error()));
  }
  return output.finish(std::move(docs));
}

}  // namespace

// ---------------------------------------------------------------------------
// Foreign reads.

namespace {

// The stages that work on the documents they are given and nothing else.
bool keeps_to_its_input(const BsonValue& stage) {
  static constexpr std::string_view kContained[] = {
      "$match",   "$project",     "$addFields", "$set",        "$unset",       "$limit",
      "$skip",    "$count",       "$sort",      "$unwind",     "$replaceRoot", "$replaceWith",
      "$group",   "$sortByCount", "$bucket",    "$bucketAuto", "$redact",      "$setWindowFields",
      "$densify", "$fill",        "$sample"};
  // A stage of another shape is the engine's to refuse.
  if (!stage.is_document() || stage.as_document().size() != 1) return true;
  return std::ranges::find(kContained, stage.as_document().at(0).first) != std::end(kContained);
}

}  // namespace

std::unexpected<CommandError> nesting_too_deep(std::string_view stage) {
  constexpr int32_t code = morvalen_core::aggregate::kNestingTooDeepCode;
  return std::unexpected(
      CommandError::make(code, util::error_code_name(code),
                         fmt::format("{} result exceeds the maximum nesting depth of {}", stage,
                                     morvalen_core::kMaxBsonDepth)));
}

std::expected<Documents, CommandError> read_foreign(storage::Storage& storage, std::string_view db,
                                                    std::string_view coll, std::string_view stage,
                                                    const BsonDocument& vars,
                                                    const Collation* collation) {
  const ResolvedView view = resolve_view(storage, db, coll, {});
  if (!std::ranges::all_of(view.pipeline, keeps_to_its_input)) {
    return bad_value(
        fmt::format("{} cannot read the view {}.{}: its pipeline reads or writes another namespace",
                    stage, db, coll));
  }
  auto raw = storage.find(db, view.collection, BsonDocument{}, nullptr, nullptr);
  if (!raw) return std::unexpected(util::command_error_during(raw.error(), ""));
  auto docs = util::decode_docs(std::move(*raw));
  if (!docs || view.pipeline.empty()) return docs;
  const BsonDocument no_command;
  const std::optional<BsonDocument> no_metadata;
  const RunInput nested{db, view.collection, vars, storage, collation, no_command, no_metadata};
  return run_segmented(std::move(*docs), view.pipeline, nested);
}

// ---------------------------------------------------------------------------
// ForeignIndex.

ForeignIndex::ForeignIndex(const Documents& docs, std::string_view path, bool missing_as_null)
    : count_(docs.size()) {
  for (size_t pos = 0; pos < docs.size(); ++pos) {
    const BsonValue* v = morvalen_core::paths::get_path(docs[pos], path);
    if (!v) {
      if (missing_as_null) add(kNull, pos);
      continue;
    }
    if (!v->is_array()) {
      add(*v, pos);
      continue;
    }
    for (const auto& element : v->as_array()) add(element, pos);
  }
}

void ForeignIndex::add(const BsonValue& value, size_t pos) {
  auto key = morvalen_core::group::gkey(value);
  std::vector<size_t>& slot = key ? by_key_[std::move(*key)] : unkeyed_;
  if (slot.empty() || slot.back() != pos) slot.push_back(pos);
}

std::vector<size_t> ForeignIndex::candidates(const BsonValue* probe) const {
  std::vector<size_t> out;
  bool every = false;
  for_each_probe(probe, [&](const BsonValue& v) {
    if (every) return;
    auto key = morvalen_core::group::gkey(v);
    if (!key) {
      every = true;
      return;
    }
    if (auto it = by_key_.find(*key); it != by_key_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  });
  if (every) {
    out.resize(count_);
    for (size_t i = 0; i < count_; ++i) out[i] = i;
    return out;
  }
  const bool probed = probe == nullptr || !probe->is_array() || !probe->as_array().empty();
  if (probed) out.insert(out.end(), unkeyed_.begin(), unkeyed_.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Public entry points.

bool lookup_match(const BsonValue* local, const BsonValue* foreign) {
  const BsonValue& l = local ? *local : kNull;
  const BsonValue& f = foreign ? *foreign : kNull;
  auto any_equal_to = [](const BsonArray& elements, const BsonValue& v) {
    return std::any_of(elements.begin(), elements.end(),
                       [&](const BsonValue& e) { return values_equal(e, v); });
  };
  if (l.is_array() && f.is_array()) {
    return std::any_of(l.as_array().begin(), l.as_array().end(),
                       [&](const BsonValue& e) { return any_equal_to(f.as_array(), e); });
  }
  if (l.is_array()) return any_equal_to(l.as_array(), f);
  if (f.is_array()) return any_equal_to(f.as_array(), l);
  return values_equal(l, f);
}

void set_field_path(BsonDocument& doc, std::string_view path, BsonValue value) {
  BsonDocument* current = &doc;
  for (;;) {
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      current->set(path, std::move(value));
      return;
    }
    const std::string_view head = path.substr(0, dot);
    BsonValue* step = current->get(head);
    if (!step || !step->is_document()) {
      current->set(head, BsonDocument{});
      step = current->get(head);
    }
    current = &step->as_document();
    path.remove_prefix(dot + 1);
  }
}

std::expected<Documents, CommandError> apply_lookup(const BsonValue* spec, Documents docs,
                                                    std::string_view db, const BsonDocument& vars,
                                                    storage::Storage& storage,
                                                    const Collation* collation,
                                                    std::optional<std::string_view> ns,
                                                    const Unwinder* unwind) {
  auto parsed = parse_spec(spec);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->local && parsed->foreign && !parsed->pipeline &&
      resolve_view(storage, db, parsed->from, {}).collection == parsed->from) {
    auto indexed = has_usable_index(storage, db, parsed->from, *parsed->foreign);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    if (*indexed) return lookup_indexed(*parsed, std::move(docs), db, storage, unwind);
  }
  return lookup_scan(*parsed, std::move(docs), db, vars, storage, collation, ns, unwind);
}

std::optional<Unwinder> unwind_of_lookup(const BsonValue& lookup, const BsonValue& next) {
  if (!lookup.is_document() || !next.is_document() || next.as_document().size() != 1) {
    return std::nullopt;
  }
  const auto& [name, spec] = next.as_document().at(0);
  if (name != "$unwind") return std::nullopt;
  const BsonValue* as = lookup.as_document().get("as");
  if (as == nullptr || !as->is_string()) return std::nullopt;
  auto unwinder = Unwinder::for_stage(spec);
  if (!unwinder || unwinder->path() != as->as_string()) return std::nullopt;
  return unwinder;
}

}  // namespace morvalen_commands::aggregate
