// One forward pass over the statement text: quoted identifiers, dollar
// quotes and comments are copied untouched, each string literal is copied
// with an E put before a plain one.
#include "morvalen_pgplan/escape_strings.h"

#include <array>

namespace morvalen_pgplan::escape_strings {
namespace {

struct WarningText {
  char after_backslash;  // '\0': any other character, or the end of the text
  std::string_view message;
  std::string_view hint;
};

constexpr std::array kWarnings = {
    WarningText{'\'', "nonstandard use of \\' in a string literal",
                "Use '' to write quotes in strings, or use the escape string syntax (E'...')."},
    WarningText{'\\', "nonstandard use of \\\\ in a string literal",
                "Use the escape string syntax for backslashes, e.g., E'\\\\'."},
    WarningText{'\0', "nonstandard use of escape in a string literal",
                "Use the escape string syntax for escapes, e.g., E'\\r\\n'."},
};

constexpr std::string_view kUnicodeEscapes =
    "unsafe use of string constant with Unicode escapes\n"
    "Detail: String constants with Unicode escapes cannot be used when "
    "standard_conforming_strings is off.";
// Completes the N before the quote of N'...' to NCHAR E'...'.
constexpr std::string_view kNationalPrefix = "CHAR E";
constexpr std::string_view kUnterminated = "unterminated quoted string at or near \"";

bool is_ident_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

bool is_tag_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool is_tag_char(unsigned char c) { return is_tag_start(c) || (c >= '0' && c <= '9'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// National is N'...': a plain literal the parser reads as NCHAR '...'.
enum class LiteralKind : uint8_t { Plain, National, Escape, Bit, Unicode };

// What the characters before the quote at `quote` make of its literal.
LiteralKind literal_kind(std::string_view text, size_t quote) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto starts_word = [&](size_t i) { return i == 0 || !is_ident_char(at(i - 1)); };
  if (quote >= 1 && starts_word(quote - 1)) {
    switch (text[quote - 1]) {
      case 'E':
      case 'e':
        return LiteralKind::Escape;
      case 'B':
      case 'b':
      case 'X':
      case 'x':
        return LiteralKind::Bit;
      case 'N':
      case 'n':
        return LiteralKind::National;
      default:
        break;
    }
  }
  if (quote >= 2 && text[quote - 1] == '&' && (text[quote - 2] == 'U' || text[quote - 2] == 'u') &&
      starts_word(quote - 2)) {
    return LiteralKind::Unicode;
  }
  return LiteralKind::Plain;
}

// The end of a dollar-quote delimiter opening at `at` (one past its second
// dollar sign), or 0 when the dollar sign opens none.
size_t dollar_delimiter_end(std::string_view text, size_t at) {
  if (at > 0 && is_ident_char(static_cast<unsigned char>(text[at - 1]))) return 0;
  size_t i = at + 1;
  if (i < text.size() && text[i] == '$') return i + 1;
  if (i >= text.size() || !is_tag_start(static_cast<unsigned char>(text[i]))) return 0;
  while (i < text.size() && is_tag_char(static_cast<unsigned char>(text[i]))) ++i;
  return i < text.size() && text[i] == '$' ? i + 1 : 0;
}

// One past the closing quote of the segment whose body starts at `from`,
// or npos when the text ends first. A backslash takes the next character
// with it unless `backslash_ordinary`.
size_t segment_end(std::string_view text, size_t from, bool backslash_ordinary) {
  size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    i += (c == '\\' && !backslash_ordinary) ? 2 : 1;
  }
  return std::string_view::npos;
}

// The opening quote of a continuation segment after a segment ending at
// `end`: white space holding a line break, then a quote. npos for none.
size_t continuation_quote(std::string_view text, size_t end) {
  bool line_break = false;
  size_t i = end;
  while (i < text.size() && is_space(text[i])) {
    line_break = line_break || text[i] == '\n' || text[i] == '\r';
    ++i;
  }
  return line_break && i < text.size() && text[i] == '\'' ? i : std::string_view::npos;
}

// Counts characters (UTF-8 lead bytes) of the text as the pass moves on.
class CharCounter {
 public:
  explicit CharCounter(std::string_view text) : text_(text) {}
  // Characters before byte offset `at`; offsets never go backwards.
  uint64_t before(size_t at) {
    for (; done_ < at; ++done_) {
      if ((static_cast<unsigned char>(text_[done_]) & 0xC0) != 0x80) ++count_;
    }
    return count_;
  }

