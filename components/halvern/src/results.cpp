// Command tags, column descriptions and the DataRow encoder.
#include "halvern/api/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace halvern::api::results {
namespace {

using types::to_sql_text::to_sql_text;

// Turns column values into the length-prefixed fields of a data row, and builds command tag text
// and column descriptions. Callers encode one value per column in order, and finish() hands over
// the row and readies the encoder for the next. The encode overloads go through put(), which owns
// the length word and the column index, while their bodies append only the value's bytes to the
// shared buffer. Lists nest the same scheme, with a length word before each binary element.
constexpr std::string_view kValueTooLarge = "value too large to transmit";

// Shifting instead of copying memory gives big-endian order on any host: 258 becomes 00 00 01 02.
void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

// Types whose binary text form starts with a version byte.
bool has_version_byte(const Type& type) {
  const std::string_view n = type.name();
  return n == "ltree" || n == "lquery" || n == "ltxtquery";
}

// Only the text of the error carries over into the new api_error.
HalvernError wrap(HalvernError e) { return HalvernError::api_error({e.text(), nullptr}); }

// Element forms of the list values, in both formats.
void text_element(std::string& out, bool v) { out.push_back(v ? 't' : 'f'); }
void text_element(std::string& out, int32_t v) { out += fmt::format("{}", v); }
void text_element(std::string& out, int64_t v) { out += fmt::format("{}", v); }
void binary_element(std::string& out, bool v) {
  put_be32(out, 1);
  out.push_back(v ? 1 : 0);
}
// A negative value travels as its two's complement bits, so -1 is the length 4 followed by FF FF
// FF FF.
void binary_element(std::string& out, int32_t v) {
  put_be32(out, 4);
  put_be32(out, static_cast<uint32_t>(v));
}
void binary_element(std::string& out, int64_t v) {
  put_be32(out, 8);
  put_be64(out, static_cast<uint64_t>(v));
}
// An element too long for its length word also pushes the whole field past the limit in put(),
// which then rejects it.
void binary_element(std::string& out, const std::string& v) {
  put_be32(out, static_cast<uint32_t>(v.size()));
  out += v;
}

template <typename T>
Result<void> encode_list(std::string& out, const Type& type, FieldFormat format,
                         const FormatOptions& options, const std::vector<std::optional<T>>& list) {
  if (list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(HalvernError::api_error({std::string(kValueTooLarge), nullptr}));
  }
  // The null flag precedes the elements, so the list is scanned once before anything is written.
  // For int32 values 7 and NULL the words are 1, 1, the element OID, 2, 1, then 4, 7 and -1: 32
  // bytes.
  if (format == FieldFormat::Binary) {
    bool has_null = false;
    for (const auto& e : list) has_null = has_null || !e;
    const bool vector =
        type.oid() == types::oid::kInt2Vector || type.oid() == types::oid::kOidVector;
    put_be32(out, 1);
    put_be32(out, has_null ? 1 : 0);
    put_be32(out, type.element_oid());
    put_be32(out, static_cast<uint32_t>(list.size()));
    // The lower bound of the dimension: the two vector types count from 0, other arrays from 1.
    put_be32(out, vector ? 0 : 1);
    for (const auto& e : list) {
      if (e) {
        binary_element(out, *e);
      } else {
        // A null element is the length -1 with no bytes after it.
        put_be32(out, 0xFFFFFFFF);
      }
    }
    return {};
  }
  out.push_back('{');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!list[i]) {
      out += "NULL";
    } else if constexpr (std::is_same_v<T, std::string>) {
      (void)to_sql_text(std::string_view(*list[i]), type, out, options);
    } else {
      text_element(out, *list[i]);
    }
  }
  out.push_back('}');
  return {};
}

}  // namespace

// The OID shows only when a row count is set: INSERT with OID 0 and 5 rows gives "INSERT 0 5", and
// without rows the command stands alone.
std::string Tag::text() const {
  if (!rows) return command;
  if (oid) return fmt::format("{} {} {}", command, *oid, *rows);
  return fmt::format("{} {}", command, *rows);
}

messages::data::FieldDescription FieldInfo::to_field_description() const {
  messages::data::FieldDescription d;
  d.name = name;
  d.client_encoded_name = client_encoded_name;
  // A column that comes from no table is described with zero for both ids.
  d.table_id = table_id.value_or(0);
  d.column_id = column_id.value_or(0);
  d.type_id = static_cast<int32_t>(type.oid());
  d.type_size = type_size;
  d.type_modifier = type_modifier;
  d.format_code = static_cast<int16_t>(format);
  return d;
}

messages::data::RowDescription into_row_description(std::span<const FieldInfo> fields) {
  messages::data::RowDescription rd;
  rd.fields.reserve(fields.size());
  for (const FieldInfo& f : fields) rd.fields.push_back(f.to_field_description());
  return rd;
}

namespace {

// Reserves what a row of `schema` is likely to need. A row of one short
// value (its length word and a few bytes) fits the string's own bytes and
// needs no allocation; wider rows start with room for a few words per
// column.
void make_row_room(std::string& buf, const Schema& schema) {
  // One column guesses 12 bytes, two guess 24, and from eleven on the cap of 128 applies. A null
  // schema guesses 0 and reserves nothing.
  const size_t guess = (schema ? schema->size() : 0) * 12;
  if (guess > buf.capacity()) buf.reserve(std::min<size_t>(guess, 128));
}

}  // namespace

