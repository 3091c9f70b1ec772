// Shared helpers of the session tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"

namespace morvalen_pgserver::testing {

// The ErrorInfo a failed result carries (a UserError).
template <typename T>
halvern::error::ErrorInfo info_of(const halvern::Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value() || r.error().user_info() == nullptr) return {};
  return *r.error().user_info();
}

inline halvern::error::ErrorInfo info_of(const halvern::HalvernError& e) {
  EXPECT_NE(e.user_info(), nullptr);
  return e.user_info() ? *e.user_info() : halvern::error::ErrorInfo{};
}

// The rows of a table of cases recorded beside PostgreSQL 15 (data/*.inc),
// each split at tabs; lines of another number of cells than `columns`
// (comments, blank lines) are not rows.
inline std::vector<std::vector<std::string>> tab_separated_rows(std::string_view table,
                                                                size_t columns) {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> cells;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      cells.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (cells.size() == columns) out.push_back(std::move(cells));
  }
  return out;
}

// A fresh folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "morvalen-pgserver-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace morvalen_pgserver::testing
