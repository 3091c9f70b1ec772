// The JSON operators over operand values, and the key lists that they and
// the hstore operators read from their right operand.
#include "morvalen_pgplan/json_ops.h"

#include "json_ops_internal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/json.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

// A value that has no text cast, or whose cast gives something other than a string, reads as the
// empty string; no error reaches the caller.
std::string key_text(const BsonValue& value) {
  auto t = cast_value(value, "text");
  if (!t || !t->is_string()) return {};
  return std::move(t->as_string());
}

namespace json_ops_detail {

Result<std::vector<Key>> key_list(std::string_view op, const BsonValue& right,
                                  std::string_view shape) {
  const BsonArray* elements = right.get_if<BsonArray>();
  // Declared outside the branch because elements may point into it. Both the size check and the
  // loop below read through that pointer, so this value must outlive them.
  BsonValue cast;
  // Only text reads as an array literal; a number or a document has no
  // list reading at all.
  if (elements == nullptr && right.is_string()) {
    auto r = cast_value(right, "text[]");
    if (!r) return std::unexpected(std::move(r.error()));
    cast = std::move(*r);
    elements = cast.get_if<BsonArray>();
  }
  // Reached by values that are neither array nor string, and by a string whose cast succeeded
  // without giving an array.
  if (elements == nullptr) {
    return std::unexpected(
        Error::unsupported("a " + std::string(op) + " " + std::string(shape) + " of this shape"));
  }
  std::vector<Key> keys;
  keys.reserve(elements->size());
  for (const BsonValue& e : *elements) {
    if (e.is_null()) {
      keys.emplace_back();
    } else {
      keys.emplace_back(key_text(e));
    }
  }
  return keys;
}

}  // namespace json_ops_detail

namespace {

using json_ops_detail::Key;

// Both failures become SQL errors here, but a null code point keeps its own error kind: that text
// is well-formed JSON whose character can't be stored as text.
Result<json::Json> parse_operand(const BsonValue& value) {
  auto parsed = json::parse(key_text(value));
  if (parsed) return std::move(*parsed);
  if (parsed.error() == json::ParseFailure::NullCodePoint) {
    return std::unexpected(Error::untranslatable_character("unsupported Unicode escape sequence"));
  }
  return std::unexpected(Error::invalid_text("invalid input syntax for type json"));
}

// ?| and ?&: NULL keys are skipped, so they neither match nor fail ?&.
BsonValue any_or_all(const json::Json& doc, const std::vector<Key>& keys, bool all) {
  for (const Key& k : keys) {
    if (!k) continue;
    // For ?| (all false) the first key present settles the answer as true; for ?& (all true) the
    // first key absent settles it as false. With no usable key, ?| gives false and ?& gives true.
    if (json::contains_key(doc, *k) != all) return BsonValue(!all);
  }
  return BsonValue(all);
}

// Follows the path one member at a time, then writes what it reached. An empty path never enters
// the loop and selects the whole document. -> and #> return JSON text; other operators return
// plain text.
Result<BsonValue> extract(std::string_view op, std::string_view left_type, const json::Json& doc,
                          const std::vector<Key>& path) {
  const json::Json* at = &doc;
  for (const Key& k : path) {
    if (!k) return BsonValue();  // a NULL path element selects nothing
    at = json::member(*at, *k);
    // A missing step ends the walk with NULL rather than an error, and at must not be dereferenced
    // after it.
    if (at == nullptr) return BsonValue();
  }
  std::string out;
  if (op == "->" || op == "#>") {
    // The left type chooses the writer, since json and jsonb have different output forms for the
    // same document.
    auto w = left_type == "jsonb" ? json::write_jsonb(*at, out) : json::write_json(*at, out);
    if (!w) return std::unexpected(std::move(w.error()));
    return BsonValue(std::move(out));
  }
  // Only the text-returning operators turn a JSON null into SQL NULL. For {"a": null}, -> 'a' has
  // already returned the JSON text null above, while ->> 'a' gives SQL NULL here.
  if (at->kind() == json::Json::Kind::Null) return BsonValue();
  // A string is returned as its content, without quotes or escapes; written as JSON it would keep
  // both.
  if (at->kind() == json::Json::Kind::String) return BsonValue(at->text());
  if (auto w = json::write_json(*at, out); !w) return std::unexpected(std::move(w.error()));
  return BsonValue(std::move(out));
}

}  // namespace

// NULL on either side wins before the left document is parsed. Operators that need keys, a second
// document or a path are handled first, and the rest fall through to a single-step extract.
Result<BsonValue> json_operator(std::string_view op, std::string_view left_type,
                                const BsonValue& left, const BsonValue& right) {
  if (left.is_null() || right.is_null()) return BsonValue();
  auto doc = parse_operand(left);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (op == "?") return BsonValue(json::contains_key(*doc, key_text(right)));
  if (op == "?|" || op == "?&") {
    auto keys = json_ops_detail::key_list(op, right, "key list");
    if (!keys) return std::unexpected(std::move(keys.error()));
    return any_or_all(*doc, *keys, op == "?&");
  }
  if (op == "@>" || op == "<@") {
    auto other = parse_operand(right);
    if (!other) return std::unexpected(std::move(other.error()));
    // <@ asks the same question as @> with the documents exchanged.
    auto c = op == "@>" ? json::contains(*doc, *other) : json::contains(*other, *doc);
    if (!c) return std::unexpected(std::move(c.error()));
    return BsonValue(*c);
  }
  // The # operators take a whole path from an array or array literal, so '{a,b}' is two steps
  // here. In the fallthrough below, the same text would be a single key.
  if (op.size() >= 2 && op.front() == '#') {
    auto path = json_ops_detail::key_list(op, right, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    return extract(op, left_type, *doc, *path);
  }
  // The right operand becomes a path of one step by way of its text form, so an integer subscript
  // 0 reaches json::member as "0".
  return extract(op, left_type, *doc, {Key(key_text(right))});
}

// Two objects merge into one. Any other pairing builds an array, in which an array side
// contributes its elements and a non-array side becomes one element: [1,2] with 3 gives [1,2,3],
// and {"a":1} with [2] gives [{"a":1},2].
Result<BsonValue> jsonb_concat(const BsonValue& left, const BsonValue& right) {
  if (left.is_null() || right.is_null()) return BsonValue();
  auto l = parse_operand(left);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = parse_operand(right);
  if (!r) return std::unexpected(std::move(r.error()));
  json::Json joined;
  if (l->kind() == json::Json::Kind::Object && r->kind() == json::Json::Kind::Object) {
    // The normal form keeps the last of equal keys: the right side's.
    std::vector<json::JsonMember> members = std::move(l->members());
    // The right side's members must be appended after the left's, because for equal keys the later
    // one survives.
    for (json::JsonMember& m : r->members()) members.push_back(std::move(m));
    joined = json::Json::object(std::move(members));
  } else {
    std::vector<json::Json> elements;
    // Left before right, since the order of this list is the element order of the result. Both
    // documents are local and not read again, so their parts are moved out.
    for (json::Json* side : {&*l, &*r}) {
      if (side->kind() == json::Json::Kind::Array) {
        for (json::Json& e : side->elements()) elements.push_back(std::move(e));
      } else {
        elements.push_back(std::move(*side));
      }
    }
    joined = json::Json::array(std::move(elements));
  }
  std::string out;
  if (auto w = json::write_jsonb(joined, out); !w) return std::unexpected(std::move(w.error()));
  return BsonValue(std::move(out));
}

}  // namespace morvalen_pgplan
