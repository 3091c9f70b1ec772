// The value order of built-in types held as text.
#include "morvalen_pgplan/value_order.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/json.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/range.h"
#include "eval/order_internal.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

// "YYYY-MM-DD" of a year 1000 to 9999: such texts sort by their bytes, the
// common case, read without parsing.
bool plain_iso_date(std::string_view t) {
  // The length is tested first, which keeps the fixed positions below inside the text. Only the
  // shape is checked, not whether the month or day exists.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || t[0] < '1' || t[0] > '9') return false;
  for (size_t i : {1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

std::optional<Ordering> date_order(const BsonValue& a, const BsonValue& b) {
  // If either side is not text, the general constant order decides; the rules below are for two
  // texts.
  if (!a.is_string() || !b.is_string()) return compare_constants(a, b);
  const std::string_view x = a.as_string(), y = b.as_string();
  // Both texts must have the plain form: by bytes "10000-01-01" would come before "9999-12-31", so
  // such a pair is compared by day numbers.
  if (plain_iso_date(x) && plain_iso_date(y)) return bytes_order(x, y);
  const auto dx = date_to_pg_days(x), dy = date_to_pg_days(y);
  if (!dx || !dy) return std::nullopt;
  return three_way(*dx, *dy);
}

std::optional<Ordering> timestamp_order(const BsonValue& a, const BsonValue& b) {
  // Two values that are both not text compare directly. Once one is text, both are turned into
  // microseconds from the same epoch, so a text and a date-time can be ordered against each other.
  if (!a.is_string() && !b.is_string()) return compare_constants(a, b);
  const auto x = timestamp_order_key(a), y = timestamp_order_key(b);
  if (!x || !y) return std::nullopt;
  return three_way(*x, *y);
}

// A timetz sorts by its instant in UTC, then by its zone: two readings of
// one instant in different zones are different values.
struct TimetzKey {
  // The defaulted comparison goes by declaration order, so utc must stay before west. The value
  // can be negative: 01:00+02 is one hour before midnight in UTC.
  int64_t utc = 0;
  int32_t west = 0;  // seconds west of Greenwich
  auto operator<=>(const TimetzKey&) const = default;
};

std::optional<TimetzKey> timetz_key(const BsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  SplitOffset split = split_trailing_offset(v.as_string());
  // Without an offset in the text there is no UTC instant, so no key.
  if (!split.offset) return std::nullopt;
  auto micros = time_to_pg_micros(split.rest);
  if (!micros) return std::nullopt;
  // The offset is in seconds east, and is widened before the multiplication because 7200 *
  // 1,000,000 no longer fits 32 bits. 12:00+02 gives utc 36,000,000,000 and west -7200; 10:00+00
  // has the same utc with west 0 and so sorts after it.
  return TimetzKey{*micros - int64_t{*split.offset} * 1'000'000, -*split.offset};
}

std::optional<Ordering> timetz_order(const BsonValue& a, const BsonValue& b) {
  const auto x = timetz_key(a), y = timetz_key(b);
  if (!x || !y) return std::nullopt;
  return three_way(*x, *y);
}

// The first `bits` bits of two addresses.
int prefix_order(const net::NetAddr& a, const net::NetAddr& b, int bits) {
  // Whole bytes are compared first, then the bits left over. Both addresses must be of one family
  // and bits no more than its length.
  int byte = 0;
  for (; bits >= 8; bits -= 8, ++byte) {
    if (a.addr[byte] != b.addr[byte]) return a.addr[byte] < b.addr[byte] ? -1 : 1;
  }
  // With no bits left the next byte is not touched, so a full-length comparison stays inside the
  // address.
  if (bits > 0) {
    // For 20 bits, two whole bytes are done and 4 bits remain: 0xFF << 4, cut to a byte, is 0xF0
    // and keeps the upper half.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
    const int x = a.addr[byte] & mask, y = b.addr[byte] & mask;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// IPv4 before IPv6; then the network part both masks cover, the shorter
// mask first, and last the whole address.
std::optional<Ordering> inet_order(const BsonValue& a, const BsonValue& b) {
  if (!a.is_string() || !b.is_string()) return std::nullopt;
  const auto x = net::parse_addr_bits(a.as_string(), false);
  const auto y = net::parse_addr_bits(b.as_string(), false);
  if (!x || !y) return std::nullopt;
  if (x->family != y->family) return x->family < y->family ? Ordering::Less : Ordering::Greater;
  int c = prefix_order(*x, *y, std::min(x->bits, y->bits));
  if (c == 0) c = x->bits < y->bits ? -1 : x->bits > y->bits ? 1 : 0;
  if (c == 0) c = prefix_order(*x, *y, x->max_bits());
  return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

// One bound against another of the same side. A missing bound is the
// infinity of its side; at equal values an exclusive lower bound starts
// after an inclusive one, an exclusive upper bound ends before one.
std::optional<Ordering> bound_order(const std::optional<std::string>& a, bool a_inc,
                                    const std::optional<std::string>& b, bool b_inc, bool lower,
                                    std::string_view element) {
  if (!a || !b) {
    if (!a && !b) return Ordering::Equal;
    // A missing lower bound lies before everything, so a is first when a lacks it; a missing upper
    // bound lies after everything, so a is first when b lacks it.
    const bool a_first = lower ? !a : !b;
    return a_first ? Ordering::Less : Ordering::Greater;
  }
  auto o = range::compare_bounds(*a, *b, element);
  if (!o) return std::nullopt;
  // Past this line the values are equal and exactly one bound is inclusive. For lower bounds [5
  // against (5 gives Less; for upper bounds 5] against 5) gives Greater.
  if (*o != Ordering::Equal || a_inc == b_inc) return *o;
  // Inclusive before exclusive at a lower bound, after it at an upper one.
  return (a_inc == lower) ? Ordering::Less : Ordering::Greater;
}

// The empty range first; then by lower bound, then by upper bound.
std::optional<Ordering> one_range_order(const range::Range& x, const range::Range& y,
                                        std::string_view element) {
  // An empty range turns into false, which sorts before true. Two empty ranges are equal, and
  // their bounds are not looked at.
  if (x.empty || y.empty) return three_way(!x.empty, !y.empty);
  auto o = bound_order(x.lower, x.lower_inc, y.lower, y.lower_inc, true, element);
  // Leaves both when the lower bounds settle the order and when they cannot be compared; only a
  // tie goes on to the upper bounds.
  if (!o || *o != Ordering::Equal) return o;
  return bound_order(x.upper, x.upper_inc, y.upper, y.upper_inc, false, element);
}

std::optional<Ordering> range_order(const BsonValue& a, const BsonValue& b, std::string_view element) {
  if (!a.is_string() || !b.is_string()) return std::nullopt;
  auto x = range::parse_literal(a.as_string());
  auto y = range::parse_literal(b.as_string());
  if (!x || !y) return std::nullopt;
  return one_range_order(*x, *y, element);
}

std::optional<std::vector<range::Range>> multirange_members(std::string_view text) {
  auto members = range::split_members(text);
  if (!members) return std::nullopt;
  std::vector<range::Range> out;
  out.reserve(members->size());
  for (const std::string& m : *members) {
    auto r = range::parse_literal(m);
    // One unreadable member makes the whole multirange unreadable, so no order is drawn from a
    // part of it.
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Member by member; when one list runs out first, it is the smaller.
std::optional<Ordering> multirange_order(const BsonValue& a, const BsonValue& b, std::string_view element) {
  if (!a.is_string() || !b.is_string()) return std::nullopt;
  auto x = multirange_members(a.as_string());
  auto y = multirange_members(b.as_string());
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < x->size() && i < y->size(); ++i) {
    auto o = one_range_order((*x)[i], (*y)[i], element);
    if (!o) return std::nullopt;
    if (*o != Ordering::Equal) return *o;
  }
  // With all shared members equal the counts decide: {[1,2)} comes before {[1,2),[5,6)}, and a
  // multirange without members before both.
  return three_way(x->size(), y->size());
}

// jsonb's order of kinds: null, string, number, boolean, array, object.
int jsonb_kind_rank(json::Json::Kind k) {
  // jsonb_order and put_jsonb_key both take their ranks from here, which keeps direct comparison
  // and sort keys in the same order.
  switch (k) {
    case json::Json::Kind::Null:
      return 0;
    case json::Json::Kind::String:
      return 1;
    case json::Json::Kind::Number:
      return 2;
    case json::Json::Kind::Boolean:
      return 3;
    case json::Json::Kind::Array:
      return 4;
    case json::Json::Kind::Object:
      return 5;
  }
  return 0;
}

bool is_container(const json::Json& v) {
  return v.kind() == json::Json::Kind::Array || v.kind() == json::Json::Kind::Object;
}

std::optional<Ordering> number_order(const std::string& a, const std::string& b) {
  // Numbers are handled as decimal text and not turned into a floating-point value here, so digits
  // a double would lose still reach the comparison.
  auto x = json::normalise_number(a);
  auto y = json::normalise_number(b);
  if (!x || !y) return std::nullopt;
  auto o = numeric::compare_decimal_text(*x, *y);
  if (!o) return std::nullopt;
  return *o < 0 ? Ordering::Less : *o > 0 ? Ordering::Greater : Ordering::Equal;
}

// Members in jsonb's stored order: shorter keys first, then by bytes.
std::vector<const json::JsonMember*> stored_member_order(const json::Json& v) {
  // The pointers lead into v, so v must outlive the list and keep its members unchanged meanwhile.
  std::vector<const json::JsonMember*> out;
  out.reserve(v.members().size());
  for (const json::JsonMember& m : v.members()) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const auto* x, const auto* y) {
    // Length goes before content: key "b" comes before key "aa".
    if (x->key.size() != y->key.size()) return x->key.size() < y->key.size();
    return x->key < y->key;
  });
  return out;
}

std::optional<Ordering> jsonb_order(const json::Json& a, const json::Json& b) {
  // Different kinds are settled by rank alone, whatever the contents.
  if (a.kind() != b.kind()) return three_way(jsonb_kind_rank(a.kind()), jsonb_kind_rank(b.kind()));
  switch (a.kind()) {
    case json::Json::Kind::Null:
      return Ordering::Equal;
    case json::Json::Kind::Boolean:
      return three_way(a.as_bool(), b.as_bool());
    case json::Json::Kind::String:
      return bytes_order(a.text(), b.text());
    case json::Json::Kind::Number:
      return number_order(a.text(), b.text());
    case json::Json::Kind::Array: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      // The element count comes before the contents, so [9] is less than [1,2].
      if (x.size() != y.size()) return three_way(x.size(), y.size());
      for (size_t i = 0; i < x.size(); ++i) {
        auto o = jsonb_order(x[i], y[i]);
        if (!o || *o != Ordering::Equal) return o;
      }
      return Ordering::Equal;
    }
    case json::Json::Kind::Object: {
      const auto x = stored_member_order(a);
      const auto y = stored_member_order(b);
      // Here too the count decides first: {"z":9} is less than {"a":1,"b":1}.
      if (x.size() != y.size()) return three_way(x.size(), y.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // Each pair is settled key first, then value, before the next pair is looked at.
        if (auto o = bytes_order(x[i]->key, y[i]->key); o != Ordering::Equal) return o;
        auto o = jsonb_order(x[i]->value, y[i]->value);
        if (!o || *o != Ordering::Equal) return o;
      }
      return Ordering::Equal;
    }
  }
  return std::nullopt;
}

// A top-level scalar is held as an array of one element marked as a
// scalar: against a real array it sorts by that length first, and before
// an array of one element; against an object it sorts first.
std::optional<Ordering> jsonb_top_order(const json::Json& a, const json::Json& b) {
  const bool sa = !is_container(a), sb = !is_container(b);
  // Two scalars or two containers need no special rule; the rest handles one scalar against one
  // container.
  if (sa == sb) return jsonb_order(a, b);
  const json::Json& other = sa ? b : a;
  Ordering scalar_side = Ordering::Less;
  // The scalar counts as length 1: against [] it is Greater, against [1,2] Less. An array of
  // exactly one element keeps the Less set above.
  if (other.kind() == json::Json::Kind::Array && other.elements().size() != 1)
    scalar_side = other.elements().empty() ? Ordering::Greater : Ordering::Less;
  if (sa) return scalar_side;
  // scalar_side is told from the scalar's side, so it is turned round when the scalar is b: []
  // against 5 gives Less.
  return scalar_side == Ordering::Less ? Ordering::Greater : Ordering::Less;
}

// Nested arrays of the type compare element by element, NULL last.
template <typename One>
Ordering arrays_or_one(const BsonValue& a, const BsonValue& b, const One& one) {
  // Only two arrays are walked. An array against a single value, or a NULL outside an array, goes
  // to the callback as it is.
  if (a.is_array() && b.is_array()) {
    const BsonArray& x = a.as_array();
    const BsonArray& y = b.as_array();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const bool xn = x[i].is_null(), yn = y[i].is_null();
      if (xn || yn) {
        if (xn != yn) return xn ? Ordering::Greater : Ordering::Less;
        // Two NULLs at the same position count as equal, and the walk goes on.
        continue;
      }
      const Ordering o = arrays_or_one(x[i], y[i], one);
      if (o != Ordering::Equal) return o;
    }
    // When the shared part is equal, the shorter array comes first.
    return three_way(x.size(), y.size());
  }
  return one(a, b);
}

// Sort keys: fixed-width integers big-endian with the sign bit flipped,
// texts with their zero bytes escaped and a two-byte terminator, so that
// keys laid end to end still compare part by part.
void put_int64_key(std::string& out, int64_t v) {
  // Flipping the sign bit puts negatives below positives when bytes are compared unsigned: -1
  // becomes 7F FF ... FF and 0 becomes 80 00 ... 00.
  const uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  // The highest byte goes first, so the first differing byte decides as the number itself would.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift & 0xFF));
}

void put_int32_key(std::string& out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) ^ (uint32_t{1} << 31);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift & 0xFF));
}

