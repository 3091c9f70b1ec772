// The PgServer class: the SQL server running in this process over a store
// it opens and hands over, owned by one Python object.
//
// The object owns the running SQL server, which owns the store: Python
// never holds a reference to it, so the store's final checkpoint runs when
// stop (or the release of the object) lets the server go.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvalen_python {

// The type object of the class, built from its spec for `module`.
PyObject* make_pg_server_type(PyObject* module);

}  // namespace morvalen_python
