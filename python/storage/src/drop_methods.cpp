// CoreStorage methods that drop and rename collections and drop databases.
#include "conversions.h"
#include "core_storage.h"
#include "method_support.h"

namespace morvalen_python {

namespace {

using Kind = Access::Kind;

// The store's bool is returned as it is, so dropping a collection that does not exist gives False
// and raises nothing.
PyObject* drop_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return db_coll_method(
      self, args, kwargs, "UU:drop_collection",
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view coll) {
        return finish(store.drop_collection(db, coll), bool_result);
      });
}

// Unlike drop_collection it reports no bool: finish_none returns None on success, and a store
// error is raised.
PyObject* drop_database(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", nullptr};
  PyObject* db_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:drop_database", kwlist(kw), &db_o)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db;
  if (!text_args(std::pair{db_o, &db})) return nullptr;
  return finish_none(access.store().drop_database(db));
}

// A refused rename is an ordinary result, returned as (False, why), while a StorageError is
// raised. Callers therefore have to look at the first item of the tuple as well as handle
// exceptions.
PyObject* rename_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"src_db", "src_coll", "dst_db", "dst_coll", "drop_target", nullptr};
  PyObject *src_db_o, *src_coll_o, *dst_db_o, *dst_coll_o, *drop_target;
  // "O!" takes PyBool_Type and then drop_target, so this flag must be a real bool; that makes the
  // identity test against Py_True below exact.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUUO!:rename_collection", kwlist(kw), &src_db_o,
                                   &src_coll_o, &dst_db_o, &dst_coll_o, &PyBool_Type,
                                   &drop_target)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view src_db, src_coll, dst_db, dst_coll;
  // Encodes from left to right and stops at the first failure, leaving that argument's error set.
  if (!text_args(std::pair{src_db_o, &src_db}, std::pair{src_coll_o, &src_coll},
                 std::pair{dst_db_o, &dst_db}, std::pair{dst_coll_o, &dst_coll})) {
    return nullptr;
  }
  return finish(
      access.store().rename_collection(src_db, src_coll, dst_db, dst_coll, drop_target == Py_True),
      [](morvalen_storage::Storage::RenameOutcome&& outcome) -> PyObject* {
        // Built before the tuple so that a failure can return with nothing else to release.
        PyObject* message = nullptr;
        if (outcome.second) {
          message = str_from(*outcome.second);
          if (message == nullptr) return nullptr;
        } else {
          // "N" below takes over a reference, so None has to be an owned one here, just like the
          // string in the other branch.
          message = Py_NewRef(Py_None);
        }
        // "N" passes both references to the tuple without adding to them. An outcome of true with
        // no text gives (True, None); false with the text "x" gives (False, "x").
        return Py_BuildValue("(NN)", PyBool_FromLong(outcome.first ? 1 : 0), message);
      });
}

}  // namespace

// Read by all_methods() up to the null name; a method added after that entry would not reach the
// class.
PyMethodDef kDropMethods[] = {
    {"drop_collection", as_cfunction(drop_collection), METH_VARARGS | METH_KEYWORDS,
     "drop_collection($self, db, coll)\n--\n\nDrop a collection; False when there was none."},
    {"drop_database", as_cfunction(drop_database), METH_VARARGS | METH_KEYWORDS,
     "drop_database($self, db)\n--\n\nDrop every collection of a database."},
    {"rename_collection", as_cfunction(rename_collection), METH_VARARGS | METH_KEYWORDS,
     "rename_collection($self, src_db, src_coll, dst_db, dst_coll, drop_target)\n--\n\n"
     "Rename a collection; (True, None), or (False, why) when refused."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvalen_python
