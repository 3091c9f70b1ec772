// A temporary directory for one benchmark run, removed when done.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace morvalen_bench {

class BenchDir {
 public:
  explicit BenchDir(const char* prefix) {
    std::string templ = std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX");
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Benchmarks have no error path: a failed set-up step ends the run.
[[noreturn]] inline void fail(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", program, what);
  std::abort();
}

}  // namespace morvalen_bench
