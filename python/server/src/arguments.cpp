#include "arguments.h"

#include <limits>
#include <string_view>

namespace morvalen_python {

namespace {

// TypeError "<function>() argument '<name>' must be <expected>, not <type>".
int wrong_type(const Param& param, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.50s", param.function,
               param.name, expected, obj == Py_None ? "None" : Py_TYPE(obj)->tp_name);
  return 0;
}

// The UTF-8 text of a str. A NUL is refused: every text here ends up as a
// C string (a path, a host name), where it would silently cut the value
// short and name another file or host.
bool utf8(const Param& param, PyObject* obj, std::string* out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return false;  // a lone surrogate: UnicodeEncodeError
  std::string_view view(text, static_cast<size_t>(size));
  if (view.find('\0') != std::string_view::npos) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s': embedded null character", param.function,
                 param.name);
    return false;
  }
  out->assign(view);
  return true;
}

// The integer of `obj` in 0..max; TypeError for a non-integer, OverflowError
// outside the range.
bool unsigned_in_range(const Param& param, uint64_t max, PyObject* obj, uint64_t* out) {
  if (!PyIndex_Check(obj)) {
    wrong_type(param, "int", obj);
    return false;
  }
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  int overflow = 0;
  const long long as_signed = PyLong_AsLongLongAndOverflow(index, &overflow);
  bool ok = false;
  uint64_t v = 0;
  if (as_signed == -1 && overflow == 0 && PyErr_Occurred()) {
    Py_DECREF(index);
    return false;
  }
  if (overflow > 0) {
    // Beyond a signed 64-bit integer: read it as unsigned, which fails past
    // 2^64-1.
    const unsigned long long wide = PyLong_AsUnsignedLongLong(index);
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      v = wide;
      ok = true;
    } else {
      PyErr_Clear();
    }
  } else if (overflow == 0 && as_signed >= 0) {
    v = static_cast<uint64_t>(as_signed);
    ok = true;
  }
  Py_DECREF(index);
  if (!ok || v > max) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be between 0 and %llu",
                 param.function, param.name, static_cast<unsigned long long>(max));
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int convert_str(PyObject* obj, void* slot) {
  auto* arg = static_cast<StrArg*>(slot);
  if (!PyUnicode_Check(obj)) return wrong_type(arg->param, "str", obj);
  return utf8(arg->param, obj, &arg->value) ? 1 : 0;
}

int convert_optional_str(PyObject* obj, void* slot) {
  auto* arg = static_cast<OptionalStrArg*>(slot);
  if (obj == Py_None) return 1;
  if (!PyUnicode_Check(obj)) return wrong_type(arg->param, "str or None", obj);
  std::string text;
  if (!utf8(arg->param, obj, &text)) return 0;
  arg->value = std::move(text);
  return 1;
}

int convert_bool(PyObject* obj, void* slot) {
  auto* arg = static_cast<BoolArg*>(slot);
  if (!PyBool_Check(obj)) return wrong_type(arg->param, "bool", obj);
  arg->value = obj == Py_True;
  return 1;
}

int convert_optional_bool(PyObject* obj, void* slot) {
  auto* arg = static_cast<OptionalBoolArg*>(slot);
  if (obj == Py_None) return 1;
  if (!PyBool_Check(obj)) return wrong_type(arg->param, "bool or None", obj);
  arg->value = obj == Py_True;
  return 1;
}

int convert_unsigned(PyObject* obj, void* slot) {
  auto* arg = static_cast<UnsignedArg*>(slot);
  return unsigned_in_range(arg->param, arg->max, obj, &arg->value) ? 1 : 0;
}

int convert_optional_unsigned(PyObject* obj, void* slot) {
  auto* arg = static_cast<OptionalUnsignedArg*>(slot);
  if (obj == Py_None) return 1;
  uint64_t v = 0;
  if (!unsigned_in_range(arg->param, arg->max, obj, &v)) return 0;
  arg->value = v;
  return 1;
}

int convert_optional_str_list(PyObject* obj, void* slot) {
  auto* arg = static_cast<OptionalStrListArg*>(slot);
  if (obj == Py_None) return 1;
  // A str is a sequence of str itself: taken whole it would become one
  // name per character.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
      !PySequence_Check(obj)) {
    return wrong_type(arg->param, "a sequence of str or None", obj);
  }
  PyObject* items = PySequence_Fast(obj, "");
  if (items == nullptr) return 0;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' items must be str, not %.50s",
                   arg->param.function, arg->param.name,
                   item == Py_None ? "None" : Py_TYPE(item)->tp_name);
      Py_DECREF(items);
      return 0;
    }
    std::string text;
    if (!utf8(arg->param, item, &text)) {
      Py_DECREF(items);
      return 0;
    }
    names.push_back(std::move(text));
  }
  Py_DECREF(items);
  arg->value = std::move(names);
  return 1;
}

}  // namespace morvalen_python
