// Results of statements as the protocol layer sends them: command tags,
// result-column descriptions and the DataRow encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/portal.h"
#include "halvern/bytes.h"
#include "halvern/error.h"
#include "halvern/messages/response.h"
#include "halvern/types/format.h"
#include "halvern/types/pgtype.h"

namespace halvern::api::results {

using portal::FieldFormat;
using types::Type;
using types::format::FormatOptions;

// A command tag: the text of CommandComplete.
struct Tag {
  std::string command;
  std::optional<uint32_t> oid;
  std::optional<size_t> rows;

  explicit Tag(std::string command) : command(std::move(command)) {}
  Tag& with_oid(uint32_t o) {
    oid = o;
    return *this;
  }
  Tag& with_rows(size_t r) {
    rows = r;
    return *this;
  }

  // "INSERT 0 3", "SELECT 5", "BEGIN": the OID shows only beside a row count.
  std::string text() const;
  messages::response::CommandComplete into_command_complete() const { return {text()}; }
};

// One result column. Copies share the format options.
struct FieldInfo {
  std::string name;
  std::optional<int32_t> table_id;
  std::optional<int16_t> column_id;
  Type type;
  FieldFormat format = FieldFormat::Text;
  std::shared_ptr<const FormatOptions> format_options;
  // The name already in the session's client encoding; absent sends UTF-8.
  std::optional<std::string> client_encoded_name;
  int32_t type_modifier = -1;
  int16_t type_size = 0;

  // The process-wide default format options, no client-encoded name, type
  // modifier -1, type size 0.
  FieldInfo(std::string name, std::optional<int32_t> table_id, std::optional<int16_t> column_id,
            Type type, FieldFormat format)
      : name(std::move(name)),
        table_id(table_id),
        column_id(column_id),
        type(std::move(type)),
        format(format),
        format_options(FormatOptions::shared_default()) {}

  messages::data::FieldDescription to_field_description() const;
};

// Every row of a result shares one list of columns.
using Schema = std::shared_ptr<const std::vector<FieldInfo>>;

messages::data::RowDescription into_row_description(std::span<const FieldInfo> fields);

// A value the SQL server has already encoded in both formats.
struct RawField {
  Bytes binary;
  std::string text;
};

// Builds the body of one DataRow, one column after another, each in its
// column's format. The caller gives exactly one value per column, in order,
// and list values only for columns of an array type. A failed value leaves
// the row unusable: start over with finish() and discard its result.
class DataRowEncoder {
 public:
  explicit DataRowEncoder(Schema schema);

  // Absent values are SQL NULL.
  Result<void> encode_field(const std::optional<std::string>& value);
  Result<void> encode_field(std::optional<bool> value);
  Result<void> encode_field(std::optional<int32_t> value);
  Result<void> encode_field(std::optional<int64_t> value);
  // A byte string (never NULL): its bytes in binary, its bytea text in text.
  Result<void> encode_field(std::span<const uint8_t> value);
  Result<void> encode_field(const std::vector<std::optional<std::string>>& value);
  Result<void> encode_field(const std::vector<std::optional<bool>>& value);
  Result<void> encode_field(const std::vector<std::optional<int32_t>>& value);
  Result<void> encode_field(const std::vector<std::optional<int64_t>>& value);
  Result<void> encode_field(const RawField& value);
  // A value whose bytes the caller has already formed in the current
  // column's format (the SQL server's own typed writers).
  Result<void> encode_field_bytes(std::string_view bytes);

  // The description of the column the next value goes to.
  const FieldInfo& current_column() const { return column(); }

  // A text value written under `type` and `format` instead of the column's
  // own; the column index still advances.
  Result<void> encode_field_with_type_and_format(std::optional<std::string_view> value,
                                                 const Type& type, FieldFormat format);

  // The DataRow of the values given so far; the encoder starts over.
  messages::data::DataRow finish();

 private:
  const FieldInfo& column() const { return (*schema_)[index_]; }
  // Writes the -1 placeholder, runs `body` unless the value is absent, then
  // patches the length in and advances.
  template <typename Body>
  Result<void> put(bool present, Body&& body);
  template <typename T>
  Result<void> encode_list_field(const std::vector<std::optional<T>>& value);

  Schema schema_;
  std::string buf_;
  size_t index_ = 0;
};

}  // namespace halvern::api::results
