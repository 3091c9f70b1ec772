// `$setWindowFields` as the first stage after a store read: the partition
// key, sort keys and arguments are read where they lie in each stored
// document, and the outputs are written into its bytes.
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/query.h"
#include "morvalen_core/windowfields.h"
#include "pipeline/window_internal.h"

namespace morvalen_core::windowfields {

using window_detail::compute_partition;
using window_detail::Computed;
using window_detail::has_documents_bounds;
using window_detail::Memo;
using window_detail::needs_range_vectors;
using window_detail::needs_ranks;
using window_detail::null_value;
using window_detail::parse_output;
using window_detail::Partition;
using window_detail::plan_memo;
using window_detail::SortKeys;

namespace {

// What the stage reads of each stored document when every value it reads
// is a top-level field: the names, each looked up once per document, and
// which of them is the partition key, each sort key and each memoised
// argument.
struct RawReads {
  std::vector<std::string_view> names;
  // Per name, whether an output writes it: a document holding such a
  // field has it overwritten in place, the others take their outputs at
  // the end.
  std::vector<char> written;
  int partition = -1;
  std::vector<size_t> sort;  // per sortBy key
  std::vector<size_t> memo;  // per memoised path
};

// Field names are short and most differ in length or first byte.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// A stored value decoded; numbers and the other common scalars directly.
std::optional<BsonValue> raw_value(const RawElement& e) {
  switch (e.type) {
    case BsonType::kInt32:
      return BsonValue(e.as_int32());
    case BsonType::kInt64:
      return BsonValue(e.as_int64());
    case BsonType::kDouble:
      return BsonValue(e.as_double());
    case BsonType::kNull:
      return BsonValue();
    default:
      break;
  }
  auto v = e.to_value();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Appends one output element; numbers and null written in place, the rest
// through the encoder.
void append_output(std::string& out, std::string_view name, const BsonValue& v) {
  size_t width = 0;
  if (v.is_int32()) {
    width = 4;
  } else if (v.is_int64() || v.is_double()) {
    width = 8;
  } else if (!v.is_null()) {
    append_element(out, name, v);
    return;
  }
  const size_t at = out.size();
  out.resize(at + 2 + name.size() + width);
  char* p = out.data() + at;
  *p++ = static_cast<char>(v.type());
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '\0';
  if (v.is_int32()) {
    const int32_t x = v.as_int32();
    std::memcpy(p, &x, 4);
  } else if (v.is_int64()) {
    const int64_t x = v.as_int64();
    std::memcpy(p, &x, 8);
  } else if (v.is_double()) {
    const double x = v.as_double();
    std::memcpy(p, &x, 8);
  }
}

// The top-level field that a field path "$name" reads; none for a dotted
// path, a variable or anything that is not a field path.
std::optional<std::string_view> top_level_field(std::string_view path) {
  if (!path.starts_with('$') || path.starts_with("$$")) return std::nullopt;
  const std::string_view name = path.substr(1);
  if (name.empty() || name.find('.') != std::string_view::npos) return std::nullopt;
  return name;
}

size_t raw_name(RawReads& r, std::string_view name) {
  auto it = std::find(r.names.begin(), r.names.end(), name);
  if (it != r.names.end()) return static_cast<size_t>(it - r.names.begin());
  r.names.push_back(name);
  r.written.push_back(0);
  return r.names.size() - 1;
}

// The most output fields one stored document's rewrite tracks.
constexpr size_t kMostRawOutputs = 64;

// The reads of a stage that can run over stored bytes: the partition key
// absent or a top-level field, sort keys and memoised arguments top-level
// fields, and every output a rank, or an accumulator over a memoised
// argument in a documents window, written to a top-level name of its own.
// None for anything else, which reads documents in ways only the decoded
// form serves.
std::optional<RawReads> plan_raw_reads(const std::vector<OutField>& fields, const Memo& memo,
                                       const BsonValue* partition_by, const BsonDocument* sort_by) {
  if (fields.size() > kMostRawOutputs) return std::nullopt;
  for (size_t k = 0; k < fields.size(); ++k) {
    const OutField& f = fields[k];
    if (f.path.find('.') != std::string_view::npos) return std::nullopt;
    for (size_t j = 0; j < k; ++j) {
      if (fields[j].path == f.path) return std::nullopt;
    }
    if (needs_ranks(f.function)) continue;
    if (memo.of_field[k] < 0 || needs_range_vectors(f) || is_partition_sequence(f.function) ||
        !has_documents_bounds(f)) {
      return std::nullopt;
    }
  }
  RawReads r;
  if (partition_by != nullptr) {
    if (!partition_by->is_string()) return std::nullopt;
    const auto name = top_level_field(partition_by->as_string());
    if (!name) return std::nullopt;
    r.partition = static_cast<int>(raw_name(r, *name));
  }
  if (sort_by != nullptr) {
    for (const auto& [name, direction] : *sort_by) {
      if (name.find('.') != std::string::npos) return std::nullopt;
      r.sort.push_back(raw_name(r, name));
    }
  }
  for (std::string_view path : memo.paths) {
    const auto name = top_level_field(path);
    if (!name) return std::nullopt;
    r.memo.push_back(raw_name(r, *name));
  }
  for (const OutField& f : fields) r.written[raw_name(r, f.path)] = 1;
  return r;
}

// The partition key of a stored value, as partition_key gives it: the
// element bytes under the name "k". Scalars whose bytes are their only
// encoding are copied as stored; the rest are decoded and encoded again,
// so that equal values give equal keys however they were stored.
bool raw_partition_key(std::string& key, const RawElement* e) {
  key.clear();
  if (e == nullptr || e->type == BsonType::kUndefined) {
    append_element(key, "k", BsonValue());
    return true;
  }
  switch (e->type) {
    case BsonType::kDouble:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kString:
    case BsonType::kBoolean:
    case BsonType::kNull:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
      key.push_back(static_cast<char>(e->type));
      key.append("k", 2);  // the name and its terminator
      key.append(e->value);
      return true;
    default:
      break;
  }
  auto v = e->to_value();
  if (!v) return false;
  append_element(key, "k", *v);
  return true;
}

// The stored bytes of one partition's documents, copied together in input
// order while they are read: the rewrite visits a partition's documents in
// slot order, which is scattered, and within one block those visits stay
// in a small span of memory instead of roaming over every document.
struct PartitionBytes {
  std::string bytes;
  std::vector<size_t> starts;    // per document of the partition, then the end
  std::vector<char> overwrites;  // per document: holds a field an output writes

  std::string_view doc(size_t k) const {
    return std::string_view(bytes).substr(starts[k], starts[k + 1] - starts[k]);
  }
};

void put_le32(std::string& out, size_t at, size_t n) {
  const auto u = static_cast<uint32_t>(n);
  for (int b = 0; b < 4; ++b) out[at + b] = static_cast<char>((u >> (8 * b)) & 0xff);
}

// One slot's outputs as they are written: undefined as null. False when a
// value would nest too deep, which the decoded path refuses.
bool writable_outputs(const std::vector<OutField>& fields, std::span<BsonValue> values) {
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k].is_undefined()) values[k] = BsonValue();
    // A scalar under a top-level name nests no deeper than the document.
    if ((values[k].is_document() || values[k].is_array()) &&
        !aggregate::check_write_depth("$setWindowFields", fields[k].path, values[k])) {
      return false;
    }
  }
  return true;
}

