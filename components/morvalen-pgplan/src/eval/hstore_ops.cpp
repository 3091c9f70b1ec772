// The hstore operators over operand values. Keys and values compare by
// their bytes; a NULL value matches only a NULL value.
#include "morvalen_pgplan/hstore_ops.h"

#include <algorithm>

#include "json_ops_internal.h"
#include "morvalen_pgplan/hstore.h"
#include "morvalen_pgplan/json_ops.h"

namespace morvalen_pgplan {

using json_ops_detail::Key;
using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

// The operand goes through key_text first, so whatever kind of value holds the hstore is parsed
// from its text form. A parse failure comes back as the error and is passed on by each caller.
Result<hstore::Pairs> parse_operand(const BsonValue& value) {
  return hstore::parse(key_text(value));
}

const hstore::Pair* find(const hstore::Pairs& pairs, std::string_view key) {
  for (const hstore::Pair& p : pairs) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// A NULL key, a key that is absent and a key whose stored value is NULL all give the same NULL
// result, so a caller can't tell them apart.
BsonValue lookup(const hstore::Pairs& pairs, const Key& key) {
  const hstore::Pair* p = key ? find(pairs, *key) : nullptr;
  if (p == nullptr || !p->value) return BsonValue();
  return BsonValue(*p->value);
}

// Every pair of `inner` has a pair of the same key and value in `outer`.
bool contains(const hstore::Pairs& outer, const hstore::Pairs& inner) {
  return std::ranges::all_of(inner, [&](const hstore::Pair& p) {
    const hstore::Pair* q = find(outer, p.key);
    return q != nullptr && q->value == p.value;
  });
}

// NULL keys are skipped: they neither match (?|) nor fail (?&).
BsonValue any_or_all(const hstore::Pairs& pairs, const std::vector<Key>& keys, bool all) {
  for (const Key& k : keys) {
    if (!k) continue;
    // One test serves both operators. With all false, the first key found returns true; with all
    // true, the first key missing returns false. An empty or all-NULL list falls through to the
    // end: false for ?|, true for ?&.
    if ((find(pairs, *k) != nullptr) != all) return BsonValue(!all);
  }
  return BsonValue(all);
}

BsonValue rendered(hstore::Pairs pairs) { return BsonValue(hstore::render(pairs)); }

// The right operand picks one of three readings: an array removes each listed key, a value not
// flagged as hstore removes one key, and an hstore removes matching pairs. The array test comes
// first, so right_is_hstore has no effect on an array.
Result<BsonValue> remove(hstore::Pairs pairs, const BsonValue& right, bool right_is_hstore) {
  if (right.get_if<BsonArray>() != nullptr) {
    auto keys = json_ops_detail::key_list("-", right, "key list");
    if (!keys) return std::unexpected(std::move(keys.error()));
    std::erase_if(pairs, [&](const hstore::Pair& p) {
      // Key(p.key) always holds a string, so a NULL element of the list equals no pair and removes
      // nothing.
      return std::ranges::find(*keys, Key(p.key)) != keys->end();
    });
    return rendered(std::move(pairs));
  }
  if (!right_is_hstore) {
    // Text here is one key taken whole. It doesn't go through key_list, which would read a string
    // such as {a,b} as an array of two keys.
    const std::string key = key_text(right);
    std::erase_if(pairs, [&](const hstore::Pair& p) { return p.key == key; });
    return rendered(std::move(pairs));
  }
  auto other = parse_operand(right);
  if (!other) return std::unexpected(std::move(other.error()));
  std::erase_if(pairs, [&](const hstore::Pair& p) {
    const hstore::Pair* q = find(*other, p.key);
    // Both key and value must match: removing a=>2 from a=>1 leaves the pair in place.
    return q != nullptr && q->value == p.value;
  });
  return rendered(std::move(pairs));
}

}  // namespace

Result<BsonValue> hstore_operator(std::string_view op, const BsonValue& left,
                                  const BsonValue& right, bool right_is_hstore) {
  // NULL is answered before any parsing, so a malformed operand beside a NULL one raises no error.
  if (left.is_null() || right.is_null()) return BsonValue();
  auto pairs = parse_operand(left);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  if (op == "?") return BsonValue(find(*pairs, key_text(right)) != nullptr);
  if (op == "->") {
    const BsonArray* keys = right.get_if<BsonArray>();
    if (keys == nullptr) return lookup(*pairs, Key(key_text(right)));
    BsonArray out;
    out.reserve(keys->size());
    for (const BsonValue& k : *keys) {
      // A NULL or unknown key still pushes a NULL, which keeps the result the same length as the
      // key array and each value at its key's position.
      out.push_back(lookup(*pairs, k.is_null() ? Key() : Key(key_text(k))));
    }
    return BsonValue(std::move(out));
  }
  if (op == "?|" || op == "?&") {
    auto keys = json_ops_detail::key_list(op, right, "key list");
    if (!keys) return std::unexpected(std::move(keys.error()));
    return any_or_all(*pairs, *keys, op == "?&");
  }
  if (op == "-") return remove(std::move(*pairs), right, right_is_hstore);
  if (op == "||" || op == "@>" || op == "<@") {
    auto other = parse_operand(right);
    if (!other) return std::unexpected(std::move(other.error()));
    if (op == "||") return rendered(hstore::concat(*pairs, *other));
    // <@ is @> with the sides swapped, so contains always receives the containing side first.
    return BsonValue(op == "@>" ? contains(*pairs, *other) : contains(*other, *pairs));
  }
  return std::unexpected(Error::unsupported("operator " + std::string(op) + " on hstore"));
}

}  // namespace morvalen_pgplan
