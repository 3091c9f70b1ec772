// inet and cidr values.
//
// A value is kept as its normalised text: the canonical address, "/" and the
// mask length, always with the mask. Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::net {

struct NetAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
  int bits = 32;

  int length() const { return family == Family::V4 ? 4 : 16; }
  int max_bits() const { return family == Family::V4 ? 32 : 128; }
};

// Reads "address[/bits]" after trimming outer white space. With `cidr`,
// every address bit past the mask must be zero.
std::optional<NetAddr> parse_addr_bits(std::string_view text, bool cidr);

// The canonical address text (dotted quad, or RFC 5952 for IPv6).
std::string address_text(const NetAddr& addr);

// "address/bits", or InvalidText naming the type and quoting the input.
Result<std::string> normalize_inet(std::string_view text);
Result<std::string> normalize_cidr(std::string_view text);

// Output text of a stored value: a cidr as stored; an inet without the mask
// when it is full length. Unparsable text comes back unchanged.
std::string text_out(std::string_view stored, bool cidr);

// Binary wire form: family (2 or 3), bits, is-cidr, length, address bytes.
std::optional<std::string> to_wire(std::string_view stored, bool cidr);

// The normalised text of binary wire bytes: the right family code with its
// address length, bits within the family's range, nothing left over and, for
// a cidr, no host bits. Nothing for any other bytes.
std::optional<std::string> from_wire(std::string_view bytes, bool cidr);

}  // namespace morvalen_pgplan::net