bool mentions_expression(const BsonValue& v) {
  if (v.is_document()) {
    for (const auto& [key, inner] : v.as_document()) {
      if (key == "$expr" || key == "$where" || mentions_expression(inner)) return true;
    }
  } else if (v.is_array()) {
    for (const BsonValue& inner : v.as_array()) {
      if (mentions_expression(inner)) return true;
    }
  }
  return false;
}

// Whether a filter reads nothing but paths under the outputs' names, so
// that it answers over a document of the outputs alone as over the whole
// document: field clauses under those names, joined by $and, $or and
// $nor, and nothing that evaluates an expression. Any other top-level
// operator reads more (or might), and so does a clause on another field.
bool reads_only_outputs(const BsonDocument& filter, const std::vector<OutField>& fields) {
  for (const auto& [key, value] : filter) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      // An empty list is for the decoded $match to judge.
      if (!value.is_array() || value.as_array().empty()) return false;
      for (const BsonValue& clause : value.as_array()) {
        if (!clause.is_document() || !reads_only_outputs(clause.as_document(), fields)) {
          return false;
        }
      }
      continue;
    }
    if (key.starts_with('$') || mentions_expression(value)) return false;
    const std::string_view head = std::string_view(key).substr(0, key.find('.'));
    if (std::none_of(fields.begin(), fields.end(),
                     [&](const OutField& f) { return f.path == head; })) {
      return false;
    }
  }
  return true;
}

