// Group keys: a canonical byte encoding per value, equal exactly for values
// that group together.
#include <algorithm>
#include <cstring>

#include "morvalen_core/group.h"
#include "morvalen_core/numeric.h"

namespace morvalen_core::group {
namespace {

// One tag byte per key variant; the payload follows it.
enum Tag : char {
  kNull = 1,
  kNumber,
  kNaN,
  kBool,
  kMinKey,
  kMaxKey,
  kTimestamp,
  kBinary,
  kRegex,
  kCode,
  kString,
  kDate,
  kObjectId,
  kDocument,
  kArray,
};

// Copies the bytes in the machine's own order, so keys are comparable only between machines of the
// same byte order. The function of the same name in spill.cpp fixes the order instead.
void put_u64(std::string& out, uint64_t v) {
  char buf[8];
  std::memcpy(buf, &v, 8);
  out.append(buf, 8);
}

// Length-prefixed, so that concatenated payloads cannot run into each other.
void put_bytes(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

// Appends the encoding of v to out and recurses into documents and arrays. On false, out may
// already hold part of an encoding, so the caller must discard it, as gkey does.
bool encode(const BsonValue& v, std::string& out) {
  switch (v.type()) {
    case BsonType::kNull:
      out.push_back(kNull);
      return true;
    case BsonType::kDouble:
    case BsonType::kInt32:
    case BsonType::kInt64:
    // The four numeric types share one tag, so int32 5 and int64 5 give the same key. A double 5.0
    // joins them only while classify and from_int yield the same sign, digits and exponent for
    // equal numbers.
    case BsonType::kDecimal128: {
      // Integral values skip the text round trip of the general form.
      std::optional<numeric::NumVal> n;
      if (v.is_int32()) {
        n = numeric::from_int(v.as_int32());
      } else if (v.is_int64()) {
        n = numeric::from_int(v.as_int64());
      } else {
        n = numeric::classify(v);
      }
      // NaN is written as its tag alone, so NaN values of either type that can hold one fall into
      // a single group.
      if (n->is_nan()) {
        out.push_back(kNaN);
        return true;
      }
      out.push_back(kNumber);
      out.push_back(static_cast<char>(n->kind));
      out.push_back(static_cast<char>(n->sign));
      put_bytes(out, n->digits);
      put_u64(out, static_cast<uint64_t>(n->exp));
      return true;
    }
    case BsonType::kBoolean:
      out.push_back(kBool);
      out.push_back(v.as_bool() ? 1 : 0);
      return true;
    case BsonType::kMinKey:
      out.push_back(kMinKey);
      return true;
    case BsonType::kMaxKey:
      out.push_back(kMaxKey);
      return true;
    case BsonType::kTimestamp: {
      out.push_back(kTimestamp);
      const BsonTimestamp ts = v.as_timestamp();
      // Seconds fill the upper half and the increment the lower: seconds 1 with increment 2 gives
      // 4294967298.
      put_u64(out, (uint64_t{ts.seconds} << 32) | ts.increment);
      return true;
    }
    case BsonType::kBinary:
      out.push_back(kBinary);
      // The subtype is part of the key, so equal bytes under different subtypes stay in separate
      // groups.
      out.push_back(static_cast<char>(v.as_binary().subtype));
      put_bytes(out, v.as_binary().bytes);
      return true;
    case BsonType::kRegex:
      out.push_back(kRegex);
      put_bytes(out, v.as_regex().pattern);
      put_bytes(out, v.as_regex().options);
      return true;
    case BsonType::kJavaScript:
      out.push_back(kCode);
      put_bytes(out, v.as_javascript().code);
      return true;
    case BsonType::kString:
      out.push_back(kString);
      put_bytes(out, v.as_string());
      return true;
    case BsonType::kDateTime:
      out.push_back(kDate);
      put_u64(out, static_cast<uint64_t>(v.as_date_time().millis));
      return true;
    case BsonType::kObjectId:
      out.push_back(kObjectId);
      // The length is fixed at 12 bytes, so no prefix is needed.
      out.append(reinterpret_cast<const char*>(v.as_object_id().bytes.data()), 12);
      return true;
    case BsonType::kDocument: {
      const BsonDocument& d = v.as_document();
      std::vector<const BsonDocument::Field*> fields;
      fields.reserve(d.size());
      for (const auto& f : d) fields.push_back(&f);
      // Sorting by name makes {a: 1, b: 2} and {b: 2, a: 1} one key. The stable sort keeps
      // repeated names in their document order.
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back(kDocument);
      put_u64(out, fields.size());
      for (const auto* f : fields) {
        put_bytes(out, f->first);
        if (!encode(f->second, out)) return false;
      }
      return true;
    }
    case BsonType::kArray: {
      const BsonArray& a = v.as_array();
      out.push_back(kArray);
      // Element order counts here, unlike field order. The count up front keeps [[1], 2] apart
      // from [[1, 2]].
      put_u64(out, a.size());
      for (const BsonValue& e : a) {
        if (!encode(e, out)) return false;
      }
      return true;
    }
    default:  // code with scope, symbol, undefined, DB pointer
      return false;
  }
}

}  // namespace

size_t GKeyHash::operator()(const GKey& k) const {
  // Hashes nothing but the encoded bytes, so equal keys hash alike.
  numeric::WordHasher h;
  h.write(k.bytes().data(), k.bytes().size());
  return static_cast<size_t>(h.finish());
}

Result<GKey> gkey(const BsonValue& v) {
  GKey key;
  if (!encode(v, key.bytes_)) return std::unexpected(Fallback::bare());
  return key;
}

}  // namespace morvalen_core::group
