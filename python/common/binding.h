// What both extension modules share at the Python edge: the per-object
// borrow flag, raising RuntimeError with a text, UTF-8 text as str, adding
// a module attribute, and method pointers in the form PyMethodDef wants.
//
// Every function here runs with the interpreter lock held; those returning
// a PyObject* report failure by returning null with a Python error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

namespace morvalen_python {

// Shared or exclusive access to the object whose flag `borrows` is (the
// count of shared holders, or -1 while one holds exclusive access), for
// the life of the guard. When it cannot be taken, ok() is false and
// RuntimeError is set: "Already borrowed" for exclusive access while any
// access is held, "Already mutably borrowed" for shared access while
// exclusive access is held.
class Borrow {
 public:
  enum class Kind { kShared, kExclusive };
  Borrow(int64_t& borrows, Kind kind);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  bool ok() const { return taken_; }

 private:
  int64_t& borrows_;
  Kind kind_;
  bool taken_ = false;
};

// A new str from UTF-8 text; bytes that are not UTF-8 are kept as
// surrogates.
PyObject* str_from(std::string_view text);

// Sets `type` with `message` as its text; null.
PyObject* raise_text(PyObject* type, std::string_view message);
// RuntimeError with `message`; null.
inline PyObject* raise_runtime(std::string_view message) {
  return raise_text(PyExc_RuntimeError, message);
}

// Adds `value` (a new reference, or null after a failure, which is passed
// on) to `module` under `name`, and appends the name to `all` when given.
// 0 on success, -1 with the error set.
int add_attribute(PyObject* module, const char* name, PyObject* value, PyObject* all = nullptr);

// A function of any C signature as the PyCFunction a method table holds.
template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace morvalen_python
