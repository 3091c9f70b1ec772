// The $lookup stage: the join of each input document with the documents of
// another collection, through an index on the foreign field when there is
// one, else over one in-memory copy of that collection.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "aggregate_foreign.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/group.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/sortkey.h"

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

// The first name of a dotted path.
std::string first_name(std::string_view path) { return std::string(path.substr(0, path.find('.'))); }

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

// What the foreign collection's indexes offer the equality form.
struct IndexFit {
  // An ascending or descending index whose first field is the foreign
  // field serves it; geo, text, hashed or double-valued keys do not.
  bool usable = false;
  // Every index led by the foreign field has that field alone, so that an
  // equality read gives the documents of one value in record order.
  bool single_field = true;
};

std::expected<IndexFit, CommandError> index_fit(storage::Storage& storage, std::string_view db,
                                                std::string_view coll, std::string_view foreign) {
  auto indexes = storage.list_indexes(db, coll);
  if (!indexes) return std::unexpected(util::command_error_during(indexes.error(), ""));
  IndexFit fit;
  for (const auto& index : *indexes) {
    const BsonValue* key = index.get("key");
    if (!key || !key->is_document() || key->as_document().empty()) continue;
    const BsonDocument& pattern = key->as_document();
    if (pattern.at(0).first != foreign) continue;
    if (pattern.size() > 1) fit.single_field = false;
    const bool plain = std::all_of(pattern.begin(), pattern.end(), [](const auto& field) {
      const BsonValue& v = field.second;
      const int64_t n = v.is_int32() ? v.as_int32() : v.is_int64() ? v.as_int64() : 0;
      return n == 1 || n == -1;
    });
    if (plain) fit.usable = true;
  }
  return fit;
}

// The foreign documents, in foreign order, that join `local`.
BsonArray matches_of(const Documents& foreign_docs, const ForeignIndex& index,
                     const BsonValue* local, std::string_view foreign_field) {
  BsonArray out;
  if (auto integers = index.integer_candidates(local)) {
    out.reserve(integers->size());
    for (size_t pos : *integers) out.emplace_back(foreign_docs[pos]);
    return out;
  }
  for (size_t pos : index.candidates(local)) {
    const BsonDocument& f = foreign_docs[pos];
    if (lookup_match(local, morvalen_core::paths::get_path(f, foreign_field))) out.emplace_back(f);
  }
  return out;
}

