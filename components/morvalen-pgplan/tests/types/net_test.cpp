/*
 * Checks the text and binary forms of PostgreSQL's inet and cidr types. Normalising turns user
 * input into a stored text that has an explicit prefix length, and text_out and to_wire start from
 * that stored text. from_wire goes the other way, from received bytes back to stored text. A flag
 * for cidr runs through the calls, as cidr refuses host bits and shows its prefix even when it is
 * full.
 */
#include "morvalen_pgplan/net.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan::net {
namespace {

// Takes ints so that values above 127, such as 192, can be listed without a narrowing error in the
// braces.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(Net, NormalisedAndOutputTexts) {
  struct Case {
    std::string_view input;
    bool cidr;
    std::string_view stored;  // "" when refused
    std::string_view output;
  };
  const Case cases[] = {
      {"192.168.0.1", false, "192.168.0.1/32", "192.168.0.1"},
      {"192.168.0.1/24", false, "192.168.0.1/24", "192.168.0.1/24"},
      {"192.168.0.1/24", true, "", ""},
      {"10.0.0.0/8", true, "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0", true, "10.0.0.0/32", "10.0.0.0/32"},
      {"0.0.0.0/0", true, "0.0.0.0/0", "0.0.0.0/0"},
      {"1.0.0.0/0", true, "", ""},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1/128", "2001:db8::1"},
      {"::ffff:1.2.3.4", false, "::ffff:1.2.3.4/128", "::ffff:1.2.3.4"},
      // Only mapped addresses keep the dotted form.
      {"::1.2.3.4", false, "::102:304/128", "::102:304"},
      {"1:0:0:1:0:0:0:1", false, "1:0:0:1::1/128", "1:0:0:1::1"},
      {"1:0:1:1:1:1:1:1", false, "1:0:1:1:1:1:1:1/128", "1:0:1:1:1:1:1:1"},
      {"1.2.3.4/+24", false, "1.2.3.4/24", "1.2.3.4/24"},
      {"1.2.3.4/024", false, "1.2.3.4/24", "1.2.3.4/24"},
      {" \t1.2.3.4/24\u3000", false, "1.2.3.4/24", "1.2.3.4/24"},
      {"1.2.3.4 /24", false, "", ""},
      {"1.2.3.4/ 24", false, "", ""},
      {"192.168.001.1", false, "", ""},
      {"1.2.3.4/33", false, "", ""},
      {"::1/129", false, "", ""},
      {"1.2.3.4/-1", false, "", ""},
      {"1.2.3.4/", false, "", ""},
      {"1.2.3.4/+", false, "", ""},
      {"1.2.3.4/256", false, "", ""},
      {"fe80::1%eth0", false, "", ""},
      {std::string_view("1.2.3.4\0x", 9), false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = c.cidr ? normalize_cidr(c.input) : normalize_inet(c.input);
    if (c.stored.empty()) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidText);
      // The error quotes the input as given, including any zero byte inside it.
      EXPECT_EQ(r.error().message(),
                std::string(c.cidr ? "invalid cidr value: \""
                                   : "invalid input syntax for type inet: \"") +
                    std::string(c.input) + "\"");
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error().debug();
    EXPECT_EQ(*r, c.stored) << c.input;
    EXPECT_EQ(text_out(*r, c.cidr), c.output) << c.input;
  }
  // Text that is not an address comes back unchanged instead of failing.
  EXPECT_EQ(text_out("garbage", false), "garbage");
}

TEST(Net, WireForm) {
  // The bytes are family (2 for IPv4, 3 for IPv6), prefix length, cidr flag, address length and
  // then the address. An IPv6 value is therefore 4 + 16 = 20 bytes.
  EXPECT_EQ(to_wire("10.0.0.0/8", true), bytes({2, 8, 1, 4, 10, 0, 0, 0}));
  EXPECT_EQ(to_wire("192.168.0.1/32", false), bytes({2, 32, 0, 4, 192, 168, 0, 1}));
  const auto v6 = to_wire("2001:db8::1/64", false);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 20u);
  EXPECT_EQ(v6->substr(0, 6), bytes({3, 64, 0, 16, 0x20, 0x01}));
  EXPECT_EQ(to_wire("nonsense", false), std::nullopt);

  EXPECT_EQ(from_wire(bytes({2, 8, 1, 4, 10, 0, 0, 0}), true), "10.0.0.0/8");
  EXPECT_EQ(from_wire(*v6, false), "2001:db8::1/64");
  // Host bits under a cidr mask, a wrong length, family or bit count.
  EXPECT_EQ(from_wire(bytes({2, 8, 1, 4, 10, 0, 0, 1}), true), std::nullopt);
  // The address that cidr refused just above is valid as inet, which keeps its host bits.
  EXPECT_EQ(from_wire(bytes({2, 8, 0, 4, 10, 0, 0, 1}), false), "10.0.0.1/8");
  EXPECT_EQ(from_wire(bytes({2, 8, 0, 16, 10, 0, 0, 0}), false), std::nullopt);
  EXPECT_EQ(from_wire(bytes({2, 8, 0, 4, 10, 0, 0}), false), std::nullopt);
  EXPECT_EQ(from_wire(bytes({4, 8, 0, 4, 10, 0, 0, 0}), false), std::nullopt);
  EXPECT_EQ(from_wire(bytes({2, 33, 0, 4, 10, 0, 0, 0}), false), std::nullopt);
}

}  // namespace
}  // namespace morvalen_pgplan::net
