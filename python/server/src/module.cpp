// The _morvalen_server extension module: classes CoreServer and PgServer,
// the version and whether the SQL server class is built in. Multi-phase initialisation
// with one execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding.h"
#include "core_server.h"
#include "handle.h"
#include "pg_server.h"

namespace morvalen_python {
namespace {

constexpr const char* kModuleDoc =
    "Embedded lifecycle handle for the MorvalenDB document server: it starts and stops an\n"
    "in-process, WiredTiger-backed server that MongoDB-protocol clients reach over TCP.\n"
    "Python is only the launcher; it is never in the request path.";

// The SQL server class is part of this build.
constexpr bool kHasPgServer = true;

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "__all__", all);
  Py_DECREF(all);  // the module holds it now
  if (added != 0) return -1;
  if (add_attribute(module, "__doc__", PyUnicode_FromString(kModuleDoc), all) != 0) return -1;
  if (add_attribute(module, "__version__", version_str(), all) != 0) return -1;
  if (add_attribute(module, "CoreServer", make_core_server_type(module), all) != 0) return -1;
  if (add_attribute(module, "PgServer", make_pg_server_type(module), all) != 0) return -1;
  return add_attribute(module, "HAS_PGSERVER", PyBool_FromLong(kHasPgServer ? 1 : 0), all);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_morvalen_server",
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

PyMODINIT_FUNC PyInit__morvalen_server(void) { return PyModuleDef_Init(&morvalen_python::kModule); }