 private:
  std::string_view text_;
  size_t done_ = 0;
  uint64_t count_ = 0;
};

}  // namespace

std::optional<EscapeWarning> first_escape_warning(std::string_view text, size_t offset,
                                                  uint64_t position) {
  for (size_t i = offset; i < text.size(); ++i) {
    if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (text[i] != '\\') continue;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    for (const WarningText& w : kWarnings) {
      if (w.after_backslash == next || w.after_backslash == '\0') {
        return EscapeWarning{std::string(w.message), std::string(w.hint), position};
      }
    }
  }
  return std::nullopt;
}

RewriteResult rewrite(std::string_view text, bool warn) {
  RewriteResult out{std::string(), {}};
  std::string& result = *out.text;
  result.reserve(text.size() + 16);
  CharCounter chars(text);
  // The output is the input with prefixes put in: text before `copied`
  // is in `result`, the rest is appended when the next prefix goes in.
  size_t copied = 0;
  auto to_end = [&](size_t end) { return end == std::string_view::npos ? text.size() : end; };

  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] != '"') {
          ++end;
        } else if (end + 1 < text.size() && text[end + 1] == '"') {
          end += 2;
        } else {
          ++end;
          break;
        }
      }
      i = end;
    } else if (c == '$') {
      const size_t open_end = dollar_delimiter_end(text, i);
      if (open_end == 0) {
        ++i;
        continue;
      }
      const std::string_view delimiter = text.substr(i, open_end - i);
      const size_t close = text.find(delimiter, open_end);
      i = close == std::string_view::npos ? text.size() : close + delimiter.size();
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      i = to_end(text.find('\n', i));
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = i + 2;
      for (int depth = 1; depth > 0 && end < text.size();) {
        if (text.compare(end, 2, "/*") == 0) {
          ++depth;
          end += 2;
        } else if (text.compare(end, 2, "*/") == 0) {
          --depth;
          end += 2;
        } else {
          ++end;
        }
      }
      i = end;
    } else if (c == '\'') {
      const LiteralKind kind = literal_kind(text, i);
      if (kind == LiteralKind::Unicode) {
        out.text = std::unexpected(Error::feature_not_supported(std::string(kUnicodeEscapes)));
        return out;
      }
      const uint64_t position = 1 + chars.before(i);
      const bool plain = kind == LiteralKind::Plain || kind == LiteralKind::National;
      const bool bits = kind == LiteralKind::Bit;
      bool warned = false;
      auto check = [&](size_t body) {
        if (!plain || !warn || warned) return;
        if (auto w = first_escape_warning(text, body, position)) {
          out.warnings.push_back(std::move(*w));
          warned = true;
        }
      };
      if (plain) {
        result.append(text.substr(copied, i - copied));
        copied = i;
        if (kind == LiteralKind::National) {
          // N E'...' would read as the identifier n before a literal; the
          // keyword the parser makes of N' takes an escape string.
          result += kNationalPrefix;
        } else {
          // After an identifier character a bare E would join the word
          // (date'...' would read as the identifier datee).
          if (i > 0 && is_ident_char(static_cast<unsigned char>(text[i - 1]))) result += ' ';
          result += 'E';
        }
      }
      check(i + 1);
      size_t end = segment_end(text, i + 1, bits);
      while (end != std::string_view::npos) {
        const size_t next = continuation_quote(text, end);
        if (next == std::string_view::npos) break;
        check(next + 1);
        end = segment_end(text, next + 1, bits);
      }
      if (end == std::string_view::npos && plain) {
        const size_t line_feed = text.find('\n', i);
        const std::string_view shown =
            text.substr(i, line_feed == std::string_view::npos ? line_feed : line_feed - i);
        out.text =
            std::unexpected(Error::parse(std::string(kUnterminated) + std::string(shown) + "\""));
        return out;
      }
      // A prefixed literal the text does not close is left to the parser.
      i = to_end(end);
    } else {
      ++i;
    }
  }
  result.append(text.substr(copied));
  return out;
}

}  // namespace morvalen_pgplan::escape_strings
