// The BSON value model: values, insertion-ordered documents, and the
// codec between them and their standard bytes.
//
// Thread safety: values and documents are plain values; concurrent reads of
// one object are safe, a write needs exclusive access.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace morvalen_core {

// Element type bytes of the BSON 1.1 format.
enum class BsonType : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBoolean = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kJavaScriptWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

// Every recursive walk in the system relies on this cap: a reader refuses
// documents nested deeper, so a hostile message cannot exhaust the stack.
inline constexpr int kMaxBsonDepth = 200;
// Largest document a client may store.
inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;

// Why bytes could not be read as BSON.
struct BsonError {
  std::string message;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  // 24 lower-case hexadecimal digits.
  std::string to_hex() const;
  // Accepts exactly 24 hexadecimal digits of either case.
  static std::optional<ObjectId> from_hex(std::string_view hex);

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

// IEEE 754-2008 decimal128 in the binary integer decimal (BID) encoding.
struct Decimal128 {
  uint64_t low = 0;
  uint64_t high = 0;

  // The string form of the BSON Decimal128 specification: "NaN",
  // "Infinity", "-Infinity", plain notation or exponent notation.
  std::string to_string() const;
  // Converts text exactly; text that would need rounding, or lies outside
  // the range, gives no value. Extra trailing zeros beyond 34 digits are
  // dropped by raising the exponent, and large exponents are clamped by
  // padding the coefficient with zeros, both only when exact.
  static std::optional<Decimal128> from_string(std::string_view text);

  bool is_nan() const;
  bool is_infinite() const;
  bool is_negative() const;

  friend bool operator==(const Decimal128&, const Decimal128&) = default;
};

struct BsonBinary {
  uint8_t subtype = 0;
  std::string bytes;
  friend bool operator==(const BsonBinary&, const BsonBinary&) = default;
};

struct BsonRegex {
  std::string pattern;
  std::string options;
  friend bool operator==(const BsonRegex&, const BsonRegex&) = default;
};

struct BsonDbPointer {
  std::string ns;
  ObjectId id;
  friend bool operator==(const BsonDbPointer&, const BsonDbPointer&) = default;
};

struct BsonTimestamp {
  uint32_t seconds = 0;    // the high 32 bits on the wire
  uint32_t increment = 0;  // the low 32 bits on the wire
  friend bool operator==(const BsonTimestamp&, const BsonTimestamp&) = default;
};

struct BsonDateTime {
  int64_t millis = 0;  // since the Unix epoch
  friend bool operator==(const BsonDateTime&, const BsonDateTime&) = default;
};

struct BsonJavaScript {
  std::string code;
  friend bool operator==(const BsonJavaScript&, const BsonJavaScript&) = default;
};

struct BsonSymbol {
  std::string value;
  friend bool operator==(const BsonSymbol&, const BsonSymbol&) = default;
};

struct BsonNull {};
struct BsonUndefined {};
struct BsonMinKey {};
struct BsonMaxKey {};

class BsonValue;
class BsonDocument;
struct BsonCodeWithScope;
using BsonArray = std::vector<BsonValue>;

namespace detail {
// A heap box with value semantics: copying the box copies its contents.
// It breaks the recursion between values and the containers holding them.
template <typename T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T v) : ptr_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : ptr_(std::make_unique<T>(*o.ptr_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) ptr_ = std::make_unique<T>(*o.ptr_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};
}  // namespace detail

// One BSON value of any kind. Documents, arrays and code-with-scope live
// behind a box so that a value stays small (40 bytes).
class BsonValue {
 public:
  BsonValue() : v_(BsonNull{}) {}
  BsonValue(double d) : v_(d) {}                        // NOLINT
  BsonValue(int32_t i) : v_(i) {}                       // NOLINT
  BsonValue(int64_t i) : v_(i) {}                       // NOLINT
  BsonValue(bool b) : v_(b) {}                          // NOLINT
  BsonValue(std::string s) : v_(std::move(s)) {}        // NOLINT
  BsonValue(std::string_view s) : v_(std::string(s)) {} // NOLINT
  BsonValue(const char* s) : v_(std::string(s)) {}      // NOLINT
  BsonValue(BsonDocument d);                            // NOLINT
  BsonValue(BsonArray a);                               // NOLINT
  BsonValue(BsonCodeWithScope c);                       // NOLINT
  BsonValue(ObjectId o) : v_(o) {}                      // NOLINT
  BsonValue(Decimal128 d) : v_(d) {}                    // NOLINT
  BsonValue(BsonBinary b) : v_(std::move(b)) {}         // NOLINT
  BsonValue(BsonRegex r) : v_(std::move(r)) {}          // NOLINT
  BsonValue(BsonDbPointer p) : v_(std::move(p)) {}      // NOLINT
  BsonValue(BsonTimestamp t) : v_(t) {}                 // NOLINT
  BsonValue(BsonDateTime t) : v_(t) {}                  // NOLINT
  BsonValue(BsonJavaScript j) : v_(std::move(j)) {}     // NOLINT
  BsonValue(BsonSymbol s) : v_(std::move(s)) {}         // NOLINT
  BsonValue(BsonNull n) : v_(n) {}                      // NOLINT
  BsonValue(BsonUndefined u) : v_(u) {}                 // NOLINT
  BsonValue(BsonMinKey k) : v_(k) {}                    // NOLINT
  BsonValue(BsonMaxKey k) : v_(k) {}                    // NOLINT
  // An empty document or array, made directly in its box: no empty
  // container is built first and then moved there.
  explicit BsonValue(std::in_place_type_t<BsonDocument>);
  explicit BsonValue(std::in_place_type_t<BsonArray>);

