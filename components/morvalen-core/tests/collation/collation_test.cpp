#include "morvalen_core/collation.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <set>
#include <string>
#include <vector>

namespace morvalen_core::collation {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Collation make(int32_t strength, bool case_level = false, bool numeric = false,
               bool upper_first = false, bool backwards = false) {
  return Collation{strength, case_level, numeric, upper_first, backwards};
}

TEST(CollationTest, UnicodeTablesMatchTheDeclaredVersion) {
  // Stored keys depend on these tables; a different version must be noticed.
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  EXPECT_EQ(std::string(text).substr(0, kUnicodeVersion.size()), kUnicodeVersion);
}

TEST(CollationTest, ParseReadsOnlyWellTypedFields) {
  EXPECT_FALSE(parse(BsonDocument{}).has_value());

  struct Case {
    BsonDocument doc;
    Collation want;
  };
  const std::vector<Case> cases = {
      {{{"locale", "simple"}}, Collation{}},
      {{{"locale", "fr"}, {"foo", 1}}, Collation{}},
      {{{"strength", 2.0}}, make(3)},
      {{{"strength", "2"}}, make(3)},
      {{{"strength", int32_t{1}}}, make(1)},
      {{{"strength", int32_t{0}}}, make(0)},
      {{{"strength", int32_t{-1}}}, make(-1)},
      {{{"strength", int32_t{9}}}, make(9)},
      // A long is cut to 32 bits: 2^32 + 2 reads as 2.
      {{{"strength", int64_t{(int64_t{1} << 32) + 2}}}, make(2)},
      {{{"caseLevel", true}}, make(3, true)},
      {{{"caseLevel", int32_t{1}}}, make(3)},
      {{{"numericOrdering", true}}, make(3, false, true)},
      {{{"caseFirst", "upper"}}, make(3, false, false, true)},
      {{{"caseFirst", "UPPER"}}, make(3)},
      {{{"caseFirst", "lower"}}, make(3)},
      {{{"caseFirst", "off"}}, make(3)},
      {{{"backwards", true}}, make(3, false, false, false, true)},
      {{{"backwards", "yes"}}, make(3)},
  };
  for (const auto& c : cases) {
    auto got = parse(c.doc);
    ASSERT_TRUE(got.has_value()) << debug_string(c.doc);
    EXPECT_EQ(*got, c.want) << debug_string(c.doc);
  }
}

TEST(CollationTest, CaseFold) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"ABC xyz @[`{", "abc xyz @[`{"},
      {"Straße", "strasse"},
      {"ÀÉÎ", "àéî"},
      {"\u0390", "\u03b9\u0308\u0301"},
      {"\u03b0", "\u03c5\u0308\u0301"},
      {"\u03c2\u03a3", "\u03c3\u03c3"},
      {"\ufb00\ufb01\ufb02\ufb03\ufb04\ufb05\ufb06", "fffiflffifflstst"},
      // Full mapping: dotted capital I lowers to i + combining dot above.
      {"\u0130", "i\u0307"},
      {"\u1e9e\u03a9\U00010400", "\u00df\u03c9\U00010428"},
      // Below U+00C0 only A-Z change, so the micro sign stays.
      {"\u00b5", "\u00b5"},
      // Malformed UTF-8 gives the replacement character, not a crash.
      {"a\xff", "a\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(case_fold(c.in), c.want) << c.in;
}

