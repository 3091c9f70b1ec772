// The CoreServer class: a document server running in this process over a
// store it opens, owned by one Python object.
//
// The object owns the running-server handle; the store is held by the
// storage adapter inside the server's shared state and closes when the
// last holder lets go, after the handle is released. No Python code can
// reach the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvalen_python {

// The type object of the class, built from its spec for `module`.
PyObject* make_core_server_type(PyObject* module);

}  // namespace morvalen_python