// A document of one slot's outputs alone, in field order, into `out`.
void outputs_document(std::string& out, const std::vector<OutField>& fields,
                      std::span<const BsonValue> values) {
  out.assign(4, '\0');
  for (size_t k = 0; k < values.size(); ++k) append_output(out, fields[k].path, values[k]);
  out.push_back('\0');
  put_le32(out, 0, out.size());
}

// One stored document with its outputs (made writable) written as the
// decoded path writes them: a field of the same name (the first, if
// several) takes the value where it stands; the others are appended in
// field order. A document that holds none of the names (`overwrites`
// false) keeps its bytes and takes every output at the end. None when the
// bytes are malformed.
std::optional<std::string> write_raw(std::string_view bytes, const std::vector<OutField>& fields,
                                     std::span<const BsonValue> values, bool overwrites) {
  size_t more = 0;
  for (const OutField& f : fields) more += f.path.size() + 18;
  std::string out;
  out.reserve(bytes.size() + more);
  if (!overwrites) {
    if (bytes.size() < 5) return std::nullopt;
    out.append(bytes.data(), bytes.size() - 1);
    for (size_t k = 0; k < values.size(); ++k) append_output(out, fields[k].path, values[k]);
    out.push_back('\0');
    put_le32(out, 0, out.size());
    return out;
  }
  auto raw = RawDocument::from(bytes);
  if (!raw) return std::nullopt;
  out.append(4, '\0');
  uint64_t written = 0;
  auto it = raw->iter();
  RawElement e;
  while (it.next(e)) {
    size_t k = 0;
    while (k < values.size() && ((written >> k & 1) != 0 || !same_name(fields[k].path, e.name))) {
      ++k;
    }
    if (k < values.size()) {
      written |= uint64_t{1} << k;
      append_output(out, e.name, values[k]);
    } else {
      // The element as stored: type byte, name, terminator, value.
      const char* first = e.name.data() - 1;
      out.append(first, static_cast<size_t>(e.value.data() + e.value.size() - first));
    }
  }
  if (it.error()) return std::nullopt;
  for (size_t k = 0; k < values.size(); ++k) {
    if ((written >> k & 1) == 0) append_output(out, fields[k].path, values[k]);
  }
  out.push_back('\0');
  put_le32(out, 0, out.size());
  return out;
}

}  // namespace