// Their positions instead: those of an integer column are the index's own
// (`scratch` untouched), the others are kept in `scratch`.
std::span<const size_t> positions_of(const Documents& foreign_docs, const ForeignIndex& index,
                                     const BsonValue* local, std::string_view foreign_field,
                                     std::vector<size_t>& scratch) {
  if (auto integers = index.integer_candidates(local)) return *integers;
  scratch = index.candidates(local);
  std::erase_if(scratch, [&](size_t pos) {
    return !lookup_match(local, morvalen_core::paths::get_path(foreign_docs[pos], foreign_field));
  });
  return scratch;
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

// The joined arrays of local values already read, kept while their
// documents fit a byte budget: a value that many input documents share is
// read once. Keyed by the exact encoding of the value (an array's by its
// elements in order, which its join follows).
class JoinMemo {
 public:
  static constexpr size_t kBudgetBytes = size_t{64} << 20;

  static std::optional<std::string> key_of(const BsonValue* local) {
    return exact_key(local ? *local : kNull);
  }
  BsonArray* find(const std::string& key) {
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

// The engine's refusal of an unwound document, as the $unwind stage run
// on its own words it.
std::unexpected<CommandError> unwind_refusal() {
  return std::unexpected(CommandError::make(
      2, util::error_code_name(2),
      "aggregation pipeline uses a stage or operator not supported by the Core server"));
}

// The $group after the unwound join, fed each (input document, match)
// pair as the one document the $unwind would make. The common document is
// built in place: the match is lent to the input document's `as` field and
// taken back, so that neither is copied, and both stand as they were after
// each feed. Once the group refuses a document the feed stops, and the
// caller runs the stages in turn over the untouched input, so that errors
// come as they would without the feed.
class GroupFeed {
 public:
  GroupFeed(morvalen_core::group::Grouper grouper, std::string_view as, const Unwinder& unwind)
      : grouper_(std::move(grouper)),
        as_(as),
        unwind_(unwind),
        simple_as_(as.find('.') == std::string_view::npos) {}

  // Feeds `doc` joined with the `count` documents `match(j)` lends. An
  // error when the unwind or the group refused; `refused()` tells the
  // group's refusal, whose error is only a signal to run the stages in
  // turn.
  template <typename Match>
  std::expected<void, CommandError> feed(BsonDocument& doc, size_t count, Match&& match) {
    if (refused_) return refusal();
    if (count == 0 && !unwind_.preserves()) return {};
    const bool lent = simple_as_ && !unwind_.has_index_field() && count > 0 &&
                      doc.get(as_) == nullptr;
    if (!lent) return feed_copies(doc, count, match);
    // The field's document is the one kept from the last feed: a fresh
    // one per input document would cost an allocation each.
    doc.append(std::string(as_), std::move(spare_));
    BsonValue& field = doc.at(doc.size() - 1).second;
    BsonDocument& slot = field.as_document();
    bool ok = true;
    for (size_t j = 0; j < count && ok; ++j) {
      BsonDocument& m = match(j);
      slot = std::move(m);
      ok = grouper_.add(doc).has_value();
      m = std::move(slot);
      slot.clear();
    }
    spare_ = std::move(field);
    doc.remove_at(doc.size() - 1);
    if (!ok) refused_ = true;
    return ok ? std::expected<void, CommandError>() : refusal();
  }

  bool refused() const { return refused_; }
  morvalen_core::group::Grouper& grouper() { return grouper_; }

 private:
  // Any other shape (the field there already, an index field, a dotted
  // path, nothing joined): the $unwind's own outputs, from copies.
  template <typename Match>
  std::expected<void, CommandError> feed_copies(const BsonDocument& doc, size_t count,
                                                Match&& match) {
    BsonArray joined;
    joined.reserve(count);
    for (size_t j = 0; j < count; ++j) joined.emplace_back(match(j));
    BsonDocument copy = doc;
    set_field_path(copy, as_, BsonValue());
    Documents out;
    if (!unwind_.add_elements(std::move(copy), std::move(joined), out)) return unwind_refusal();
    for (const BsonDocument& d : out) {
      if (!grouper_.add(d)) {
        refused_ = true;
        return refusal();
      }
    }
    return {};
  }
  static std::unexpected<CommandError> refusal() {
    return std::unexpected(CommandError::make(2, util::error_code_name(2), "$group refused"));
  }

  morvalen_core::group::Grouper grouper_;
  std::string_view as_;
  const Unwinder& unwind_;
  bool simple_as_;
  bool refused_ = false;
  BsonValue spare_{BsonDocument{}};
};

// Where each document's join goes: into the document at `as`, or, with
// the $unwind that follows taken in, straight to that stage's outputs, so
// that the array is never built and the documents are not walked twice;
// or, with the $group after that taken in too, straight to the group.
class JoinOutput {
 public:
  JoinOutput(std::string_view as, const Unwinder* unwind, size_t docs, GroupFeed* group = nullptr)
      : as_(as), unwind_(unwind), group_(group) {
    if (unwind_ && !group_) out_.reserve(docs);
  }

  // Joins `doc` with `joined`; `doc` may be moved away, except when fed
  // to a group, which leaves it as it was.
  std::expected<void, CommandError> place(BsonDocument& doc, BsonArray joined) {
    if (group_) return fed(doc, joined);
    if (!unwind_) {
      set_field_path(doc, as_, std::move(joined));
      return {};
    }
    prepare(doc);
    return checked(unwind_->add_elements(std::move(doc), std::move(joined), out_));
  }
  // As place, with a join remembered elsewhere: it is copied into place,
  // or lent to the group and taken back.
  std::expected<void, CommandError> place_copy(BsonDocument& doc, BsonArray& joined) {
    if (group_) return fed(doc, joined);
    if (!unwind_) {
      set_field_path(doc, as_, joined);
      return {};
    }
    prepare(doc);
    return checked(unwind_->add_copies(std::move(doc), joined, out_));
  }
  // As place, joining the documents of `foreign` at `positions`.
  std::expected<void, CommandError> place_of(BsonDocument& doc, Documents& foreign,
                                             std::span<const size_t> positions) {
    if (group_) {
      return group_->feed(doc, positions.size(),
                          [&](size_t j) -> BsonDocument& { return foreign[positions[j]]; });
    }
    BsonArray joined;
    joined.reserve(positions.size());
    for (size_t pos : positions) joined.emplace_back(foreign[pos]);
    return place(doc, std::move(joined));
  }

  Documents finish(Documents& docs) {
    if (group_) return {};
    return unwind_ ? std::move(out_) : std::move(docs);
  }

 private:
  std::expected<void, CommandError> fed(BsonDocument& doc, BsonArray& joined) {
    return group_->feed(doc, joined.size(),
                        [&](size_t j) -> BsonDocument& { return joined[j].as_document(); });
  }
  // The path made as the stage makes it (documents all the way), holding
  // a null where the array would stand.
  void prepare(BsonDocument& doc) const { set_field_path(doc, as_, BsonValue()); }
  static std::expected<void, CommandError> checked(morvalen_core::aggregate::Result<void> r) {
    if (r) return {};
    return unwind_refusal();
  }

  std::string_view as_;
  const Unwinder* unwind_;
  GroupFeed* group_;
  Documents out_;
};

// Whether a single local value is read through the hashed copy below: a
// value that an index read takes by its key alone. Such a read gives the
// documents of that one key in record order, which is the order the
// collection's own read keeps, so both join the same documents in the same
// order. An array is read as a `$in`, ordered by its elements first, and a
// regex, an undefined, an operator document or a value without a sort key
// is read in ways of its own (or refused); those keep the index reads.
bool hash_answers(const BsonValue* local) {
  if (local == nullptr) return true;
  switch (local->type()) {
    case morvalen_core::BsonType::kNull:
    case morvalen_core::BsonType::kDouble:
    case morvalen_core::BsonType::kInt32:
    case morvalen_core::BsonType::kInt64:
    case morvalen_core::BsonType::kDecimal128:
    case morvalen_core::BsonType::kString:
    case morvalen_core::BsonType::kBoolean:
    case morvalen_core::BsonType::kDateTime:
    case morvalen_core::BsonType::kObjectId:
    case morvalen_core::BsonType::kTimestamp:
    case morvalen_core::BsonType::kBinary:
    case morvalen_core::BsonType::kMinKey:
    case morvalen_core::BsonType::kMaxKey:
      return true;
    case morvalen_core::BsonType::kDocument:
      return fits_in_list(*local) && morvalen_core::sortkey::encode_value(*local).has_value();
    default:
      return false;
  }
}

// The foreign collection read once, in store order, to be hashed by the
// foreign field: for a local side at least as large, one pass over the
// collection costs less than an index read per distinct local value.
// Reads it when the local side (`local_docs` documents) is
// at least as large as the foreign collection and every index led by the
// foreign field has it alone; none otherwise.
std::expected<std::optional<Documents>, CommandError> read_hashed(
    storage::Storage& storage, std::string_view db, std::string_view from,
    std::string_view foreign_field, const IndexFit& fit, size_t local_docs,
    const std::set<std::string, std::less<>>* fields) {
  if (!fit.single_field) return std::nullopt;
  auto count = storage.count_matching(db, from, BsonDocument{});
  if (!count) return std::unexpected(util::command_error_during(count.error(), ""));
  if (*count > local_docs) return std::nullopt;
  Documents out;
  out.reserve(*count);
  std::optional<CommandError> failed;
  auto restart = [&] {
    out.clear();
    failed.reset();
  };
  auto visit = [&](std::string_view bytes) {
    if (fields) {
      auto doc = util::decode_doc_minimal(bytes, *fields);
      if (!doc) {
        failed = std::move(doc.error());
        return false;
      }
      out.push_back(std::move(*doc));
      return true;
    }
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc) {
      failed = util::minimal_decode_err(doc.error());
      return false;
    }
    out.push_back(std::move(*doc));
    return true;
  };
  const BsonDocument no_vars;
  auto read = storage.visit_collated(db, from, BsonDocument{}, nullptr, nullptr, no_vars,
                                     restart, visit);
  if (!read) return std::unexpected(util::command_error_during(read.error(), ""));
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// The equality form over an index on the foreign field. Input documents
// share the reads: one `$in` over the distinct local values of a batch (and
// one equality read per value the list cannot hold). The reads return a
// superset of the joins (`$in` also matches whole arrays, and a missing
// field as null), which lookup_match then narrows, so this path joins
// exactly as the scan path does. With `hashed` (the whole foreign
// collection), the single values that hash_answers takes join through it,
// and only the others are read.
Run lookup_indexed(const LookupSpec& spec, Documents& docs, std::string_view db,
                   storage::Storage& storage, const Unwinder* unwind, Documents* hashed,
                   GroupFeed* group = nullptr) {
  // Memo hits wait in `waiting` too, so that joins are placed in input
  // order; this many waiting place theirs even when no read is due.
  constexpr size_t kMostWaiting = 1024;
  const std::string& local_field = *spec.local;
  const std::string& foreign_field = *spec.foreign;
  JoinOutput output(spec.as, unwind, docs.size(), group);
  std::optional<ForeignIndex> hash;
  if (hashed) hash.emplace(*hashed, foreign_field, true);
  JoinMemo memo;
  // Input documents since the last read, in order, each with its
  // remembered join, or null when it waits for the next read or joins
  // through the hashed copy.
  struct Waiting {
    size_t doc;
    BsonArray* remembered;
    bool hashed;
  };
  std::vector<Waiting> waiting;
  bool reads_due = false;
  BsonArray in_list;
  std::vector<BsonValue> own_reads;
  // Exact encodings: the group key would fold documents whose fields
  // differ in order, which the read must still see apart.
  std::unordered_set<std::string> probed;
  std::vector<size_t> scratch;

  // Appends what `filter` reads to `into`, each document once (by `_id`),
  // with its stored size.
  struct Found {
    Documents docs;
    std::vector<size_t> bytes;
    std::unordered_set<std::string> ids;
  };
  auto read = [&](BsonDocument filter, Found& into) -> std::expected<void, CommandError> {
    auto raw = storage.find(db, spec.from, filter, nullptr, nullptr);
    if (!raw) return std::unexpected(util::command_error_during(raw.error(), ""));
    std::vector<size_t> sizes;
    for (const auto& r : *raw) sizes.push_back(r.size());
    auto got = util::decode_docs(std::move(*raw));
    if (!got) return std::unexpected(std::move(got.error()));
    for (size_t i = 0; i < got->size(); ++i) {
      BsonDocument& d = (*got)[i];
      const BsonValue* id = d.get("_id");
      if (!into.ids.insert(exact_key(id ? *id : kNull)).second) continue;
      into.docs.push_back(std::move(d));
      into.bytes.push_back(sizes[i]);
    }
    return {};
  };
  auto read_values = [&](BsonArray in, std::vector<BsonValue> own,
                         Found& into) -> std::expected<void, CommandError> {
    if (!in.empty()) {
      BsonDocument filter;
      filter.append(foreign_field, BsonDocument{{"$in", std::move(in)}});
      if (auto r = read(std::move(filter), into); !r) return r;
    }
    for (auto& v : own) {
      BsonDocument filter;
      filter.append(foreign_field, BsonDocument{{"$eq", std::move(v)}});
      if (auto r = read(std::move(filter), into); !r) return r;
    }
    return {};
  };
  // The documents the reads of `in` and `own` find that match `local`, in
  // the order read; their stored sizes are added to `bytes`.
  auto read_matching = [&](BsonArray in, std::vector<BsonValue> own, const BsonValue& local,
                           size_t& bytes) -> std::expected<BsonArray, CommandError> {
    Found found;
    if (auto r = read_values(std::move(in), std::move(own), found); !r) {
      return std::unexpected(std::move(r.error()));
    }
    BsonArray joined;
    for (size_t pos = 0; pos < found.docs.size(); ++pos) {
      const BsonDocument& f = found.docs[pos];
      if (!lookup_match(&local, morvalen_core::paths::get_path(f, foreign_field))) continue;
      bytes += found.bytes[pos];
      joined.emplace_back(std::move(found.docs[pos]));
    }
    return joined;
  };
  // An array's join, read for it alone: its elements' documents come in
  // the order of its elements, whatever other documents read with it.
  auto array_join = [&](const BsonArray& local,
                        size_t& bytes) -> std::expected<BsonArray, CommandError> {
    BsonArray in;
    std::vector<BsonValue> own;
    std::unordered_set<std::string> seen;
    for (const BsonValue& v : local) {
      if (!seen.insert(exact_key(v)).second) continue;
      if (fits_in_list(v)) {
        in.push_back(v);
      } else {
        own.push_back(v);
      }
    }
    return read_matching(std::move(in), std::move(own), BsonValue(local), bytes);
  };

  // One value's join, read for it alone, as a batch read for it alone
  // would read it.
  auto value_join = [&](const BsonValue& local,
                        size_t& bytes) -> std::expected<BsonArray, CommandError> {
    BsonArray in;
    std::vector<BsonValue> own;
    if (fits_in_list(local)) {
      in.push_back(local);
    } else {
      own.push_back(local);
    }
    return read_matching(std::move(in), std::move(own), local, bytes);
  };

  auto flush = [&]() -> std::expected<void, CommandError> {
    if (waiting.empty()) return {};
    std::vector<BsonValue> values(in_list.begin(), in_list.end());
    values.insert(values.end(), own_reads.begin(), own_reads.end());
    Found batch;
    if (auto r = read_values(std::move(in_list), std::move(own_reads), batch); !r) return r;
    const Documents& found = batch.docs;
    const std::vector<size_t>& found_bytes = batch.bytes;
    std::optional<ForeignIndex> index;
    if (reads_due) index.emplace(found, foreign_field, true);
    // The read gives each value's documents in the order its own read
    // would, except a document whose array holds several unequal values of
    // the batch: that one comes once, where the read met the first of
    // them, which for the others can be ahead of its place. The values such
    // a document joins are read again, each on its own.
    std::unordered_set<std::string> read_alone;
    if (values.size() > 1) {
      std::vector<const BsonValue*> hits;
      for (const BsonDocument& f : found) {
        const BsonValue* held = morvalen_core::paths::get_path(f, foreign_field);
        if (held == nullptr || !held->is_array()) continue;
        hits.clear();
        for (const BsonValue& v : values) {
          if (lookup_match(&v, held)) hits.push_back(&v);
        }
        const bool spans = std::any_of(hits.begin(), hits.end(), [&](const BsonValue* v) {
          return !values_equal(*hits.front(), *v);
        });
        if (!spans) continue;
        for (const BsonValue* v : hits) read_alone.insert(exact_key(*v));
      }
    }
    std::unordered_map<std::string, BsonArray> alone_joins;
    for (const auto& [i, remembered, by_hash] : waiting) {
      if (by_hash) {
        const BsonValue* local = morvalen_core::paths::get_path(docs[i], local_field);
        auto placed = output.place_of(
            docs[i], *hashed, positions_of(*hashed, *hash, local, foreign_field, scratch));
        if (!placed) return placed;
        continue;
      }
      if (remembered) {
        if (auto r = output.place_copy(docs[i], *remembered); !r) return r;
        continue;
      }
      const BsonValue* local = morvalen_core::paths::get_path(docs[i], local_field);
      BsonArray joined;
      size_t bytes = 0;
      if (local && local->is_array()) {
        auto own = array_join(local->as_array(), bytes);
        if (!own) return std::unexpected(std::move(own.error()));
        if (auto key = JoinMemo::key_of(local)) memo.remember(std::move(*key), *own, bytes);
        if (auto r = output.place(docs[i], std::move(*own)); !r) return r;
        continue;
      }
      if (!read_alone.empty()) {
        std::string key = exact_key(local ? *local : kNull);
        if (read_alone.contains(key)) {
          auto it = alone_joins.find(key);
          if (it == alone_joins.end()) {
            auto own = value_join(local ? *local : kNull, bytes);
            if (!own) return std::unexpected(std::move(own.error()));
            memo.remember(key, *own, bytes);
            it = alone_joins.emplace(std::move(key), std::move(*own)).first;
          }
          if (auto r = output.place_copy(docs[i], it->second); !r) return r;
          continue;
        }
      }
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

  // The joined documents lie scattered: those of the documents a few
  // places ahead are fetched while the current ones are copied, first the
  // documents, then their fields.
  constexpr size_t kAhead = 8;
  // The local values of the documents up to 2 * kAhead places ahead, each
  // found once: the prefetches read them before their turn comes.
  constexpr size_t kRing = 4 * kAhead;
  std::array<const BsonValue*, kRing> ahead{};
  auto local_ahead = [&](size_t at) -> const BsonValue*& { return ahead[at % kRing]; };
  for (size_t at = 0; hash && at < std::min(docs.size(), 2 * kAhead); ++at) {
    local_ahead(at) = morvalen_core::paths::get_path(docs[at], local_field);
  }
  auto prefetch_joins = [&](size_t at, bool fields) {
    if (at >= docs.size()) return;
    auto integers = hash->integer_candidates(local_ahead(at));
    if (!integers) return;
    for (size_t pos : *integers) {
      const BsonDocument& f = (*hashed)[pos];
      if (!fields) {
        __builtin_prefetch(&f);
      } else if (!f.empty()) {
        __builtin_prefetch(&f.at(0));
      }
    }
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    const BsonValue* local = nullptr;
    if (hash) {
      if (i + 2 * kAhead < docs.size()) {
        local_ahead(i + 2 * kAhead) =
            morvalen_core::paths::get_path(docs[i + 2 * kAhead], local_field);
      }
      prefetch_joins(i + 2 * kAhead, false);
      prefetch_joins(i + kAhead, true);
      local = local_ahead(i);
    } else {
      local = morvalen_core::paths::get_path(docs[i], local_field);
    }
    if (hashed && hash_answers(local)) {
      // Nothing waits before it: it takes its place now.
      if (waiting.empty()) {
        auto placed = output.place_of(
            docs[i], *hashed, positions_of(*hashed, *hash, local, foreign_field, scratch));
        if (!placed) return std::unexpected(std::move(placed.error()));
        continue;
      }
      waiting.push_back({i, nullptr, true});
      if (waiting.size() >= kMostWaiting) {
        if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
      }
      continue;
    }
    BsonArray* remembered = nullptr;
    if (auto key = JoinMemo::key_of(local)) remembered = memo.find(*key);
    waiting.push_back({i, remembered, false});
    // An array is read on its own when its turn comes.
    if (!remembered && !(local && local->is_array())) {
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
  return output.finish(docs);
}

Run lookup_scan(const LookupSpec& spec, Documents& docs, std::string_view db,
                const BsonDocument& vars, storage::Storage& storage, const Collation* collation,
                std::optional<std::string_view> ns, const Unwinder* unwind,
                GroupFeed* group = nullptr) {
  auto read = read_foreign(storage, db, spec.from, "$lookup", vars, collation);
  if (!read) return std::unexpected(std::move(read.error()));
  Documents foreign_docs = std::move(*read);
  const bool equality = spec.local && spec.foreign;
  if (!spec.pipeline && !equality && !docs.empty()) return bad_value(kNeedsFields);
  std::optional<ForeignIndex> index;
  if (equality) index.emplace(foreign_docs, *spec.foreign, true);

  const BsonDocument no_command;
  const std::optional<BsonDocument> no_metadata;
  JoinOutput output(spec.as, unwind, docs.size(), group);
  std::vector<size_t> scratch;
  for (auto& doc : docs) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    const BsonValue* local = equality ? morvalen_core::paths::get_path(doc, *spec.local) : nullptr;
    if (!spec.pipeline) {
      auto placed = output.place_of(
          doc, foreign_docs, positions_of(foreign_docs, *index, local, *spec.foreign, scratch));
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
  return output.finish(docs);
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
    : docs_(docs), path_(path), missing_as_null_(missing_as_null) {
  // (integer, position) for each integer held, in position order; the
  // first value of another kind ends the integer table.
  std::vector<std::pair<int64_t, size_t>> entries;
  entries.reserve(docs.size());
  auto take = [&](const BsonValue& v, size_t pos) {
    if (v.is_null()) return true;
    if (!v.is_int32() && !v.is_int64()) return false;
    entries.emplace_back(v.is_int32() ? v.as_int32() : v.as_int64(), pos);
    return true;
  };
  for (size_t pos = 0; pos < docs.size() && integers_only_; ++pos) {
    const BsonValue* v = morvalen_core::paths::get_path(docs[pos], path);
    if (!v) continue;
    if (!v->is_array()) {
      integers_only_ = take(*v, pos);
      continue;
    }
    for (const auto& element : v->as_array()) {
      if (!take(element, pos)) {
        integers_only_ = false;
        break;
      }
    }
  }
  // Stable by integer, so each integer's positions stay ascending; an
  // array holding a number twice gives its document once.
  if (integers_only_) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  }
  if (!integers_only_ || entries.size() >= std::numeric_limits<uint32_t>::max()) {
    integers_only_ = false;
    build_keys();
    return;
  }
  positions_.reserve(entries.size());
  for (const auto& [_, pos] : entries) positions_.push_back(pos);
  if (entries.empty()) return;
  const int64_t low = entries.front().first;
  const int64_t high = entries.back().first;
  // A column of mostly consecutive numbers (ids) is looked up by offset.
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(high) - low);
  if (span < 2 * entries.size() + 64) {
    dense_ = true;
    low_ = low;
    const auto width = static_cast<size_t>(span) + 1;
    starts_.assign(width + 1, 0);
    for (const auto& [n, _] : entries) ++starts_[static_cast<size_t>(n - low) + 1];
    for (size_t i = 1; i <= width; ++i) starts_[i] += starts_[i - 1];
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].first != entries[i - 1].first) {
      integers_.push_back(entries[i].first);
      starts_.push_back(static_cast<uint32_t>(i));
    }
  }
  starts_.push_back(static_cast<uint32_t>(entries.size()));
}

void ForeignIndex::build_keys() const {
  if (keys_built_) return;
  keys_built_ = true;
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    const BsonValue* v = morvalen_core::paths::get_path(docs_[pos], path_);
    if (!v) {
      if (missing_as_null_) add(kNull, pos);
      continue;
    }
    if (!v->is_array()) {
      add(*v, pos);
      continue;
    }
    for (const auto& element : v->as_array()) add(element, pos);
  }
}

void ForeignIndex::add(const BsonValue& value, size_t pos) const {
  auto key = morvalen_core::group::gkey(value);
  std::vector<size_t>& slot = key ? by_key_[std::move(*key)] : unkeyed_;
  if (slot.empty() || slot.back() != pos) slot.push_back(pos);
}

std::optional<std::span<const size_t>> ForeignIndex::integer_candidates(
    const BsonValue* probe) const {
  if (!integers_only_ || probe == nullptr || !(probe->is_int32() || probe->is_int64())) {
    return std::nullopt;
  }
  const int64_t n = probe->is_int32() ? probe->as_int32() : probe->as_int64();
  size_t at = 0;
  if (dense_) {
    if (n < low_ || static_cast<uint64_t>(n) - static_cast<uint64_t>(low_) >= starts_.size() - 1) {
      return std::span<const size_t>();
    }
    at = static_cast<size_t>(static_cast<uint64_t>(n) - static_cast<uint64_t>(low_));
  } else {
    auto it = std::lower_bound(integers_.begin(), integers_.end(), n);
    if (it == integers_.end() || *it != n) return std::span<const size_t>();
    at = static_cast<size_t>(it - integers_.begin());
  }
  return std::span<const size_t>(positions_.data() + starts_[at], starts_[at + 1] - starts_[at]);
}

std::vector<size_t> ForeignIndex::candidates(const BsonValue* probe) const {
  build_keys();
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
    out.resize(docs_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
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

namespace {

// The equality form's index read, when the foreign collection (not a
// view) has an index led by the foreign field: the whole collection read
// at once to be hashed (some fields of it, with `foreign_fields`) when
// that pays, in `hashed`. False when there is no such index.
std::expected<bool, CommandError> prepare_indexed(
    const LookupSpec& spec, size_t local_docs, std::string_view db, storage::Storage& storage,
    const std::set<std::string, std::less<>>* foreign_fields, std::optional<Documents>& hashed) {
  if (!spec.local || !spec.foreign || spec.pipeline ||
      resolve_view(storage, db, spec.from, {}).collection != spec.from) {
    return false;
  }
  auto fit = index_fit(storage, db, spec.from, *spec.foreign);
  if (!fit) return std::unexpected(std::move(fit.error()));
  if (!fit->usable) return false;
  // The foreign field itself is read to match, whatever the later stages
  // read.
  std::optional<std::set<std::string, std::less<>>> fields;
  if (foreign_fields) {
    fields = *foreign_fields;
    fields->emplace(first_name(*spec.foreign));
  }
  auto read = read_hashed(storage, db, spec.from, *spec.foreign, *fit, local_docs,
                          fields ? &*fields : nullptr);
  if (!read) return std::unexpected(std::move(read.error()));
  hashed = std::move(*read);
  return true;
}

}  // namespace

std::expected<Documents, CommandError> apply_lookup(const BsonValue* spec, Documents docs,
                                                    std::string_view db, const BsonDocument& vars,
                                                    storage::Storage& storage,
                                                    const Collation* collation,
                                                    std::optional<std::string_view> ns,
                                                    const Unwinder* unwind,
                                                    const std::set<std::string, std::less<>>*
                                                        foreign_fields) {
  auto parsed = parse_spec(spec);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::optional<Documents> hashed;
  auto indexed = prepare_indexed(*parsed, docs.size(), db, storage, foreign_fields, hashed);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (*indexed) {
    return lookup_indexed(*parsed, docs, db, storage, unwind, hashed ? &*hashed : nullptr);
  }
  return lookup_scan(*parsed, docs, db, vars, storage, collation, ns, unwind);
}

std::expected<std::optional<Documents>, CommandError> apply_lookup_grouped(
    const BsonValue* spec, Documents& docs, std::string_view db, const BsonDocument& vars,
    storage::Storage& storage, const Collation* collation, std::optional<std::string_view> ns,
    const Unwinder& unwind, const BsonValue& group,
    const std::set<std::string, std::less<>>* foreign_fields) {
  if (!group.is_document() || group.as_document().size() != 1 ||
      group.as_document().at(0).first != "$group") {
    return std::nullopt;
  }
  // A group refused before any document is read is the stage's own to
  // report, after the join.
  if (morvalen_core::aggregate::constant_folding_error(std::span(&group, 1), vars)) {
    return std::nullopt;
  }
  auto grouper = morvalen_core::group::Grouper::for_stage(group.as_document().at(0).second, vars);
  if (!grouper) return std::nullopt;
  auto parsed = parse_spec(spec);
  if (!parsed) return std::nullopt;
  std::optional<Documents> hashed;
  auto indexed = prepare_indexed(*parsed, docs.size(), db, storage, foreign_fields, hashed);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  GroupFeed feed(std::move(*grouper), parsed->as, unwind);
  auto joined =
      *indexed
          ? lookup_indexed(*parsed, docs, db, storage, &unwind, hashed ? &*hashed : nullptr, &feed)
          : lookup_scan(*parsed, docs, db, vars, storage, collation, ns, &unwind, &feed);
  if (feed.refused()) return std::nullopt;
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto groups = feed.grouper().finish();
  if (!groups) return std::nullopt;
  return std::move(*groups);
}

std::optional<std::set<std::string, std::less<>>> lookup_foreign_fields(const BsonValue& lookup,
                                                                        const BsonValue& group) {
  if (!group.is_document() || group.as_document().size() != 1 ||
      group.as_document().at(0).first != "$group") {
    return std::nullopt;
  }
  auto parsed = parse_spec(&lookup);
  if (!parsed || !parsed->local || !parsed->foreign || parsed->pipeline) return std::nullopt;
  auto paths = morvalen_core::group::referenced_field_paths(group.as_document().at(0).second);
  if (!paths) return std::nullopt;
  const std::string& as = parsed->as;
  std::set<std::string, std::less<>> fields;
  for (const std::string& path : *paths) {
    // The joined documents whole, or a path above them.
    if (path == as || (as.starts_with(path) && as[path.size()] == '.')) return std::nullopt;
    if (path.starts_with(as) && path[as.size()] == '.') {
      fields.emplace(first_name(std::string_view(path).substr(as.size() + 1)));
    }
  }
  return fields;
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
