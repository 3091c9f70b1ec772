// Parsing DO-block bodies. The body is read as code points so that every
// position reported to the client counts characters, as the client wrote
// them; the texts handed on are UTF-8 again.
#include "morvalen_pgserver/plpgsql_do.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgserver::plpgsql_do {
namespace {

using Chars = std::u32string;
using Fail = std::unexpected<DoParseError>;

// Parses the body of a DO block into a list of statements and fills in RAISE format strings. The
// body is decoded once to code points, and from then on the helpers pass half-open index ranges
// over that one array. The main loop skips blanks and comments, finds the semicolon that ends the
// statement, and hands the trimmed range to a classifier, which copies out the text or parses a
// RAISE further. The first error ends the parse and is returned in place of the statements.
Chars decode(std::string_view text) {
  Chars out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence becomes U+FFFD instead of failing. U8_NEXT advances the index itself,
    // so the loop ends.
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// Needs begin <= end, as the reserved size is an unsigned difference. The unchecked append needs
// valid code points, which decode guarantees by replacing anything else.
std::string encode(const Chars& chars, size_t begin, size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    std::array<uint8_t, 4> buf{};
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf.data(), len, static_cast<UChar32>(chars[i]));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
  }
  return out;
}

bool is_space(char32_t c) { return morvalen_pgplan::is_white_space(c); }

// Decides where words end for the whole parser. ASCII is settled without ICU; beyond it, letters
// and numbers of any script count. A "$" is not a word character, so "$1" is a "$" followed by the
// word "1".
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80)
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
char32_t ascii_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// Whole-word comparison, ASCII case ignored; `keyword` is lower-case ASCII.
bool word_is(const Chars& chars, size_t begin, size_t end, std::string_view keyword) {
  // The length test keeps a prefix from matching and bounds the loop below. It also makes an empty
  // range match no keyword.
  if (end - begin != keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i)
    if (ascii_lower(chars[begin + i]) != static_cast<char32_t>(keyword[i])) return false;
  return true;
}

std::string lower_word(const Chars& chars, size_t begin, size_t end) {
  Chars w(chars.begin() + begin, chars.begin() + end);
  for (auto& c : w) c = ascii_lower(c);
  return encode(w, 0, w.size());
}

size_t word_end(const Chars& chars, size_t i, size_t end) {
  while (i < end && is_word_char(chars[i])) ++i;
  return i;
}

size_t skip_blanks(const Chars& chars, size_t i, size_t end) {
  while (i < end && is_space(chars[i])) ++i;
  return i;
}

// Whitespace and comments: "--" to the line feed, "/*" to the first "*/"
// (not nested; unterminated runs to the end).
size_t skip_space(const Chars& chars, size_t i) {
  const size_t n = chars.size();
  for (;;) {
    if (i < n && is_space(chars[i])) {
      ++i;
    } else if (i + 1 < n && chars[i] == U'-' && chars[i + 1] == U'-') {
      while (i < n && chars[i] != U'\n') ++i;
    } else if (i + 1 < n && chars[i] == U'/' && chars[i + 1] == U'*') {
      size_t j = i + 2;
      while (j + 1 < n && !(chars[j] == U'*' && chars[j + 1] == U'/')) ++j;
      // An unclosed comment moves to the end, where the caller meets the end of input.
      i = j + 1 < n ? j + 2 : n;
    } else {
      return i;
    }
  }
}

DoParseError syntax_at(std::string message, size_t index) {
  // Indexes start at 0 and reported positions at 1, hence the increment.
  return DoParseError{DoParseError::Kind::SyntaxAt, std::move(message), index + 1, 0};
}

// The error for the token at `i`: the word starting there, else the one
// character there; past the end, the end of input.
DoParseError syntax_near(const Chars& chars, size_t i) {
  if (i >= chars.size()) return syntax_at("syntax error at end of input", chars.size());
  size_t e = word_end(chars, i, chars.size());
  // Punctuation forms no word, so one character is quoted to keep the message from showing an
  // empty token.
  if (e == i) e = i + 1;
  return syntax_at("syntax error at or near \"" + encode(chars, i, e) + "\"", i);
}

DoParseError unsupported(std::string phrase) {
  return DoParseError{DoParseError::Kind::Unsupported, std::move(phrase), std::nullopt, 0};
}