std::optional<StoredWindow> set_window_fields_raw(const BsonValue& spec,
                                                  std::span<const std::string> stored,
                                                  const BsonDocument& vars,
                                                  const BsonDocument* then_match,
                                                  const collation::Collation* collation) {
  if (!spec.is_document()) return std::nullopt;
  const BsonDocument& s = spec.as_document();
  const BsonValue* sort_value_doc = s.get("sortBy");
  if (sort_value_doc != nullptr && !sort_value_doc->is_document()) return std::nullopt;
  const BsonDocument* sort_by = sort_value_doc ? &sort_value_doc->as_document() : nullptr;
  auto fields = parse_output(s, sort_by != nullptr);
  if (!fields) return std::nullopt;
  const size_t n = stored.size();
  Memo memo = plan_memo(*fields, n);
  const auto reads = plan_raw_reads(*fields, memo, s.get("partitionBy"), sort_by);
  if (!reads || reads->names.size() > 64) return std::nullopt;

  // One pass in input order, as over decoded documents, reading each
  // wanted field once where it lies. Sort values are kept here, reserved
  // up front so that the keys' pointers to them stay valid.
  const size_t columns = reads->sort.size();
  std::vector<std::vector<BsonValue>> sort_values(columns);
  for (std::vector<BsonValue>& column : sort_values) column.reserve(n);
  SortKeys all_keys(sort_by);
  all_keys.reserve(n);
  std::vector<std::vector<size_t>> partitions;
  std::vector<PartitionBytes> blocks;
  std::unordered_map<std::string, size_t> index;
  std::string key;
  const size_t wanted = reads->names.size();
  // Per first byte of a name (0 for the empty name, which no other holds),
  // the names that start so: most elements are passed over on one load.
  std::array<uint64_t, 256> by_first{};
  for (size_t j = 0; j < wanted; ++j) {
    const std::string_view name = reads->names[j];
    by_first[name.empty() ? 0 : static_cast<unsigned char>(name[0])] |= uint64_t{1} << j;
  }
  const uint64_t all = wanted == 64 ? ~uint64_t{0} : (uint64_t{1} << wanted) - 1;
  std::vector<RawElement> found(wanted);
  for (size_t i = 0; i < n; ++i) {
    auto raw = RawDocument::from(stored[i]);
    if (!raw) return std::nullopt;
    uint64_t have = 0;
    auto it = raw->iter();
    RawElement e;
    char overwrites = 0;
    while (have != all && it.next(e)) {
      uint64_t candidates =
          by_first[e.name.empty() ? 0 : static_cast<unsigned char>(e.name[0])] & ~have;
      while (candidates != 0) {
        const auto j = static_cast<size_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        if (!same_name(reads->names[j], e.name)) continue;
        have |= uint64_t{1} << j;
        found[j] = e;
        overwrites = static_cast<char>(overwrites | reads->written[j]);
        break;
      }
    }
    if (it.error()) return std::nullopt;
    const auto at = [&](size_t j) { return (have >> j & 1) != 0 ? &found[j] : nullptr; };
    size_t part = 0;
    if (reads->partition >= 0) {
      if (!raw_partition_key(key, at(static_cast<size_t>(reads->partition)))) return std::nullopt;
      part = index.try_emplace(key, partitions.size()).first->second;
    }
    if (part == partitions.size()) {
      partitions.emplace_back();
      blocks.emplace_back();
    }
    partitions[part].push_back(i);
    PartitionBytes& block = blocks[part];
    block.starts.push_back(block.bytes.size());
    block.bytes.append(stored[i]);
    block.overwrites.push_back(overwrites);
    for (size_t k = 0; k < columns; ++k) {
      const RawElement* v = at(reads->sort[k]);
      if (v == nullptr) {
        all_keys.add(k, null_value());
        continue;
      }
      auto value = raw_value(*v);
      if (!value) return std::nullopt;
      all_keys.add(k, sort_values[k].emplace_back(std::move(*value)));
    }
    all_keys.end_row();
    for (size_t m = 0; m < reads->memo.size(); ++m) {
      const RawElement* v = at(reads->memo[m]);
      if (v == nullptr || v->type == BsonType::kUndefined) {
        memo.values[m].emplace_back();
        continue;
      }
      auto value = raw_value(*v);
      if (!value) return std::nullopt;
      memo.values[m].push_back(std::move(*value));
    }
  }

  bool want_ranks = false;
  for (const OutField& f : *fields) want_ranks = want_ranks || needs_ranks(f.function);
  const size_t width = fields->size();
  StoredWindow out;
  out.filtered = then_match != nullptr && reads_only_outputs(*then_match, *fields);
  if (!out.filtered) out.docs.reserve(n);
  std::string probe;
  for (size_t part = 0; part < partitions.size(); ++part) {
    const std::vector<size_t>& positions = partitions[part];
    PartitionBytes& block = blocks[part];
    block.starts.push_back(block.bytes.size());
    Partition p;
    auto keys = all_keys.subset(positions, true);
    if (!keys) return std::nullopt;
    const std::vector<size_t> order = keys->order(sort_by);
    p.slots.resize(order.size());
    for (size_t at = 0; at < order.size(); ++at) p.slots[at] = positions[order[at]];
    if (want_ranks) p.ranks = keys->ranks(order, sort_by != nullptr);
    auto c = compute_partition(*fields, memo, p, vars);
    if (!c || c->failure) return std::nullopt;
    // Slot order visits the block out of order: each document's bytes are
    // fetched a few slots ahead of its rewrite.
    constexpr size_t kAhead = 8;
    const size_t count = p.slots.size();
    for (size_t at = 0; at < count; ++at) {
      if (at + kAhead < count)
        __builtin_prefetch(block.bytes.data() + block.starts[order[at + kAhead]]);
      const size_t local = order[at];
      const std::span<BsonValue> values(c->values.data() + at * width, width);
      if (!writable_outputs(*fields, values)) return std::nullopt;
      if (out.filtered) {
        outputs_document(probe, *fields, values);
        auto kept = query::matches_raw(probe, *then_match, vars, collation);
        if (!kept) return std::nullopt;
        if (!*kept) continue;
      }
      auto doc = write_raw(block.doc(local), *fields, values, block.overwrites[local] != 0);
      if (!doc) return std::nullopt;
      out.docs.push_back(std::move(*doc));
    }
    block = PartitionBytes();  // written out: its copy is not needed again
  }
  return out;
}

}  // namespace morvalen_core::windowfields
