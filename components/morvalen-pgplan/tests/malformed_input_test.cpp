// Every reader against truncated, mutated and random input: each must either
// read a value or return its error, never crash or read out of bounds (these
// run under the sanitizers). Fixed seeds keep failures reproducible.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/json.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/uuid.h"

namespace morvalen_pgplan {
namespace {

// Gives 0 to max_len bytes, both ends included, so empty inputs occur too; an empty alphabet means
// any byte value. The generator is shared by reference, so one more draw anywhere changes every
// later input of that test.
std::string random_bytes(std::mt19937& rng, size_t max_len, std::string_view alphabet = {}) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(len(rng), '\0');
  for (char& c : out) {
    // The index is a byte modulo the alphabet's size, so it stays in range; some characters come
    // up slightly more often when the size does not divide 256.
    c = alphabet.empty() ? static_cast<char>(byte(rng))
                         : alphabet[static_cast<size_t>(byte(rng)) % alphabet.size()];
  }
  return out;
}

// Writes EWKB from readable WKT. Between them the samples cover an SRID, Z and M coordinates, a
// polygon with a hole, nested collections and an empty point, so that cuts and mutations reach
// each of those paths.
std::vector<std::string> ewkb_samples() {
  std::vector<std::string> out;
  for (std::string_view text :
       {"POINT(1 2)", "SRID=4326;POINT Z (1 2 3)", "LINESTRING(0 0,1 1,2 2)",
        "POLYGON((0 0,1 0,1 1,0 0),(0.2 0.2,0.3 0.2,0.2 0.2))", "MULTIPOINT M ((1 2 3),(3 4 5))",
        "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
        "GEOMETRYCOLLECTION(POINT(1 2),GEOMETRYCOLLECTION(LINESTRING(0 0,1 1)),POINT EMPTY)"}) {
    auto g = geometry::from_wkt(text);
    EXPECT_TRUE(g) << text;
    std::string bytes;
    geometry::write_shape(bytes, g->shape, g->has_z, g->has_m, g->srid);
    out.push_back(bytes);
  }
  return out;
}

TEST(MalformedInput, TruncatedEwkbFailsWithTheSizeError) {
  for (const auto& bytes : ewkb_samples()) {
    ASSERT_TRUE(geometry::from_ewkb(bytes));
    // Tries every proper prefix, the empty one included. The full length is left out because it
    // has to read, as asserted just before.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto g = geometry::from_ewkb(bytes.substr(0, n));
      ASSERT_FALSE(g) << n;
      EXPECT_EQ(g.error().message(), "WKB structure does not match expected size!");
    }
  }
}

TEST(MalformedInput, MutatedAndRandomEwkb) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& bytes : ewkb_samples()) {
    for (int i = 0; i < 2000; ++i) {
      std::string m = bytes;
      // One, two or three bytes are overwritten in turn. A position can be drawn twice and a new
      // byte can equal the old one, so a sample may come through unchanged; the test therefore
      // never demands an error here.
      const int flips = 1 + i % 3;
      // An assignment evaluates its right side first, so the byte is drawn before the position and
      // the sequence stays the same for a given seed.
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(byte(rng));
      auto g = geometry::from_ewkb(m);
      // Whatever reads must write EWKB that reads again.
      if (g) {
        // Asks only that the written form reads again, not that it equals the mutated bytes.
        EXPECT_TRUE(geometry::from_ewkb(*geometry::unhex(geometry::to_hex(*g))));
      }
    }
  }
  // The header is the little-endian mark and a four-byte type from 1 to 8, where 1 to 7 run from
  // Point to GeometryCollection. Results are dropped, since either outcome is allowed.
  for (int i = 0; i < 20000; ++i) {
    // Random bytes behind a valid header exercise the counts and bodies.
    std::string m = std::string("\x01", 1) + static_cast<char>(1 + i % 8) + std::string(3, '\0') +
                    random_bytes(rng, 48);
    (void)geometry::from_ewkb(m);
    (void)geometry::from_ewkb(random_bytes(rng, 32));
  }
  // A deep chain of collections, each header announcing one member.
  std::string chain;
  // Each link is 9 bytes: byte order, type 7 and a count of 1. The explicit length is needed
  // because the literal holds zero bytes, at the first of which a plain C string would end.
  for (int i = 0; i < 100000; ++i) chain += std::string("\x01\x07\x00\x00\x00\x01\x00\x00\x00", 9);
  // The innermost collection announces a member that never comes, so the chain cannot be valid. A
  // reader that recursed without a limit would go 100,000 levels deep here.
  EXPECT_FALSE(geometry::from_ewkb(chain));
}