DataRowEncoder::DataRowEncoder(Schema schema) : schema_(std::move(schema)) {
  make_row_room(buf_, schema_);
}

// Appends one field. The length word starts as -1, which is already the complete encoding of a
// null; for a present value the body runs and the word is overwritten with the byte count. The
// index advances only on success.
template <typename Body>
Result<void> DataRowEncoder::put(bool present, Body&& body) {
  const size_t start = buf_.size();
  put_be32(buf_, 0xFFFFFFFF);
  if (present) {
    Result<void> ok = body();
    if (!ok) return std::unexpected(wrap(std::move(ok.error())));
    // The length word does not count itself, hence the 4.
    const size_t length = buf_.size() - start - 4;
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return std::unexpected(HalvernError::api_error({std::string(kValueTooLarge), nullptr}));
    }
    // Patched by offset, since the body may have made the buffer reallocate. A length of 258
    // stores 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) {
      buf_[start + i] = static_cast<char>(length >> (8 * (3 - i)));
    }
  }
  ++index_;
  return {};
}

Result<void> DataRowEncoder::encode_field(const std::optional<std::string>& value) {
  const FieldInfo& c = column();
  return encode_field_with_type_and_format(
      value ? std::optional<std::string_view>(*value) : std::nullopt, c.type, c.format);
}

// The given type and format replace the column's own, but the format options still come from the
// current column, whose pointer must be set.
Result<void> DataRowEncoder::encode_field_with_type_and_format(
    std::optional<std::string_view> value, const Type& type, FieldFormat format) {
  const FormatOptions& options = *column().format_options;
  return put(value.has_value(), [&]() -> Result<void> {
    if (format == FieldFormat::Binary) {
      // Written inside the body, so the version byte counts towards the field's length.
      if (has_version_byte(type)) buf_.push_back(1);
      buf_ += *value;
      return {};
    }
    auto ok = to_sql_text(*value, type, buf_, options);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
  });
}

Result<void> DataRowEncoder::encode_field(std::optional<bool> value) {
  const bool binary = column().format == FieldFormat::Binary;
  return put(value.has_value(), [&]() -> Result<void> {
    if (binary) {
      buf_.push_back(*value ? 1 : 0);
    } else {
      buf_.push_back(*value ? 't' : 'f');
    }
    return {};
  });
}

Result<void> DataRowEncoder::encode_field(std::optional<int32_t> value) {
  const bool binary = column().format == FieldFormat::Binary;
  return put(value.has_value(), [&]() -> Result<void> {
    if (binary) {
      put_be32(buf_, static_cast<uint32_t>(*value));
    } else {
      buf_ += fmt::format("{}", *value);
    }
    return {};
  });
}

Result<void> DataRowEncoder::encode_field(std::optional<int64_t> value) {
  const bool binary = column().format == FieldFormat::Binary;
  return put(value.has_value(), [&]() -> Result<void> {
    if (binary) {
      put_be64(buf_, static_cast<uint64_t>(*value));
    } else {
      buf_ += fmt::format("{}", *value);
    }
    return {};
  });
}

// A span has no null form: an empty one in binary is a field of length 0, not a null.
Result<void> DataRowEncoder::encode_field(std::span<const uint8_t> value) {
  const FieldInfo& c = column();
  return put(true, [&]() -> Result<void> {
    if (c.format == FieldFormat::Binary) {
      buf_.append(reinterpret_cast<const char*>(value.data()), value.size());
      return {};
    }
    auto ok = to_sql_text(value, c.type, buf_, *c.format_options);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
  });
}

// The caller supplies both forms ready made, and the column's format picks which is copied
// unchanged.
Result<void> DataRowEncoder::encode_field(const RawField& value) {
  const bool binary = column().format == FieldFormat::Binary;
  return put(true, [&]() -> Result<void> {
    if (binary) {
      buf_ += value.binary.view();
    } else {
      buf_ += value.text;
    }
    return {};
  });
}

// The column is not consulted, so the bytes must already be in the format announced for it.
Result<void> DataRowEncoder::encode_field_bytes(std::string_view bytes) {
  return put(true, [&]() -> Result<void> {
    buf_ += bytes;
    return {};
  });
}

// The list itself is never null here; only its elements can be.
template <typename T>
Result<void> DataRowEncoder::encode_list_field(const std::vector<std::optional<T>>& value) {
  const FieldInfo& c = column();
  return put(true, [&] { return encode_list(buf_, c.type, c.format, *c.format_options, value); });
}

Result<void> DataRowEncoder::encode_field(const std::vector<std::optional<std::string>>& value) {
  return encode_list_field(value);
}
Result<void> DataRowEncoder::encode_field(const std::vector<std::optional<bool>>& value) {
  return encode_list_field(value);
}
Result<void> DataRowEncoder::encode_field(const std::vector<std::optional<int32_t>>& value) {
  return encode_list_field(value);
}
Result<void> DataRowEncoder::encode_field(const std::vector<std::optional<int64_t>>& value) {
  return encode_list_field(value);
}

// The count is the number of fields encoded, not the schema's size, so a row finished early
// reports fewer columns.
messages::data::DataRow DataRowEncoder::finish() {
  messages::data::DataRow row;
  row.column_count = static_cast<int16_t>(index_);
  row.values = std::move(buf_);
  // A moved-from string has unspecified contents, so a fresh one is assigned before room is
  // reserved for the next row.
  buf_ = std::string();
  make_row_room(buf_, schema_);
  index_ = 0;
  return row;
}

}  // namespace halvern::api::results
