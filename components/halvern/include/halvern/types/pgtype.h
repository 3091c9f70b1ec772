// PostgreSQL types as result columns carry them: a built-in type known by
// its OID (from our own catalogue of the built-in types), or a custom type
// with its name, OID, schema and kind.
//
// Thread safety: Type is a plain value; the catalogue is constant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::types {

enum class TypeKind : uint8_t { Simple, Enum, Pseudo, Array, Range, Multirange, Domain, Composite };

// OIDs of the built-in types that the protocol layer itself names.
namespace oid {
inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kName = 19;
inline constexpr uint32_t kInt8 = 20;
inline constexpr uint32_t kInt2 = 21;
inline constexpr uint32_t kInt2Vector = 22;
inline constexpr uint32_t kInt4 = 23;
inline constexpr uint32_t kText = 25;
inline constexpr uint32_t kOid = 26;
inline constexpr uint32_t kOidVector = 30;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kUnknown = 705;
inline constexpr uint32_t kBoolArray = 1000;
inline constexpr uint32_t kByteaArray = 1001;
inline constexpr uint32_t kInt2Array = 1005;
inline constexpr uint32_t kInt4Array = 1007;
inline constexpr uint32_t kTextArray = 1009;
inline constexpr uint32_t kInt8Array = 1016;
inline constexpr uint32_t kFloat4Array = 1021;
inline constexpr uint32_t kFloat8Array = 1022;
inline constexpr uint32_t kVarchar = 1043;
}  // namespace oid

// One entry of the built-in catalogue.
struct BuiltinType {
  uint32_t oid;
  std::string_view name;
  TypeKind kind;
  uint32_t element_oid;  // arrays (int2vector and oidvector included); 0 otherwise
};

// The built-in type of `oid`, or null.
const BuiltinType* find_builtin(uint32_t oid);

// What a server resolved about one of its own types while the session's
// type definitions were at hand (a composite's fields, an array's element,
// an extension's value format), so that values of the type are written
// later without them. Opaque to the protocol layer; copies of a Type share
// it.
class TypeDetail {
 public:
  virtual ~TypeDetail() = default;
};

class Type {
 public:
  // A built-in type; absent when the OID is not in the catalogue.
  static std::optional<Type> from_oid(uint32_t oid);
  // A built-in type the caller knows to exist (one of the oid:: constants).
  static Type builtin(uint32_t oid);
  // A type of the database's own (an enum, a domain, an array of one, ...).
  // `element_oid` is the element type of an array kind.
  static Type custom(std::string name, uint32_t oid, std::string schema, TypeKind kind,
                     uint32_t element_oid = 0);

  uint32_t oid() const { return oid_; }
  std::string_view name() const { return name_; }
  std::string_view schema() const { return schema_; }
  TypeKind kind() const { return kind_; }
  bool is_array() const { return kind_ == TypeKind::Array; }
  // The element type's OID of an array type, 0 otherwise.
  uint32_t element_oid() const { return element_oid_; }
  // The detail a server attached, or null.
  const TypeDetail* detail() const { return detail_.get(); }
  // This type carrying `detail` in place of any it had.
  Type with_detail(std::shared_ptr<const TypeDetail> detail) const;

  // The same type, whatever detail either carries.
  friend bool operator==(const Type& a, const Type& b) {
    return a.oid_ == b.oid_ && a.name_ == b.name_ && a.schema_ == b.schema_ &&
           a.kind_ == b.kind_ && a.element_oid_ == b.element_oid_;
  }

 private:
  Type() = default;

  uint32_t oid_ = 0;
  std::string name_;
  std::string schema_;
  TypeKind kind_ = TypeKind::Simple;
  uint32_t element_oid_ = 0;
  std::shared_ptr<const TypeDetail> detail_;
};

}  // namespace halvern::types
