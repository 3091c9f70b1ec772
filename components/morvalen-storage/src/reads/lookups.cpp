/*
 * Answers filters and sorts from index entries and fetches the documents behind record ids. A
 * lookup checks that index keys can stand for the filter's values, picks an index from the
 * catalog, encodes the values as sort keys and scans a point, a prefix or a range; the scans all
 * run through visit_index_entries, with a judge deciding per entry. An empty optional means the
 * index cannot serve the filter, which differs from an empty id list, meaning nothing matched. Ids
 * may include records that fail the full filter, so a re-test follows. walk_index_in_order serves
 * sorts, and docs_by_recordids turns ids into stored documents.
 */
#include "morvalen_storage/lookups.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "morvalen_core/regexutil.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/index_eligibility.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonRegex;
using morvalen_core::BsonValue;
namespace sortkey = morvalen_core::sortkey;

namespace {

// How the separator between two fields of a compound key looks once the key has been escaped. The
// explicit length is needed because the literal starts with a NUL byte and would otherwise give an
// empty view.
constexpr std::string_view kEscapedSeparator{"\x00\xFF\x00\xFF", 4};

using Step = EntryStep;

// Walks the entries of one index from the first entry at or after `start`,
// asking `judge` about each escaped key; collects the record ids taken.
template <typename Judge>
std::expected<RecordIds, StorageError> walk_entries(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll,
                                                    std::string_view index, std::string_view start,
                                                    Judge&& judge) {
  // Ids come out in entry order and may repeat, as one record can own several of the entries
  // taken.
  RecordIds out;
  auto walked = visit_index_entries(session, db, coll, index, start,
                                    [&](std::string_view k, std::optional<int64_t> id) {
                                      const Step step = judge(k);
                                      // An entry without a record id still steers the walk but
                                      // adds nothing. The entry on which the judge says Stop is
                                      // not collected.
                                      if (step == Step::Take && id) out.push_back(*id);
                                      return step;
                                    });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// Appends the ids not seen before.
void unite(RecordIds& out, std::unordered_set<int64_t>& seen, const RecordIds& ids) {
  // `seen` must be the same set for all calls that fill one `out`. The order of first appearance
  // is kept.
  for (int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
}

// An empty document is not an operator document, and one plain field name is enough to make the
// whole a literal value: {$gt: 1, a: 2} gives false.
bool is_operator_doc(const BsonValue& v) {
  const auto* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->empty()) return false;
  for (const auto& [name, _] : *d) {
    if (name.empty() || name[0] != '$') return false;
  }
  return true;
}

// These are the operators that the scans below can turn into keys or bounds. Callers decline a
// filter with another operator rather than ignore that operator.
bool is_range_op(std::string_view op) {
  return op == "$eq" || op == "$gt" || op == "$lt" || op == "$in" || op == "$gte" || op == "$lte";
}

// A regular expression matches strings by pattern, so an index equality on
// the regex value itself would miss them.
bool is_regex(const BsonValue& v) { return v.get_if<BsonRegex>() != nullptr; }

// Whether a value holds only kinds whose stored bytes are the same for
// every two values a query counts as equal (1, 1.0 and an int64 1 are equal
// but differ in bytes).
bool bytes_decide_equality(const BsonValue& v) {
  using morvalen_core::BsonType;
  switch (v.type()) {
    case BsonType::kString:
    case BsonType::kBoolean:
    case BsonType::kNull:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return true;
    // One undecided element spoils the whole array: ["a", null] gives true and ["a", 1] gives
    // false. An empty array gives true.
    case BsonType::kArray:
      return std::ranges::all_of(v.as_array(), bytes_decide_equality);
    case BsonType::kDocument:
      return std::ranges::all_of(
          v.as_document(), [](const auto& field) { return bytes_decide_equality(field.second); });
    // Numbers end up here, as do kinds not listed above. A new kind is thus refused until someone
    // adds it to the list.
    default:
      return false;
  }
}

// Whether an index equality lookup of `v` finds every document whose value
// equals it: scalars always do (numbers are keyed by value); an array only
// when its bytes decide equality.
bool equality_keyable(const BsonValue& v) { return !v.is_array() || bytes_decide_equality(v); }

// The key's byte order follows the value order in the given direction, so the direction must be
// that of the index field being searched. A value that cannot be encoded is reported as an
// UnsupportedValue error, not as a lookup that does not apply.
std::expected<std::string, StorageError> directed(const BsonValue& v, int32_t direction) {
  auto key = sortkey::encode_value_directed(v, direction);
  if (!key) return std::unexpected(StorageError::UnsupportedValue{});
  return std::move(*key);
}

// {a: 1, b: -1} passes; a field without a direction, or with a number such as 2, rules the index
// out. An empty key passes too, so callers check for that themselves. Code further down
// dereferences direction_of without a test because this check came first.
bool all_directions_plain(const BsonDocument& key) {
  for (const auto& [_, v] : key) {
    auto d = direction_of(v);
    if (!d || (*d != 1 && *d != -1)) return false;
  }
  return true;
}

// Bounds of one field's range operators (with $gt/$lt exchanged on a
// descending field); none for an operand that is a document or regex.
struct Bounds {
  // An absent bound leaves that side open. The keys are not yet escaped; the scans do that.
  std::optional<Bound> lower, upper;
};
// There are three outcomes: bounds, an empty optional when the operators cannot be expressed as
// one key range, and an error when an operand cannot be encoded. `prefix` holds the encoded
// equality fields in front of the bounded one, or nothing when that field leads the index.
std::expected<std::optional<Bounds>, StorageError> range_bounds(const BsonDocument& ops,
                                                                int32_t direction,
                                                                std::string_view prefix) {
  Bounds b;
  for (const auto& [op, operand] : ops) {
    if (operand.is_document() || is_regex(operand)) return std::nullopt;
    // A string's key is a prefix of the keys of its extensions, and stays
    // one when complemented: a descending index orders "a" before "ab", so
    // no key range there holds exactly the strings past a bound.
    if (direction == -1 && operand.is_string()) return std::nullopt;
    auto key = directed(operand, direction);
    if (!key) return std::unexpected(std::move(key.error()));
    // The bounds are compared with whole index keys, so they must begin with the same leading
    // fields as those keys do.
    std::string full = std::string(prefix) + *key;
    std::string_view side = op;
    // In a descending index larger values have smaller keys. {$gt: 5} therefore covers the keys
    // before that of 5 and becomes an exclusive upper bound.
    if (direction == -1) {
      if (side == "$gt")
        side = "$lt";
      else if (side == "$lt")
        side = "$gt";
      else if (side == "$gte")
        side = "$lte";
      else if (side == "$lte")
        side = "$gte";
    }
    // When two operators set the same side, the later one replaces the earlier: {$gt: 5, $gte: 1}
    // scans from 1. That range is wider than needed but loses no match.
    if (side == "$gte")
      b.lower = Bound{std::move(full), true};
    else if (side == "$gt")
      b.lower = Bound{std::move(full), false};
    else if (side == "$lte")
      b.upper = Bound{std::move(full), true};
    else if (side == "$lt")
      b.upper = Bound{std::move(full), false};
    else
      return std::nullopt;
  }
  return b;
}

}  // namespace

// Tells whether key lookups would find every match of these operators. {$in: [1, "a"]} passes,
// while {$in: [[1]]} fails because the bytes of [1] differ from those of [1.0]. An $in whose
// operand is not an array passes here and is declined later by the lookups.
bool operators_lookup_sound(const BsonDocument& ops) {
  for (const auto& [op, operand] : ops) {
    if (op == "$in") {
      const auto* arr = operand.get_if<BsonArray>();
      if (arr != nullptr && !std::ranges::all_of(*arr, equality_keyable)) return false;
    } else if (op == "$eq") {
      if (!equality_keyable(operand)) return false;
    } else if (operand.is_array()) {
      // An array as a range operand is refused whatever it holds, even where $eq would accept it.
      return false;
    }
  }
  return true;
}

// A document that is not an operator document passes this test, since the test looks at arrays.
// The lookups reject such literal documents on their own.
bool index_lookup_sound(const BsonValue& value) {
  if (is_operator_doc(value)) return operators_lookup_sound(value.as_document());
  return equality_keyable(value);
}

namespace {

// Whether operators compare with null: an operand of $eq or a range
// operator that is null, or a null among $in's.
bool operators_mention_null(const BsonDocument& ops) {
  // Nulls inside an array count for $in alone; {$eq: [null]} does not mention null in this sense.
  for (const auto& [op, operand] : ops) {
    if (operand.is_null()) return true;
    if (const auto* arr = operand.get_if<BsonArray>(); arr && op == "$in") {
      if (std::ranges::any_of(*arr, [](const BsonValue& v) { return v.is_null(); })) return true;
    }
  }
  return false;
}

bool dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

// "a.b" compared with null, directly or as in {$in: [1, null]}, gives true. "a" compared with null
// gives false, so a plain field may still use its index.
bool dotted_null(std::string_view field, const BsonValue& value) {
  if (!dotted(field)) return false;
  return is_operator_doc(value) ? operators_mention_null(value.as_document()) : value.is_null();
}

}  // namespace

// lookup_id_keys_via_leading_field does not make this check itself, so it has to be made before a
// value is passed there.
bool field_lookup_sound(std::string_view field, const BsonValue& value) {
  return index_lookup_sound(value) && !dotted_null(field, value);
}

// The null test on the range field is made separately because split.ops is already known to hold
// operators.
bool compound_range_sound(const RangeSplit& split) {
  return std::ranges::all_of(split.equality,
                             [](const auto& f) { return field_lookup_sound(f.first, f.second); }) &&
         operators_lookup_sound(split.ops) &&
         !(dotted(split.field) && operators_mention_null(split.ops));
}

// `start` is in escaped form and is compared within the named index. Stop ends the walk; Take and
// Skip both move on, and the difference between them matters just to walk_entries. The visitor
// should treat the key it receives as valid for that call alone.
std::expected<void, StorageError> visit_index_entries(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, std::string_view start,
    const std::function<EntryStep(std::string_view, std::optional<int64_t>)>& visit) {
  // The index's rows share one packed prefix, which a raw cursor compares
  // as bytes: no row's key is unpacked into its columns. A name with a NUL
  // byte cannot be packed so; the typed walk below then refuses it as
  // before.
  if (const auto prefix = index_entries_prefix(db, coll, index)) {
    auto cursor = session.open_cursor(kIndexEntriesTable, kRawCursorConfig);
    if (!cursor) return wt_failure(std::move(cursor.error()));
    cursor->set_key_raw(*prefix + std::string(start));
    auto found = cursor->seek_at_or_after();
    if (!found) return wt_failure(std::move(found.error()));
    // A false seek means no entry lies at or after the start, so the loop body is not entered and
    // the walk succeeds without a visit.
    for (bool more = *found; more;) {
      auto key = cursor->view_key_raw();
      if (!key) return wt_failure(std::move(key.error()));
      // The table holds the entries of many indexes side by side, so the first key without the
      // prefix marks the end of this index.
      if (!key->starts_with(*prefix)) return {};
      const EntryParts parts = split_entry(key->substr(prefix->size()));
      if (visit(parts.escaped_key, parts.record_id) == EntryStep::Stop) return {};
      auto next = cursor->next();
      if (!next) return wt_failure(std::move(next.error()));
      more = *next;
    }
    return {};
  }
  auto cursor = session.open_cursor(kIndexEntriesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_sssu(db, coll, index, start);
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return {};
  while (true) {
    auto key = cursor->view_key_sssu();
    if (!key) return wt_failure(std::move(key.error()));
    const auto& [k_db, k_coll, k_index, entry] = *key;
    // This is the typed form of the prefix test above: a change in any of the three columns means
    // the walk has left the index.
    if (k_db != db || k_coll != coll || k_index != index) return {};
    const EntryParts parts = split_entry(entry);
    if (visit(parts.escaped_key, parts.record_id) == EntryStep::Stop) return {};
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return {};
  }
}

// Gives the literal start that a regular expression demands, together with the expression itself,
// so that a scan can be limited to keys with that start.
std::optional<RegexPrefix> regex_prefix_of(const BsonValue& value) {
  const BsonValue* pattern = &value;
  std::string extra;
  if (const auto* ops = value.get_if<BsonDocument>()) {
    pattern = ops->get("$regex");
    if (pattern == nullptr) return std::nullopt;
    // Any operator besides $regex and a string $options makes this decline; {$regex: "^ab", $ne:
    // "abc"} is left to other plans.
    for (const auto& [op, operand] : *ops) {
      if (op == "$regex") continue;
      if (op != "$options" || !operand.is_string()) return std::nullopt;
      extra = operand.as_string();
    }
  }
  // The pattern with its own options and the extra ones, as matching
  // compiles it.
  BsonRegex same;
  if (pattern->is_string()) {
    same = BsonRegex{pattern->as_string(), extra};
  } else if (const auto* r = pattern->get_if<BsonRegex>()) {
    // Options given on both sides are joined: "i" on the expression and "m" in $options give "im".
    same = BsonRegex{r->pattern, r->options + extra};
  } else {
    return std::nullopt;
  }
  auto prefix = morvalen_core::regexutil::anchored_literal_prefix(same.pattern, same.options);
  if (!prefix) return std::nullopt;
  return RegexPrefix{std::move(*prefix), std::move(same)};
}

std::expected<std::vector<IndexInfo>, StorageError> index_infos(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll) {
  auto rows = iter_indexes(session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexInfo> out;
  out.reserve(rows->size());
  for (const IndexRow& row : *rows) {
    // An index counts as multikey if the option is stored as boolean true; a missing option or
    // another type counts as false. Range scans and sort selection depend on this flag for correct
    // results.
    const BsonValue* mk = row.options.get(kMultikeyOption);
    out.push_back({index_desc_of(row), mk != nullptr && mk->is_bool() && mk->as_bool()});
  }
  return out;
}

// `key` must be passed unescaped, as it is escaped here. With `prefix` false the whole key has to
// be equal; with it true any key that begins with `key` is taken, and an empty key then takes the
// entire index.
std::expected<RecordIds, StorageError> scan_index_for_id_keys(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll,
                                                              std::string_view index,
                                                              std::string_view key, bool prefix) {
  const std::string ekey = escape_kb(key);
  std::string search = ekey;
  // In an entry the escaped key is followed by the separator and the record id, so this seeks to
  // the first record stored under exactly that key.
  if (!prefix) search.append(kKeySeparator);
  return walk_entries(session, db, coll, index, search, [&](std::string_view k) {
    // Keys with a common beginning lie next to each other, so the first one that differs ends the
    // scan. The same holds for equal keys below.
    if (prefix) return k.starts_with(ekey) ? Step::Take : Step::Stop;
    return k == ekey ? Step::Take : Step::Stop;
  });
}

// Scans between bounds on complete keys, for use when the bounded field is the last one in the
// index. If `prefix` is given, the bounds must already contain it. With neither a lower bound nor
// a prefix, the scan starts at the index's first entry.
std::expected<RecordIds, StorageError> range_scan_index(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        std::string_view index,
                                                        const std::optional<Bound>& lower,
                                                        const std::optional<Bound>& upper,
                                                        const std::optional<std::string>& prefix) {
  const std::string elower = lower ? escape_kb(lower->key) : std::string();
  const std::string eupper = upper ? escape_kb(upper->key) : std::string();
  const std::string eprefix = prefix ? escape_kb(*prefix) : std::string();
  std::string start;
  if (lower) {
    start = elower;
    start.append(kKeySeparator);
  } else if (prefix) {
    start = eprefix;
  }
  return walk_entries(session, db, coll, index, start, [&](std::string_view k) {
    if (prefix && !k.starts_with(eprefix)) return Step::Stop;
    // Entries equal to an exclusive lower bound come first in the scan, so they are passed over
    // rather than ending it.
    if (lower && !lower->inclusive && k == elower) return Step::Skip;
    if (upper) {
      // For 5 < x <= 9 over the keys of 5, 7, 9 and 10: 5 is skipped, 7 and 9 are taken, and 10
      // compares greater than the upper bound and stops the scan.
      const int cmp = k.compare(eupper);
      if (upper->inclusive ? cmp > 0 : cmp >= 0) return Step::Stop;
    }
    return Step::Take;
  });
}

// The same scan for a compound index with more fields after the bounded one. Stored keys then run
// on past the bound, so equality with a bound is recognized by the bound followed by the
// separator, not by comparing whole keys.
std::expected<RecordIds, StorageError> range_scan_index_leading(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, const std::optional<Bound>& lower, const std::optional<Bound>& upper,
    const std::optional<std::string>& prefix) {
  const std::string elower = lower ? escape_kb(lower->key) : std::string();
  const std::string eupper = upper ? escape_kb(upper->key) : std::string();
  const std::string eprefix = prefix ? escape_kb(*prefix) : std::string();
  const std::string lower_mark = elower + std::string(kEscapedSeparator);
  const std::string upper_mark = eupper + std::string(kEscapedSeparator);
  // No separator is appended as in range_scan_index, because after the bounded field comes another
  // field, not the record id.
  const std::string start = lower ? elower : eprefix;
  return walk_entries(session, db, coll, index, start, [&](std::string_view k) {
    if (prefix && !k.starts_with(eprefix)) return Step::Stop;
    // With {a: 1, b: 1} and a > 5, the entry (5, 2) starts with the key of 5 and a separator.
    // Without this test it would be taken, since its key is greater than the bare key of 5.
    if (lower && !lower->inclusive && k.starts_with(lower_mark)) return Step::Skip;
    if (upper) {
      const int cmp = k.compare(eupper);
      if (upper->inclusive) {
        // With a <= 9, the entry (9, 2) is greater than the bare key of 9 but starts with its
        // mark, so it is taken; (10, 0) has no such start and stops the scan.
        if (cmp > 0 && !k.starts_with(upper_mark)) return Step::Stop;
      } else if (cmp >= 0) {
        return Step::Stop;
      }
    }
    return Step::Take;
  });
}

// `direction` is that of the index's leading field, and `compound` says whether other fields
// follow it.
std::expected<RecordIds, StorageError> eq_id_keys(morvalen_wt::Session& session,
                                                  std::string_view db, std::string_view coll,
                                                  std::string_view index, int32_t direction,
                                                  bool compound, const BsonValue& value) {
  auto key = directed(value, direction);
  if (!key) return std::unexpected(std::move(key.error()));
  if (compound) {
    // The separator closes the field. Without it, a prefix scan for "a" would also take "ab",
    // whose key begins with the key of "a".
    key->append(kKeySeparator);
    return scan_index_for_id_keys(session, db, coll, index, *key, true);
  }
  return scan_index_for_id_keys(session, db, coll, index, *key, false);
}

// Gives the keys of the _id values that a filter names one by one. An empty optional means the
// condition is not a set of points, as with {$gt: 5}; an empty vector comes from {$in: []} and
// means there is nothing to fetch.
std::expected<std::optional<std::vector<std::string>>, StorageError> id_point_lookup_keys(
    const BsonValue& value) {
  if (is_regex(value)) return std::nullopt;
  auto one = [](const BsonValue& v)
      -> std::expected<std::optional<std::vector<std::string>>, StorageError> {
    auto k = id_key(v);
    if (!k) return std::unexpected(std::move(k.error()));
    return std::vector<std::string>{std::move(*k)};
  };
  const auto* d = value.get_if<BsonDocument>();
  if (d == nullptr) return one(value);
  // A document here must be a single operator. A literal document such as {a: 1} also ends up
  // declined, because its field is neither $eq nor $in.
  if (d->size() != 1) return std::nullopt;
  const auto& [op, operand] = *d->begin();
  if (op == "$eq") {
    if (operand.is_document() || is_regex(operand)) return std::nullopt;
    return one(operand);
  }
  if (op == "$in") {
    const auto* arr = operand.get_if<BsonArray>();
    if (arr == nullptr) return std::nullopt;
    // The set drops repeats and sorts by key bytes, so {$in: [2, 1, 2]} gives two keys.
    std::set<std::string> keys;
    for (const BsonValue& el : *arr) {
      // One such element declines the whole list, since skipping it could lose matches.
      if (el.is_document() || is_regex(el)) return std::nullopt;
      auto k = id_key(el);
      if (!k) return std::unexpected(std::move(k.error()));
      keys.insert(std::move(*k));
    }
    return std::vector<std::string>(keys.begin(), keys.end());
  }
  return std::nullopt;
}

// Splits {a: 1, b: {$gt: 5}} into the equality part {a: 1}, the field b and the operators {$gt:
// 5}. A second document value, or a document with anything but range operators, makes it decline.
std::optional<RangeSplit> partition_compound_range_filter(const BsonDocument& filter) {
  RangeSplit split;
  bool found = false;
  for (const auto& [name, value] : filter) {
    if (const auto* ops = value.get_if<BsonDocument>()) {
      if (ops->empty() || found) return std::nullopt;
      for (const auto& [op, _] : *ops) {
        if (op.empty() || op[0] != '$' || !is_range_op(op)) return std::nullopt;
      }
      split.field = name;
      split.ops = *ops;
      found = true;
    } else {
      split.equality.append(name, value);
    }
  }
  // There must be at least one equality field; a range standing alone belongs to the leading-field
  // lookup. A field present in both parts is refused as well.
  if (!found || split.equality.empty() || split.equality.contains(split.field)) return std::nullopt;
  return split;
}

// Picks the shortest index whose first fields are the ones the filter needs, in any order. For a
// filter on a and b, {b: 1, a: 1, c: 1} fits, but {a: 1, c: 1, b: 1} does not, because c stands
// between them.
std::expected<std::optional<std::pair<std::string, BsonDocument>>, StorageError>
pick_compound_eq_index(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                       const BsonDocument& filter) {
  auto infos = index_infos(session, db, coll);
  if (!infos) return std::unexpected(std::move(infos.error()));
  std::unordered_set<std::string> fields;
  for (const auto& [name, _] : filter) fields.insert(name);
  const IndexDesc* best = nullptr;
  for (const IndexInfo& info : *infos) {
    const IndexDesc& d = info.desc;
    if (d.sparse && !sparse_index_usable(d.key, filter)) continue;
    std::unordered_set<std::string> required = fields;
    if (d.partial_filter) {
      if (!query_implies_partial(filter, *d.partial_filter)) continue;
      // Fields of the partial filter need not be in the key, since every entry of such an index
      // already satisfies them. For {a: 1, s: "x"} and an index on a that is partial on s = "x",
      // just a is required.
      for (const auto& [name, _] : *d.partial_filter) required.erase(name);
    }
    if (d.key.empty() || !all_directions_plain(d.key)) continue;
    const size_t k = d.key.size();
    const size_t n = required.size();
    // Besides ruling out short indexes, this keeps the at(i) calls below within the key.
    if (k < n) continue;
    std::unordered_set<std::string> leading;
    for (size_t i = 0; i < n; ++i) leading.insert(d.key.at(i).first);
    if (leading != required) continue;
    // `best` points into `infos`, which must stay alive and unchanged until the name and key are
    // copied at the end. On equal length the earlier index stays.
    if (best == nullptr || k < best->key.size()) best = &d;
    if (k == n) break;
  }
  if (best == nullptr) return std::nullopt;
  return std::pair{best->name, best->key};
}

Lookup try_compound_eq_id_keys(morvalen_wt::Session& session, std::string_view db,
                               std::string_view coll, const BsonDocument& filter) {
  // Each value must be a plain one that can be looked up by equality; a single operator document
  // or regular expression makes the whole lookup decline.
  for (const auto& [name, v] : filter) {
    if (v.is_document() || is_regex(v) || !field_lookup_sound(name, v)) return std::nullopt;
  }
  auto picked = pick_compound_eq_index(session, db, coll, filter);
  if (!picked) return std::unexpected(std::move(picked.error()));
  if (!*picked) return std::nullopt;
  const auto& [index, key] = **picked;
  std::vector<std::string> parts;
  // The parts follow the order of the index key, not of the filter. With key {a: 1, b: 1, c: 1}
  // and filter {b: 2, a: 1}, the parts are the keys of 1 and 2, and the missing c ends the loop.
  for (const auto& [field, dir] : key) {
    const BsonValue* v = filter.get(field);
    if (v == nullptr) break;
    auto part = directed(*v, field_direction(dir));
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  // This happens when the partial filter covers all of the filter's fields and the key starts with
  // another field. Every entry is then a candidate, so the whole index is read.
  if (parts.empty()) return scan_index_for_id_keys(session, db, coll, index, "", true);
  std::string joined = compound_join(parts);
  // With all key fields given, the key is complete and must match exactly; otherwise the closing
  // separator and a prefix scan find whatever values the remaining fields have.
  if (parts.size() == key.size()) {
    return scan_index_for_id_keys(session, db, coll, index, joined, false);
  }
  joined.append(kKeySeparator);
  return scan_index_for_id_keys(session, db, coll, index, joined, true);
}

namespace {

// A null `info` means no index fits. Otherwise it points into the vector given to pick_range,
// which has to outlive the pick.
struct RangePick {
  const IndexInfo* info = nullptr;
};

// The equality fields must come first in the key, in any order, with the range field right behind
// them. For a = 1 and b > 5, {a: 1, b: 1} holds the matches in one run, whereas in {b: 1, a: 1}
// they are scattered over the values of b.
std::expected<RangePick, StorageError> pick_range(const std::vector<IndexInfo>& infos,
                                                  const BsonDocument& filter,
                                                  const RangeSplit& split) {
  std::unordered_set<std::string> eq;
  for (const auto& [name, _] : split.equality) eq.insert(name);
  RangePick best;
  for (const IndexInfo& info : infos) {
    const IndexDesc& d = info.desc;
    if (d.sparse && !sparse_index_usable(d.key, filter)) continue;
    if (d.partial_filter && !query_implies_partial(filter, *d.partial_filter)) continue;
    if (!all_directions_plain(d.key)) continue;
    const size_t k = d.key.size();
    // The key needs room for the range field too; this also makes at(eq.size()) below valid.
    if (k <= eq.size()) continue;
    std::unordered_set<std::string> leading;
    for (size_t i = 0; i < eq.size(); ++i) leading.insert(d.key.at(i).first);
    if (leading != eq || d.key.at(eq.size()).first != split.field) continue;
    if (best.info == nullptr || k < best.info->desc.key.size()) best.info = &info;
    // No index that passes the tests can be shorter than this, so the search can end.
    if (k == eq.size() + 1) break;
  }
  return best;
}

}  // namespace

// Reports the index chosen for such a filter without scanning it, using the same pick_range as the
// lookup below.
std::expected<std::optional<std::pair<std::string, BsonDocument>>, StorageError>
pick_compound_range_index(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                          const BsonDocument& filter) {
  auto split = partition_compound_range_filter(filter);
  if (!split || !compound_range_sound(*split)) return std::nullopt;
  auto infos = index_infos(session, db, coll);
  if (!infos) return std::unexpected(std::move(infos.error()));
  auto best = pick_range(*infos, filter, *split);
  if (!best) return std::unexpected(std::move(best.error()));
  if (best->info == nullptr) return std::nullopt;
  return std::pair{best->info->desc.name, best->info->desc.key};
}

Lookup try_compound_range_id_keys(morvalen_wt::Session& session, std::string_view db,
                                  std::string_view coll, const BsonDocument& filter) {
  auto split = partition_compound_range_filter(filter);
  if (!split) return std::nullopt;
  for (const auto& [_, v] : split->equality) {
    if (is_regex(v)) return std::nullopt;
  }
  if (!compound_range_sound(*split)) return std::nullopt;
  auto infos = index_infos(session, db, coll);
  if (!infos) return std::unexpected(std::move(infos.error()));
  auto best = pick_range(*infos, filter, *split);
  if (!best) return std::unexpected(std::move(best.error()));
  if (best->info == nullptr) return std::nullopt;
  const IndexInfo& info = *best->info;
  const std::string& index = info.desc.name;
  const BsonDocument& key = info.desc.key;
  const size_t n = split->equality.size();

  std::vector<std::string> parts;
  for (size_t i = 0; i < n; ++i) {
    const auto& [field, dir] = key.at(i);
    // get cannot return null here: pick_range accepted the index because its first n fields are
    // exactly the equality fields.
    auto part = directed(*split->equality.get(field), field_direction(dir));
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  // The closed equality part begins every key of interest. It is passed to the scans as a fence,
  // so that a side without a bound does not run into other equality values.
  std::string prefix = compound_join(parts);
  prefix.append(kKeySeparator);
  const int32_t d = field_direction(key.at(n).second);
  // Whether key fields follow the range field decides below between exact and prefix lookups, and
  // between the two range scans.
  const bool followed = key.size() > n + 1;

  auto point = [&](const BsonValue& v) -> std::expected<RecordIds, StorageError> {
    auto enc = directed(v, d);
    if (!enc) return std::unexpected(std::move(enc.error()));
    std::string pk = prefix + *enc;
    if (followed) pk.append(kKeySeparator);
    return scan_index_for_id_keys(session, db, coll, index, pk, followed);
  };

  const BsonDocument& ops = split->ops;
  if (const BsonValue* in = ops.get("$in")) {
    const auto* arr = in->get_if<BsonArray>();
    // $in together with another operator is declined here. An empty $in array yields an empty id
    // list, so it counts as answered.
    if (ops.size() != 1 || arr == nullptr) return std::nullopt;
    RecordIds out;
    std::unordered_set<int64_t> seen;
    for (const BsonValue& el : *arr) {
      if (el.is_document() || is_regex(el)) return std::nullopt;
      auto ids = point(el);
      if (!ids) return std::unexpected(std::move(ids.error()));
      // A record with an array value can be found through several elements of $in, hence the
      // union.
      unite(out, seen, *ids);
    }
    return out;
  }
  if (const BsonValue* eq = ops.get("$eq")) {
    if (ops.size() != 1 || eq->is_document()) return std::nullopt;
    auto ids = point(*eq);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::move(*ids);
  }
  auto bounds = range_bounds(ops, d, prefix);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  // An array's elements each have an entry: one may meet the lower bound
  // and another the upper, so only one side can narrow the scan.
  if (info.multikey && (*bounds)->lower && (*bounds)->upper) (*bounds)->upper.reset();
  // With {a: 1, b: 1} and a range on b, keys end at b and are compared whole; with {a: 1, b: 1, c:
  // 1} they run on into c and need the leading variant.
  std::expected<RecordIds, StorageError> ids =
      followed
          ? range_scan_index_leading(session, db, coll, index, (*bounds)->lower, (*bounds)->upper,
                                     prefix)
          : range_scan_index(session, db, coll, index, (*bounds)->lower, (*bounds)->upper, prefix);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::move(*ids);
}

// Prefers an index on `field` alone, the first one found; failing that, it gives the first
// compound index that leads with the field.
std::expected<std::optional<LeadingChoice>, StorageError> find_leading_field_index(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field, const BsonDocument& filter) {
  auto infos = index_infos(session, db, coll);
  if (!infos) return std::unexpected(std::move(infos.error()));
  std::optional<LeadingChoice> compound;
  for (const IndexInfo& info : *infos) {
    const IndexDesc& d = info.desc;
    if (d.partial_filter && !query_implies_partial(filter, *d.partial_filter)) continue;
    if (d.sparse && !sparse_index_usable(d.key, filter)) continue;
    if (d.key.empty() || d.key.at(0).first != field || !all_directions_plain(d.key)) continue;
    // direction_of can be dereferenced because all_directions_plain has just accepted the key.
    LeadingChoice choice{d.name, *direction_of(d.key.at(0).second), d.key.size() > 1,
                         info.multikey};
    if (!choice.compound) return choice;
    if (!compound) compound = std::move(choice);
  }
  return compound;
}

// Serves one field's condition from the index chosen by find_leading_field_index: a regular
// expression with a literal start, a plain value, $in, $eq or a range, tried in that order.
// `choice` must describe an index that leads with this very field, as its direction and flags
// shape the keys.
Lookup lookup_id_keys_via_leading_field(morvalen_wt::Session& session, std::string_view db,
                                        std::string_view coll, const LeadingChoice& choice,
                                        const BsonValue& value) {
  const int32_t d = choice.direction;
  auto eq = [&](const BsonValue& v) {
    return eq_id_keys(session, db, coll, choice.index, d, choice.compound, v);
  };
  if (auto regex = regex_prefix_of(value)) {
    // The key of a string that begins with the prefix begins with the
    // prefix's own key (the prefix holds no NUL byte, so no escape moves
    // it), in either direction and as the leading part of a compound key:
    // one run of adjacent entries. A stored regular expression equal to the
    // pattern matches as well. The re-test applies the whole pattern.
    auto key = directed(BsonValue(regex->prefix), d);
    if (!key) return std::unexpected(std::move(key.error()));
    auto ids = scan_index_for_id_keys(session, db, coll, choice.index, *key, true);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto same = eq(BsonValue(regex->same));
    if (!same) return std::unexpected(std::move(same.error()));
    RecordIds out;
    std::unordered_set<int64_t> seen;
    unite(out, seen, *ids);
    unite(out, seen, *same);
    return out;
  }
  const auto* ops = value.get_if<BsonDocument>();
  if (ops == nullptr) {
    if (is_regex(value)) return std::nullopt;
    auto ids = eq(value);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::move(*ids);
  }
  // A literal document is not looked up by key, so it is declined.
  if (!is_operator_doc(value)) return std::nullopt;
  for (const auto& [op, _] : *ops) {
    if (!is_range_op(op)) return std::nullopt;
  }
  if (const BsonValue* in = ops->get("$in")) {
    const auto* arr = in->get_if<BsonArray>();
    if (ops->size() != 1 || arr == nullptr) return std::nullopt;
    RecordIds out;
    std::unordered_set<int64_t> seen;
    for (const BsonValue& el : *arr) {
      if (el.is_document() || is_regex(el)) return std::nullopt;
      auto ids = eq(el);
      if (!ids) return std::unexpected(std::move(ids.error()));
      unite(out, seen, *ids);
    }
    return out;
  }
  // $eq settles the lookup wherever it stands; the re-test applies the rest.
  BsonDocument bounded;
  for (const auto& [op, operand] : *ops) {
    // Since the operators are read in order, a document operand standing before $eq declines the
    // lookup, while one after it is not reached.
    if (operand.is_document()) return std::nullopt;
    if (op == "$eq") {
      auto ids = eq(operand);
      if (!ids) return std::unexpected(std::move(ids.error()));
      return std::move(*ids);
    }
    bounded.append(op, operand);
  }
  // The prefix is empty because the field leads the index. `bounded` cannot hold $eq or $in at
  // this point, as both were dealt with above.
  auto bounds = range_bounds(bounded, d, "");
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  // With entries 1 and 10 for the array [1, 10], the filter {$gt: 5, $lt: 3} matches through
  // different elements, yet no key lies between both bounds. Scanning from 5 upward finds the
  // entry 10.
  if (choice.multikey && (*bounds)->lower && (*bounds)->upper) (*bounds)->upper.reset();
  auto ids = choice.compound ? range_scan_index_leading(session, db, coll, choice.index,
                                                        (*bounds)->lower, (*bounds)->upper)
                             : range_scan_index(session, db, coll, choice.index, (*bounds)->lower,
                                                (*bounds)->upper, std::nullopt);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::move(*ids);
}

// Finds an index whose order is the requested sort; the returned flag says whether it must be
// walked backwards. For the sort a up, b down, {a: 1, b: -1} gives false, {a: -1, b: 1} gives
// true, and {a: 1, b: 1} fits neither way.
std::expected<std::optional<std::pair<std::string, bool>>, StorageError> compound_index_for_sort(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const SortSpec& spec) {
  auto infos = index_infos(session, db, coll);
  if (!infos) return std::unexpected(std::move(infos.error()));
  for (const IndexInfo& info : *infos) {
    const IndexDesc& d = info.desc;
    // Sparse and partial indexes may lack entries for some documents, which a sort would then
    // lose. In a multikey index one document can stand at several places.
    if (info.multikey || d.sparse || d.partial_filter) continue;
    // The number of fields must be the same, so a sort on a alone does not use {a: 1, b: 1} here.
    if (!all_directions_plain(d.key) || d.key.size() != spec.size()) continue;
    bool same = true, reversed = true;
    for (size_t i = 0; i < spec.size(); ++i) {
      const auto& [field, v] = d.key.at(i);
      const int32_t dir = *direction_of(v);
      if (field != spec[i].first) {
        same = reversed = false;
        break;
      }
      if (dir != spec[i].second) same = false;
      if (dir != -spec[i].second) reversed = false;
    }
    if (same) return std::pair{d.name, false};
    if (reversed) return std::pair{d.name, true};
  }
  return std::nullopt;
}

// Returns the documents in index order. `direction` is that of the leading field and must agree
// with the stored keys; `reverse` turns the finished order round. The walk first gathers ids,
// holding array-led entries apart, and then merges those back in.
std::expected<std::vector<std::string>, StorageError> walk_index_in_order(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, bool reverse, int32_t direction) {
  // The first key byte tells an array-led entry from others. 0xF9 is 0x06 with all bits inverted,
  // to suit the inverted keys of a descending field.
  const char mark = direction >= 0 ? '\x06' : '\xF9';
  auto empty_key = directed(BsonValue(BsonArray{}), direction);
  if (!empty_key) return std::unexpected(std::move(empty_key.error()));
  // An empty array is the complete key in a single-field index but is followed by the separator
  // and further fields in a compound one, so both forms are prepared.
  const std::string empty_esc = escape_kb(*empty_key);
  const std::string empty_mark = empty_esc + std::string(kEscapedSeparator);

  // Entries leading with a whole array do not position a document that has
  // other entries; a document with only such entries is placed by them, or
  // at the low end when it leads with an empty array (which sorts as
  // undefined, before every other value).
  RecordIds ordered;
  struct ArrayOnly {
    size_t position = 0;  // entries of `ordered` before its first entry
    bool empty_lead = true;
  };
  // Ids that have at least one ordinary entry; these ignore their array-led entries in the merge.
  std::unordered_set<int64_t> positioned;
  std::vector<std::pair<int64_t, ArrayOnly>> array_led;
  std::unordered_map<int64_t, size_t> array_led_at;
  auto cursor = session.open_cursor(kIndexEntriesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_sssu(db, coll, index, "");
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  bool more = *found;
  while (more) {
    auto key = cursor->get_key_sssu();
    if (!key) return wt_failure(std::move(key.error()));
    const auto& [k_db, k_coll, k_index, entry] = *key;
    if (k_db != db || k_coll != coll || k_index != index) break;
    const EntryParts parts = split_entry(entry);
    if (parts.record_id) {
      const int64_t id = *parts.record_id;
      const std::string_view k = parts.escaped_key;
      if (!k.empty() && k.front() == mark) {
        const bool empty_lead = k == empty_esc || k.starts_with(empty_mark);
        // array_led keeps the order of first appearance and the map gives an id's place in it.
        // array_led.size() is read before the push, so it is the index of the element about to be
        // added. Later entries can just turn empty_lead off: it stays true if all of the id's
        // array-led entries lead with an empty array.
        auto [it, fresh] = array_led_at.try_emplace(id, array_led.size());
        if (fresh)
          array_led.push_back({id, ArrayOnly{ordered.size(), empty_lead}});
        else
          array_led[it->second].second.empty_lead &= empty_lead;
      } else {
        ordered.push_back(id);
        positioned.insert(id);
      }
    }
    auto n = cursor->next();
    if (!n) return wt_failure(std::move(n.error()));
    more = *n;
  }

  // Merge the array-led documents that have no other entry.
  RecordIds low_end, merged;
  std::vector<std::pair<size_t, int64_t>> placed;
  for (const auto& [id, info] : array_led) {
    // This can be decided only after the full walk, because an ordinary entry may come after the
    // array-led one.
    if (positioned.contains(id)) continue;
    if (info.empty_lead)
      low_end.push_back(id);
    else
      placed.emplace_back(info.position, id);
  }
  merged.reserve(ordered.size() + low_end.size() + placed.size());
  // Empty arrays sort lowest, which is the front of an ascending index and, further down, the back
  // of a descending one.
  if (direction >= 0) merged.insert(merged.end(), low_end.begin(), low_end.end());
  size_t p = 0;
  // The loop runs one step past the last ordered id so that documents placed at the very end are
  // not dropped. With ordered ids 10, 20 and id 30 placed at 1, the result is 10, 30, 20. One
  // cursor p is enough because positions were recorded during the walk and never decrease.
  for (size_t i = 0; i <= ordered.size(); ++i) {
    while (p < placed.size() && placed[p].first == i) merged.push_back(placed[p++].second);
    if (i < ordered.size()) merged.push_back(ordered[i]);
  }
  if (direction < 0) merged.insert(merged.end(), low_end.begin(), low_end.end());
  // The reversal must come before repeats are dropped in docs_by_recordids, which keeps the first
  // one. A document with entries 1 and 9 is thus placed by 1 going forward and by 9 going
  // backward.
  if (reverse) std::reverse(merged.begin(), merged.end());
  return docs_by_recordids(session, db, coll, merged);
}

// Looks for a field whose index is partial and whose partial filter names all the other fields of
// the query. For {a: 5, s: "x"} and an index on a that is partial on s = "x", it returns a, its
// value 5 and the index choice.
std::expected<std::optional<ResidualMatch>, StorageError> single_field_partial_residual_match(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& filter) {
  for (const auto& [field, value] : filter) {
    if (const auto* ops = value.get_if<BsonDocument>()) {
      if (ops->empty()) continue;
      bool ok = true;
      for (const auto& [op, _] : *ops) ok = ok && is_range_op(op);
      if (!ok) continue;
    }
    auto choice = find_leading_field_index(session, db, coll, field, filter);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!*choice) continue;
    // LeadingChoice does not carry the partial filter, so the index is looked up again by name. An
    // index gone by then, or one that is not partial, moves the search to the next field.
    auto descs = index_descs(session, db, coll);
    if (!descs) return std::unexpected(std::move(descs.error()));
    auto it = std::find_if(descs->begin(), descs->end(),
                           [&](const IndexDesc& d) { return d.name == (*choice)->index; });
    if (it == descs->end() || !it->partial_filter) continue;
    bool covered = true;
    for (const auto& [other, _] : filter) {
      // Comparing names is enough here, because find_leading_field_index has already checked that
      // the query implies the partial filter.
      if (other != field && !it->partial_filter->contains(other)) covered = false;
    }
    if (!covered) continue;
    return ResidualMatch{field, value, **choice};
  }
  return std::nullopt;
}

// Returns the stored documents in the order of `ids`, each record once. The result can be shorter
// than `ids`, so positions in the two lists do not correspond.
std::expected<std::vector<std::string>, StorageError> docs_by_recordids(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const RecordIds& ids) {
  std::vector<std::string> out;
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    // A collection without a document table yields no documents instead of an error.
    if (cursor.error().code == morvalen_wt::kNoEntry) return out;
    return wt_failure(std::move(cursor.error()));
  }
  // A lookup of one id, the common case, needs no set to skip repeats.
  std::unordered_set<int64_t> seen;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    if (ids.size() > 1 && !seen.insert(id).second) continue;
    if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
    cursor->set_key_ssq(db, coll, id);
    if (auto r = cursor->search(); !r) {
      // An id with no document behind it is passed over; other search failures end the call.
      if (r.error().code == morvalen_wt::kNotFound) continue;
      return wt_failure(std::move(r.error()));
    }
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // The bytes are copied into the result before the cursor moves on to the next id.
    out.emplace_back(parts->bson);
  }
  return out;
}

}  // namespace morvalen_storage
