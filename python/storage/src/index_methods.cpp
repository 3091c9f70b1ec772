// CoreStorage methods that build and drop indexes and expire documents by
// their TTL indexes.
#include "conversions.h"
#include "core_storage.h"
#include "method_support.h"

namespace morvalen_python {

namespace {

using Kind = Access::Kind;

// The key specification and the options arrive as BSON bytes and are decoded here, in contrast to
// insert_one, which leaves decoding to the store. Malformed bytes therefore fail before the store
// is called.
PyObject* create_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "name", "key_spec_bytes", "options_bytes", nullptr};
  PyObject *db_o, *coll_o, *name_o, *key_o, *options_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUSS:create_index", kwlist(kw), &db_o, &coll_o,
                                   &name_o, &key_o, &options_o)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  std::string_view name;
  // The order of the test matters: when `ns` has failed its Python error is already set, and the
  // short circuit keeps text_args from running on top of it.
  if (!ns.ok() || !text_args(std::pair{name_o, &name})) return nullptr;
  // Decoded before the options, so when both are malformed the error concerns the key. Both
  // results are locals that stay alive through the create_index call.
  auto key = decode_doc(key_o);
  if (!key) return nullptr;
  auto options = decode_doc(options_o);
  if (!options) return nullptr;
  return finish(ns.store().create_index(ns.db, ns.coll, name, *key, *options), bool_result);
}

// Checks `ns` and the index name in the same order as create_index. The store's bool comes back
// unchanged, so a missing index gives False.
PyObject* drop_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "name", nullptr};
  PyObject *db_o, *coll_o, *name_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUU:drop_index", kwlist(kw), &db_o, &coll_o,
                                   &name_o)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  std::string_view name;
  if (!ns.ok() || !text_args(std::pair{name_o, &name})) return nullptr;
  return finish(ns.store().drop_index(ns.db, ns.coll, name), bool_result);
}

// Returns a count and not a bool: 0 means that nothing was dropped, which is no error.
PyObject* drop_all_indexes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return db_coll_method(
      self, args, kwargs, "UU:drop_all_indexes",
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view coll) {
        return finish(store.drop_all_indexes(db, coll), uint_result);
      });
}

// The clock is the caller's: now_millis is passed to the store as given and no time is read here,
// so a test can choose any moment. "L" requires an int, so a float such as time.time() * 1000
// raises TypeError and must be converted first.
PyObject* prune_ttl(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "now_millis", nullptr};
  PyObject *db_o, *coll_o;
  long long now = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUL:prune_ttl", kwlist(kw), &db_o, &coll_o,
                                   &now)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  return finish(ns.store().prune_ttl(ns.db, ns.coll, now), uint_result);
}

// There is no namespace to decode, so this takes Access directly and has no text errors. The
// single count returned does not say which collections lost documents.
PyObject* prune_ttl_all_collections(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"now_millis", nullptr};
  long long now = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:prune_ttl_all_collections", kwlist(kw), &now)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().prune_ttl_all_collections(now), uint_result);
}

}  // namespace

// Copied by all_methods() until the null name, so new entries go above it.
PyMethodDef kIndexMethods[] = {
    {"create_index", as_cfunction(create_index), METH_VARARGS | METH_KEYWORDS,
     "create_index($self, db, coll, name, key_spec_bytes, options_bytes)\n--\n\n"
     "Build an index; False when the same index already exists."},
    {"drop_index", as_cfunction(drop_index), METH_VARARGS | METH_KEYWORDS,
     "drop_index($self, db, coll, name)\n--\n\nDrop an index; False when there was none."},
    {"drop_all_indexes", as_cfunction(drop_all_indexes), METH_VARARGS | METH_KEYWORDS,
     "drop_all_indexes($self, db, coll)\n--\n\nDrop every index but _id_; the number dropped."},
    {"prune_ttl", as_cfunction(prune_ttl), METH_VARARGS | METH_KEYWORDS,
     "prune_ttl($self, db, coll, now_millis)\n--\n\n"
     "Delete the collection's expired documents; the number deleted."},
    {"prune_ttl_all_collections", as_cfunction(prune_ttl_all_collections),
     METH_VARARGS | METH_KEYWORDS,
     "prune_ttl_all_collections($self, now_millis)\n--\n\n"
     "Delete expired documents everywhere; the number deleted."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvalen_python
