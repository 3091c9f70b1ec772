// generate_series: the series description, its lazily produced values and
// the reading of its arguments.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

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

// The series of a generate_series(start, stop [, step]) call, named
// "generate_series"; NULL among the arguments gives the empty series.
Result<Series> series_from_args(const PgQuery__FuncCall& call,
                                std::span<const morvalen_core::BsonValue> params);

}  // namespace morvalen_pgplan

#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// The first function call of a FROM function item (one List level
// flattened); null when there is none.
PgQuery__Node* first_call(const PgQuery__RangeFunction& from);

// SELECT over the function item of FROM: generate_series or any other call.
Result<Statement> plan_from_function(const PgQuery__SelectStmt& s,
                                     const PgQuery__RangeFunction& from,
                                     std::span<const morvalen_core::BsonValue> params);

// SELECT over a function call in FROM other than generate_series: a
// constant SELECT whose row source is the function's value.
Result<Statement> plan_function_source_select(const PgQuery__SelectStmt& s,
                                              const PgQuery__RangeFunction& from,
                                              std::span<const morvalen_core::BsonValue> params);

}  // namespace morvalen_pgplan