void put_text_key(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c);
    // The escape keeps a zero byte in the text apart from the terminator: "a" becomes 61 00 00,
    // and "a" with a zero byte after it 61 00 FF 00 00, which still sorts later.
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\0');
}

void put_count_key(std::string& out, size_t n) {
  put_int64_key(out, static_cast<int64_t>(n));
}

bool put_jsonb_key(std::string& out, const json::Json& v) {
  // Each value starts with a kind byte from 1 to 6, so different kinds are separated before any
  // content. On a false return, out already holds part of a key and must be thrown away.
  out.push_back(static_cast<char>(jsonb_kind_rank(v.kind()) + 1));
  switch (v.kind()) {
    case json::Json::Kind::Null:
      return true;
    case json::Json::Kind::Boolean:
      out.push_back(v.as_bool() ? '\2' : '\1');
      return true;
    case json::Json::Kind::String:
      put_text_key(out, v.text());
      return true;
    case json::Json::Kind::Number: {
      auto normal = json::normalise_number(v.text());
      if (!normal) return false;
      put_text_key(out, numeric::numeric_sort_key(*normal));
      return true;
    }
    case json::Json::Kind::Array:
      // The count goes before the elements because jsonb_order compares lengths first; writing the
      // elements first would give another order.
      put_count_key(out, v.elements().size());
      for (const json::Json& e : v.elements())
        if (!put_jsonb_key(out, e)) return false;
      return true;
    case json::Json::Kind::Object:
      put_count_key(out, v.members().size());
      // Members are written in the same order jsonb_order reads them, so the order they have in
      // the text does not change the key.
      for (const json::JsonMember* m : stored_member_order(v)) {
        put_text_key(out, m->key);
        if (!put_jsonb_key(out, m->value)) return false;
      }
      return true;
  }
  return false;
}