TEST(CollationTest, CaseFoldIsTheFullLowercaseMapping) {
  // Outside the special cases every character from U+00C0 up folds to the
  // full lowercase mapping of the Unicode tables, as a lone character.
  const std::set<UChar32> special = {0x00DF, 0x0390, 0x03B0, 0x03C2, 0xFB00, 0xFB01,
                                     0xFB02, 0xFB03, 0xFB04, 0xFB05, 0xFB06};
  int mismatches = 0;
  // Planes 2 and up hold no cased characters.
  for (UChar32 c = 0xC0; c <= 0x1FFFF; ++c) {
    if (U_IS_SURROGATE(c) || special.contains(c)) continue;
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    std::string want;
    for (int32_t i = 0; i < n;) {
      UChar32 lc;
      U16_NEXT(dst, i, n, lc);
      char buf[U8_MAX_LENGTH];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, lc);
      want.append(buf, len);
    }
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    if (case_fold(std::string_view(buf, len)) != want && ++mismatches < 5) {
      ADD_FAILURE() << "U+" << std::hex << c;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CollationTest, EqualityByStrength) {
  struct Case {
    Collation coll;
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {make(1), "résumé", "RESUME", true},
      {make(0), "résumé", "RESUME", true},
      {make(-1), "résumé", "RESUME", true},
      {make(1, true), "résumé", "resume", true},
      {make(1, true), "résumé", "RESUME", false},
      {make(2), "Résumé", "résumé", true},
      {make(2), "Résumé", "resume", false},
      {make(2, true), "Résumé", "résumé", false},
      {make(3), "a", "A", false},
      {make(9), "a", "A", false},
      // Strength 3 compares bytes: precomposed and decomposed differ.
      {make(3), "\u00e9", "e\u0301", false},
      {make(1), "\u00e9", "e\u0301", true},
      {make(1), "Straße", "STRASSE", true},
      {make(2), "Straße", "STRASSE", true},
      // Compatibility decomposition at strength 1: the ligature is "fi".
      {make(1), "\ufb01x", "FIX", true},
  };
  for (const auto& c : cases) {
    auto got = collation::equal(c.a, c.b, c.coll);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b << " strength " << c.coll.strength;
  }
}

TEST(CollationTest, CompareIsBytewiseOnNormalisedForms) {
  EXPECT_EQ(compare("B", "a", make(3)), std::strong_ordering::less);
  EXPECT_EQ(compare("B", "a", make(2)), std::strong_ordering::greater);
  EXPECT_EQ(compare("ab", "AB", make(1)), std::strong_ordering::equal);
  EXPECT_EQ(compare("a", "ab", make(1)), std::strong_ordering::less);
  // Non-ASCII bytes compare unsigned: é (C3 A9) sorts after z.
  EXPECT_EQ(compare("\u00e9", "z", make(3)), std::strong_ordering::greater);
}

TEST(CollationTest, NumericOrderingGivesNoAnswer) {
  const Collation c = make(1, false, true);
  EXPECT_FALSE(collation::equal("a", "a", c).has_value());
  EXPECT_FALSE(compare("a", "b", c).has_value());
  EXPECT_FALSE(normalize("a", c).has_value());
  EXPECT_EQ(normalize_index_bytes("Résumé", c), "Résumé");
}

TEST(CollationTest, SortLevelWorkedExamples) {
  struct Case {
    std::string in;
    Collation coll;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\u00c9a", make(3), "65 61 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 02 01"},
      {"Ea", make(3), "65 61 00 00 00 00 00 00 02 01"},
      {"Straße", make(1), hex("strasse")},
      {"a10", make(1, false, true), "02 61 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A"},
      // A leading mark has no base and is ignored.
      {"\u0301a", make(2), "61 00 00 00"},
      // An unlisted mark weighs 20 with its code point.
      {"a\u0316", make(2), "61 00 00 01 00 00 00 14 00 00 03 16 00"},
      // Case level at strength 1, with and without upper first.
      {"aB", make(1, true), "61 62 00 00 01 02"},
      {"aB", make(1, true, false, true), "61 62 00 00 02 01"},
      // Zero bytes in the primary level are escaped.
      {std::string("a\0b", 3), make(1), "61 00 FF 62"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sort_level_bytes(c.in, c.coll)), c.want) << c.in;
}

TEST(CollationTest, MarkWeightsAreFrozen) {
  // Listed marks weigh their position with code 0; the weights are stored
  // in sort keys.
  const char32_t marks[] = {0x0332, 0x0301, 0x0300, 0x0306, 0x0302, 0x030C, 0x030A,
                            0x0308, 0x030B, 0x0303, 0x0307, 0x0327, 0x0328, 0x0304,
                            0x0309, 0x030F, 0x0311, 0x0323, 0x0326, 0x0331};
  for (uint32_t w = 0; w < std::size(marks); ++w) {
    std::string s = "a";
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(marks[w]));
    s.append(buf, n);
    std::string weight = hex(std::string{'\0', '\0', '\0', static_cast<char>(w)});
    EXPECT_EQ(hex(sort_level_bytes(s, make(2))), "61 00 00 01 " + weight + " 00 00 00 00 00")
        << std::hex << static_cast<uint32_t>(marks[w]);
  }
}

TEST(CollationTest, SortLevelOrder) {
  struct Case {
    Collation coll;
    std::string lo, hi;
  };
  const std::vector<Case> cases = {
      {make(1, false, true), "a2", "a10"},
      {make(1, false, true), "a09", "a10"},
      {make(1), "a10", "a2"},
      // Default: lower case first; caseFirst upper reverses it.
      {make(3), "a", "A"},
      {make(3, false, false, true), "A", "a"},
      // Accents count from strength 2: no accent, then acute, then grave.
      {make(2), "e", "\u00e9"},
      {make(2), "\u00e9", "\u00e8"},
      // Backwards: the accent on the last letter decides first.
      {make(2), "e\u00e8", "\u00e9e"},
      {make(2, false, false, false, true), "\u00e9e", "e\u00e8"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(sort_level_bytes(c.lo, c.coll), sort_level_bytes(c.hi, c.coll))
        << c.lo << " < " << c.hi;
  }
}

TEST(CollationTest, SortLevelEdgeCases) {
  // Strength 1 drops accents and case entirely.
  EXPECT_EQ(sort_level_bytes("Résumé", make(1)), sort_level_bytes("resume", make(1)));
  // The simple-locale document still builds levels, case-folded first.
  EXPECT_EQ(hex(sort_level_bytes("B", *parse(BsonDocument{{"locale", "simple"}}))),
            "62 00 00 00 00 00 02");
  // Backwards with a single base changes nothing.
  EXPECT_EQ(sort_level_bytes("\u00e9", make(2, false, false, false, true)),
            sort_level_bytes("\u00e9", make(2)));
  // A run of 40 digits that does not begin with 0 saturates to sixteen FF.
  std::string digits = "1" + std::string(39, '7');
  EXPECT_EQ(hex(sort_level_bytes(digits, make(1, false, true))),
            "01 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  // Leading zeros count for nothing; 39 zeros then 5 is just 5.
  EXPECT_EQ(sort_level_bytes(std::string(39, '0') + "5", make(1, false, true)),
            sort_level_bytes("5", make(1, false, true)));
}

}  // namespace
}  // namespace morvalen_core::collation
