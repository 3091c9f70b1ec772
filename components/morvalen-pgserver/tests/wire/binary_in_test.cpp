// Structured binary input: which types have a reader, and counts that
// promise more than the bytes hold, which fail at once instead of reserving
// room for them (PostgreSQL would try to allocate first).
#include "wire/binary_in.h"

#include <gtest/gtest.h>

#include <string>

#include "morvalen_pgplan/registry.h"

namespace morvalen_pgserver {
namespace {

// The time zone argument binary_in_value asks for, the same in each call so that results do not
// depend on the machine's zone.
const morvalen_pgplan::TimeZoneSetting kUtc = morvalen_pgplan::TimeZoneSetting::utc();

// Big-endian, as the wire format has it: be32(1) is 00 00 00 01 and be32(-1) is FF FF FF FF. Going
// through uint32_t keeps the shifts free of sign bits, and the character list keeps zero bytes
// that a C string would end at.
std::string be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

// Folds a read into one comparable text: "ok", or SQLSTATE and message, so a table row can state
// the whole expected result.
std::string outcome(BinaryInKind kind, const std::string& bytes, std::string_view type) {
  auto r = binary_in_value(kind, bytes, type, kUtc, encoding::Kind::Utf8);
  if (r) return "ok";
  const auto* info = r.error().user_info();
  return info ? info->code + " " + info->message : "not a user error";
}

TEST(BinaryIn, KindsByTypeName) {
  // hstore is not a built-in type, so its name must be in the registries before it can be looked
  // up.
  morvalen_pgplan::set_user_base_types({{"hstore", 71000, true}});
  morvalen_pgplan::set_extension_types({"hstore"});
  EXPECT_EQ(binary_in_kind("int4range"), BinaryInKind::Range);
  EXPECT_EQ(binary_in_kind("tstzmultirange"), BinaryInKind::Multirange);
  EXPECT_EQ(binary_in_kind("hstore"), BinaryInKind::Hstore);
  EXPECT_EQ(binary_in_kind("polygon"), BinaryInKind::Polygon);
  EXPECT_EQ(binary_in_kind("box"), BinaryInKind::Box);
  // An array has no structured reader here, even when its element type has one.
  EXPECT_FALSE(binary_in_kind("int4range[]"));
  EXPECT_FALSE(binary_in_kind("hstore[]"));
  EXPECT_FALSE(binary_in_kind("int4"));
  EXPECT_FALSE(binary_in_kind("json"));
  // The registries are shared by the whole process, so they are emptied for the tests that follow.
  morvalen_pgplan::clear_registries();
}

TEST(BinaryIn, CountsBeyondTheBytesFailBeforeReserving) {
  const std::string insufficient = "08P01 insufficient data left in message";
  struct Case {
    BinaryInKind kind;
    std::string bytes;
    std::string_view type;
  };
  // Each count promises far more than follows: the first multirange has no bytes after its count,
  // the path claims 134217725 points and has none, the polygon claims 134217724 and has 16 bytes.
  // A count of -1 is refused the same way.
  const Case cases[] = {
      {BinaryInKind::Multirange, be32(0x7fffffff), "int4multirange"},
      {BinaryInKind::Multirange, be32(-1) + be32(1) + "\x01", "int4multirange"},
      {BinaryInKind::Path, std::string(1, '\0') + be32(134217725), "path"},
      {BinaryInKind::Polygon, be32(134217724) + std::string(16, '\0'), "polygon"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.kind, c.bytes, c.type), insufficient);
}

// Binary hstore parameters are read by the type's own reader: its refusals
// are 22P02, and only a whole, well-formed value is taken.
TEST(BinaryIn, HstoreByTheTypesReader) {
  morvalen_pgplan::set_user_base_types({{"hstore", 71000, true}});
  morvalen_pgplan::set_extension_types({"hstore"});
  const std::string insufficient = "22P02 insufficient data left in message";
  // A pair is key length, key, value length, value; a value length of -1 is NULL and has no bytes,
  // while a key may not be NULL. Empty keys and values are fine, as the second case shows. Length
  // 10 before "123456789" is one byte short, and a byte left over after the last pair gives 22P03
  // instead.
  const std::pair<std::string, std::string> cases[] = {
      {be32(1) + be32(1) + "a" + be32(1) + "1", "ok"},
      {be32(2) + be32(1) + "a" + be32(-1) + be32(0) + be32(0), "ok"},
      {be32(-1), "22P02 invalid number of pairs -1"},
      {be32(26843545), insufficient},
      {be32(26843545) + be32(1) + "a" + be32(-1), insufficient},
      {be32(1) + be32(1) + "a" + be32(10) + "123456789", insufficient},
      {be32(1) + be32(-1) + be32(1) + "1", "22P02 null value not allowed for hstore key"},
      {be32(1) + be32(1) + "\xff" + be32(-1), "22P02 invalid byte sequence for encoding \"UTF8\""},
      {be32(1) + be32(1) + "a" + be32(1) + "\xc3",
       "22P02 invalid byte sequence for encoding \"UTF8\""},
      {be32(0) + "x", "22P03 incorrect binary data format"},
  };
  for (const auto& [bytes, want] : cases)
    EXPECT_EQ(outcome(BinaryInKind::Hstore, bytes, "hstore"), want);
  auto value = binary_in_value(BinaryInKind::Hstore,
                               be32(2) + be32(1) + "b" + be32(1) + "2" + be32(1) + "a" + be32(-1),
                               "hstore", kUtc, encoding::Kind::Utf8);
  ASSERT_TRUE(value);
  // The pairs were sent as b, a but come out as a, b: the reader puts the keys in order. NULL is
  // written without quotes, unlike a string.
  EXPECT_EQ(value->as_string(), "\"a\"=>NULL, \"b\"=>\"2\"");
  morvalen_pgplan::clear_registries();
}

}  // namespace
}  // namespace morvalen_pgserver
