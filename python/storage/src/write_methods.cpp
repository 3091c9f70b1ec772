// CoreStorage methods that write sets of documents: the batch insert, and
// update and delete by filter.
#include "conversions.h"
#include "core_storage.h"
#include "method_support.h"

namespace morvalen_python {

using morvalen_core::BsonDocument;
using morvalen_storage::StorageError;

namespace {

// The documents are copied out of Python objects first, then handed over in one store call, so a
// bad item anywhere in `docs` means that nothing is inserted.
PyObject* insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "docs", "ordered", nullptr};
  // Only `ordered` is optional, so only it needs a starting value.
  PyObject *db_o, *coll_o, *docs_o, *ordered = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUO|O!:insert", kwlist(kw), &db_o, &coll_o,
                                   &docs_o, &PyBool_Type, &ordered)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  // Any sequence of bytes objects but a str, which would be a sequence of
  // characters.
  if (PyUnicode_Check(docs_o)) {
    PyErr_SetString(PyExc_TypeError, "argument 'docs' must be a sequence of bytes, not str");
    return nullptr;
  }
  // Gives a new reference: to `docs` itself when it is a list or tuple, otherwise to a new list of
  // its items. Every exit from here to the end of the loop must release it.
  PyObject* seq = PySequence_Fast(docs_o, "argument 'docs' must be a sequence of bytes");
  if (seq == nullptr) return nullptr;
  std::vector<std::string> docs;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  docs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A borrowed reference, valid only while `seq` is held.
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyBytes_Check(item)) {
      // Formatted before `seq` is released, as the type name is read from the item. For [b"a", 3]
      // the message names item 1 and int.
      PyErr_Format(PyExc_TypeError, "argument 'docs' item %zd must be bytes, not %.50s", i,
                   Py_TYPE(item)->tp_name);
      Py_DECREF(seq);
      return nullptr;
    }
    docs.emplace_back(bytes_view(item));
  }
  // Possible before the store call because `docs` now holds its own copy of every document.
  Py_DECREF(seq);
  using Outcome = std::pair<uint64_t, std::vector<BsonDocument>>;
  return finish(ns.store().insert(ns.db, ns.coll, std::move(docs), ordered == Py_True),
                [](Outcome&& outcome) -> PyObject* {
                  // Per-document failures are part of the result, not exceptions; an insert that
                  // returns normally may still carry write errors in its second item.
                  PyObject* errors = encoded_doc_list(outcome.second);
                  if (errors == nullptr) return nullptr;
                  // The cast matches what "K" reads from the variable arguments, as uint64_t may
                  // be a different type. "N" hands `errors` to the tuple, so it is not released
                  // here.
                  return Py_BuildValue("(KN)", static_cast<unsigned long long>(outcome.first),
                                       errors);
                });
}

// Both flags are required and must be real bools, each "O!" taking PyBool_Type before its target.
// The filter is decoded before the update, so a malformed filter is reported first.
PyObject* update_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db",    "coll",   "filter_bytes", "update_bytes",
                             "multi", "upsert", nullptr};
  PyObject *db_o, *coll_o, *filter_o, *update_o, *multi, *upsert;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUSSO!O!:update_matching", kwlist(kw), &db_o,
                                   &coll_o, &filter_o, &update_o, &PyBool_Type, &multi,
                                   &PyBool_Type, &upsert)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  auto filter = decode_doc(filter_o);
  if (!filter) return nullptr;
  auto update = decode_doc(update_o);
  if (!update) return nullptr;
  return finish(
      ns.store().update_matching(ns.db, ns.coll, *filter, *update, multi == Py_True,
                                 upsert == Py_True, {}, BsonDocument{}, nullptr, nullptr, false),
      [](morvalen_storage::UpdateOutcome&& outcome) {
        // The outcome goes back as one encoded document instead of a tuple. upserted_id is
        // appended only when the store supplies one, so callers test for the key and should not
        // expect a null value.
        BsonDocument doc;
        doc.append("matched", static_cast<int64_t>(outcome.matched));
        doc.append("modified", static_cast<int64_t>(outcome.modified));
        if (outcome.upserted_id) doc.append("upserted_id", *outcome.upserted_id);
        return encode_doc(doc);
      });
}

// `limit` has no default for the caller: no "|" appears in the format, so leaving it out raises
// TypeError and the 0 below is only an initial value. The docstring gives 0 the meaning of no
// limit.
PyObject* delete_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "filter_bytes", "limit", nullptr};
  PyObject *db_o, *coll_o, *filter_o;
  size_t limit = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUSO&:delete_matching", kwlist(kw), &db_o,
                                   &coll_o, &filter_o, convert_usize, &limit)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  auto filter = decode_doc(filter_o);
  if (!filter) return nullptr;
  return finish(ns.store().delete_matching(ns.db, ns.coll, *filter, limit, BsonDocument{}, nullptr),
                uint_result);
}

}  // namespace

// Ends with the null entry at which all_methods() stops copying.
PyMethodDef kWriteMethods[] = {
    {"insert", as_cfunction(insert), METH_VARARGS | METH_KEYWORDS,
     "insert($self, db, coll, docs, ordered=True)\n--\n\n"
     "Insert a batch of documents; (inserted, write errors)."},
    {"update_matching", as_cfunction(update_matching), METH_VARARGS | METH_KEYWORDS,
     "update_matching($self, db, coll, filter_bytes, update_bytes, multi, upsert)\n--\n\n"
     "Update matching documents; {matched, modified, upserted_id when one was inserted}."},
    {"delete_matching", as_cfunction(delete_matching), METH_VARARGS | METH_KEYWORDS,
     "delete_matching($self, db, coll, filter_bytes, limit)\n--\n\n"
     "Delete matching documents (every one for a limit of 0); the number deleted."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvalen_python
