// inet and cidr values.
#include "morvalen_pgplan/net.h"

#include <arpa/inet.h>

#include <cstdio>

#include "value_text.h"

namespace morvalen_pgplan::net {
namespace {

constexpr std::string_view kInetSyntax = "invalid input syntax for type inet: \"";
constexpr std::string_view kCidrInvalid = "invalid cidr value: \"";
constexpr uint8_t kWireFamilyV4 = 2;
constexpr uint8_t kWireFamilyV6 = 3;

// inet_pton reads a C string: a NUL inside the part would end it early.
template <typename Buffer>
bool pton(int family, std::string_view part, Buffer* out) {
  if (part.empty() || part.find('\0') != std::string_view::npos) return false;
  const std::string c(part);
  return inet_pton(family, c.c_str(), out) == 1;
}

// Reads a prefix length in decimal digits, with one optional "+" in front. Stopping above 255
// keeps the int from overflowing on long input; the caller checks the tighter limit of the address
// family.
std::optional<int> parse_bits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool host_bits_zero(const NetAddr& a) {
  for (int bit = a.bits; bit < a.max_bits(); ++bit) {
    if (a.addr[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

void append_hex_group(std::string& out, unsigned group) {
  char buf[8];
  const int n = std::snprintf(buf, sizeof buf, "%x", group);
  out.append(buf, n);
}

std::string v4_text(const uint8_t* a) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return std::string(buf, n);
}

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::", IPv4-mapped addresses dotted.
std::string v6_text(const std::array<uint8_t, 16>& a) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) return "::ffff:" + v4_text(a.data() + 12);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of several equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Moves to the last group of the run, and the loop's own increment steps past it. For
      // 2001:db8::1 the run starts at 2 with length 5, so i becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    // Directly after "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex_group(out, groups[i]);
  }
  return out;
}

std::string with_bits(const NetAddr& a) { return address_text(a) + "/" + std::to_string(a.bits); }

}  // namespace

// Parses an address with an optional prefix length. A missing "/" means the full length of the
// family, but a "/" with nothing after it is refused. With cidr set, a nonzero bit to the right of
// the prefix refuses the value too.
std::optional<NetAddr> parse_addr_bits(std::string_view text, bool cidr) {
  text = value_text::trim_space(text);
  const size_t slash = text.find('/');
  // Without a slash this is the whole text, since substr clips a count of npos.
  const std::string_view address = text.substr(0, slash);
  NetAddr out;
  if (pton(AF_INET, address, out.addr.data())) {
    out.family = NetAddr::Family::V4;
  } else if (pton(AF_INET6, address, out.addr.data())) {
    out.family = NetAddr::Family::V6;
  } else {
    return std::nullopt;
  }
  out.bits = out.max_bits();
  if (slash != std::string_view::npos) {
    auto bits = parse_bits(text.substr(slash + 1));
    if (!bits || *bits > out.max_bits()) return std::nullopt;
    out.bits = *bits;
  }
  if (cidr && !host_bits_zero(out)) return std::nullopt;
  return out;
}

std::string address_text(const NetAddr& addr) {
  return addr.family == NetAddr::Family::V4 ? v4_text(addr.addr.data()) : v6_text(addr.addr);
}

Result<std::string> normalize_inet(std::string_view text) {
  auto parsed = parse_addr_bits(text, false);
  if (!parsed) {
    // The message quotes the input as given, before trimming.
    return std::unexpected(
        Error::invalid_text(std::string(kInetSyntax) + std::string(text) + "\""));
  }
  return with_bits(*parsed);
}

Result<std::string> normalize_cidr(std::string_view text) {
  auto parsed = parse_addr_bits(text, true);
  if (!parsed) {
    return std::unexpected(
        Error::invalid_text(std::string(kCidrInvalid) + std::string(text) + "\""));
  }
  return with_bits(*parsed);
}

std::string text_out(std::string_view stored, bool cidr) {
  if (cidr) return std::string(stored);
  auto parsed = parse_addr_bits(stored, false);
  // Text that does not parse is returned unchanged, as this function has no way to report an
  // error.
  if (!parsed) return std::string(stored);
  if (parsed->bits == parsed->max_bits()) return address_text(*parsed);
  return with_bits(*parsed);
}

std::optional<std::string> to_wire(std::string_view stored, bool cidr) {
  auto parsed = parse_addr_bits(stored, false);
  if (!parsed) return std::nullopt;
  std::string out;
  out.push_back(
      static_cast<char>(parsed->family == NetAddr::Family::V4 ? kWireFamilyV4 : kWireFamilyV6));
  out.push_back(static_cast<char>(parsed->bits));
  out.push_back(static_cast<char>(cidr ? 1 : 0));
  out.push_back(static_cast<char>(parsed->length()));
  out.append(reinterpret_cast<const char*>(parsed->addr.data()), parsed->length());
  return out;
}

// Reads the layout that to_wire writes and returns the text with its prefix length. The third byte
// is not consulted: the cidr argument decides whether host bits must be zero.
std::optional<std::string> from_wire(std::string_view bytes, bool cidr) {
  if (bytes.size() < 4) return std::nullopt;
  NetAddr a;
  const auto family = static_cast<uint8_t>(bytes[0]);
  if (family == kWireFamilyV4) {
    a.family = NetAddr::Family::V4;
  } else if (family == kWireFamilyV6) {
    a.family = NetAddr::Family::V6;
  } else {
    return std::nullopt;
  }
  a.bits = static_cast<uint8_t>(bytes[1]);
  // The family has to be set before this point, because max_bits() and length() depend on it.
  if (a.bits > a.max_bits()) return std::nullopt;
  if (static_cast<uint8_t>(bytes[3]) != a.length()) return std::nullopt;
  // The exact size refuses trailing bytes as well as a short address, which the copy below would
  // read past.
  if (bytes.size() != 4 + static_cast<size_t>(a.length())) return std::nullopt;
  for (int i = 0; i < a.length(); ++i) a.addr[i] = static_cast<uint8_t>(bytes[4 + i]);
  if (cidr && !host_bits_zero(a)) return std::nullopt;
  return with_bits(a);
}

}  // namespace morvalen_pgplan::net