  BsonValue(const BsonValue&);
  BsonValue(BsonValue&&) noexcept;
  BsonValue& operator=(const BsonValue&);
  BsonValue& operator=(BsonValue&&) noexcept;
  ~BsonValue();

  BsonType type() const;

  bool is_double() const { return v_.index() == kDoubleIdx; }
  bool is_int32() const { return v_.index() == kInt32Idx; }
  bool is_int64() const { return v_.index() == kInt64Idx; }
  bool is_decimal() const { return v_.index() == kDecimalIdx; }
  // double, int32, int64 or Decimal128.
  bool is_number() const {
    return is_double() || is_int32() || is_int64() || is_decimal();
  }
  bool is_bool() const { return v_.index() == kBoolIdx; }
  bool is_string() const { return v_.index() == kStringIdx; }
  bool is_document() const { return v_.index() == kDocumentIdx; }
  bool is_array() const { return v_.index() == kArrayIdx; }
  bool is_null() const { return v_.index() == kNullIdx; }
  bool is_undefined() const { return v_.index() == kUndefinedIdx; }

  // Accessors; the value must be of the named kind.
  double as_double() const { return std::get<double>(v_); }
  int32_t as_int32() const { return std::get<int32_t>(v_); }
  int64_t as_int64() const { return std::get<int64_t>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const BsonDocument& as_document() const;
  BsonDocument& as_document();
  const BsonArray& as_array() const;
  BsonArray& as_array();
  const BsonCodeWithScope& as_code_with_scope() const;
  const ObjectId& as_object_id() const { return std::get<ObjectId>(v_); }
  const Decimal128& as_decimal() const { return std::get<Decimal128>(v_); }
  const BsonBinary& as_binary() const { return std::get<BsonBinary>(v_); }
  const BsonRegex& as_regex() const { return std::get<BsonRegex>(v_); }
  const BsonDbPointer& as_db_pointer() const { return std::get<BsonDbPointer>(v_); }
  BsonTimestamp as_timestamp() const { return std::get<BsonTimestamp>(v_); }
  BsonDateTime as_date_time() const { return std::get<BsonDateTime>(v_); }
  const BsonJavaScript& as_javascript() const { return std::get<BsonJavaScript>(v_); }
  const BsonSymbol& as_symbol() const { return std::get<BsonSymbol>(v_); }

  // Pointer to the contents when the value holds a T, else null. T is one
  // of the stored types above (BsonDocument and BsonArray included).
  template <typename T>
  const T* get_if() const;
  template <typename T>
  T* get_if();

  // BSON value equality: same kind and equal contents. Doubles compare as
  // numbers (0.0 == -0.0, NaN != NaN); numbers of different kinds are
  // different; documents compare field by name in any order; arrays in
  // order.
  friend bool operator==(const BsonValue& a, const BsonValue& b);

 private:
  using Storage =
      std::variant<double, std::string, detail::Box<BsonDocument>,
                   detail::Box<BsonArray>, BsonBinary, BsonUndefined, ObjectId,
                   bool, BsonDateTime, BsonNull, BsonRegex, BsonDbPointer,
                   BsonJavaScript, BsonSymbol, detail::Box<BsonCodeWithScope>,
                   int32_t, BsonTimestamp, int64_t, Decimal128, BsonMinKey,
                   BsonMaxKey>;
  static constexpr size_t kDoubleIdx = 0, kStringIdx = 1, kDocumentIdx = 2,
                          kArrayIdx = 3, kUndefinedIdx = 5, kBoolIdx = 7,
                          kNullIdx = 9, kInt32Idx = 15, kInt64Idx = 17,
                          kDecimalIdx = 18;

  Storage v_;
};

// An insertion-ordered map from field names to values. Lookup is by exact
// name; with duplicate names (possible in decoded bytes) the first wins.
// Large documents keep a hash index so lookups stay O(1).
class BsonDocument {
 public:
  using Field = std::pair<std::string, BsonValue>;
  using const_iterator = std::vector<Field>::const_iterator;
  using iterator = std::vector<Field>::iterator;

