// The _morvalen_storage extension module: class CoreStorage and exception
// EngineFallback. Multi-phase initialisation with one execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding.h"
#include "conversions.h"
#include "core_storage.h"

namespace morvalen_python {
namespace {

// Set as __doc__ by exec_module; the doc field of kModule stays null.
constexpr const char* kModuleDoc =
    "Core storage layer for MorvalenDB: WiredTiger-backed collections, documents, indexes and "
    "oplog behind the BSON byte seam.";

// Runs once for each module object created. Any step that fails returns -1 with the Python error
// set, and the import fails.
int exec_module(PyObject* module) {
  if (add_attribute(module, "__doc__", PyUnicode_FromString(kModuleDoc)) != 0) return -1;
  if (add_attribute(module, "CoreStorage", make_core_storage_type(module)) != 0) return -1;
  PyObject* fallback = engine_fallback();
  if (fallback == nullptr) return -1;
  return PyModule_AddObjectRef(module, "EngineFallback", fallback);
}

// Without a create slot the interpreter makes an ordinary module object itself, then calls
// exec_module on it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 means no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_morvalen_storage",
    nullptr,
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvalen_python

// Returns the definition, not a module. The suffix must match the import name.
PyMODINIT_FUNC PyInit__morvalen_storage(void) {
  return PyModuleDef_Init(&morvalen_python::kModule);
}
