// Record values: folding ROW(...) and (expr).field, the record text form,
// and the cast of a record literal or record to a session composite type.
#include "morvalen_pgplan/composite.h"

#include <charconv>

#include "fold_internal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/white_space.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Turns records between three shapes: a ROW(...) or field-selection node, a BSON document holding
// the values under "__record", and the parenthesized text form. fold_row builds the document with
// a parallel list of type names, and fold_field reads one value back out of it. record_text prints
// a record and read_literal parses such text; composite_value takes either a literal or a record
// and casts each field to the declared type. is_record_value is the gate for all of them: once it
// returns true, "__record" can be fetched and read as an array without another check.
constexpr std::string_view kMalformed = "malformed record literal: ";
constexpr std::string_view kDetail = "\nDetail: ";

// Whether a field's text must be quoted: empty, or holding a character the
// reader would take for syntax or trim.
bool needs_quotes(std::string_view s) {
  // An unquoted field with nothing in it reads back as NULL, so an empty string has to be written
  // as "".
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == '\\') return true;
    // Decode one UTF-8 character for the White_Space test.
    char32_t cp = c;
    // A sequence cut short at the end of the text matches no branch below, so its lead byte is
    // tested alone and the loop moves on by one byte. The length checks keep s[i + 1] to s[i + 3]
    // inside the text.
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      // For example, the bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space, which a
      // byte-by-byte test would not recognize.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    }
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// The characters read_literal skips around a field. Vertical tab is not among them, so it stays
// part of an unquoted field.
bool literal_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Error malformed(std::string_view input, std::optional<std::string_view> detail) {
  std::string m = std::string(kMalformed) + "\"" + std::string(input) + "\"";
  if (detail) m += std::string(kDetail) + std::string(*detail);
  return Error::invalid_text(std::move(m));
}

// The fields of a record literal: nothing for NULL, else the text.
Result<std::vector<std::optional<std::string>>> read_literal(std::string_view input) {
  // Only the space outside the parentheses goes here; space around each field is handled in the
  // loop. Errors still quote the untrimmed input.
  const std::string_view t = trim_white_space(input);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') {
    return std::unexpected(malformed(input, "Missing left parenthesis."));
  }
  const std::string_view body = t.substr(1, t.size() - 2);
  std::vector<std::optional<std::string>> fields;
  // "()" is a record of no fields, while "(,)" has two NULL fields and "( )" has one.
  if (body.empty()) return fields;
  size_t i = 0;
  while (true) {
    while (i < body.size() && literal_space(body[i])) ++i;
    // Inside double quotes, commas, parentheses and spaces are plain text until the closing quote.
    if (i < body.size() && body[i] == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < body.size()) {
        const char c = body[i];
        if (c == '\\') {
          // A backslash takes the next character literally, so one at the very end has nothing to
          // escape and the literal is refused.
          if (i + 1 >= body.size()) return std::unexpected(malformed(input, std::nullopt));
          text += body[i + 1];
          i += 2;
        } else if (c == '"') {
          // A doubled quote stands for one quote character; a single one closes the field.
          if (i + 1 < body.size() && body[i + 1] == '"') {
            text += '"';
            i += 2;
          } else {
            ++i;
            closed = true;
            break;
          }
        } else {
          text += c;
          ++i;
        }
      }
      if (!closed) return std::unexpected(malformed(input, "Unexpected end of input."));
      while (i < body.size() && literal_space(body[i])) ++i;
      // A quoted field is never NULL: "" is stored as an empty string.
      fields.emplace_back(std::move(text));
      if (i >= body.size()) break;
      if (body[i] != ',') {
        return std::unexpected(malformed(
            input, "Unexpected character \"" + std::string(1, body[i]) + "\" after the field."));
      }
      ++i;
      // A comma at the end still announces a field, so ("a",) gives "a" and NULL. Going round the
      // loop again would work only for text that is still there.
      if (i >= body.size()) {
        fields.emplace_back(std::nullopt);
        break;
      }
      continue;
    }
    std::string text;
    // Records whether any character was consumed, since that and not an empty text is what
    // separates a value from NULL.
    bool taken = false;
    while (i < body.size() && body[i] != ',') {
      if (body[i] == '\\') {
        if (i + 1 >= body.size()) return std::unexpected(malformed(input, std::nullopt));
        text += body[i + 1];
        i += 2;
      } else {
        text += body[i];
        ++i;
      }
      taken = true;
    }
    while (!text.empty() && literal_space(text.back())) text.pop_back();
    if (taken) {
      fields.emplace_back(std::move(text));
    } else {
      fields.emplace_back(std::nullopt);
    }
    if (i >= body.size()) break;
    ++i;  // the comma: one more field follows, NULL when nothing is there
    if (i >= body.size()) {
      fields.emplace_back(std::nullopt);
      break;
    }
  }
  return fields;
}

