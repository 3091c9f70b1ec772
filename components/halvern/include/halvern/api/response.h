// What one statement answers: the responses the query flows turn into
// protocol messages. A statement yields a list of them; its failure is not
// a response but the HalvernError the driver returns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvern/api/copy.h"
#include "halvern/api/results.h"
#include "halvern/error.h"
#include "halvern/messages/response.h"

namespace halvern::api::results {

// A statement's rows, encoded one per poll after the statement returned.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The next row, an error in its place, or nothing once the rows are spent.
  virtual std::optional<Result<messages::data::DataRow>> next() = 0;
  // Appends up to `max` items to `out`, stopping after an error item.
  // True once the stream is spent: its end was reached or an error was
  // appended. A stream whose every pull pays a fixed cost (a scope put in
  // place and taken down) overrides this to pay it once per batch.
  virtual bool next_batch(std::vector<Result<messages::data::DataRow>>& out, size_t max) {
    for (size_t taken = 0; taken < max; ++taken) {
      std::optional<Result<messages::data::DataRow>> item = next();
      if (!item) return true;
      const bool failed = !item->has_value();
      out.push_back(std::move(*item));
      if (failed) return true;
    }
    return false;
  }
};

// A statement's answer with rows: CommandComplete carries `tag`, followed
// by the number of rows sent when `append_row_count` is set.
struct QueryResponse {
  std::string tag;
  Schema schema;
  std::unique_ptr<RowStream> rows;
  bool append_row_count = true;
};

struct EmptyQuery {};
struct Execution {
  Tag tag;
};
// BEGIN and its kin: the tracked transaction status becomes 'T'.
struct TransactionStart {
  Tag tag;
};
// COMMIT, ROLLBACK and their kin: the tracked status becomes 'I'.
struct TransactionEnd {
  Tag tag;
};
struct ErrorReport {
  error::ErrorInfo info;
};
struct CopyIn {
  copy::CopyResponse response;
};
struct CopyOut {
  copy::CopyResponse response;
};
struct CopyBoth {
  copy::CopyResponse response;
};

struct Response {
  using Value = std::variant<EmptyQuery, QueryResponse, Execution, TransactionStart, TransactionEnd,
                             ErrorReport, CopyIn, CopyOut, CopyBoth>;
  Value value;

  template <typename T>
  Response(T v) : value(std::move(v)) {}  // NOLINT: every kind converts implicitly

  template <typename T>
  T* get() {
    return std::get_if<T>(&value);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace halvern::api::results
