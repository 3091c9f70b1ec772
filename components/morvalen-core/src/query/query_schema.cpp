// $jsonSchema validation, its keyword checker and the uniqueness key.
#include "morvalen_core/query_schema.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>
#include <string_view>
#include <vector>

#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"
#include "morvalen_core/regexutil.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_core::query {
namespace {

using fallback::Fallback;
using fallback::Result;

// Checks values against a $jsonSchema, checks the schema's own keywords, and builds the string
// keys that detect repeated array items. Validation first tests the value's type and enum, then
// the keywords belonging to its kind, then the combinators, and calls itself for every nested
// schema. Its result is true, false, or a decline when it meets a part of the schema it cannot
// evaluate. The keyword checker is a separate recursive walk that looks at the schema without any
// value and reports the first error; validation does not run it, so a caller wanting those errors
// must call it.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// The value under validation: a plain value, or a whole document that the
// caller did not wrap (the top of a filter's $jsonSchema clause).
class Subject {
 public:
  // Both pointers are set when the value is a document, so doc() being non-null is the test for a
  // document however the subject was made. Nothing is owned here: the value or document must
  // outlive the Subject.
  explicit Subject(const BsonValue& v) : value_(&v), doc_(v.get_if<BsonDocument>()) {}
  explicit Subject(const BsonDocument& d) : doc_(&d) {}

  const BsonDocument* doc() const { return doc_; }
  // The value itself; a bare document is copied into a value on demand.
  const BsonValue& value() const {
    if (value_) return *value_;
    // The copy is made once and kept, so repeated enum checks on the same subject reuse it. The
    // returned reference is valid only while this Subject lives, and the first call writes to
    // copy_ although the method is const.
    if (!copy_) copy_ = BsonValue(*doc_);
    return *copy_;
  }
  // A value of the same kind, for checks that look only at the kind.
  const BsonValue& kind_sample() const {
    // Lets the type checks run on a bare document without copying it. The sample is empty, so it
    // must not be used for checks that read the contents.
    static const BsonValue kEmptyDocument{BsonDocument{}};
    return value_ ? *value_ : kEmptyDocument;
  }