// Names a value's kind for composite_value's refusal message. Intervals and numerics are documents
// in BSON, so their marker keys are looked at before the plain "document" answer.
std::string value_kind(const BsonValue& v) {
  if (const BsonDocument* d = v.get_if<BsonDocument>()) {
    if (d->contains("__ivl_mon")) return "interval";
    if (d->contains("__numeric")) return "numeric";
    return "document";
  }
  if (v.is_double()) return "double";
  if (v.is_array()) return "array";
  if (v.is_bool()) return "boolean";
  if (v.is_null()) return "null";
  if (v.is_int32()) return "int32";
  if (v.is_int64()) return "int64";
  if (v.get_if<morvalen_core::BsonBinary>() != nullptr) return "binary";
  if (v.get_if<morvalen_core::BsonDateTime>() != nullptr) return "datetime";
  if (v.is_decimal()) return "decimal128";
  return "other";
}

// A field name of an anonymous record: "f" and a number of at least 1;
// its 0-based index.
std::optional<uint64_t> anonymous_field(std::string_view name) {
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  std::string_view digits = name.substr(1);
  // One plus sign is accepted, so "f+2" selects the same field as "f2"; a second sign is refused
  // on the next line.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must run to the end of the name, and a number too large for 64 bits fails through
  // ec. Refusing 0 keeps n - 1 from wrapping.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n < 1) return std::nullopt;
  return n - 1;
}

}  // namespace

// The shape is matched exactly: an array under "__record" and at most "__record_types" beside it.
// A document with other keys is not a record, even when it has "__record".
bool is_record_value(const BsonValue& value) {
  const BsonDocument* d = value.get_if<BsonDocument>();
  if (d == nullptr) return false;
  const BsonValue* fields = d->get("__record");
  if (fields == nullptr || !fields->is_array()) return false;
  return d->size() == 1 || (d->size() == 2 && d->contains("__record_types"));
}

// Prints the fields between parentheses with commas and no spaces. The strings x, NULL, "a b" and
// an empty string give (x,,"a b",""), which read_literal splits into the same four fields.
std::string record_text(std::span<const BsonValue> fields) {
  std::string out = "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const BsonValue& f = fields[i];
    if (f.is_null()) continue;
    if (f.is_bool()) {
      out += f.as_bool() ? 't' : 'f';
      continue;
    }
    std::string text;
    if (f.is_string()) {
      text = f.as_string();
    } else if (is_record_value(f)) {
      // A nested record's text has parentheses, so it is quoted below and its own quotes are
      // doubled: a record holding the record ("a b") prints as ("(""a b"")").
      text = record_text(f.as_document().get("__record")->as_array());
    } else if (auto cast = cast_value(f, "text"); cast && cast->is_string()) {
      text = std::move(cast->as_string());
    }
    if (!needs_quotes(text)) {
      out += text;
      continue;
    }
    out += '"';
    for (char c : text) {
      // Quotes and backslashes are both doubled, and read_literal turns each pair back into one
      // character.
      if (c == '"' || c == '\\') out += c;
      out += c;
    }
    out += '"';
  }
  out += ')';
  return out;
}

std::optional<std::string> record_value_text(const BsonValue& value) {
  if (!is_record_value(value)) return std::nullopt;
  return record_text(value.as_document().get("__record")->as_array());
}

// Gives nothing for a record without a type list, such as one made by composite_value. A single
// entry that is not a string discards the whole list, so a caller never gets a list shorter than
// the stored one.
std::optional<std::vector<std::string>> record_field_types(const BsonValue& value) {
  if (!is_record_value(value)) return std::nullopt;
  const BsonValue* types = value.as_document().get("__record_types");
  if (types == nullptr || !types->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const BsonValue& t : types->as_array()) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.as_string());
  }
  return out;
}