// The top-level scalar is an array of one marked as a scalar: it sorts
// among arrays by that length, before a real array of one.
std::optional<std::string> jsonb_sort_key(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  std::string out;
  // An object needs no marker: its kind byte 6 already places it after every array and every
  // scalar, which begin with the array byte 5.
  if (parsed->kind() == json::Json::Kind::Object) {
    if (!put_jsonb_key(out, *parsed)) return std::nullopt;
    return out;
  }
  out.push_back(static_cast<char>(jsonb_kind_rank(json::Json::Kind::Array) + 1));
  if (parsed->kind() == json::Json::Kind::Array) {
    put_count_key(out, parsed->elements().size());
    // The marker follows the count, so it matters only between equal counts. 5 gives 05, count 1,
    // marker 01 and [5] gives 05, count 1, marker 02, which puts the scalar first. Nested arrays
    // are written without a marker.
    out.push_back('\2');
    for (const json::Json& e : parsed->elements())
      if (!put_jsonb_key(out, e)) return std::nullopt;
    return out;
  }
  put_count_key(out, 1);
  out.push_back('\1');
  if (!put_jsonb_key(out, *parsed)) return std::nullopt;
  return out;
}

}  // namespace

// Builds a byte string whose unsigned order follows compare_one for the kinds that have one.
// Nothing is returned when the kind has no key or the value cannot be read, and the caller then
// needs the comparison itself.
std::optional<std::string> TypedOrder::sort_key(const BsonValue& v) const {
  std::string out;
  switch (kind_) {
    case Kind::Date: {
      if (!v.is_string()) return std::nullopt;
      auto days = date_to_pg_days(v.as_string());
      if (!days) return std::nullopt;
      put_int32_key(out, *days);
      return out;
    }
    case Kind::Timestamp: {
      auto micros = timestamp_order_key(v);
      if (!micros) return std::nullopt;
      put_int64_key(out, *micros);
      return out;
    }
    case Kind::Timetz: {
      auto key = timetz_key(v);
      if (!key) return std::nullopt;
      // Instant first, then zone, the same order as the fields of TimetzKey.
      put_int64_key(out, key->utc);
      put_int32_key(out, key->west);
      return out;
    }
    case Kind::Jsonb:
      if (!v.is_string()) return std::nullopt;
      return jsonb_sort_key(v.as_string());
    case Kind::Inet:
    case Kind::Range:
    case Kind::Multirange:
      // These three kinds are ordered only by comparing two values; no byte key is built for them.
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> timestamp_order_key(const BsonValue& v) {
  if (v.is_string()) return timestamp_text_to_pg_micros(v.as_string());
  auto micros = instant_micros(v);
  if (!micros) return std::nullopt;
  int64_t out = 0;
  // Text already yields microseconds from the PostgreSQL epoch, so other instants are shifted to
  // it. An instant too far out for the shift gives no key, where a wrapped one would sort at the
  // wrong end.
  if (__builtin_sub_overflow(*micros, kPgEpochMicros, &out)) return std::nullopt;
  return out;
}

std::optional<Ordering> compare_jsonb_text(std::string_view a, std::string_view b) {
  auto x = json::parse(a);
  auto y = json::parse(b);
  if (!x || !y) return std::nullopt;
  // Whole documents start at the top-level rule; jsonb_order alone would rank a bare scalar by its
  // kind against an array.
  return jsonb_top_order(*x, *y);
}

namespace {

// A number's text without the fraction zeros that carry only its scale.
void drop_scale(json::Json& v) {
  if (v.kind() == json::Json::Kind::Number) {
    auto normal = json::normalise_number(v.text());
    // If the number cannot be normalised its own text is used, and the steps below still apply to
    // it.
    std::string t = normal ? *normal : v.text();
    // Zeros may go only after a decimal point and without an exponent: otherwise 100 would become
    // 1, and 1.5e10 would become 1.5e1.
    if (t.find('.') != std::string::npos && t.find_first_of("eE") == std::string::npos) {
      while (t.back() == '0') t.pop_back();
      // 2.00 loses its zeros and becomes "2.", then the point goes too. The point also stops the
      // loop above, so digits before it are kept.
      if (t.back() == '.') t.pop_back();
    }
    // -0.00 has become -0 by now and must give the same text as 0.
    if (t == "-0") t = "0";
    v = json::Json::number(std::move(t));
    return;
  }
  // Numbers at every depth are reduced in place, so {"a":[1.0]} and {"a":[1]} come out alike.
  for (json::Json& e : v.elements()) drop_scale(e);
  for (json::JsonMember& m : v.members()) drop_scale(m.value);
}

}  // namespace

std::optional<std::string> jsonb_identity_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  // Runs before writing, so documents that differ only in the scale of their numbers give one
  // text.
  drop_scale(*parsed);
  std::string out;
  if (!json::write_jsonb(*parsed, out)) return std::nullopt;
  return out;
}

// Array suffixes are stripped, so date[][] gets the order of date, and compare walks the nesting
// itself. Nothing is returned for a type that has no order of its own here.
std::optional<TypedOrder> TypedOrder::of(std::string_view type) {
  while (type.ends_with("[]")) type.remove_suffix(2);
  TypedOrder out;
  if (type == "date") {
    out.kind_ = Kind::Date;
  } else if (type == "timestamp" || type == "timestamptz") {
    out.kind_ = Kind::Timestamp;
  } else if (type == "timetz") {
    out.kind_ = Kind::Timetz;
  } else if (type == "inet" || type == "cidr") {
    out.kind_ = Kind::Inet;
  } else if (type == "jsonb") {
    out.kind_ = Kind::Jsonb;
  } else if (auto element = range::range_element(type)) {
    out.kind_ = Kind::Range;
    out.element_ = std::move(element->type);
  } else if (auto member = range::multirange_member(type)) {
    // A multirange names its range type, and that names the element type; the bounds are compared
    // by the element type, so both steps are needed.
    auto element = range::range_element(*member);
    if (!element) return std::nullopt;
    out.kind_ = Kind::Multirange;
    out.element_ = std::move(element->type);
  } else {
    return std::nullopt;
  }
  return out;
}

Ordering TypedOrder::compare(const BsonValue& a, const BsonValue& b) const {
  return arrays_or_one(a, b, [this](const BsonValue& x, const BsonValue& y) {
    // When compare_one finds no order, for instance because a text does not parse, the general
    // constant order decides, so a result still comes back.
    return compare_one(x, y).value_or(compare_constants(x, y));
  });
}

Ordering TypedOrder::compare_read(const BsonValue& a, const BsonValue& b) const {
  return arrays_or_one(a, b, [this](const BsonValue& x, const BsonValue& y) {
    // Unlike compare, this reports a pair it cannot read. Inside arrays NotComparable is not
    // Equal, so the first such pair ends the walk and becomes the answer for the whole arrays.
    return compare_one(x, y).value_or(Ordering::NotComparable);
  });
}

// Takes single values only; arrays are unfolded by arrays_or_one before this is called. An empty
// result means that no order was found, not that the values are equal.
std::optional<Ordering> TypedOrder::compare_one(const BsonValue& a, const BsonValue& b) const {
  switch (kind_) {
    case Kind::Date:
      return date_order(a, b);
    case Kind::Timestamp:
      return timestamp_order(a, b);
    case Kind::Timetz:
      return timetz_order(a, b);
    case Kind::Inet:
      return inet_order(a, b);
    case Kind::Range:
      return range_order(a, b, element_);
    case Kind::Multirange:
      return multirange_order(a, b, element_);
    case Kind::Jsonb:
      if (a.is_string() && b.is_string()) return compare_jsonb_text(a.as_string(), b.as_string());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan
