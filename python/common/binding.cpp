/*
 * Guards an object's borrow counter for a scope, and passes text, errors and module attributes to
 * Python while balancing the references involved.
 */
#include "binding.h"

namespace morvalen_python {

namespace {

constexpr const char* kAlreadyBorrowed = "Already borrowed";
constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

}  // namespace

Borrow::Borrow(int64_t& borrows, Kind kind) : borrows_(borrows), kind_(kind) {
  if (kind_ == Kind::kShared) {
    if (borrows_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
      return;
    }
    ++borrows_;
  } else {
    if (borrows_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
      return;
    }
    borrows_ = -1;
  }
  taken_ = true;
}

Borrow::~Borrow() {
  // A guard that was refused must leave the counter alone: a failed exclusive borrow over two
  // shared ones would otherwise reset 2 to 0.
  if (!taken_) return;
  if (kind_ == Kind::kShared) {
    --borrows_;
  } else {
    borrows_ = 0;
  }
}

PyObject* str_from(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyObject* raise_text(PyObject* type, std::string_view message) {
  PyObject* text = str_from(message);
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  // The error indicator holds its own reference.
  Py_DECREF(text);
  return nullptr;
}

int add_attribute(PyObject* module, const char* name, PyObject* value, PyObject* all) {
  if (value == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, name, value);
  // PyModule_AddObjectRef takes its own reference, so the one passed in is released here whether
  // or not the call succeeded.
  Py_DECREF(value);
  if (rc != 0 || all == nullptr) return rc;
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) return -1;
  rc = PyList_Append(all, text);
  Py_DECREF(text);
  return rc;
}

}  // namespace morvalen_python
