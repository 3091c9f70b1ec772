#include "morvalen_core/collation.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <iterator>
#include <vector>

namespace morvalen_core::collation {
namespace {

// The tables come from ICU; stored keys depend on them, so a different
// Unicode version must be a deliberate change, not a silent package update.
static_assert(U_ICU_VERSION_MAJOR_NUM == 72,
              "collated keys were defined against ICU 72 (Unicode 15.0) tables");

using CodePoints = std::vector<UChar32>;

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

void append_utf8(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

// Decodes UTF-8; malformed sequences become U+FFFD so that any byte string
// has a defined result.
CodePoints decode_utf8(std::string_view s) {
  CodePoints out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

enum class Form { kNfd, kNfkd };

// Canonical or compatibility decomposition, as code points.
CodePoints decompose(std::string_view s, Form form) {
  if (is_ascii(s)) {
    // ASCII is already fully decomposed under both forms.
    return CodePoints(s.begin(), s.end());
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = form == Form::kNfd ? icu::Normalizer2::getNFDInstance(err)
                                                    : icu::Normalizer2::getNFKDInstance(err);
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString dst;
  if (U_SUCCESS(err)) dst = norm->normalize(src, err);
  // The data is built into the library; failure would mean a broken
  // installation. Fall back to the undecomposed text rather than lose it.
  const icu::UnicodeString& text = U_SUCCESS(err) ? dst : src;
  CodePoints out;
  out.reserve(static_cast<size_t>(text.length()));
  const UChar* units = text.getBuffer();
  const int32_t len = text.length();
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(units, i, len, c);
    out.push_back(c);
  }
  return out;
}

// Full lowercase mapping of one code point. A lone character meets no
// casing context (final sigma) and the root locale no language rule, so the
// full mapping equals the simple one for every code point except U+0130,
// whose full mapping is two characters (checked over all code points of
// the pinned Unicode tables).
void append_full_lower(std::string& out, UChar32 c) {
  if (c == 0x0130) {
    out += "i\u0307";
    return;
  }
  append_utf8(out, u_tolower(c));
}

void fold_into(std::string& out, UChar32 c) {
  if (c < 0xC0) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    append_utf8(out, c);
    return;
  }
  switch (c) {
    case 0x00DF:
      out += "ss";
      return;
    case 0x0390:
      append_utf8(out, 0x03B9);
      append_utf8(out, 0x0308);
      append_utf8(out, 0x0301);
      return;
    case 0x03B0:
      append_utf8(out, 0x03C5);
      append_utf8(out, 0x0308);
      append_utf8(out, 0x0301);
      return;
    case 0x03C2:
      append_utf8(out, 0x03C3);
      return;
    default:
      break;
  }
  if (c >= 0xFB00 && c <= 0xFB06) {
    static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
    out += kLigatures[c - 0xFB00];
    return;
  }
  append_full_lower(out, c);
}

std::string fold_code_points(const CodePoints& cps) {
  std::string out;
  out.reserve(cps.size());
  for (UChar32 c : cps) fold_into(out, c);
  return out;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    out.push_back(ch);
    if (ch == '\0') out.push_back(static_cast<char>(0xFF));
  }
}

void append_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Secondary weights of combining marks: a listed mark weighs its position
// here with code 0; any other mark weighs 20 with its code point as code,
// sorting after every listed one.
constexpr UChar32 kWeightedMarks[] = {
    0x0332,  // low line
    0x0301,  // acute
    0x0300,  // grave
    0x0306,  // breve
    0x0302,  // circumflex
    0x030C,  // caron
    0x030A,  // ring above
    0x0308,  // diaeresis
    0x030B,  // double acute
    0x0303,  // tilde
    0x0307,  // dot above
    0x0327,  // cedilla
    0x0328,  // ogonek
    0x0304,  // macron
    0x0309,  // hook above
    0x030F,  // double grave
    0x0311,  // inverted breve
    0x0323,  // dot below
    0x0326,  // comma below
    0x0331,  // macron below
};
constexpr uint32_t kUnlistedMarkWeight = 20;

std::pair<uint32_t, uint32_t> mark_weight(UChar32 c) {
  for (uint32_t w = 0; w < std::size(kWeightedMarks); ++w) {
    if (kWeightedMarks[w] == c) return {w, 0};
  }
  return {kUnlistedMarkWeight, static_cast<uint32_t>(c)};
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// A digit run as a 16-byte big-endian unsigned value; runs of 2^128 or
// more saturate to all FF bytes.
void append_digit_run(std::string& out, std::string_view digits) {
  unsigned __int128 v = 0;
  bool saturated = false;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char d : digits) {
    unsigned digit = static_cast<unsigned>(d - '0');
    if (v > (kMax - digit) / 10) {
      saturated = true;
      break;
    }
    v = v * 10 + digit;
  }
  out.push_back('\x01');
  for (int shift = 120; shift >= 0; shift -= 8) {
    out.push_back(saturated ? '\xFF' : static_cast<char>(static_cast<uint8_t>(v >> shift)));
  }
}

void append_numeric_primary(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    bool digits = is_digit(s[i]);
    while (j < s.size() && is_digit(s[j]) == digits) ++j;
    std::string_view run = s.substr(i, j - i);
    if (digits) {
      append_digit_run(out, run);
    } else {
      out.push_back('\x02');
      append_escaped(out, run);
    }
    i = j;
  }
}

}  // namespace

