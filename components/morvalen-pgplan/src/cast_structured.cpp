// Casts into and out of record values: a record literal or another record
// read into a session composite type, and the parenthesised text a record
// casts to.
//
// A record value is the document {__record: [field values]}, optionally
// with __record_types beside it; a cast to a composite type writes only
// __record, the field types being the composite's own.
#include <optional>
#include <string>
#include <vector>

#include "cast_internal.h"
#include "morvalen_pgplan/cast.h"
#include "value_text.h"

namespace morvalen_pgplan::cast_detail {
namespace {

constexpr std::string_view kMalformed = "malformed record literal: ";
constexpr std::string_view kDetail = "\nDetail: ";

// The literal reader skips only these; vertical tab is field content.
bool is_literal_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "malformed record literal: "<input>"", with the detail line when given.
Error malformed_literal(std::string_view input, std::optional<std::string_view> detail) {
  std::string m = std::string(kMalformed) + quoted(input);
  if (detail) m += std::string(kDetail) + std::string(*detail);
  return Error::invalid_text(std::move(m));
}

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view input) : input_(input) {}

  // The fields of the literal, each a text or NULL.
  Result<std::vector<std::optional<std::string>>> read() {
    const std::string_view t = trim_white_space(input_);
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') {
      return std::unexpected(malformed("Missing left parenthesis."));
    }
    inner_ = t.substr(1, t.size() - 2);
    std::vector<std::optional<std::string>> fields;
    if (inner_.empty()) return fields;
    while (true) {
      skip_space();
      auto field = pos_ < inner_.size() && inner_[pos_] == '"' ? quoted_field() : unquoted_field();
      if (!field) return std::unexpected(std::move(field.error()));
      fields.push_back(std::move(*field));
      if (pos_ >= inner_.size()) return fields;
      ++pos_;  // the comma: one more field follows, possibly an empty one
    }
  }

 private:
  Error malformed(std::optional<std::string_view> detail) const {
    return malformed_literal(input_, detail);
  }

  void skip_space() {
    while (pos_ < inner_.size() && is_literal_space(inner_[pos_])) ++pos_;
  }

  Result<std::optional<std::string>> quoted_field() {
    std::string out;
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= inner_.size()) return std::unexpected(malformed("Unexpected end of input."));
      const char c = inner_[pos_++];
      if (c == '\\') {
        if (pos_ >= inner_.size()) return std::unexpected(malformed(std::nullopt));
        out += inner_[pos_++];
      } else if (c == '"') {
        if (pos_ < inner_.size() && inner_[pos_] == '"') {
          out += '"';
          ++pos_;
        } else {
          break;
        }
      } else {
        out += c;
      }
    }
    skip_space();
    if (pos_ < inner_.size() && inner_[pos_] != ',') {
      // The whole UTF-8 character, so the message stays valid text.
      const auto lead = static_cast<unsigned char>(inner_[pos_]);
      const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      return std::unexpected(malformed("Unexpected character " + quoted(inner_.substr(pos_, n)) +
                                       " after the field."));
    }
    return out;  // quoted: a text even when empty
  }

  Result<std::optional<std::string>> unquoted_field() {
    std::string out;
    size_t keep = 0;  // length without trailing unescaped white space
    bool taken = false;
    while (pos_ < inner_.size() && inner_[pos_] != ',') {
      const char c = inner_[pos_++];
      taken = true;
      if (c == '\\') {
        if (pos_ >= inner_.size()) return std::unexpected(malformed(std::nullopt));
        out += inner_[pos_++];
        keep = out.size();
      } else {
        out += c;
        if (!is_literal_space(c)) keep = out.size();
      }
    }
    if (!taken) return std::nullopt;
    out.resize(keep);
    return out;
  }

  std::string_view input_;
  std::string_view inner_;
  size_t pos_ = 0;
};

Error cannot_cast_record(std::string_view type, std::string_view detail) {
  return Error::cannot_coerce("cannot cast type record to " + std::string(type) +
                              std::string(kDetail) + std::string(detail));
}

// A field's text needs quotes when it is empty or holds a character that
// the literal reader would take for structure or trim away.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == '\\') return true;
    if (value_text::space_length(s, i) > 0) return true;
  }
  return false;
}

}  // namespace

bool is_record_document(const BsonValue& value) {
  const BsonDocument* d = value.get_if<BsonDocument>();
  if (d == nullptr || d->empty() || d->size() > 2) return false;
  const BsonValue* fields = d->get("__record");
  if (fields == nullptr || fields->get_if<BsonArray>() == nullptr) return false;
  return d->size() == 1 || d->contains("__record_types");
}

std::string record_fields_text(const BsonArray& fields) {
  std::string out = "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const BsonValue& f = fields[i];
    if (f.is_null()) continue;
    std::string text;
    if (f.is_bool()) {
      text = f.as_bool() ? "t" : "f";
    } else if (auto t = cast_value(f, "text"); t && t->is_string()) {
      text = t->as_string();
    }
    if (f.is_bool() || !needs_quotes(text)) {
      out += text;
      continue;
    }
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += c;
      out += c;
    }
    out += '"';
  }
  return out + ")";
}

Result<BsonValue> cast_composite(BsonValue value, std::string_view type,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  BsonArray values;
  if (value.is_string()) {
    auto read = LiteralReader(value.as_string()).read();
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->size() != fields.size()) {
      return std::unexpected(malformed_literal(value.as_string(), read->size() < fields.size()
                                                                      ? "Too few columns."
                                                                      : "Too many columns."));
    }
    values.reserve(read->size());
    for (auto& f : *read) values.push_back(f ? BsonValue(std::move(*f)) : BsonValue());
  } else if (is_record_document(value)) {
    values = std::move(value.as_document().get("__record")->as_array());
    if (values.size() != fields.size()) {
      return std::unexpected(cannot_cast_record(type, values.size() < fields.size()
                                                          ? "Input has too few columns."
                                                          : "Input has too many columns."));
    }
  } else {
    return std::unexpected(Error::unsupported("a cast of " + std::string(value_kind_name(value)) +
                                              " to " + std::string(type)));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto cast = cast_value(std::move(values[i]), fields[i].second);
    if (!cast) return std::unexpected(std::move(cast.error()));
    values[i] = std::move(*cast);
  }
  return BsonValue(BsonDocument{{"__record", BsonValue(std::move(values))}});
}

}  // namespace morvalen_pgplan::cast_detail