// The index just past the closing quote of the literal opening at `i`
// (doubled quotes inside), or nothing when it is not closed before `end`.
std::optional<size_t> literal_end(const Chars& chars, size_t i, size_t end) {
  for (size_t j = i + 1; j < end; ++j) {
    if (chars[j] != U'\'') continue;
    // Two quotes in a row are content, so both are passed over: in 'it''s' the scan goes on to the
    // last quote.
    if (j + 1 < end && chars[j + 1] == U'\'') {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::nullopt;
}

std::string literal_content(const Chars& chars, size_t begin, size_t end) {
  Chars out;
  // Starts after the opening quote and stops before the closing one, since end is just past it.
  // The content of 'it''s' comes out as it's.
  for (size_t j = begin + 1; j + 1 < end; ++j) {
    out.push_back(chars[j]);
    if (chars[j] == U'\'') ++j;  // a doubled quote stands for one
  }
  return encode(out, 0, out.size());
}

// Walks [begin, end) skipping quoted sections and tracking bracket depth;
// `at_top` sees each index outside quotes with the depth there and stops
// the walk by returning true. Returns the index it stopped at, or `end`.
template <typename AtTop>
size_t walk_top_level(const Chars& chars, size_t begin, size_t end, AtTop at_top) {
  int depth = 0;
  for (size_t i = begin; i < end; ++i) {
    const char32_t c = chars[i];
    if (c == U'\'') {
      // The loop's own increment follows, so this stops one short of the index to resume at. An
      // unclosed literal therefore ends the walk at end.
      i = literal_end(chars, i, end).value_or(end) - 1;
    } else if (c == U'"') {
      size_t j = i + 1;
      while (j < end && chars[j] != U'"') ++j;
      i = j < end ? j : end - 1;
    } else if (c == U'(' || c == U'[') {
      ++depth;
    } else if (c == U')' || c == U']') {
      // Stray closing brackets can take the depth below zero. Callers treat zero and below alike,
      // so such a bracket does not hide later separators.
      --depth;
    } else if (at_top(i, depth)) {
      return i;
    }
  }
  return end;
}

// Pieces of [begin, end) between top-level commas, untrimmed.
std::vector<std::pair<size_t, size_t>> split_top_level(const Chars& chars, size_t begin,
                                                       size_t end) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t start = begin;
  walk_top_level(chars, begin, end, [&](size_t i, int depth) {
    if (chars[i] == U',' && depth <= 0) {
      pieces.emplace_back(start, i);
      start = i + 1;
    }
    // Never stops the walk, so that every top-level comma is seen.
    return false;
  });
  // The last piece is added even when empty, so the result has at least one piece and a trailing
  // comma leaves an empty one.
  pieces.emplace_back(start, end);
  return pieces;
}

// The first top-level whole word equal to `keyword`, or nothing.
std::optional<size_t> find_top_level_word(const Chars& chars, size_t begin, size_t end,
                                          std::string_view keyword) {
  const size_t at = walk_top_level(chars, begin, end, [&](size_t i, int depth) {
    if (depth > 0 || !is_word_char(chars[i])) return false;
    // Only the first character of a word may start a match; otherwise "using" would be found at
    // the tail of "xusing".
    if (i > begin && is_word_char(chars[i - 1])) return false;
    return word_is(chars, i, word_end(chars, i, end), keyword);
  });
  if (at == end) return std::nullopt;
  return at;
}

std::pair<size_t, size_t> trimmed(const Chars& chars, size_t begin, size_t end) {
  while (begin < end && is_space(chars[begin])) ++begin;
  while (end > begin && is_space(chars[end - 1])) --end;
  return {begin, end};
}

size_t count_placeholders(std::string_view format) {
  size_t count = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // Must pair the percent signs exactly as render_format does, or the argument check in
    // parse_raise would not fit the output. "100%% of %" has one placeholder.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
    } else {
      ++count;
    }
  }
  return count;
}

constexpr std::array<std::pair<std::string_view, RaiseLevel>, 6> kLevels{{
    {"debug", RaiseLevel::Debug},
    {"log", RaiseLevel::Log},
    {"info", RaiseLevel::Info},
    {"notice", RaiseLevel::Notice},
    {"warning", RaiseLevel::Warning},
    {"exception", RaiseLevel::Exception},
}};

constexpr std::array<std::string_view, 9> kRaiseOptions{
    "HINT", "TABLE", "DETAIL", "COLUMN", "SCHEMA", "MESSAGE", "ERRCODE", "DATATYPE", "CONSTRAINT"};

