// The `$sort` and `$unwind` stages.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_core::aggregate {
namespace {

// Sorts documents by the fields of a spec and splits documents by the elements of an array, each
// both over a whole list and one document at a time. sort_stage computes every key up front and
// then orders positions. StageSorter collects documents through add, writes sorted runs when a
// budget is exceeded, and delivers the order from finish, which comes after the last add. Unwinder
// reads its argument once and then appends to the caller's output for each document. An argument
// that cannot be read ends in the bare fallback signal or an empty optional.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// A spill file that cannot be written: an internal error.
constexpr int32_t kSpillFailureCode = 1;

// The path is borrowed, from the spec in sort_stage and from fields_ in keyed_held, so a SortField
// must not outlive either.
struct SortField {
  std::string_view path;
  bool descending = false;
};

// 1 or -1 from an int32, int64 or integral double; none otherwise.
std::optional<bool> read_direction(const BsonValue& v) {
  double d = 0;
  if (v.is_int32()) {
    d = v.as_int32();
  } else if (v.is_int64()) {
    const int64_t i = v.as_int64();
    if (i != 1 && i != -1) return std::nullopt;
    d = static_cast<double>(i);
  } else if (v.is_double()) {
    d = v.as_double();
  } else {
    return std::nullopt;
  }
  // The bool means "descending", so an accepted 1 yields false. Callers must test whether the
  // optional is set, not the value in it.
  if (d == 1.0) return false;
  if (d == -1.0) return true;
  return std::nullopt;
}

// The key of one sort field for one document: the best candidate of the
// path, arrays standing for their least (greatest when descending) element.
Result<BsonValue> sort_key(const BsonDocument& doc, const SortField& f) {
  if (auto amb = paths::ambiguous_sort_path(doc, f.path)) {
    return std::unexpected(Fallback::mongo(paths::kAmbiguousSortCode,
                                           paths::ambiguous_sort_message(f.path, *amb->elements))
                               .with_constant_expression(fallback::ConstantExpression::kNo));
  }
  std::optional<BsonValue> best;
  for (const query::Cand& c : paths::sort_path_values(doc, f.path)) {
    // Candidates without a value do not compete; if there are no others, the key is the default
    // BsonValue returned at the end.
    if (c.value == nullptr) continue;
    if (!order::is_comparable(*c.value)) return bare();
    std::optional<BsonValue> v;
    // A flagged candidate competes as it stands. Any other goes through array_sort_value first,
    // which picks by direction, so the descending flag matters here as well as in the comparison
    // below.
    if (c.flag) {
      v = *c.value;
    } else {
      v = order::array_sort_value(*c.value, f.descending);
      if (!v) return bare();
    }
    if (!best) {
      best = std::move(v);
      continue;
    }
    const auto o = order::cmp(*v, *best);
    // With candidates 3 and 1, ascending replaces 3 by 1, while descending keeps 3. A tie keeps
    // the earlier candidate.
    if (f.descending ? o > 0 : o < 0) best = std::move(v);
  }
  if (!best) return BsonValue();
  return std::move(*best);
}

// Both views point into the stage argument, which has to stay alive while the options are in use.
// The path is held without its leading "$".
struct UnwindOptions {
  std::string_view path;
  bool preserve = false;
  std::optional<std::string_view> index_field;
};

// None for anything but a string starting with "$". In a string of "$" alone the search finds
// nothing and returns npos, which the min clamps to the length, so the result is an empty path.
std::optional<std::string_view> unwind_path(const BsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.as_string();
  if (!s.starts_with('$')) return std::nullopt;
  // Every leading "$" goes: "$$a" names the same field as "$a".
  s.remove_prefix(std::min(s.find_first_not_of('$'), s.size()));
  return s;
}

std::optional<UnwindOptions> read_unwind(const BsonValue& arg) {
  UnwindOptions o;
  if (arg.is_string()) {
    auto p = unwind_path(arg);
    if (!p) return std::nullopt;
    o.path = *p;
    return o;
  }
  if (!arg.is_document()) return std::nullopt;
  const BsonDocument& d = arg.as_document();
  const BsonValue* path = d.get("path");
  if (path == nullptr) return std::nullopt;
  auto p = unwind_path(*path);
  if (!p) return std::nullopt;
  o.path = *p;
  // Absent means false, but a present value has to be a real bool: a number or null rejects the
  // whole argument.
  if (const BsonValue* pr = d.get("preserveNullAndEmptyArrays")) {
    if (!pr->is_bool()) return std::nullopt;
    o.preserve = pr->as_bool();
  }
  // Here null counts as absent, unlike for the option above. An empty name or one starting with
  // "$" rejects the argument.
  if (const BsonValue* ix = d.get("includeArrayIndex"); ix != nullptr && !ix->is_null()) {
    if (!ix->is_string() || ix->as_string().empty() || ix->as_string().starts_with('$')) {
      return std::nullopt;
    }
    o.index_field = ix->as_string();
  }
  return o;
}

// Stays int32 as long as the index fits: 2147483647 is still int32, 2147483648 becomes int64.
BsonValue index_value(size_t j) {
  if (j <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return BsonValue(static_cast<int32_t>(j));
  }
  return BsonValue(static_cast<int64_t>(j));
}

}  // namespace