// Each pair in fields is a name and a type; only the types are used here, matched to values by
// position. The literal (7,x) against int4 and text is first read as the strings "7" and "x", then
// each is cast. The first cast that fails fails the whole value.
Result<BsonValue> composite_value(BsonValue value, std::string_view type,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  BsonArray values;
  if (value.is_string()) {
    auto read = read_literal(value.as_string());
    if (!read) return std::unexpected(std::move(read.error()));
    // The counts must agree before the cast loop, which indexes fields by the position of each
    // value.
    if (read->size() != fields.size()) {
      return std::unexpected(malformed(value.as_string(), read->size() < fields.size()
                                                              ? "Too few columns."
                                                              : "Too many columns."));
    }
    for (auto& f : *read) values.push_back(f ? BsonValue(std::move(*f)) : BsonValue());
  } else if (is_record_value(value)) {
    values = std::move(value.as_document().get("__record")->as_array());
    if (values.size() != fields.size()) {
      return std::unexpected(Error::cannot_coerce(
          "cannot cast type record to " + std::string(type) + std::string(kDetail) +
          (values.size() < fields.size() ? "Input has too few columns."
                                         : "Input has too many columns.")));
    }
  } else {
    return std::unexpected(
        Error::unsupported("a cast of " + value_kind(value) + " to " + std::string(type)));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto cast = cast_value(std::move(values[i]), fields[i].second);
    if (!cast) return std::unexpected(std::move(cast.error()));
    values[i] = std::move(*cast);
  }
  BsonDocument out;
  // The source record's "__record_types" is not carried over, since it described the values before
  // they were cast.
  out.append("__record", BsonValue(std::move(values)));
  return BsonValue(std::move(out));
}

namespace fold {

// Folds the arguments left to right and stops at the first error. The two arrays stay parallel:
// entry i of types belongs to entry i of values.
Result<BsonValue> fold_row(const PgQuery__RowExpr& row, Params params) {
  BsonArray values;
  BsonArray types;
  values.reserve(row.n_args);
  types.reserve(row.n_args);
  for (size_t i = 0; i < row.n_args; ++i) {
    const PgQuery__Node* arg = row.args[i];
    auto v = const_value(arg, params);
    if (!v) return v;
    // A bare NULL or quoted string has no type of its own yet and is recorded as "unknown", so in
    // ROW(1, 'a') the second entry is "unknown".
    const bool untyped =
        arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_A_CONST &&
        (arg->a_const->isnull || arg->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL);
    // The type is taken while *v still holds its value; the next line moves it away.
    types.push_back(BsonValue(untyped ? std::string("unknown") : static_type(arg, *v)));
    values.push_back(std::move(*v));
  }
  BsonDocument out;
  out.append("__record", BsonValue(std::move(values)));
  out.append("__record_types", BsonValue(std::move(types)));
  return BsonValue(std::move(out));
}

Result<BsonValue> fold_field(const PgQuery__AIndirection& ind, Params params) {
  if (ind.arg == nullptr) return std::unexpected(Error::parse("field selection with no operand"));
  // Just one selection step is supported, and it must be a name.
  const char* name = ind.n_indirection == 1 ? walk::string_of(ind.indirection[0]) : nullptr;
  if (name == nullptr) return std::unexpected(Error::unsupported("this field selection"));
  auto v = const_value(ind.arg, params);
  // A NULL operand gives NULL before the field name is looked at, so even an unknown name raises
  // no error then.
  if (!v || v->is_null()) return v;
  if (!is_record_value(*v)) {
    return std::unexpected(Error::unsupported("field selection on a non-record value"));
  }
  const BsonArray& values = v->as_document().get("__record")->as_array();
  // The operand's static type decides how the name is resolved: by declared field names for a
  // session composite, by f1, f2 and so on for everything else.
  const std::string type = static_type(ind.arg, *v);
  if (auto comp = user_composite(type)) {
    for (size_t i = 0; i < comp->fields.size(); ++i) {
      if (comp->fields[i].first == name) {
        // A value holding fewer fields than the type declares ends in the undefined-field error
        // rather than a read past its end.
        if (i < values.size()) return values[i];
        break;
      }
    }
    return std::unexpected(Error::undefined_field("column \"" + std::string(name) +
                                                  "\" not found in data type " + type));
  }
  // (ROW(10, 20)).f2 gives index 1 and so 20; f3 gives index 2, which is not below the size of 2,
  // and is refused.
  const auto index = anonymous_field(name);
  if (!index || *index >= values.size()) {
    return std::unexpected(Error::undefined_field("could not identify column \"" +
                                                  std::string(name) + "\" in record data type"));
  }
  return values[*index];
}

}  // namespace fold
}  // namespace morvalen_pgplan
