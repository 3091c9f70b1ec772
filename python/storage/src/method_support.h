// Small helpers the method bodies share: text arguments as views, and the
// last step of every call, a store result either raised or converted.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversions.h"
#include "core_storage.h"
#include "morvalen_storage/error.h"

namespace morvalen_python {

// Keyword lists for PyArg_ParseTupleAndKeywords, which takes char**.
template <size_t N>
char** kwlist(const char* (&names)[N]) {
  return const_cast<char**>(names);
}

// The UTF-8 views of str arguments parsed with "U"; false with the error
// set when one does not encode.
template <typename... Views>
bool text_args(std::pair<PyObject*, std::string_view*> first, Views... rest) {
  auto view = str_view(first.first);
  if (!view) return false;
  *first.second = *view;
  if constexpr (sizeof...(rest) == 0) {
    return true;
  } else {
    return text_args(rest...);
  }
}

// Raises the store's error, or converts the value with `convert`.
template <typename T, typename Convert>
PyObject* finish(std::expected<T, morvalen_storage::StorageError>&& result, Convert&& convert) {
  if (!result) return to_pyerr(result.error());
  return convert(std::move(*result));
}

// For store operations without a value.
inline PyObject* finish_none(std::expected<void, morvalen_storage::StorageError>&& result) {
  if (!result) return to_pyerr(result.error());
  Py_RETURN_NONE;
}

inline PyObject* bool_result(bool b) { return PyBool_FromLong(b ? 1 : 0); }
inline PyObject* int_result(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* uint_result(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* optional_bytes_result(std::optional<std::string>&& v) {
  if (!v) Py_RETURN_NONE;
  return bytes_from(*v);
}
inline PyObject* str_list(const std::vector<std::string>& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* item = str_from(names[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Shared access, then the text of the db and coll arguments, in that
// order; ok() is false with the Python error set when either fails.
class NsAccess {
 public:
  NsAccess(PyObject* self, PyObject* db_o, PyObject* coll_o)
      : access_(self, Access::Kind::kShared) {
    ok_ = access_.ok() && text_args(std::pair{db_o, &db}, std::pair{coll_o, &coll});
  }

  bool ok() const { return ok_; }
  morvalen_storage::Storage& store() { return access_.store(); }

  std::string_view db;
  std::string_view coll;

 private:
  Access access_;
  bool ok_ = false;
};

// The body of a method whose arguments are two str alone, named as `kw`
// says (format "UU:<name>"): parses them, takes shared access and returns
// `call(store, first, second)`.
template <typename Call>
PyObject* two_text_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                          const char** kw, Call&& call) {
  PyObject *first_o, *second_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &first_o,
                                   &second_o)) {
    return nullptr;
  }
  NsAccess ns(self, first_o, second_o);
  if (!ns.ok()) return nullptr;
  return call(ns.store(), ns.db, ns.coll);
}

// The same for the usual (db, coll).
template <typename Call>
PyObject* db_coll_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                         Call&& call) {
  static const char* kw[] = {"db", "coll", nullptr};
  return two_text_method(self, args, kwargs, format, kw, std::forward<Call>(call));
}

}  // namespace morvalen_python
