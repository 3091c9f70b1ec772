// Shared helpers of the session tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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
