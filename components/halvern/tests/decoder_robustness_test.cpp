// The frontend decoder against truncated, mutated and random bytes, in every
// read mode. Seeds are fixed so a failure repeats; the bounds keep the test
// well under a second under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder_checks.h"
#include "wire_bytes.h"

namespace halvern::testing {
namespace {

struct Modal {
  DecodeMode mode;
  std::string bytes;
};

// One valid message of every kind the decoder knows, in its mode.
std::vector<Modal> valid_messages() {
  const std::string startup_body =
      be16(3) + be16(0) + cstr("user") + cstr("u") + cstr("database") + cstr("d") + '\0';
  return {
      {DecodeMode::Negotiation, be32(8) + be32(80877103)},
      {DecodeMode::Negotiation, be32(8) + be32(80877104)},
      {DecodeMode::Startup32, packet(startup_body)},
      {DecodeMode::Startup32, packet(be32(80877102) + be32(9) + std::string(32, 'k'))},
      {DecodeMode::Startup30, packet(be32(80877102) + be32(9) + "kkkk")},
      {DecodeMode::Tagged, tagged('Q', cstr("SELECT 1"))},
      {DecodeMode::Tagged, tagged('P', cstr("s") + cstr("SELECT $1") + be16(1) + be32(23))},
      {DecodeMode::Tagged, tagged('B', cstr("p") + cstr("s") + be16(1) + be16(1) + be16(2) +
                                           be32(2) + "ab" + be32(0xFFFFFFFF) + be16(1) + be16(0))},
      {DecodeMode::Tagged, tagged('E', cstr("p") + be32(10))},
      {DecodeMode::Tagged, tagged('D', "S" + cstr("s"))},
      {DecodeMode::Tagged, tagged('C', "P" + cstr(""))},
      {DecodeMode::Tagged, tagged('H', "")},
      {DecodeMode::Tagged, tagged('S', "")},
      {DecodeMode::Tagged, tagged('X', "")},
      {DecodeMode::Tagged, tagged('d', "1\tx\n")},
      {DecodeMode::Tagged, tagged('c', "")},
      {DecodeMode::Tagged, tagged('f', cstr("stop"))},
      {DecodeMode::Tagged, tagged('p', cstr("n,,n=u,r=abc"))},
  };
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

auto fail_test = [](const std::string& why) { ADD_FAILURE() << why; };

TEST(DecoderRobustness, ValidMessagesDecodeWhole) {
  for (const Modal& m : valid_messages()) {
    SCOPED_TRACE(::testing::PrintToString(m.bytes));
    EXPECT_EQ(decode_all(bytes_of(m.bytes), m.bytes.size(), m.mode, fail_test), 1u);
  }
}

// Every strict prefix of a valid message is incomplete: no error, nothing
// consumed, nothing read beyond the prefix.
TEST(DecoderRobustness, TruncatedMessagesAreIncomplete) {
  for (const Modal& m : valid_messages()) {
    for (size_t n = 0; n < m.bytes.size(); ++n) {
      const std::string prefix = m.bytes.substr(0, n);
      ReadBuffer buf(prefix.size());
      buf.append(prefix);
      auto r = messages::HalvernFrontendMessage::decode(buf, decode_context(m.mode));
      ASSERT_TRUE(r.has_value()) << r.error().text() << " at " << n << " of "
                                 << ::testing::PrintToString(m.bytes);
      EXPECT_FALSE(r->has_value()) << n;
      EXPECT_EQ(buf.size(), n);
    }
  }
}

// Valid messages with bytes overwritten, and with their declared length
// moved, still decode, wait or fail cleanly.
TEST(DecoderRobustness, MutatedMessages) {
  std::mt19937 rng(20261217);
  std::string stream;
  for (const Modal& m : valid_messages()) {
    if (m.mode == DecodeMode::Tagged) stream += m.bytes;
  }
  for (const Modal& m : valid_messages()) {
    for (int round = 0; round < 300; ++round) {
      std::string bytes = m.bytes;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0:
            bytes[at] = static_cast<char>(rng());
            break;
          case 1:
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
            break;
          case 2:
            bytes[at] = rng() % 2 ? '\0' : '\xFF';
            break;
          default:
            bytes.resize(at);
            break;
        }
        if (bytes.empty()) break;
      }
      decode_all_modes(bytes_of(bytes), bytes.size(), fail_test);
    }
  }
  // The whole stream of tagged messages, cut at every point.
  for (size_t n = 0; n <= stream.size(); ++n) {
    decode_all_modes(bytes_of(stream), n, fail_test);
  }
  EXPECT_EQ(decode_all(bytes_of(stream), stream.size(), DecodeMode::Tagged, fail_test), 13u);
}

// Random bytes, weighted towards the known type bytes and small lengths so
// that bodies are actually read.
TEST(DecoderRobustness, RandomBytes) {
  std::mt19937 rng(7);
  const std::string types("QPBEDCHSXdcfpF\0", 15);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const size_t messages = 1 + rng() % 3;
    for (size_t k = 0; k < messages; ++k) {
      const size_t body = rng() % 40;
      if (rng() % 4 == 0) {
        for (size_t i = 0; i < body + 5; ++i) bytes.push_back(static_cast<char>(rng()));
        continue;
      }
      bytes.push_back(types[rng() % types.size()]);
      bytes += be32(static_cast<uint32_t>(rng() % 8 == 0 ? rng() : 4 + body));
      for (size_t i = 0; i < body; ++i) {
        const uint32_t pick = rng() % 8;
        bytes.push_back(pick == 0 ? '\0' : pick == 1 ? '\xFF' : static_cast<char>(rng()));
      }
    }
    decode_all_modes(bytes_of(bytes), bytes.size(), fail_test);
    if (::testing::Test::HasFailure()) {
      FAIL() << "round " << round << ": " << ::testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace halvern::testing
