// Shared helpers of the update tests: documents written in a short relaxed
// syntax, and checks of results that see kinds and field order.
//
//   {a: 1, "b c": [1, 2.5, "x"], d: {$gt: 1}, "a.$[x]": 5L}
//
// Keys are bare (anything but space, ':', ',', braces and quotes) or quoted.
// 1 is an int32 (an int64 when it does not fit), 5L an int64, 1.0 and 1e3
// doubles; dec("1.10") a Decimal128, regex("^x", "i") a regular expression;
// true, false, null, nan, inf, -inf, minKey, maxKey, undefined; any other
// bare word is a string (so {$rename: {a: b}} reads naturally).
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/update.h"

namespace morvalen_core::update_test {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  BsonValue value() {
    skip();
    const char c = peek();
    if (c == '{') return document();
    if (c == '[') return array();
    if (c == '"') return quoted();
    return word();
  }

  BsonDocument document() {
    expect('{');
    BsonDocument d;
    skip();
    if (peek() == '}') {
      ++i_;
      return d;
    }
    for (;;) {
      skip();
      std::string key = peek() == '"' ? quoted() : bare_key();
      skip();
      expect(':');
      BsonValue v = value();
      d.append(std::move(key), std::move(v));
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return d;
    }
  }

  void finish() {
    skip();
    if (i_ != s_.size()) fail("trailing text");
  }

 private:
  BsonArray array() {
    expect('[');
    BsonArray a;
    skip();
    if (peek() == ']') {
      ++i_;
      return a;
    }
    for (;;) {
      a.push_back(value());
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect(']');
      return a;
    }
  }

  std::string quoted() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out.push_back(s_[i_++]);
    }
    expect('"');
    return out;
  }

  std::string bare_key() {
    const size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view(" \t\n:,{}\"").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  BsonValue word() {
    const size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view(" \t\n:,{}[]()\"").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    const std::string_view w = s_.substr(start, i_ - start);
    if (w == "true") return true;
    if (w == "false") return false;
    if (w == "null") return BsonNull{};
    if (w == "undefined") return BsonUndefined{};
    if (w == "minKey") return BsonMinKey{};
    if (w == "maxKey") return BsonMaxKey{};
    if (w == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (w == "inf") return std::numeric_limits<double>::infinity();
    if (w == "-inf") return -std::numeric_limits<double>::infinity();
    if (w == "dec" || w == "regex") {
      expect('(');
      skip();
      std::string a = quoted();
      std::string b;
      skip();
      if (peek() == ',') {
        ++i_;
        skip();
        b = quoted();
      }
      skip();
      expect(')');
      if (w == "regex") return BsonRegex{a, b};
      auto d = Decimal128::from_string(a);
      if (!d) fail("bad decimal");
      return *d;
    }
    if (w.empty()) fail("value expected");
    const char first = w[0];
    if (!(first == '-' || first == '.' || (first >= '0' && first <= '9'))) return std::string(w);
    if (w.back() == 'L') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(w.data(), w.data() + w.size() - 1, v);
      if (ec != std::errc() || p != w.data() + w.size() - 1) fail("bad long");
      return v;
    }
    if (w.find_first_of(".eE") != std::string_view::npos) {
      return std::stod(std::string(w));
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size()) fail("bad number");
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(v);
    }
    return v;
  }

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t')) ++i_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected ") + c);
    ++i_;
  }
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument(why + " at " + std::to_string(i_) + " in " + std::string(s_));
  }

  std::string_view s_;
  size_t i_ = 0;
};

inline BsonDocument D(std::string_view text) {
  Reader r(text);
  BsonDocument d = r.document();
  r.finish();
  return d;
}

inline BsonValue V(std::string_view text) {
  Reader r(text);
  BsonValue v = r.value();
  r.finish();
  return v;
}

// Text that shows kinds and field order, for exact comparisons.
inline std::string show(const BsonDocument& d) { return debug_string(d); }
inline std::string show(const BsonValue& v) { return debug_string(v); }

// A result as one comparable text: the document, "bare", or
// "error <code>: <message>".
template <typename T>
std::string outcome(const fallback::Result<T>& r) {
  if (!r) {
    if (r.error().is_bare()) return "bare";
    return "error " + std::to_string(r.error().code()) + ": " + std::string(r.error().message());
  }
  if constexpr (std::is_same_v<T, BsonDocument>) {
    return show(*r);
  } else {
    return "ok";
  }
}

// The expected outcome as outcome() writes it; a document in the relaxed
// syntax is normalised first.
inline std::string expected(std::string_view text) {
  return text.starts_with('{') ? show(D(text)) : std::string(text);
}

// Applies `update` to `doc` through the driver.
inline std::string run_update(std::string_view doc, std::string_view update,
                              bool upsert_insert = false,
                              std::initializer_list<std::string_view> array_filters = {},
                              std::string_view positional = "{}") {
  std::vector<BsonDocument> filters;
  for (std::string_view f : array_filters) filters.push_back(D(f));
  return outcome(
      update::apply_update_with(D(doc), D(update), upsert_insert, filters, D(positional)));
}

// One table row: an update applied to a document, and its outcome text.
struct Case {
  std::string_view doc;
  std::string_view update;
  std::string_view result;
};

template <size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update) + " on " + std::string(c.doc));
    EXPECT_EQ(run_update(c.doc, c.update), expected(c.result));
  }
}

}  // namespace morvalen_core::update_test
