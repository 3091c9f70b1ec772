// The libpg_query scanner, shared by identifier positions and quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvalen_pgplan {

inline constexpr int kTokenIdent = 258;

// libpg_query's keyword classes.
enum class KeywordKind : int {
  kNone = 0,
  kUnreserved = 1,
  kColName = 2,
  kTypeFuncName = 3,
  kReserved = 4,
};

struct ScanToken {
  int32_t start = 0;  // byte offsets into the scanned text
  int32_t end = 0;
  int token = 0;
  KeywordKind keyword = KeywordKind::kNone;
};

// The tokens of `sql` in text order; nothing when the scanner fails or the
// text holds a NUL byte.
std::optional<std::vector<ScanToken>> scan_sql(std::string_view sql);

}  // namespace morvalen_pgplan
