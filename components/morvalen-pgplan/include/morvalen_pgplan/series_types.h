// A generate_series source: its one column's name and the bounds and step
// of its values. A plan holds it in place of a table; the executor reads
// its values lazily.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace morvalen_pgplan {

struct Series {
  std::string name = "generate_series";
  int64_t start = 1;
  int64_t stop = 0;
  int64_t step = 1;

  // The values, produced one at a time: a series may hold up to 2^64 of
  // them. Stepping past the 64-bit range ends the series, never wraps.
  class Iterator {
   public:
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const Series* s, bool done) : s_(s), cur_(s->start), done_(done) {}
    int64_t operator*() const { return cur_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return it.done_; }

   private:
    const Series* s_ = nullptr;
    int64_t cur_ = 0;
    bool done_ = true;
  };
  struct Values {
    const Series* s;
    Iterator begin() const;
    std::default_sentinel_t end() const { return {}; }
  };
  Values values() const { return Values{this}; }

  template <typename F>
  void fields(F&& f) const {
    f("name", name);
    f("start", start);
    f("stop", stop);
    f("step", step);
  }
  friend bool operator==(const Series&, const Series&) = default;
};

}  // namespace morvalen_pgplan
