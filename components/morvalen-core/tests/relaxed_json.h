// Test fixtures written as relaxed JSON: bare or quoted keys, integers as
// int32 (int64 with an "L" suffix or when too large), numbers with "." or
// "e" as doubles, NaN, {"$numberDecimal": "..."} as Decimal128, and
// {"$undefined": true} as undefined. Malformed text aborts the test run.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::testing {

// Reads one value from borrowed text with a cursor, i_, by recursive descent. value() tries the
// opening brackets, quotes and fixed words in turn and leaves the rest to number(); object() and
// array() call it again for their contents. peek() skips whitespace first, and eat() and word()
// advance only when they match, so the readers can test for one form after another. J() and D()
// are the entry points, and done() rejects text left over after the value.
class RelaxedJson {
 public:
  explicit RelaxedJson(std::string_view s) : s_(s) {}

  BsonValue value() {
    skip();
    // eat() has already consumed the opening bracket when object() or array() starts, so both
    // begin with the first item or the closing bracket.
    if (eat('{')) return object();
    if (eat('[')) return array();
    if (peek() == '"' || peek() == '\'') return BsonValue(str());
    if (word("true")) return BsonValue(true);
    if (word("false")) return BsonValue(false);
    if (word("null")) return BsonValue();
    if (word("NaN")) return BsonValue(std::nan(""));
    // Also the end of the line for unknown words: number() aborts when it finds no numeric
    // character.
    return number();
  }

  void done() {
    skip();
    if (i_ != s_.size()) fail();
  }

 private:
  [[noreturn]] void fail() {
    std::fprintf(stderr, "bad relaxed JSON at %zu: %.*s\n", i_, static_cast<int>(s_.size()),
                 s_.data());
    std::abort();
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Moves the cursor past whitespace as well as looking. str() depends on this, because it takes
  // the character at i_ as its quote.
  char peek() {
    skip();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Compares just the next characters and does not check where the word ends; in nullx the x is
  // left over and stops the caller.
  bool word(std::string_view w) {
    skip();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::string str() {
    const char q = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      // The backslash is dropped and the next character kept as it is, so an escaped quote does
      // not end the string and \n gives the letter n.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out.push_back(s_[i_++]);
    }
    if (i_ >= s_.size()) fail();
    ++i_;
    return out;
  }
  std::string key() {
    if (peek() == '"' || peek() == '\'') return str();
    std::string out;
    while (i_ < s_.size() && s_[i_] != ':' && !std::isspace(static_cast<unsigned char>(s_[i_]))) {
      out.push_back(s_[i_++]);
    }
    return out;
  }
  BsonValue object() {
    BsonDocument d;
    if (eat('}')) return d;
    // A comma always asks for another pair, since the closing brace is looked for only when no
    // comma follows.
    do {
      std::string k = key();
      if (!eat(':')) fail();
      d.append(std::move(k), value());
    } while (eat(','));
    if (!eat('}')) fail();
    // The field has to stand alone and hold a string; with a second field, or with a number as its
    // value, the result remains an ordinary document.
    if (d.size() == 1 && d.at(0).first == "$numberDecimal" && d.at(0).second.is_string()) {
      auto dec = Decimal128::from_string(d.at(0).second.as_string());
      if (!dec) fail();
      return *dec;
    }
    // Only the key is checked here, so the field's value makes no difference.
    if (d.size() == 1 && d.at(0).first == "$undefined") return BsonUndefined{};
    return d;
  }
  BsonValue array() {
    BsonArray a;
    if (eat(']')) return a;
    do {
      a.push_back(value());
    } while (eat(','));
    if (!eat(']')) fail();
    return a;
  }
  BsonValue number() {
    skip();
    const size_t start = i_;
    bool floating = false;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) ||
                              std::string_view("+-.eE").find(s_[i_]) != std::string_view::npos)) {
      // One point or exponent letter anywhere in the run makes the number a double: 5 is an int32,
      // while 5.0 and 5e0 are doubles.
      floating = floating || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E';
      ++i_;
    }
    if (start == i_) fail();
    const std::string text(s_.substr(start, i_ - start));
    if (floating) return BsonValue(std::strtod(text.c_str(), nullptr));
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (i_ < s_.size() && s_[i_] == 'L') {
      ++i_;
      return BsonValue(static_cast<int64_t>(n));
    }
    // 2147483647 still fits int32; 2147483648 becomes int64 even without the suffix.
    if (n < INT32_MIN || n > INT32_MAX) return BsonValue(static_cast<int64_t>(n));
    return BsonValue(static_cast<int32_t>(n));
  }

  std::string_view s_;
  size_t i_ = 0;
};

inline BsonValue J(std::string_view text) {
  RelaxedJson p(text);
  BsonValue v = p.value();
  p.done();
  return v;
}

inline BsonDocument D(std::string_view text) {
  BsonValue v = J(text);
  // Checked before as_document(), because J() accepts any kind of value at the top level.
  if (!v.is_document()) std::abort();
  return v.as_document();
}

}  // namespace morvalen_core::testing