Result<Documents> sort_stage(Documents documents, const BsonValue& spec) {
  if (!spec.is_document() || spec.as_document().empty()) return bare();
  std::vector<SortField> fields;
  for (const auto& [path, dir] : spec.as_document()) {
    auto desc = read_direction(dir);
    if (!desc) return bare();
    fields.push_back(SortField{path, *desc});
  }
  const size_t nf = fields.size();
  // One flat table, a row of nf keys per document: with two fields, document 3 has its keys at 6
  // and 7. The comparator depends on this layout, so keys must be pushed in document order, then
  // field order.
  std::vector<BsonValue> keys;
  keys.reserve(documents.size() * nf);
  for (const BsonDocument& doc : documents) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    for (const SortField& f : fields) {
      auto k = sort_key(doc, f);
      if (!k) return std::unexpected(std::move(k.error()));
      keys.push_back(std::move(*k));
    }
  }
  // Positions are sorted instead of documents, so that a position keeps leading to both its row of
  // keys and its document.
  std::vector<size_t> order(documents.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // An interrupted sort ends with every comparison answering "not less",
  // which finishes the sort quickly; its order is then discarded.
  interrupt::Reason stopped = interrupt::Reason::kNone;
  // The sort has to be stable: documents equal on every field keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (stopped != interrupt::Reason::kNone ||
        (stopped = interrupt::poll()) != interrupt::Reason::kNone) {
      return false;
    }
    // Fields decide in spec order; a later one counts only when all earlier ones tie.
    for (size_t i = 0; i < nf; ++i) {
      auto o = order::cmp(keys[a * nf + i], keys[b * nf + i]);
      if (o == 0) continue;
      return fields[i].descending ? o > 0 : o < 0;
    }
    return false;
  });
  if (stopped != interrupt::Reason::kNone) return std::unexpected(interrupt::error_of(stopped));
  Documents out;
  out.reserve(documents.size());
  // Each position occurs once in the order, so no document is moved from twice.
  for (size_t i : order) out.push_back(std::move(documents[i]));
  return out;
}

namespace {

// What a held document counts against a spill budget: about its size as
// BSON plus the tree's own overhead.
size_t approx_bytes(const BsonValue& v);
// Calls the overload for values and is called by it, which is why that one is declared first. For
// {a: 5} the count is 32 + 1 + 24 + 16 = 73.
size_t approx_bytes(const BsonDocument& d) {
  size_t n = 32;
  for (const auto& [name, value] : d) n += name.size() + 24 + approx_bytes(value);
  return n;
}
size_t approx_bytes(const BsonValue& v) {
  if (v.is_string()) return v.as_string().size();
  if (v.is_document()) return approx_bytes(v.as_document());
  if (v.is_array()) {
    size_t n = 32;
    for (const BsonValue& e : v.as_array()) n += 24 + approx_bytes(e);
    return n;
  }
  return 16;
}

}  // namespace

