// The part both server classes share: an object holding a running-server
// handle, the bound host text and port and the borrow flag, and the
// methods and properties that only touch those.
//
// `Handle` owns a running server (a std::optional or std::unique_ptr of
// it): it is movable, tests true while it holds one, has `->stop()`
// (blocking, run without the interpreter lock) and `reset()`, and a
// server released while still running is stopped then.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "binding.h"
#include "handle.h"

namespace morvalen_python {

template <typename Handle>
struct ServerObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  std::string host;  // the bound IP address as text
  Handle server;     // holds a server from construction until stop
  uint16_t port;
  int64_t borrows;  // see Borrow
};

template <typename Handle>
struct ServerMethods {
  using Object = ServerObject<Handle>;

  static Object* as(PyObject* self) { return reinterpret_cast<Object*>(self); }

  // A new object of `type` holding `server`; null with the error set when
  // it cannot be made, in which case the server is released (and so
  // stopped) here.
  static PyObject* create(PyTypeObject* type, Handle server, std::string host, uint16_t port) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Object* obj = as(self);
    new (&obj->host) std::string(std::move(host));
    new (&obj->server) Handle(std::move(server));
    obj->port = port;
    obj->borrows = 0;
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Object* obj = as(self);
    // A server still running stops here, without the interpreter lock:
    // its drain may wait for statements that other Python threads (a
    // client in this process) have to finish.
    if (obj->server) {
      PyThreadState* thread = PyEval_SaveThread();
      obj->server.reset();
      PyEval_RestoreThread(thread);
    }
    obj->server.~Handle();
    obj->host.~basic_string();
    type->tp_free(self);
    Py_DECREF(type);
  }

  static PyObject* stop(PyObject* self, PyObject*) {
    Object* obj = as(self);
    Borrow borrow(obj->borrows, Borrow::Kind::kExclusive);
    if (!borrow.ok()) return nullptr;
    if (!obj->server) Py_RETURN_NONE;
    Handle server(std::move(obj->server));
    obj->server.reset();
    // The server's threads end without Python; other Python threads run
    // meanwhile. The handle is released here too: what it still holds (the
    // store, whose close checkpoints) is let go without the lock.
    PyThreadState* thread = PyEval_SaveThread();
    server->stop();
    server.reset();
    PyEval_RestoreThread(thread);
    Py_RETURN_NONE;
  }

  static PyObject* enter(PyObject* self, PyObject*) {
    Borrow borrow(as(self)->borrows, Borrow::Kind::kShared);
    if (!borrow.ok()) return nullptr;
    return Py_NewRef(self);
  }

  static PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
    PyObject *exc_type, *exc_value, *traceback;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kw),
                                     &exc_type, &exc_value, &traceback)) {
      return nullptr;
    }
    PyObject* stopped = stop(self, nullptr);
    if (stopped == nullptr) return nullptr;
    Py_DECREF(stopped);
    Py_RETURN_FALSE;  // an exception of the with-block goes on
  }

  // A property body under shared access.
  template <typename Body>
  static PyObject* read_property(PyObject* self, Body&& body) {
    Object* obj = as(self);
    Borrow borrow(obj->borrows, Borrow::Kind::kShared);
    if (!borrow.ok()) return nullptr;
    return body(*obj);
  }

  static PyObject* get_address(PyObject* self, void*) {
    return read_property(self, [](Object& obj) { return address_tuple(obj.host, obj.port); });
  }

  static PyObject* get_version(PyObject* self, void*) {
    return read_property(self, [](Object&) { return version_str(); });
  }
};

// The context-manager entries both classes carry in their method tables.
template <typename Methods>
PyMethodDef enter_method() {
  return {"__enter__", as_cfunction(Methods::enter), METH_NOARGS, "__enter__($self, /)\n--\n\n"};
}
template <typename Methods>
PyMethodDef exit_method() {
  return {"__exit__", as_cfunction(Methods::exit), METH_VARARGS | METH_KEYWORDS,
          "__exit__($self, /, _exc_type, _exc_value, _traceback)\n--\n\n"};
}

}  // namespace morvalen_python
