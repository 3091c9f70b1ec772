// The CoreStorage class: one open store owned by one Python object, and
// the access rule its methods follow.
//
// Access: every method but the three oplog setters takes shared access for
// its duration; the setters take exclusive access. Both are taken and
// released with the interpreter lock held, and only wait_for_oplog lets
// the lock go while it holds shared access, so the one conflict possible
// is a setter called while another thread waits in wait_for_oplog: the
// setter raises RuntimeError "Already borrowed" and changes nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "binding.h"
#include "morvalen_storage/storage.h"

namespace morvalen_python {

struct CoreStorageObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  // Owned by this object alone; released (and the store closed) when the
  // object is.
  std::shared_ptr<morvalen_storage::Storage> store;
  int64_t borrows;  // the borrow flag (see Borrow)
};

// Shared or exclusive access for the life of the guard. When taking it
// fails, ok() is false and RuntimeError is set.
class Access {
 public:
  using Kind = Borrow::Kind;
  Access(PyObject* self, Kind kind);

  bool ok() const { return borrow_.ok(); }
  morvalen_storage::Storage& store() { return *self_->store; }

 private:
  CoreStorageObject* self_;
  Borrow borrow_;
};

// The type object of the class, built from its spec for `module`.
PyObject* make_core_storage_type(PyObject* module);

// The method tables, each ended by a null entry: collections, reads,
// profiling and the oplog; batch writes; indexes and TTL expiry; drops and
// renames; single documents, users and roles.
extern PyMethodDef kCollectionMethods[];
extern PyMethodDef kWriteMethods[];
extern PyMethodDef kIndexMethods[];
extern PyMethodDef kDropMethods[];
extern PyMethodDef kDocumentMethods[];

}  // namespace morvalen_python