// Accepts the same specs as sort_stage. The spec is kept because finish passes it to sort_stage
// when nothing was spilled. The budget is held by pointer and must outlive the sorter; null means
// that it never spills.
Result<StageSorter> StageSorter::for_stage(const BsonValue& spec, const spill::Budget* budget) {
  if (!spec.is_document() || spec.as_document().empty()) return bare();
  StageSorter sorter;
  for (const auto& [path, dir] : spec.as_document()) {
    auto desc = read_direction(dir);
    if (!desc) return bare();
    sorter.fields_.emplace_back(path, *desc);
    sorter.descending_.push_back(*desc);
  }
  sorter.spec_ = spec;
  sorter.budget_ = budget;
  return sorter;
}

Result<void> StageSorter::add(BsonDocument doc) {
  if (auto stop = interrupt::poll_error(); !stop) return stop;
  // The size has to be taken before the document is moved into held_.
  if (budget_ != nullptr) held_bytes_ += approx_bytes(doc);
  held_.push_back(std::move(doc));
  // Only exceeding the budget spills. With a budget of 100 and documents of 73, the first is held
  // and the second brings 146, so both go into one run.
  if (budget_ != nullptr && held_bytes_ > budget_->bytes) return spill_held();
  return {};
}

// Turns the held documents into items with encoded keys, one per field in the order of
// descending_, and empties the hold. The members change only after every document succeeded; an
// early return leaves them as they were.
Result<std::vector<spill::SortItem>> StageSorter::keyed_held() {
  std::vector<spill::SortItem> items;
  items.reserve(held_.size());
  // Numbering continues from the previous batch, so seq reflects arrival order across all runs,
  // not just within one.
  uint64_t seq = held_seq_;
  for (BsonDocument& doc : held_) {
    spill::SortItem item;
    item.seq = seq++;
    for (const auto& [path, desc] : fields_) {
      auto value = sort_key(doc, SortField{path, desc});
      if (!value) return std::unexpected(std::move(value.error()));
      auto bytes = sortkey::encode_sort_value(*value);
      if (!bytes) return bare();
      item.key.push_back(std::move(*bytes));
    }
    item.doc = encode_document(doc);
    items.push_back(std::move(item));
  }
  held_seq_ = seq;
  held_.clear();
  held_bytes_ = 0;
  return items;
}

// Needs a non-null budget_ for its directory; add calls it only when there is one.
Result<void> StageSorter::spill_held() {
  auto items = keyed_held();
  if (!items) return std::unexpected(std::move(items.error()));
  auto file = spill::write_sorted_run(*items, descending_, budget_->dir);
  if (!file) return std::unexpected(Fallback::mongo(kSpillFailureCode, file.error()));
  runs_.push_back(std::move(*file));
  return {};
}

// The result comes in one of two forms: docs when no run was written, stream when the order has to
// be merged from runs.
Result<StageSorter::Sorted> StageSorter::finish() {
  Sorted out;
  if (runs_.empty()) {
    auto sorted = sort_stage(std::move(held_), spec_);
    // Done before the error check, so the hold is empty whether or not the sort succeeded.
    held_.clear();
    if (!sorted) return std::unexpected(std::move(sorted.error()));
    out.docs = std::move(*sorted);
    return out;
  }
  // Documents still held are not written out; they join the merge from memory, and so are sorted
  // like a run first.
  auto items = keyed_held();
  if (!items) return std::unexpected(std::move(items.error()));
  interrupt::Reason stopped = interrupt::Reason::kNone;
  std::sort(items->begin(), items->end(), [&](const spill::SortItem& a, const spill::SortItem& b) {
    if (stopped != interrupt::Reason::kNone ||
        (stopped = interrupt::poll()) != interrupt::Reason::kNone) {
      return false;
    }
    return spill::sort_item_before(a, b, descending_);
  });
  if (stopped != interrupt::Reason::kNone) return std::unexpected(interrupt::error_of(stopped));
  out.stream = spill::merge_sorted_runs(descending_, std::move(*items), std::exchange(runs_, {}));
  return out;
}