std::optional<Collation> parse(const BsonDocument& doc) {
  if (doc.empty()) return std::nullopt;
  Collation c;
  if (const BsonValue* v = doc.get("strength")) {
    if (v->is_int32()) c.strength = v->as_int32();
    // A long is cut to its low 32 bits, not range-checked.
    if (v->is_int64()) c.strength = static_cast<int32_t>(static_cast<uint32_t>(v->as_int64()));
  }
  auto read_bool = [&](std::string_view key, bool& field) {
    const BsonValue* v = doc.get(key);
    if (v != nullptr && v->is_bool()) field = v->as_bool();
  };
  read_bool("caseLevel", c.case_level);
  read_bool("numericOrdering", c.numeric_ordering);
  read_bool("backwards", c.backwards);
  if (const BsonValue* v = doc.get("caseFirst")) {
    c.case_first_upper = v->is_string() && v->as_string() == "upper";
  }
  return c;
}

std::string case_fold(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    return out;
  }
  return fold_code_points(decode_utf8(s));
}

std::string normalize_index_bytes(std::string_view s, const Collation& c) {
  if (c.numeric_ordering) return std::string(s);
  const bool strip = c.strength < 2;
  const bool fold = c.strength < 3 && !c.case_level;
  if (!strip && !fold) return std::string(s);
  // ASCII has no decomposition and no marks: only the fold can change it.
  if (!strip || is_ascii(s)) return fold ? case_fold(s) : std::string(s);

  CodePoints cps = decompose(s, Form::kNfkd);
  CodePoints kept;
  kept.reserve(cps.size());
  for (UChar32 cp : cps) {
    if (u_charType(cp) != U_NON_SPACING_MARK) kept.push_back(cp);
  }
  if (fold) return fold_code_points(kept);
  std::string out;
  out.reserve(kept.size());
  for (UChar32 cp : kept) append_utf8(out, cp);
  return out;
}

std::optional<std::string> normalize(std::string_view s, const Collation& c) {
  if (c.numeric_ordering) return std::nullopt;
  return normalize_index_bytes(s, c);
}

std::optional<bool> equal(std::string_view a, std::string_view b, const Collation& c) {
  auto na = normalize(a, c);
  auto nb = normalize(b, c);
  if (!na || !nb) return std::nullopt;
  return *na == *nb;
}

std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b,
                                            const Collation& c) {
  auto na = normalize(a, c);
  auto nb = normalize(b, c);
  if (!na || !nb) return std::nullopt;
  // std::string compares its chars as unsigned bytes.
  int r = na->compare(*nb);
  return r < 0 ? std::strong_ordering::less
               : (r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

namespace {

// sort_level_bytes for ASCII text: every character is a base without marks.
std::string ascii_sort_level_bytes(std::string_view s, const Collation& c) {
  std::string out;
  out.reserve(s.size() * 3 + 4);
  const std::string primary = case_fold(s);
  if (c.numeric_ordering) {
    append_numeric_primary(out, primary);
  } else {
    append_escaped(out, primary);
  }
  if (c.strength >= 2) {
    out.append("\0\0", 2);
    out.append(s.size(), '\0');
  }
  if (c.strength >= 3 || c.case_level) {
    out.append("\0\0", 2);
    for (char ch : s) {
      const bool upper = ch >= 'A' && ch <= 'Z';
      out.push_back((c.case_first_upper ? upper : !upper) ? '\x01' : '\x02');
    }
  }
  return out;
}

}  // namespace

std::string sort_level_bytes(std::string_view s, const Collation& c) {
  if (is_ascii(s)) return ascii_sort_level_bytes(s, c);
  struct Base {
    UChar32 cp;
    bool upper;
    size_t marks_begin;  // into `marks`
    size_t marks_end;
  };
  std::vector<Base> bases;
  std::vector<std::pair<uint32_t, uint32_t>> marks;

  const CodePoints cps = decompose(s, Form::kNfd);
  bases.reserve(cps.size());
  for (UChar32 cp : cps) {
    if (u_getCombiningClass(cp) == 0) {
      bool upper =
          (cp >= 'A' && cp <= 'Z') || (cp >= 0x80 && u_hasBinaryProperty(cp, UCHAR_UPPERCASE));
      bases.push_back({cp, upper, marks.size(), marks.size()});
    } else if (!bases.empty()) {
      // Marks before the first base have nothing to attach to and are dropped.
      marks.push_back(mark_weight(cp));
      bases.back().marks_end = marks.size();
    }
  }

  std::string out;
  out.reserve(s.size() * 2 + 8);

  CodePoints base_cps;
  base_cps.reserve(bases.size());
  for (const Base& b : bases) base_cps.push_back(b.cp);
  const std::string primary = fold_code_points(base_cps);
  if (c.numeric_ordering) {
    append_numeric_primary(out, primary);
  } else {
    append_escaped(out, primary);
  }

  if (c.strength >= 2) {
    out.append("\0\0", 2);
    auto write_base = [&](const Base& b) {
      for (size_t m = b.marks_begin; m < b.marks_end; ++m) {
        out.push_back('\x01');
        append_be32(out, marks[m].first);
        append_be32(out, marks[m].second);
      }
      out.push_back('\0');
    };
    if (c.backwards && bases.size() >= 2) {
      for (auto it = bases.rbegin(); it != bases.rend(); ++it) write_base(*it);
    } else {
      for (const Base& b : bases) write_base(b);
    }
  }

  if (c.strength >= 3 || c.case_level) {
    out.append("\0\0", 2);
    for (const Base& b : bases) {
      bool first = c.case_first_upper ? b.upper : !b.upper;
      out.push_back(first ? '\x01' : '\x02');
    }
  }
  return out;
}

}  // namespace morvalen_core::collation
