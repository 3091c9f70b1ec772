// Shell-style literals for the filter tests, so that cases read as the
// filters and documents clients send: {a: {$gt: 1}}, [1, 'x', null],
// 5 (int32), 5L (int64), 5.0 (double), NumberDecimal('5'), /ab/i, NaN,
// Infinity, MinKey, MaxKey, undefined, BinData(0, 'FF05'), Symbol('s'),
// Code('c'), ObjectId('...'), Date(ms), Timestamp(s, i).
// A malformed literal aborts the test binary: it is a fault in the test.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::testlit {

// Reads one literal by recursive descent, with a single cursor, i_, moving over a borrowed
// string_view that must outlive the parser. value() looks at the next character and hands over to
// the reader for that form; documents, arrays and constructor arguments call value() again for
// their parts. Each reader leaves the cursor just past what it consumed, which is what lets them
// nest. doc() and val() are the entry points: they read one item and then call finish(), so
// leftover text is an error. Syntax faults end in fail(), which does not return.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The first character alone decides the form. A sign leads to number(), which therefore also
  // handles -Infinity, while a plain Infinity starts with a letter and is read by named().
  BsonValue value() {
    skip();
    const char c = peek();
    if (c == '{') return BsonValue(document());
    if (c == '[') return array();
    if (c == '\'' || c == '"') return BsonValue(quoted());
    if (c == '/') return regex();
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return number();
    return named();
  }

  BsonDocument document() {
    expect('{');
    BsonDocument doc;
    skip();
    if (peek() == '}') {
      ++i_;
      return doc;
    }
    while (true) {
      skip();
      // The quote test needs the skip() before it, because peek() here does not step over
      // whitespace and quoted() takes the current character as its delimiter.
      std::string key = (peek() == '\'' || peek() == '"') ? quoted() : bare_key();
      skip();
      expect(':');
      doc.append(std::move(key), value());
      skip();
      if (peek() == ',') {
        // A comma commits to another pair; going back to the loop start does not look for a
        // closing brace again.
        ++i_;
        continue;
      }
      expect('}');
      return doc;
    }
  }

  void finish() {
    skip();
    if (i_ != s_.size()) fail("trailing text");
  }

 private:
  // Marked noreturn so that callers such as named() can end in it without a return value. The text
  // is printed with an explicit length because a string_view need not end in a zero byte.
  [[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "bad test literal (%s) at %zu: %.*s\n", why, i_,
                 static_cast<int>(s_.size()), s_.data());
    std::abort();
  }
  // Gives a zero byte at the end of the text, so callers can compare characters without a bounds
  // check of their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c) {
    skip();
    if (peek() != c) fail("unexpected character");
    ++i_;
  }

  BsonValue array() {
    expect('[');
    BsonArray arr;
    skip();
    if (peek() == ']') {
      ++i_;
      return arr;
    }
    while (true) {
      // An element may be any value, including another array or document. After a comma one must
      // follow: in [1,] the bracket reaches named(), which finds no name and fails on the missing
      // parenthesis.
      arr.push_back(value());
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect(']');
      return arr;
    }
  }

  // Must be called with the cursor on the opening quote. That character is also the closing one,
  // so the other kind of quote can stand inside unescaped.
  std::string quoted() {
    const char q = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      // Drops the backslash and takes the next character as it stands: \' gives a quote, and \n
      // gives the letter n, not a newline.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out.push_back(s_[i_++]);
    }
    if (i_ >= s_.size()) fail("unterminated string");
    ++i_;
    return out;
  }

  std::string bare_key() {
    std::string out;
    // Stops only at a colon or whitespace, so operators and dotted paths such as $gt or a.b need
    // no quotes.
    while (i_ < s_.size() && s_[i_] != ':' && !std::isspace(static_cast<unsigned char>(s_[i_]))) {
      out.push_back(s_[i_++]);
    }
    return out;
  }

  BsonValue regex() {
    ++i_;
    std::string pattern;
    while (i_ < s_.size() && s_[i_] != '/') {
      // Unlike quoted(), keeps the backslash, since it belongs to the pattern. Copying the pair
      // together also stops an escaped slash from ending the regex: /a\/b/ gives the pattern a\/b.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) pattern.push_back(s_[i_++]);
      pattern.push_back(s_[i_++]);
    }
    if (i_ >= s_.size()) fail("unterminated regex");
    ++i_;
    std::string flags;
    while (std::isalpha(static_cast<unsigned char>(peek()))) flags.push_back(s_[i_++]);
    return BsonRegex{pattern, flags};
  }

  BsonValue number() {
    // Remembered before the sign is passed, so that the converted text includes it and the
    // Infinity branch can look back at it.
    const size_t start = i_;
    if (peek() == '-' || peek() == '+') ++i_;
    if (s_.substr(i_, 8) == "Infinity") {
      i_ += 8;
      return s_[start] == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    }
    bool is_double = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_double = true;
        ++i_;
        // A sign is part of the number only straight after the exponent letter: 1e-5 is read
        // whole, whereas in 1-5 the scan stops at the minus.
        if ((c == 'e' || c == 'E') && (peek() == '-' || peek() == '+')) ++i_;
      } else {
        break;
      }
    }
    const std::string text(s_.substr(start, i_ - start));
    if (is_double) return std::strtod(text.c_str(), nullptr);
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (peek() == 'L') {
      ++i_;
      return static_cast<int64_t>(n);
    }
    // Without the L suffix the size picks the type: 2147483647 stays int32, 2147483648 becomes
    // int64.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return static_cast<int64_t>(n);
    }
    return static_cast<int32_t>(n);
  }

  std::string ident() {
    std::string out;
    while (std::isalnum(static_cast<unsigned char>(peek()))) out.push_back(s_[i_++]);
    return out;
  }

  // The quoted or numeric arguments of a constructor such as BinData(0, 'ff').
  std::vector<BsonValue> call_args() {
    expect('(');
    std::vector<BsonValue> args;
    skip();
    if (peek() == ')') {
      ++i_;
      return args;
    }
    while (true) {
      args.push_back(value());
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect(')');
      return args;
    }
  }

  static int64_t as_i64(const BsonValue& v) { return v.is_int32() ? v.as_int32() : v.as_int64(); }

  // Turns each pair of hex digits into one byte, so 'FF05' gives the two bytes FF and 05.
  static std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    }
    return out;
  }

  // Constants return before call_args() runs, so they take no parentheses. Any other name must be
  // followed by an argument list, which is parsed before the name is looked up; a misspelt
  // constant therefore fails on the missing parenthesis.
  BsonValue named() {
    const std::string name = ident();
    if (name == "true") return true;
    if (name == "false") return false;
    if (name == "null") return BsonNull{};
    if (name == "undefined") return BsonUndefined{};
    if (name == "MinKey") return BsonMinKey{};
    if (name == "MaxKey") return BsonMaxKey{};
    if (name == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (name == "Infinity") return std::numeric_limits<double>::infinity();
    const auto args = call_args();
    // The arguments are fetched with at(), so a constructor given too few throws instead of
    // reading past the vector.
    if (name == "NumberDecimal") {
      auto d = Decimal128::from_string(args.at(0).as_string());
      if (!d) fail("bad decimal");
      return *d;
    }
    if (name == "NumberLong") return as_i64(args.at(0));
    if (name == "BinData") {
      return BsonBinary{static_cast<uint8_t>(as_i64(args.at(0))), unhex(args.at(1).as_string())};
    }
    if (name == "Symbol") return BsonSymbol{args.at(0).as_string()};
    if (name == "Code") return BsonJavaScript{args.at(0).as_string()};
    if (name == "ObjectId") return *ObjectId::from_hex(args.at(0).as_string());
    if (name == "Date") return BsonDateTime{as_i64(args.at(0))};
    if (name == "Timestamp") {
      return BsonTimestamp{static_cast<uint32_t>(as_i64(args.at(0))),
                           static_cast<uint32_t>(as_i64(args.at(1)))};
    }
    fail("unknown name");
  }

  std::string_view s_;
  size_t i_ = 0;
};

inline BsonDocument doc(std::string_view text) {
  Parser p(text);
  BsonDocument d = p.document();
  // Without this, text after the closing brace would be silently ignored.
  p.finish();
  return d;
}

inline BsonValue val(std::string_view text) {
  Parser p(text);
  BsonValue v = p.value();
  p.finish();
  return v;
}

}  // namespace morvalen_core::testlit