// The path is kept whole for get_path and set_path, and split once into parts_ for unset_in_doc.
std::optional<Unwinder> Unwinder::for_stage(const BsonValue& arg) {
  const auto opts = read_unwind(arg);
  if (!opts) return std::nullopt;
  Unwinder u;
  u.path_ = opts->path;
  u.parts_ = paths::split_path(opts->path);
  u.preserve_ = opts->preserve;
  u.index_field_ = opts->index_field;
  return u;
}

// Without preserve_ the document is dropped. With it, the emptied field is removed rather than set
// to null, and the index field becomes null.
void Unwinder::keep_emptied(BsonDocument doc, Documents& out) const {
  if (!preserve_) return;
  paths::unset_in_doc(doc, parts_);
  if (index_field_) doc.set(*index_field_, BsonValue());
  out.push_back(std::move(doc));
}

// A non-empty array gives one output per element, an empty one goes to keep_emptied. A missing or
// null field survives only with preserve_, while any other value passes through as a single
// document: {a: 5} is kept either way.
Result<void> Unwinder::add(BsonDocument doc, Documents& out) const {
  const BsonValue* v = paths::get_path(doc, path_);
  if (v != nullptr && v->is_array()) {
    if (v->as_array().empty()) {
      keep_emptied(std::move(doc), out);
      return {};
    }
    // The array leaves the document (a null holds its place) before the
    // copies are made, so that no copy carries the whole array only to
    // have it replaced. The document is this stage's own.
    BsonValue* at = const_cast<BsonValue*>(v);
    BsonArray elements = std::move(at->as_array());
    *at = BsonValue();
    return add_elements(std::move(doc), std::move(elements), out);
  }
  const bool missing_or_null = v == nullptr || v->is_null();
  if (missing_or_null && !preserve_) return {};
  if (index_field_) doc.set(*index_field_, BsonValue());
  out.push_back(std::move(doc));
  return {};
}

// With index field i, {k: 1, a: [7, 8]} gives {k: 1, a: 7, i: 0} and {k: 1, a: 8, i: 1}. When
// set_path reports a failure, outputs already appended stay in out.
Result<void> Unwinder::add_elements(BsonDocument doc, BsonArray elements, Documents& out) const {
  if (elements.empty()) {
    keep_emptied(std::move(doc), out);
    return {};
  }
  // Each output is a copy of the document with one element in the array's
  // place; the last takes the document itself.
  for (size_t j = 0; j < elements.size(); ++j) {
    BsonDocument copy = j + 1 == elements.size() ? std::move(doc) : doc;
    if (paths::set_path(copy, path_, std::move(elements[j]))) return bare();
    if (index_field_) copy.set(*index_field_, index_value(j));
    out.push_back(std::move(copy));
  }
  return {};
}

// Gives the outputs of add_elements, but the elements are only borrowed, so each is copied into
// place and the caller's values remain intact.
Result<void> Unwinder::add_copies(BsonDocument doc, std::span<const BsonValue> elements,
                                  Documents& out) const {
  if (elements.empty()) {
    keep_emptied(std::move(doc), out);
    return {};
  }
  for (size_t j = 0; j < elements.size(); ++j) {
    BsonDocument copy = j + 1 == elements.size() ? std::move(doc) : doc;
    if (paths::set_path(copy, path_, elements[j])) return bare();
    if (index_field_) copy.set(*index_field_, index_value(j));
    out.push_back(std::move(copy));
  }
  return {};
}

Result<Documents> unwind_stage(Documents documents, const BsonValue& arg) {
  const auto unwinder = Unwinder::for_stage(arg);
  if (!unwinder) return bare();
  Documents out;
  // Room for one output per input is just a starting size; longer arrays make the list grow.
  out.reserve(documents.size());
  for (BsonDocument& doc : documents) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    if (auto r = unwinder->add(std::move(doc), out); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace morvalen_core::aggregate
