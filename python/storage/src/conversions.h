// The conversions every CoreStorage method shares: BSON bytes to and from
// documents, the `{v: id}` wrapper of identifier arguments, lists of
// documents, store errors as Python exceptions, and the argument
// converters that PyArg_ParseTupleAndKeywords calls for the types it has
// no format unit for.
//
// Every function here is called with the interpreter lock held. Those that
// return a PyObject* or bool report failure by returning null or false
// with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_python {

// The exception type for values and queries the store declines. Created on
// first use and kept for the life of the process.
PyObject* engine_fallback();

// BSON bytes to a document; ValueError "invalid BSON document: ...".
std::optional<morvalen_core::BsonDocument> decode_doc(PyObject* bytes);
// A document to a new bytes object; ValueError "BSON encode error: ...".
PyObject* encode_doc(const morvalen_core::BsonDocument& doc);
// The value of `v` in the wrapper document's bytes; ValueError when the
// bytes are no document or have no `v`.
std::optional<morvalen_core::BsonValue> unwrap_id(PyObject* bytes);
// A new list of bytes objects, one per string, in order.
PyObject* doc_list(const std::vector<std::string>& docs);
// Encodes every document first, then builds the list.
PyObject* encoded_doc_list(const std::vector<morvalen_core::BsonDocument>& docs);

// Raises the exception of a store error: KeyError for DuplicateId and
// DuplicateKey, EngineFallback for UnsupportedValue and QueryUnsupported,
// ValueError for the rest, each with the error's text. Returns null.
PyObject* to_pyerr(const morvalen_storage::StorageError& error);

// Views of a bytes or str argument; valid while the argument lives.
std::string_view bytes_view(PyObject* bytes);
// The UTF-8 text of a str argument (UnicodeEncodeError for lone
// surrogates).
std::optional<std::string_view> str_view(PyObject* str);
PyObject* bytes_from(std::string_view bytes);

// Converters for "O&": an unsigned 64-bit integer (OverflowError when
// negative or too large), a 32-bit one, and an unsigned machine word.
int convert_u64(PyObject* obj, void* out);
int convert_u32(PyObject* obj, void* out);
int convert_usize(PyObject* obj, void* out);

// An optional argument whose default is None: None and absence give a null
// `*out`; anything but the expected type raises TypeError naming `name`.
bool optional_str(PyObject* obj, const char* name, std::optional<std::string_view>* out);
bool optional_bytes(PyObject* obj, const char* name, PyObject** out);

}  // namespace morvalen_python