// RAISE over [p, end): the text after the keyword up to the statement's end.
std::expected<Stmt, DoParseError> parse_raise(const Chars& chars, size_t p, size_t end,
                                              size_t line) {
  Stmt stmt;
  stmt.kind = Stmt::Kind::Raise;
  stmt.line = line;
  p = skip_blanks(chars, p, end);
  size_t w = word_end(chars, p, end);
  for (const auto& [name, level] : kLevels) {
    if (word_is(chars, p, w, name)) {
      stmt.level = level;
      // The word after the level is read next. When no level matches, the first word stays current
      // and may itself be a condition name, as in RAISE division_by_zero.
      p = skip_blanks(chars, w, end);
      w = word_end(chars, p, end);
      break;
    }
  }

  auto& message = stmt.message;
  if (p < end && chars[p] == U'\'') {
    const auto close = literal_end(chars, p, end);
    if (!close) return Fail(syntax_at("unterminated quoted string", p));
    message.kind = RaiseMessage::Kind::Format;
    message.text = literal_content(chars, p, *close);
    // USING is searched for only outside quotes and brackets, so an argument such as f('using')
    // does not cut the list short.
    const size_t args_end = find_top_level_word(chars, *close, end, "using").value_or(end);
    for (const auto& [b, e] : split_top_level(chars, *close, args_end)) {
      const auto [tb, te] = trimmed(chars, b, e);
      // The text between the literal and the first comma is normally blank and is dropped here:
      // for '%', x the pieces are a blank one and x, leaving one argument.
      if (tb < te) message.args.push_back(encode(chars, tb, te));
    }
    const size_t wanted = count_placeholders(message.text);
    // Checked while parsing, so a wrong count fails the whole block before any statement is
    // returned.
    if (wanted != message.args.size()) {
      return Fail(DoParseError{DoParseError::Kind::AtLine,
                               wanted > message.args.size()
                                   ? "too few parameters specified for RAISE"
                                   : "too many parameters specified for RAISE",
                               std::nullopt, line});
    }
    p = args_end;
  } else if (word_is(chars, p, w, "sqlstate")) {
    p = skip_blanks(chars, w, end);
    const auto close = p < end && chars[p] == U'\'' ? literal_end(chars, p, end) : std::nullopt;
    if (!close) return Fail(syntax_near(chars, p));
    message.kind = RaiseMessage::Kind::Sqlstate;
    message.text = literal_content(chars, p, *close);
    p = *close;
  } else if (w > p && !word_is(chars, p, w, "using")) {
    message.kind = RaiseMessage::Kind::Condition;
    message.text = lower_word(chars, p, w);
    p = w;
  }

  // Whatever form the message took, only a USING list may follow it.
  p = skip_blanks(chars, p, end);
  if (p >= end) return stmt;
  w = word_end(chars, p, end);
  if (!word_is(chars, p, w, "using")) return Fail(syntax_near(chars, p));
  for (const auto& [b, e] : split_top_level(chars, w, end)) {
    const size_t start = skip_blanks(chars, b, e);
    size_t eq = start;
    while (eq < e && chars[eq] != U'=') ++eq;
    // A piece without "=" is an error, which also covers a USING with nothing after it.
    if (eq == e) return Fail(syntax_near(chars, start));
    const auto [nb, ne] = trimmed(chars, start, eq);
    Chars upper(chars.begin() + nb, chars.begin() + ne);
    // The option table is upper case, so the name is raised to match in any case; the error text
    // below keeps the spelling of the source.
    for (auto& c : upper) c = ascii_upper(c);
    std::string name = encode(upper, 0, upper.size());
    if (std::find(kRaiseOptions.begin(), kRaiseOptions.end(), name) == kRaiseOptions.end()) {
      return Fail(syntax_at(
          "unrecognized RAISE statement option at or near \"" + encode(chars, nb, ne) + "\"", nb));
    }
    const auto [vb, ve] = trimmed(chars, eq + 1, e);
    if (vb == ve) return Fail(syntax_near(chars, ne + 1));
    stmt.options.emplace_back(std::move(name), encode(chars, vb, ve));
  }
  return stmt;
}

