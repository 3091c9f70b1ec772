/*
 * Estimates the bytes a statement's state takes and turns a total past the session's limit into an
 * error. A holder reads the limit once, when it is built; each add then raises both its own count
 * and the session's shared total, and reset or destruction takes its share out again. The epoch
 * read at construction ties the holder to one statement: once the session's epoch differs, the
 * holder leaves the shared total alone and measures only its own count against the limit.
 */
#include "rows/statement_memory.h"

#include <fmt/format.h>

#include <string>

#include "morvalen_pgplan/white_space.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kOutOfMemoryCode = "53200";
constexpr std::string_view kOutOfMemory = "out of memory";

struct MemoryUnit {
  std::string_view name;
  uint64_t bytes;
};
// As PostgreSQL spells memory units; a bare number is kilobytes.
constexpr MemoryUnit kMemoryUnits[] = {
    {"B", 1}, {"kB", 1024}, {"MB", 1024 * 1024}, {"GB", 1024ull * 1024 * 1024},
    {"TB", 1024ull * 1024 * 1024 * 1024}};

}  // namespace

std::optional<uint64_t> parse_memory_size(std::string_view text) {
  std::string_view t = morvalen_pgplan::trim_white_space(text);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // Fifteen digits keep n under 10^15, so the loop below cannot wrap. Empty text or a leading sign
  // has no digits and ends here.
  if (digits == 0 || digits > 15) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<uint64_t>(t[i] - '0');
  std::string_view unit = morvalen_pgplan::trim_white_space(t.substr(digits));
  uint64_t factor = 1024;
  if (!unit.empty()) {
    const MemoryUnit* found = nullptr;
    // Names match by exact case: "64kB" gives 64 * 1024 = 65536, while "64kb" gives nothing.
    for (const MemoryUnit& u : kMemoryUnits)
      if (u.name == unit) found = &u;
    if (found == nullptr) return std::nullopt;
    factor = found->bytes;
  }
  uint64_t out = 0;
  // Sixteen digits are not needed to overflow: "16777216TB" is 2^24 * 2^40 = 2^64, one past the
  // range.
  if (__builtin_mul_overflow(n, factor, &out)) return std::nullopt;
  return out;
}

size_t held_bytes(const morvalen_core::BsonValue& v) {
  if (v.is_string()) return 32 + v.as_string().size();
  if (v.is_document()) return held_bytes(v.as_document());
  if (v.is_array()) {
    size_t n = 48;
    for (const morvalen_core::BsonValue& e : v.as_array()) n += held_bytes(e);
    return n;
  }
  return 24;
}

// A document with the one field "a" holding "xyz" counts 48 + (32 + 1) + (32 + 3) = 116.
size_t held_bytes(const morvalen_core::BsonDocument& doc) {
  size_t n = 48;
  for (const auto& [name, value] : doc) n += 32 + name.size() + held_bytes(value);
  return n;
}

size_t held_bytes(const std::vector<std::optional<morvalen_core::BsonValue>>& row) {
  size_t n = 24;
  for (const auto& v : row) n += v ? held_bytes(*v) : 24;
  return n;
}

StatementMemory::StatementMemory(PgHandler& session, std::string_view what)
    : session_(session),
      epoch_(session.statement_memory_epoch.load(std::memory_order_relaxed)),
      what_(what) {
  const std::optional<std::string> text = session.setting(kStatementMemorySetting);
  std::optional<uint64_t> limit = text ? parse_memory_size(*text) : std::nullopt;
  // Missing or unreadable text falls back to the default, which must itself parse, since the next
  // line dereferences the result unchecked.
  if (!limit) limit = parse_memory_size(kStatementMemoryDefault);
  limit_ = *limit;
  limit_shown_ = text ? *text : std::string(kStatementMemoryDefault);
}

StatementMemory::~StatementMemory() { reset(); }

void StatementMemory::reset() {
  // A later statement's total started from zero without this holder.
  if (held_ > 0 && session_.statement_memory_epoch.load(std::memory_order_relaxed) == epoch_)
    session_.statement_memory_held.fetch_sub(held_, std::memory_order_relaxed);
  // With the count at zero, the destructor's reset after an explicit one subtracts nothing.
  held_ = 0;
}

halvern::Result<void> StatementMemory::add(size_t bytes) {
  // Counted before the check, so bytes that fail the limit stay counted until reset.
  held_ += bytes;
  uint64_t total = held_;
  if (session_.statement_memory_epoch.load(std::memory_order_relaxed) == epoch_)
    total = session_.statement_memory_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total <= limit_) return {};
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kOutOfMemoryCode), std::string(kOutOfMemory));
  info.detail = fmt::format("The {} grew past {} ({}).", what_, kStatementMemorySetting,
                            limit_shown_);
  return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
}

}  // namespace morvalen_pgserver