  BsonDocument() = default;
  BsonDocument(std::initializer_list<Field> fields);
  BsonDocument(const BsonDocument&);
  BsonDocument(BsonDocument&&) noexcept;
  BsonDocument& operator=(const BsonDocument&);
  BsonDocument& operator=(BsonDocument&&) noexcept;
  ~BsonDocument();

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  // Mutable iteration may change values but must not rename fields.
  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  const Field& at(size_t i) const { return fields_[i]; }
  Field& at(size_t i) { return fields_[i]; }

  // The value of the first field with this name, or null.
  const BsonValue* get(std::string_view name) const;
  BsonValue* get(std::string_view name);
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Position of the first field with this name.
  std::optional<size_t> index_of(std::string_view name) const;

  // Replaces the value of the first field of that name, keeping its
  // position, or appends a new field.
  void set(std::string_view name, BsonValue value);
  // Appends without looking for an existing field of the same name.
  void append(std::string name, BsonValue value);
  // Appends like append, building the value in place from `arg` (what one
  // of BsonValue's constructors takes), and returns the new value.
  template <typename Arg>
  BsonValue& emplace_back(std::string_view name, Arg&& arg);
  // Inserts before position `pos` (pos == size() appends).
  void insert_at(size_t pos, std::string name, BsonValue value);
  // Removes the first field of that name, keeping the order of the rest.
  // Returns whether a field was removed.
  bool remove(std::string_view name);
  void remove_at(size_t pos);
  void clear();
  void reserve(size_t n) { fields_.reserve(n); }

  friend bool operator==(const BsonDocument& a, const BsonDocument& b);

 private:
  // Documents at or below this many fields are searched linearly; that is
  // faster than hashing for the common small document.
  static constexpr size_t kIndexThreshold = 16;

  void index_insert(size_t pos);
  void rebuild_index();
  // Keeps the index in step with a field just appended.
  void index_appended();

