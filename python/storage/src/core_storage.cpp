#include "core_storage.h"

#include <new>
#include <string>
#include <vector>

#include "conversions.h"

namespace morvalen_python {

using morvalen_storage::Storage;
using morvalen_storage::StorageError;

namespace {

constexpr const char* kClassDoc =
    "CoreStorage(home)\n--\n\n"
    "A WiredTiger-backed MorvalenDB storage handle (the Core `Storage`).";

// A new instance of `type` owning the store opened at `home` with `config`
// (the built-in configuration when none); null with the store's error
// raised when it does not open.
PyObject* open_instance(PyTypeObject* type, std::string_view home,
                        std::optional<std::string_view> config) {
  auto opened = config ? Storage::open_with_config(home, *config) : Storage::open(home);
  if (!opened) return to_pyerr(opened.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<CoreStorageObject*>(self);
  new (&obj->store) std::shared_ptr<Storage>(std::move(*opened));
  obj->borrows = 0;
  return self;
}

PyObject* core_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"home", nullptr};
  PyObject* home = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:CoreStorage", const_cast<char**>(kw), &home)) {
    return nullptr;
  }
  auto path = str_view(home);
  if (!path) return nullptr;
  return open_instance(type, *path, std::nullopt);
}

void core_storage_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<CoreStorageObject*>(self);
  // Closes the store here, on the releasing thread, with the lock held:
  // background threads joined, oplog state written, final checkpoint.
  obj->store.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* open_with_config(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"home", "config", nullptr};
  PyObject* home = nullptr;
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:open_with_config", const_cast<char**>(kw),
                                   &home, &config)) {
    return nullptr;
  }
  auto path = str_view(home);
  if (!path) return nullptr;
  auto text = str_view(config);
  if (!text) return nullptr;
  // Bound to the class itself when the class was made (see below).
  return open_instance(reinterpret_cast<PyTypeObject*>(cls), *path, *text);
}

PyMethodDef kOpenWithConfig = {
    "open_with_config",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_with_config)),
    METH_VARARGS | METH_KEYWORDS,
    "open_with_config(home, config)\n--\n\nOpen with an explicit WiredTiger config string."};

// Every method family in one table, ended by a null entry; it lives as
// long as the process, as the type objects refer to it.
PyMethodDef* all_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> out;
    for (PyMethodDef* family :
         {kCollectionMethods, kWriteMethods, kIndexMethods, kDropMethods, kDocumentMethods}) {
      for (PyMethodDef* m = family; m->ml_name != nullptr; ++m) out.push_back(*m);
    }
    out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return table.data();
}

}  // namespace

Access::Access(PyObject* self, Kind kind)
    : self_(reinterpret_cast<CoreStorageObject*>(self)), borrow_(self_->borrows, kind) {}

PyObject* make_core_storage_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(core_storage_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(core_storage_dealloc)},
      {Py_tp_methods, all_methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "_morvalen_storage.CoreStorage",
      static_cast<int>(sizeof(CoreStorageObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return nullptr;
  // A static method whose bound object is the class, so it can make
  // instances of it without reaching for module state.
  PyObject* function = PyCFunction_NewEx(&kOpenWithConfig, type, nullptr);
  if (function == nullptr) {
    Py_DECREF(type);
    return nullptr;
  }
  PyObject* method = PyStaticMethod_New(function);
  Py_DECREF(function);
  if (method == nullptr) {
    Py_DECREF(type);
    return nullptr;
  }
  PyTypeObject* as_type = reinterpret_cast<PyTypeObject*>(type);
  int rc = PyDict_SetItemString(as_type->tp_dict, "open_with_config", method);
  Py_DECREF(method);
  if (rc != 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(as_type);
  return type;
}

}  // namespace morvalen_python