// One statement over [begin, end), its first character at `begin`.
std::expected<Stmt, DoParseError> classify(const Chars& chars, size_t begin, size_t end,
                                           size_t line) {
  const size_t w = word_end(chars, begin, end);
  const std::string word = lower_word(chars, begin, w);
  const auto [rb, re] = trimmed(chars, w, end);
  const bool rest_empty = rb == re;
  if (word == "null") {
    // NULL needs no text or line, so a default Stmt stands for it. With anything after it, NULL
    // falls through to the unsupported error.
    if (rest_empty) return Stmt{};
  } else if (word == "perform" || word == "execute") {
    if (rest_empty) return Fail(syntax_near(chars, w));
    // Both words are looked for outside quotes and brackets, so EXECUTE 'insert into t ...' is
    // accepted while a trailing INTO is refused.
    if (word == "execute" && (find_top_level_word(chars, rb, re, "into") ||
                              find_top_level_word(chars, rb, re, "using"))) {
      return Fail(unsupported("EXECUTE ... INTO / USING in an inline code block"));
    }
    Stmt stmt;
    stmt.kind = word == "perform" ? Stmt::Kind::Perform : Stmt::Kind::Execute;
    stmt.text = encode(chars, rb, re);
    stmt.line = line;
    return stmt;
  } else if (word == "raise") {
    return parse_raise(chars, w, end, line);
  }
  return Fail(unsupported("the PL/pgSQL statement \"" + word + "\" in an inline code block"));
}

// The index of the ";" that ends the statement starting at `i`, or nothing
// when the body ends first.
std::optional<size_t> statement_end(const Chars& chars, size_t i) {
  const size_t n = chars.size();
  size_t found = n;
  walk_top_level(chars, i, n, [&](size_t k, int depth) {
    // A semicolon inside quotes or open brackets belongs to the statement.
    if (chars[k] == U';' && depth <= 0) {
      found = k;
      return true;
    }
    return false;
  });
  // A quote left open runs the walk to the end as well.
  if (found == n) return std::nullopt;
  return found;
}

// The start of the body's last word, or its last non-blank character.
size_t last_word_start(const Chars& chars) {
  size_t last = chars.size();
  while (last > 0 && is_space(chars[last - 1])) --last;
  // A blank body has no last word; the size makes syntax_near report the end of input.
  if (last == 0) return chars.size();
  size_t start = last - 1;
  if (!is_word_char(chars[start])) return start;
  while (start > 0 && is_word_char(chars[start - 1])) --start;
  return start;
}

}  // namespace

// Accepts an optional run of blanks and comments, BEGIN, statements each ended by a semicolon,
// then END with at most one semicolon. Statements are only split and classified here; their SQL
// text is not checked.
std::expected<std::vector<Stmt>, DoParseError> parse(std::string_view body) {
  const Chars chars = decode(body);
  const size_t n = chars.size();
  size_t i = skip_space(chars, 0);
  size_t w = word_end(chars, i, n);
  if (word_is(chars, i, w, "declare")) {
    return Fail(unsupported("a DECLARE section in an inline code block"));
  }
  if (!word_is(chars, i, w, "begin")) return Fail(syntax_near(chars, i));

  std::vector<Stmt> stmts;
  i = w;
  size_t line = 1;
  size_t line_counted_to = 0;
  for (;;) {
    i = skip_space(chars, i);
    w = word_end(chars, i, n);
    // A statement must start with a word, so a lone ";" is a syntax error, and so is a body that
    // ends before END.
    if (w == i) return Fail(syntax_near(chars, i));
    if (word_is(chars, i, w, "end")) {
      size_t j = skip_space(chars, w);
      if (j < n && chars[j] == U';') j = skip_space(chars, j + 1);
      if (j < n) return Fail(syntax_near(chars, j));
      return stmts;
    }
    const auto semi = statement_end(chars, i);
    if (!semi) return Fail(syntax_near(chars, last_word_start(chars)));
    line +=
        static_cast<size_t>(std::count(chars.begin() + line_counted_to, chars.begin() + i, U'\n'));
    line_counted_to = i;
    // The start is already past blanks and comments, so this only trims the blanks before the
    // semicolon.
    const auto [b, e] = trimmed(chars, i, *semi);
    auto stmt = classify(chars, b, e, line);
    if (!stmt) return Fail(std::move(stmt.error()));
    stmts.push_back(std::move(*stmt));
    i = *semi + 1;
  }
}

std::string render_format(std::string_view format,
                          const std::vector<std::optional<std::string>>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
    } else if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      // A missing value and a null one both print as <NULL>. Values are used in order, and "%%"
      // consumes none.
      const auto* value = next < values.size() ? &values[next] : nullptr;
      ++next;
      out += value && *value ? **value : std::string("<NULL>");
    }
  }
  return out;
}

}  // namespace morvalen_pgserver::plpgsql_do
