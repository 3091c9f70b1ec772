/*
 * Moves values between Python objects and the C++ store types, and turns failures into pending
 * Python exceptions. Documents travel as BSON bytes: decode_doc reads an argument through a
 * borrowed view, and encode_doc checks its own output before it becomes a bytes object, also for
 * lists built from documents. Integer arguments pass one 64-bit check before the narrower
 * converters test their own limit. The only state kept between calls is the exception class that
 * engine_fallback creates and to_pyerr raises.
 */
#include "conversions.h"

#include <limits>

namespace morvalen_python {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_storage::StorageError;

namespace {

constexpr const char* kEngineFallbackName = "_morvalen_storage.EngineFallback";
constexpr std::string_view kInvalidBsonPrefix = "invalid BSON document: ";
constexpr std::string_view kEncodeErrorPrefix = "BSON encode error: ";
constexpr const char* kMissingIdKey = "id wrapper document missing key 'v'";

// The integer of `obj` (an int or anything with __index__) as unsigned 64
// bits; OverflowError when negative or too large.
bool unsigned_value(PyObject* obj, uint64_t* out) {
  // PyNumber_Index refuses a float with TypeError. It returns a new reference, which is released
  // as soon as the number is read.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // 18446744073709551615 equals the error marker but is a legal input, so only a pending exception
  // means failure. The output is left untouched then.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

}  // namespace

PyObject* engine_fallback() {
  // Kept for the life of the process, so every module object and every
  // interpreter restart of the module raise the one class.
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewException(kEngineFallbackName, PyExc_Exception, nullptr);
  }
  return type;
}

std::string_view bytes_view(PyObject* bytes) {
  // These macros check no type, so the caller must have established that the object is bytes,
  // through the S format or optional_bytes.
  return std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

std::optional<std::string_view> str_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<size_t>(size));
}

PyObject* bytes_from(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

std::optional<BsonDocument> decode_doc(PyObject* bytes) {
  auto doc = morvalen_core::decode_document(bytes_view(bytes));
  if (!doc) {
    raise_text(PyExc_ValueError, std::string(kInvalidBsonPrefix) + doc.error().message);
    return std::nullopt;
  }
  return std::move(*doc);
}

PyObject* encode_doc(const BsonDocument& doc) {
  std::string bytes = morvalen_core::encode_document(doc);
  // A field name or regex holding a NUL byte writes bytes that no longer
  // read back as the document; such bytes never leave the module.
  if (auto valid = morvalen_core::validate_document(bytes); !valid) {
    raise_text(PyExc_ValueError, std::string(kEncodeErrorPrefix) + valid.error().message);
    return nullptr;
  }
  return bytes_from(bytes);
}

std::optional<BsonValue> unwrap_id(PyObject* bytes) {
  auto doc = decode_doc(bytes);
  if (!doc) return std::nullopt;
  const BsonValue* v = doc->get("v");
  if (v == nullptr) {
    PyErr_SetString(PyExc_ValueError, kMissingIdKey);
    return std::nullopt;
  }
  // v points into the local document, so the value is copied out before that document is
  // destroyed. A wrapper {v: 7} yields 7.
  return *v;
}

PyObject* doc_list(const std::vector<std::string>& docs) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(docs.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < docs.size(); ++i) {
    PyObject* item = bytes_from(docs[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* encoded_doc_list(const std::vector<BsonDocument>& docs) {
  std::vector<PyObject*> items;
  items.reserve(docs.size());
  // Until the list exists the items belong to this vector, so each early return after the first
  // item must release them. If the third document fails to encode, two are released. After
  // PyList_SET_ITEM the list owns them.
  auto release = [&items] {
    for (PyObject* item : items) Py_DECREF(item);
  };
  for (const BsonDocument& doc : docs) {
    PyObject* item = encode_doc(doc);
    if (item == nullptr) {
      release();
      return nullptr;
    }
    items.push_back(item);
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) {
    release();
    return nullptr;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
  }
  return list;
}

PyObject* to_pyerr(const StorageError& error) {
  PyObject* type = PyExc_ValueError;
  if (error.is<StorageError::DuplicateId>() || error.is<StorageError::DuplicateKey>()) {
    type = PyExc_KeyError;
  } else if (error.is<StorageError::UnsupportedValue>() ||
             error.is<StorageError::QueryUnsupported>()) {
    type = engine_fallback();
    // The class could not be created; the exception from that attempt is already pending and is
    // raised in place of the store's.
    if (type == nullptr) return nullptr;
  }
  raise_text(type, error.text());
  return nullptr;
}

int convert_u64(PyObject* obj, void* out) {
  return unsigned_value(obj, static_cast<uint64_t*>(out)) ? 1 : 0;
}

int convert_u32(PyObject* obj, void* out) {
  uint64_t v = 0;
  if (!unsigned_value(obj, &v)) return 0;
  // 4294967295 passes and 4294967296 raises, where the cast alone would give 0.
  if (v > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 32-bit unsigned integer");
    return 0;
  }
  *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
  return 1;
}

int convert_usize(PyObject* obj, void* out) {
  uint64_t v = 0;
  if (!unsigned_value(obj, &v)) return 0;
  // Can be true only where size_t is narrower than 64 bits.
  if (v > std::numeric_limits<size_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return 0;
  }
  *static_cast<size_t*>(out) = static_cast<size_t>(v);
  return 1;
}

bool optional_str(PyObject* obj, const char* name, std::optional<std::string_view>* out) {
  *out = std::nullopt;
  // A null obj means that the argument was omitted, since the caller's variables start as null.
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str or None, not %.50s", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  auto view = str_view(obj);
  if (!view) return false;
  *out = *view;
  return true;
}

bool optional_bytes(PyObject* obj, const char* name, PyObject** out) {
  *out = nullptr;
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be bytes or None, not %.50s", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  *out = obj;
  return true;
}

}  // namespace morvalen_python
