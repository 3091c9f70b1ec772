/*
 * Checks that the accepted spellings of a uuid reduce to one lower-case hyphenated text, and that
 * this text and the 16-byte wire form convert into each other. Failure is an empty optional in
 * both directions.
 */
#include "morvalen_pgplan/uuid.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCanonical = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";

// A hyphen may follow any group of four digits or be left out, and one pair of braces may enclose
// the whole.
TEST(Uuid, AcceptedSpellingsGiveTheCanonicalText) {
  for (std::string_view in :
       {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "{a0eebc999c0b4ef8bb6d6bb9bd380a11}",
        "a0eebc99-9c0b4ef8-bb6d6bb9-bd380a11", "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11"}) {
    EXPECT_EQ(parse_uuid(in), kCanonical) << in;
  }
}

// Refused are misplaced, doubled or outer hyphens, 31 or 33 digits, a lone brace and a blank.
TEST(Uuid, RefusedSpellings) {
  for (std::string_view in :
       {"-a0eebc999c0b4ef8bb6d6bb9bd380a11", "a0eebc99--9c0b4ef8bb6d6bb9bd380a11",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11-", "a0eebc999c0b4ef8bb6d6bb9bd380a1",
        "a0eebc999c0b4ef8bb6d6bb9bd380a111", "{a0eebc999c0b4ef8bb6d6bb9bd380a11",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11}", "a0eebc99 9c0b4ef8bb6d6bb9bd380a11",
        "a0eeb-c999c0b4ef8bb6d6bb9bd380a11", "{}", "}", ""}) {
    EXPECT_EQ(parse_uuid(in), std::nullopt) << in;
  }
}

TEST(Uuid, WireFormRoundTrips) {
  const auto wire = uuid_to_wire("{A0EEBC999C0B4EF8BB6D6BB9BD380A11}");
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), 16u);
  // char may be signed, where 0xA0 would compare as -96 without the cast.
  EXPECT_EQ(static_cast<unsigned char>((*wire)[0]), 0xA0);
  EXPECT_EQ(static_cast<unsigned char>((*wire)[15]), 0x11);
  EXPECT_EQ(uuid_from_wire(*wire), kCanonical);
  EXPECT_EQ(uuid_to_wire("not a uuid"), std::nullopt);
  EXPECT_EQ(uuid_from_wire(std::string(15, 'x')), std::nullopt);
  EXPECT_EQ(uuid_from_wire(std::string(17, 'x')), std::nullopt);
  EXPECT_EQ(uuid_from_wire(std::string(16, '\0')), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace morvalen_pgplan