  std::vector<Field> fields_;
  // Open-addressing table of field positions + 1 (0 marks an empty slot);
  // only built for documents above a size threshold.
  std::vector<uint32_t> index_;
};

struct BsonCodeWithScope {
  std::string code;
  BsonDocument scope;
  friend bool operator==(const BsonCodeWithScope&, const BsonCodeWithScope&) = default;
};

inline BsonValue::BsonValue(BsonDocument d) : v_(detail::Box<BsonDocument>(std::move(d))) {}
inline BsonValue::BsonValue(BsonArray a) : v_(detail::Box<BsonArray>(std::move(a))) {}
inline BsonValue::BsonValue(std::in_place_type_t<BsonDocument>)
    : v_(std::in_place_type<detail::Box<BsonDocument>>) {}
inline BsonValue::BsonValue(std::in_place_type_t<BsonArray>)
    : v_(std::in_place_type<detail::Box<BsonArray>>) {}
inline BsonValue::BsonValue(BsonCodeWithScope c)
    : v_(detail::Box<BsonCodeWithScope>(std::move(c))) {}
inline const BsonDocument& BsonValue::as_document() const {
  return *std::get<detail::Box<BsonDocument>>(v_);
}
inline BsonDocument& BsonValue::as_document() { return *std::get<detail::Box<BsonDocument>>(v_); }
inline const BsonArray& BsonValue::as_array() const { return *std::get<detail::Box<BsonArray>>(v_); }
inline BsonArray& BsonValue::as_array() { return *std::get<detail::Box<BsonArray>>(v_); }
inline const BsonCodeWithScope& BsonValue::as_code_with_scope() const {
  return *std::get<detail::Box<BsonCodeWithScope>>(v_);
}

template <typename Arg>
BsonValue& BsonDocument::emplace_back(std::string_view name, Arg&& arg) {
  Field& field = fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                      std::forward_as_tuple(std::forward<Arg>(arg)));
  if (!index_.empty() || fields_.size() > kIndexThreshold) index_appended();
  return field.second;
}

template <typename T>
const T* BsonValue::get_if() const {
  if constexpr (std::is_same_v<T, BsonDocument> || std::is_same_v<T, BsonArray> ||
                std::is_same_v<T, BsonCodeWithScope>) {
    auto* box = std::get_if<detail::Box<T>>(&v_);
    return box ? &**box : nullptr;
  } else {
    return std::get_if<T>(&v_);
  }
}
template <typename T>
T* BsonValue::get_if() {
  return const_cast<T*>(static_cast<const BsonValue*>(this)->get_if<T>());
}

// ---------------------------------------------------------------------------
// Reading and writing bytes.

// Decodes a whole document, checking every byte: lengths, terminators,
// UTF-8 of strings, boolean bytes, nesting depth and trailing bytes. `room`
// reserves places for that many more top-level fields, for a caller that
// appends to the result: the fields then need no second move.
std::expected<BsonDocument, BsonError> decode_document(std::string_view bytes, size_t room = 0);
// Checks bytes as decode_document does, without building anything.
std::expected<void, BsonError> validate_document(std::string_view bytes);
// Whether `bytes` are plainly a valid document: flat, every field a
// double, string, ObjectId, boolean, date, null, int32, timestamp or int64,
// names and strings in ASCII, everything within bounds. What this accepts
// validate_document accepts too; anything else (nested values, other kinds,
// other text, bad bytes) is for it to judge and word. Imported documents
// are nearly all of this kind, and are read here without the general
// parser's cost per value.
bool plainly_valid_document(std::string_view bytes);

// The size of the value at `v` (with `avail` bytes before the end of its
// document) when it is of a common kind and well formed; none for any other
// kind or for bytes the element iterator's checks would refuse. In line:
// scans size nearly every element they pass with it.
[[gnu::always_inline]] inline std::optional<size_t> plain_value_size(uint8_t type, const char* v,
                                                                     size_t avail) {
  const auto le32 = [](const char* p) {
    uint32_t u = 0;
    std::memcpy(&u, p, 4);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    return static_cast<int32_t>(u);
  };
  switch (static_cast<BsonType>(type)) {
    case BsonType::kDouble:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kInt64:
      if (avail >= 8) return 8;
      break;
    case BsonType::kInt32:
      if (avail >= 4) return 4;
      break;
    case BsonType::kDecimal128:
      if (avail >= 16) return 16;
      break;
    case BsonType::kObjectId:
      if (avail >= 12) return 12;
      break;
    case BsonType::kNull:
      return 0;
    case BsonType::kBoolean:
      if (avail >= 1 && static_cast<uint8_t>(v[0]) <= 1) return 1;
      break;
    case BsonType::kString: {
      if (avail < 4) break;
      const int32_t len = le32(v);
      if (len < 1 || static_cast<size_t>(len) > avail - 4 || v[4 + len - 1] != '\0') break;
      return 4 + static_cast<size_t>(len);
    }
    case BsonType::kDocument:
    case BsonType::kArray: {
      if (avail < 5) break;
      const int32_t len = le32(v);
      if (len < 5 || static_cast<size_t>(len) > avail || v[len - 1] != '\0') break;
      return static_cast<size_t>(len);
    }
    default:
      break;
  }
  return std::nullopt;
}

// Standard bytes of a document; arrays encode as documents keyed "0", "1", ...
std::string encode_document(const BsonDocument& doc);
// Appends the standard bytes of a document to `out`.
void append_document(std::string& out, const BsonDocument& doc);
// Appends one element (type byte, name, value bytes) to a document body.
void append_element(std::string& out, std::string_view name, const BsonValue& value);

class RawDocument;

// One element read in place from raw bytes. Views into the bytes it was
// read from, which must outlive it.
struct RawElement {
  BsonType type{};
  std::string_view name;
  std::string_view value;  // the value bytes, exactly as stored

  // Decodes the value. Nested documents are decoded in full (and checked).
  std::expected<BsonValue, BsonError> to_value() const;
  // Views for the common kinds; the element must be of that kind.
  double as_double() const;
  int32_t as_int32() const;
  int64_t as_int64() const;
  bool as_bool() const;
  std::string_view as_string() const;  // string, symbol or JavaScript
  RawDocument as_document() const;     // document or array
};

// Encoded document bytes read in place. Construction checks only the
// length header and the terminator; elements are checked as they are read.
class RawDocument {
 public:
  RawDocument() = default;
  static std::expected<RawDocument, BsonError> from(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }

  // Iterates elements in stored order. next() returns false at the end or
  // on malformed bytes; error() tells which.
  class Iterator {
   public:
    explicit Iterator(const RawDocument& doc);
    bool next(RawElement& out);
    const std::optional<BsonError>& error() const { return error_; }

   private:
    std::string_view rest_;
    std::optional<BsonError> error_;
  };
  Iterator iter() const { return Iterator(*this); }

  // The first element with this name, none when absent.
  std::expected<std::optional<RawElement>, BsonError> find(std::string_view name) const;
  // Full decode of these bytes.
  std::expected<BsonDocument, BsonError> decode() const { return decode_document(bytes_); }

 private:
  explicit RawDocument(std::string_view b) : bytes_(b) {}
  friend struct RawElement;
  std::string_view bytes_;
};

// A compact extended-JSON-like rendering for logs, tests and diagnostics.
std::string debug_string(const BsonValue& v);
std::string debug_string(const BsonDocument& d);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The name of a type byte as used in diagnostics ("double", "string", ...).
const char* bson_type_label(BsonType t);

}  // namespace morvalen_core