 private:
  const BsonValue* value_ = nullptr;
  const BsonDocument* doc_ = nullptr;
  mutable std::optional<BsonValue> copy_;
};

// Declared ahead because the array, document, dependency and combinator checks below all recurse
// into it.
Result<bool> validate(const Subject& v, const BsonValue& schema);

Result<bool> validate_value(const BsonValue& v, const BsonValue& schema) {
  return validate(Subject(v), schema);
}

bool is_plain_number(const BsonValue& v) { return v.is_double() || v.is_int32() || v.is_int64(); }

// Needs a value that passed is_plain_number, since anything not double or int32 is read as int64.
// Large int64 values round: 9007199254740993 becomes 9007199254740992.
double to_double(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return v.as_int32();
  return static_cast<double>(v.as_int64());
}

// A double is refused even when whole, so "minLength": 5.0 gives none and the caller declines.
std::optional<int64_t> integer_bound(const BsonValue& b) {
  if (b.is_int32()) return b.as_int32();
  if (b.is_int64()) return b.as_int64();
  return std::nullopt;
}

// An array means any of its elements; anything else means itself.
std::vector<const BsonValue*> alternatives(const BsonValue& spec) {
  std::vector<const BsonValue*> out;
  if (const BsonArray* a = spec.get_if<BsonArray>()) {
    for (const BsonValue& e : *a) out.push_back(&e);
  } else {
    out.push_back(&spec);
  }
  return out;
}

// "integer" goes by the stored type and not by the number, so the double 3.0 is a "number" but not
// an "integer". An unknown name matches nothing.
bool json_type_matches(std::string_view name, const BsonValue& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_bool();
  if (name == "string") return v.is_string();
  if (name == "object") return v.is_document();
  if (name == "array") return v.is_array();
  if (name == "number") return v.is_number();
  if (name == "integer") return v.is_int32() || v.is_int64();
  return false;
}

// Counts the bytes that do not continue a UTF-8 sequence, those whose top two bits are not 10. "é"
// is stored as the bytes C3 A9; only C3 is counted, giving length 1.
size_t code_points(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// "minimum"/"maximum" with their exclusive flags. `below` is true for the
// lower bound.
Result<bool> within_bound(const BsonValue& v, const BsonDocument& s, std::string_view key,
                          std::string_view exclusive_key, bool lower) {
  const BsonValue* b = s.get(key);
  // A missing bound passes, whatever the exclusive flag says.
  if (!b) return true;
  if (!is_plain_number(*b)) return bare();
  Result<std::partial_ordering> ord = expressions::py_order(v, *b);
  // A NaN on either side has no order against the other, so the check declines instead of
  // answering false.
  if (!ord || *ord == std::partial_ordering::unordered) return bare();
  const BsonValue* ex = s.get(exclusive_key);
  const bool exclusive = ex && ex->is_bool() && ex->as_bool();
  if (lower ? *ord < 0 : *ord > 0) return false;
  // With "minimum": 5 and "exclusiveMinimum": true, the value 5 compares equal and fails here,
  // while 6 passes. Without the flag 5 passes too.
  if (*ord == 0 && exclusive) return false;
  return true;
}

Result<bool> check_number(const BsonValue& v, const BsonDocument& s) {
  for (auto [key, ex, lower] : {std::tuple{"minimum", "exclusiveMinimum", true},
                                std::tuple{"maximum", "exclusiveMaximum", false}}) {
    Result<bool> r = within_bound(v, s, key, ex, lower);
    if (!r || !*r) return r;
  }
  if (const BsonValue* m = s.get("multipleOf")) {
    if (!is_plain_number(*m)) return bare();
    // The remainder is taken in double arithmetic: 7.5 against 2.5 leaves 0 and passes, 7 against
    // 2 leaves 1 and fails. A zero divisor or an infinite value makes the remainder NaN, which
    // counts as a failure.
    const double rem = std::fmod(to_double(v), to_double(*m));
    if (std::isnan(rem) || rem != 0) return false;
  }
  return true;
}

// Lengths are compared in code points, not bytes, and both limits are inclusive. The pattern is
// compiled only after the length limits have passed.
Result<bool> check_string(const std::string& v, const BsonDocument& s) {
  const size_t len = code_points(v);
  for (auto [key, lower] : {std::pair{"minLength", true}, std::pair{"maxLength", false}}) {
    const BsonValue* b = s.get(key);
    if (!b) continue;
    auto n = integer_bound(*b);
    if (!n) return bare();
    const auto l = static_cast<int64_t>(len);
    if (lower ? l < *n : l > *n) return false;
  }
  if (const BsonValue* p = s.get("pattern")) {
    auto re = regexutil::compile(*p);
    if (!re) return bare();
    // The match result is returned as it is, error included, so a new keyword for strings has to
    // be handled before this point.
    return re->is_match(v);
  }
  return true;
}

Result<bool> check_array(const BsonArray& v, const BsonDocument& s) {
  const auto count = static_cast<int64_t>(v.size());
  for (auto [key, lower] : {std::pair{"minItems", true}, std::pair{"maxItems", false}}) {
    const BsonValue* b = s.get(key);
    if (!b) continue;
    auto n = integer_bound(*b);
    if (!n) return bare();
    if (lower ? count < *n : count > *n) return false;
  }
  if (const BsonValue* items = s.get("items")) {
    // A list of schemas applies by position. With two schemas and three elements, elements 0 and 1
    // use their own schema and element 2 falls to "additionalItems": a document validates it,
    // false rejects it, and true or absence accepts it. "additionalItems" is read only in this
    // form.
    if (const BsonArray* list = items->get_if<BsonArray>()) {
      const BsonValue* additional = s.get("additionalItems");
      for (size_t i = 0; i < v.size(); ++i) {
        Result<bool> r = true;
        if (i < list->size()) {
          r = validate_value(v[i], (*list)[i]);
        } else if (additional && additional->is_document()) {
          r = validate_value(v[i], *additional);
        } else if (additional && additional->is_bool() && !additional->as_bool()) {
          return false;
        }
        if (!r || !*r) return r;
      }
    } else {
      // A single schema applies to every element, so an empty array passes without the schema
      // being looked at.
      for (const BsonValue& e : v) {
        Result<bool> r = validate_value(e, *items);
        if (!r || !*r) return r;
      }
    }
  }
  if (const BsonValue* u = s.get("uniqueItems"); u && u->is_bool() && u->as_bool()) {
    // Items are compared through their keys, which avoids testing every pair. Insertion fails on
    // the first repeated key and ends the check.
    std::set<std::string> seen;
    for (const BsonValue& e : v) {
      Result<std::string> key = unique_items_key(e);
      if (!key) return std::unexpected(key.error());
      if (!seen.insert(std::move(*key)).second) return false;
    }
  }
  return true;
}

Result<bool> check_document(const BsonDocument& v, const BsonDocument& s) {
  if (const BsonValue* req = s.get("required")) {
    const BsonArray* names = req->get_if<BsonArray>();
    // The name list is checked in full before use, so a non-string entry declines regardless of
    // which fields the document has.
    if (!names || !std::all_of(names->begin(), names->end(),
                               [](const BsonValue& n) { return n.is_string(); })) {
      return bare();
    }
    for (const BsonValue& n : *names) {
      if (!v.contains(n.as_string())) return false;
    }
  }
  const BsonValue* props = s.get("properties");
  if (props) {
    if (!props->is_document()) return bare();
    for (const auto& [name, sub] : props->as_document()) {
      const BsonValue* field = v.get(name);
      // "properties" restricts a field only when it exists; demanding its presence is the task of
      // "required".
      if (!field) continue;
      Result<bool> r = validate_value(*field, sub);
      if (!r || !*r) return r;
    }
  }
  const auto field_count = static_cast<int64_t>(v.size());
  for (auto [key, lower] : {std::pair{"minProperties", true}, std::pair{"maxProperties", false}}) {
    const BsonValue* b = s.get(key);
    if (!b) continue;
    auto n = integer_bound(*b);
    if (!n) return bare();
    if (lower ? field_count < *n : field_count > *n) return false;
  }
  // Kept for "additionalProperties" further down, which has to know which names a pattern already
  // covers. That check must therefore stay after this one.
  std::vector<regexutil::CompiledRegex> patterns;
  if (const BsonValue* pp = s.get("patternProperties")) {
    if (!pp->is_document()) return bare();
    for (const auto& [pattern, sub] : pp->as_document()) {
      auto re = regexutil::compile(BsonValue(pattern));
      if (!re) return bare();
      // Every field is tried against every pattern, so a field can be validated several times: by
      // its entry in "properties" and by each pattern that matches its name. All of those schemas
      // must accept it.
      for (const auto& [name, field] : v) {
        Result<bool> hit = re->is_match(name);
        if (!hit) return hit;
        if (!*hit) continue;
        Result<bool> r = validate_value(field, sub);
        if (!r || !*r) return r;
      }
      patterns.push_back(std::move(*re));
    }
  }
  if (const BsonValue* ap = s.get("additionalProperties")) {
    const bool accept_all = ap->is_bool() && ap->as_bool();
    const bool refuse_all = ap->is_bool() && !ap->as_bool();
    if (!ap->is_document() && !ap->is_bool()) return bare();
    if (!accept_all) {
      for (const auto& [name, field] : v) {
        // as_document() is valid here because a "properties" value that is not a document has
        // already led to a decline.
        if (props && props->as_document().contains(name)) continue;
        bool matched = false;
        for (const regexutil::CompiledRegex& re : patterns) {
          Result<bool> hit = re.is_match(name);
          if (!hit) return hit;
          if (*hit) {
            matched = true;
            break;
          }
        }
        if (matched) continue;
        if (refuse_all) return false;
        // Reached only by fields that neither "properties" nor a pattern covers, and only when
        // "additionalProperties" is a schema. Given properties {a} and the pattern "^x", a
        // document with a, x1 and b has just b validated here.
        Result<bool> r = validate_value(field, *ap);
        if (!r || !*r) return r;
      }
    }
  }
  return true;
}

// "dependencies" needs the whole subject, for schema dependencies.
Result<bool> check_dependencies(const Subject& subject, const BsonDocument& v,
                                const BsonDocument& s) {
  const BsonValue* deps = s.get("dependencies");
  if (!deps) return true;
  if (!deps->is_document()) return bare();
  for (const auto& [name, dep] : deps->as_document()) {
    if (!v.contains(name)) continue;
    if (const BsonArray* needed = dep.get_if<BsonArray>()) {
      // The types are checked in a pass of their own, so that a bad entry declines even when an
      // earlier name is missing and would have given false.
      for (const BsonValue& n : *needed) {
        if (!n.is_string()) return bare();
      }
      for (const BsonValue& n : *needed) {
        if (!v.contains(n.as_string())) return false;
      }
    } else if (dep.is_document()) {
      // The schema is applied to the whole subject and not to the value of the field `name`.
      Result<bool> r = validate(subject, dep);
      if (!r || !*r) return r;
    } else {
      return bare();
    }
  }
  return true;
}

Result<bool> check_combinators(const Subject& v, const BsonDocument& s) {
  if (const BsonValue* all = s.get("allOf")) {
    if (!all->is_array()) return bare();
    // Every schema must accept the value, so an empty "allOf" passes, while an empty "anyOf" or
    // "oneOf" fails below.
    for (const BsonValue& sub : all->as_array()) {
      Result<bool> r = validate(v, sub);
      if (!r || !*r) return r;
    }
  }
  if (const BsonValue* any = s.get("anyOf")) {
    if (!any->is_array()) return bare();
    bool found = false;
    for (const BsonValue& sub : any->as_array()) {
      // The search stops at the first success, so a schema after it is not evaluated and cannot
      // cause a decline.
      Result<bool> r = validate(v, sub);
      if (!r) return r;
      if (*r) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (const BsonValue* one = s.get("oneOf")) {
    if (!one->is_array()) return bare();
    size_t hits = 0;
    // No early exit on success, as the count must be exact: a second hit turns the result into
    // false. A decline from any of the schemas is therefore returned.
    for (const BsonValue& sub : one->as_array()) {
      Result<bool> r = validate(v, sub);
      if (!r) return r;
      if (*r) ++hits;
    }
    if (hits != 1) return false;
  }
  if (const BsonValue* n = s.get("not")) {
    // A non-document schema is never satisfied, so "not" then passes.
    Result<bool> r = validate(v, *n);
    if (!r) return r;
    if (*r) return false;
  }
  return true;
}

Result<bool> validate(const Subject& subject, const BsonValue& schema) {
  const BsonDocument* s = schema.get_if<BsonDocument>();
  if (!s) return false;
  // Used for the type checks only; the enum check needs the real contents and calls value(), which
  // may copy the document.
  const BsonValue& kind = subject.kind_sample();

  if (const BsonValue* bt = s->get("bsonType")) {
    const auto specs = alternatives(*bt);
    if (std::none_of(specs.begin(), specs.end(),
                     [&](const BsonValue* spec) { return matches_type(kind, *spec); })) {
      return false;
    }
  }
  if (const BsonValue* t = s->get("type")) {
    bool matched = false;
    for (const BsonValue* spec : alternatives(*t)) {
      if (!spec->is_string()) return bare();
      if (json_type_matches(spec->as_string(), kind)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  if (const BsonValue* e = s->get("enum")) {
    if (!e->is_array()) return bare();
    bool found = false;
    for (const BsonValue& candidate : e->as_array()) {
      // The first equal candidate ends the search; an error from the comparison ends it as well
      // and is passed up.
      Result<bool> eq = expressions::py_eq(subject.value(), candidate);
      if (!eq) return eq;
      if (*eq) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }

  // Keywords for another kind of value are ignored: "minimum" has no effect on a string. A value
  // of a kind not handled below keeps the initial true and goes on to the combinators.
  Result<bool> r = true;
  if (const BsonDocument* d = subject.doc()) {
    r = check_document(*d, *s);
    // Dependencies run only after the document's own keywords passed, so a failure or decline
    // there is what gets reported.
    if (r && *r) r = check_dependencies(subject, *d, *s);
  } else {
    const BsonValue& v = subject.value();
    if (is_plain_number(v)) {
      r = check_number(v, *s);
    } else if (v.is_string()) {
      r = check_string(v.as_string(), *s);
    } else if (v.is_array()) {
      r = check_array(v.as_array(), *s);
    }
  }
  if (!r || !*r) return r;
  // Left until last because each nested schema repeats the full validation of the same subject.
  return check_combinators(subject, *s);
}

// ---------------------------------------------------------------------------
// The keyword checker.

constexpr std::string_view kKeywords[] = {
    "additionalItems",
    "additionalProperties",
    "allOf",
    "anyOf",
    "bsonType",
    "dependencies",
    "description",
    "enum",
    "exclusiveMaximum",
    "exclusiveMinimum",
    "items",
    "maxItems",
    "maxLength",
    "maxProperties",
    "maximum",
    "minItems",
    "minLength",
    "minProperties",
    "minimum",
    "multipleOf",
    "not",
    "oneOf",
    "pattern",
    "patternProperties",
    "properties",
    "required",
    "title",
    "type",
    "uniqueItems",
};
constexpr std::string_view kRefused[] = {"id",      "$ref",    "format",
                                         "$schema", "default", "definitions"};

SchemaKeywordError failed_to_parse(std::string message) {
  return {"FailedToParse", 9, std::move(message)};
}
SchemaKeywordError type_mismatch(std::string message) {
  return {"TypeMismatch", 14, std::move(message)};
}

// The flags say which containers hold nested schemas for the calling keyword. A value of any other
// type is passed over without an error. In a document the field names are not checked, since they
// are property names or patterns rather than keywords.
std::optional<SchemaKeywordError> check_each(const BsonValue& v, bool documents, bool arrays) {
  if (documents && v.is_document()) {
    for (const auto& [name, sub] : v.as_document()) {
      if (auto e = json_schema_keyword_error(sub)) return e;
    }
  }
  if (arrays && v.is_array()) {
    for (const BsonValue& sub : v.as_array()) {
      if (auto e = json_schema_keyword_error(sub)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// The Subject lives for this call only, and with it any copy it makes.
Result<bool> validate_json_schema(const BsonValue& value, const BsonValue& schema) {
  return validate(Subject(value), schema);
}

// Takes a whole document without wrapping it into a value first; it is copied only if an enum has
// to be compared.
Result<bool> validate_json_schema(const BsonDocument& doc, const BsonValue& schema) {
  return validate(Subject(doc), schema);
}

// Walks the schema in field order and returns the first error found, or none. Keywords without a
// branch below are accepted by name alone, with no check on their value.
std::optional<SchemaKeywordError> json_schema_keyword_error(const BsonValue& schema) {
  const BsonDocument* s = schema.get_if<BsonDocument>();
  if (!s) return type_mismatch("$jsonSchema must be an object");
  for (const auto& [k, v] : *s) {
    // Tested before the keyword list so that these names get the message about missing support and
    // not the one for unknown keywords.
    if (std::find(std::begin(kRefused), std::end(kRefused), k) != std::end(kRefused)) {
      return failed_to_parse("$jsonSchema keyword '" + k + "' is not currently supported");
    }
    // Binary search needs kKeywords in byte order, where capitals sort before small letters:
    // "maxProperties" stands before "maximum". An entry added out of order can make valid keywords
    // look unknown.
    if (!std::binary_search(std::begin(kKeywords), std::end(kKeywords), std::string_view(k))) {
      return failed_to_parse("Unknown $jsonSchema keyword: " + k);
    }
    if (k == "title" || k == "description") {
      if (!v.is_string()) {
        return type_mismatch("$jsonSchema keyword '" + k + "' must be of type string");
      }
    } else if (k == "exclusiveMinimum" || k == "exclusiveMaximum") {
      if (!v.is_bool()) return type_mismatch("$jsonSchema keyword '" + k + "' must be a boolean");
      const std::string bound = k == "exclusiveMinimum" ? "minimum" : "maximum";
      // The flag needs its partner in the same schema document, at any position, because
      // contains() looks at the whole document and not just at the fields already visited.
      if (!s->contains(bound)) {
        return failed_to_parse("$jsonSchema keyword '" + bound + "' must be a present if " + k +
                               " is present");
      }
    } else if (k == "multipleOf") {
      if (!is_plain_number(v)) {
        return type_mismatch("$jsonSchema keyword 'multipleOf' must be a number");
      }
      if (to_double(v) <= 0) {
        return failed_to_parse("$jsonSchema keyword 'multipleOf' must have a positive value");
      }
    } else if (k == "not") {
      if (auto e = json_schema_keyword_error(v)) return e;
    } else if (k == "properties" || k == "patternProperties") {
      if (auto e = check_each(v, true, false)) return e;
    } else if (k == "additionalProperties" || k == "additionalItems") {
      // A value that is not a document, such as true or false, holds no nested schema and is
      // accepted here.
      if (v.is_document()) {
        if (auto e = json_schema_keyword_error(v)) return e;
      }
    } else if (k == "items") {
      if (v.is_array()) {
        if (auto e = check_each(v, false, true)) return e;
      } else if (auto e = json_schema_keyword_error(v)) {
        return e;
      }
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      if (auto e = check_each(v, false, true)) return e;
    } else if (k == "dependencies") {
      if (v.is_document()) {
        for (const auto& [name, dep] : v.as_document()) {
          // An array dependency lists field names, so there is no schema in it to check.
          if (!dep.is_document()) continue;
          if (auto e = json_schema_keyword_error(dep)) return e;
        }
      }
    }
  }
  return std::nullopt;
}

// Builds a key that starts with a letter for the kind, 'a' for arrays, 'd' for documents, 'n' for
// numbers and 's' for other values, so that values of different groups never share a key.
// Containers are built recursively, and an item that cannot be encoded makes the whole key
// decline.
Result<std::string> unique_items_key(const BsonValue& v) {
  auto append_len = [](std::string& out, size_t n) {
    const auto len = static_cast<uint32_t>(n);
    // Writes four bytes, highest first: 300 becomes 00 00 01 2C. The lengths keep neighbouring
    // parts apart; without them the parts "a", "bc" and "ab", "c" would run together into the same
    // bytes.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  };
  std::string out;
  if (const BsonArray* a = v.get_if<BsonArray>()) {
    out.push_back('a');
    for (const BsonValue& e : *a) {
      Result<std::string> k = unique_items_key(e);
      if (!k) return k;
      append_len(out, k->size());
      out += *k;
    }
    return out;
  }
  if (const BsonDocument* d = v.get_if<BsonDocument>()) {
    out.push_back('d');
    // Fields are added in the order the document yields them, so two documents with the same
    // fields in a different order get different keys and count as distinct items.
    for (const auto& [name, field] : *d) {
      append_len(out, name.size());
      out += name;
      Result<std::string> k = unique_items_key(field);
      if (!k) return k;
      append_len(out, k->size());
      out += *k;
    }
    return out;
  }
  sortkey::KeyResult key = sortkey::encode_value(v);
  if (!key) return bare();
  out.push_back(v.is_number() ? 'n' : 's');
  out += *key;
  return out;
}

}  // namespace morvalen_core::query
