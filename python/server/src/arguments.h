// Constructor arguments as PyArg_ParseTupleAndKeywords "O&" converters.
//
// Each converter fills one slot that names its class and parameter, so a
// value of the wrong type raises TypeError in the interpreter's own
// wording with the parameter's name ("CoreServer() argument 'host' must be
// str, not None"), an integer outside its range raises OverflowError, and
// a str holding a NUL character raises ValueError.
// A slot keeps its default when the argument is absent; an optional slot
// also keeps it when the argument is None.
//
// Every function here runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"

namespace morvalen_python {

struct Param {
  const char* function;  // "CoreServer"
  const char* name;      // "host"
};

struct StrArg {
  Param param;
  std::string value;
};

struct OptionalStrArg {
  Param param;
  std::optional<std::string> value;
};

// Only True and False: an int is not taken for a flag.
struct BoolArg {
  Param param;
  bool value = false;
};

struct OptionalBoolArg {
  Param param;
  std::optional<bool> value;
};

// An int (or an object with __index__) from 0 to `max`.
struct UnsignedArg {
  Param param;
  uint64_t max = 0;
  uint64_t value = 0;
};

struct OptionalUnsignedArg {
  Param param;
  uint64_t max = 0;
  std::optional<uint64_t> value;
};

// None (an empty list) or a sequence of str that is not itself a str or
// bytes, such as a list or a tuple.
struct OptionalStrListArg {
  Param param;
  std::vector<std::string> value;
};

int convert_str(PyObject* obj, void* slot);
int convert_optional_str(PyObject* obj, void* slot);
int convert_bool(PyObject* obj, void* slot);
int convert_optional_bool(PyObject* obj, void* slot);
int convert_unsigned(PyObject* obj, void* slot);
int convert_optional_unsigned(PyObject* obj, void* slot);
int convert_optional_str_list(PyObject* obj, void* slot);

}  // namespace morvalen_python