TEST(MalformedInput, BinaryInet) {
  const std::string samples[] = {*net::to_wire("10.0.0.0/8", true),
                                 *net::to_wire("2001:db8::1/64", false)};
  for (const auto& bytes : samples) {
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(net::from_wire(bytes.substr(0, n), false), std::nullopt) << n;
    }
    // One byte too many is refused as well: the length has to match the address exactly.
    EXPECT_EQ(net::from_wire(bytes + "x", false), std::nullopt);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 50000; ++i) {
    std::string m = random_bytes(rng, 24);
    if (i % 2 == 0 && m.size() >= 4) {
      // On even i, i % 4 / 2 is 0 or 1, so the family alternates between 2 and 3. Byte 3, the
      // address length, is set to match, 4 or 16; otherwise few random inputs would get past the
      // header. Mask bits and total length stay random.
      m[0] = static_cast<char>(2 + i % 4 / 2);  // a plausible family
      m[3] = static_cast<char>(m[0] == 2 ? 4 : 16);
    }
    for (bool cidr : {false, true}) {
      auto text = net::from_wire(m, cidr);
      if (!text) continue;
      // Anything accepted is a stored value that writes the same bytes back
      // (the is-cidr byte is the caller's, not the sender's).
      auto stored = cidr ? net::normalize_cidr(*text) : net::normalize_inet(*text);
      // The stored text is dereferenced below, so an accepted value that does not normalize ends
      // the test here.
      ASSERT_TRUE(stored) << *text;
      std::string expected = m;
      expected[2] = cidr ? 1 : 0;
      EXPECT_EQ(net::to_wire(*stored, cidr), expected);
    }
  }
}

TEST(MalformedInput, RandomText) {
  std::mt19937 rng(42);
  // Each alphabet holds the characters of its own grammar, including the letters of its keywords,
  // so that random strings get past the first character more often than arbitrary bytes would.
  constexpr std::string_view kJsonChars = "[]{}\",:0123456789-+.eEtrufalsn \\u/";
  constexpr std::string_view kWktChars = "POINTLINESTRGYMUCZ()EMPTY,.-+e0123456789 =;";
  constexpr std::string_view kBoxChars = "(),.-+e0123456789 \tinfa";
  constexpr std::string_view kNetChars = "0123456789abcdef.:/+- ";
  for (int i = 0; i < 20000; ++i) {
    const std::string j = random_bytes(rng, 40, kJsonChars);
    // A value that happens to parse is also written out and tested for containing itself, which
    // takes those two walks over odd shapes; their results are not checked.
    if (auto v = json::parse(j)) {
      std::string out;
      (void)json::write_jsonb(*v, out);
      (void)json::contains(*v, *v);
    }
    (void)geometry::from_text(random_bytes(rng, 40, kWktChars));
    (void)geometry::from_geojson(j);
    (void)geo::parse_box(random_bytes(rng, 24, kBoxChars));
    (void)net::normalize_inet(random_bytes(rng, 24, kNetChars));
    (void)net::normalize_cidr(random_bytes(rng, 24, kNetChars));
    (void)bytea::decode(random_bytes(rng, 16), "base64");
    (void)bytea::parse(morvalen_core::BsonValue(random_bytes(rng, 16, "\\x0123456789abcdefXZ ")));
    (void)parse_uuid(random_bytes(rng, 40, "0123456789abcdef-{}"));
    (void)json::parse(random_bytes(rng, 24));
  }
}

TEST(MalformedInput, TruncatedJsonAndWkt) {
  const std::string json_text =
      R"({"a": [1, -2.5e3, "x\u00e9\ud83d\ude00", {"b": null}], "c": true})";
  for (size_t n = 0; n < json_text.size(); ++n) {
    EXPECT_FALSE(json::parse(json_text.substr(0, n))) << n;
  }
  const std::string wkt = "SRID=4326;GEOMETRYCOLLECTION(POINT(1 2),POLYGON((0 0,1 0,1 1,0 0)))";
  // The same holds for the collection's last parenthesis; the shortest cuts end within the SRID
  // prefix, before any shape.
  for (size_t n = 0; n < wkt.size(); ++n) EXPECT_FALSE(geometry::from_wkt(wkt.substr(0, n))) << n;
}

}  // namespace
}  // namespace morvalen_pgplan
