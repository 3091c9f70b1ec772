// CoreStorage methods over collections, sets of documents, indexes,
// profiling, TTL expiry and the oplog, and the three oplog setters.
#include <algorithm>
#include <limits>

#include "conversions.h"
#include "core_storage.h"
#include "method_support.h"

namespace morvalen_python {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_storage::StorageError;

namespace {

using Kind = Access::Kind;

// The common shape "(db, coll)" with shared access and both names as text.
struct DbColl {
  // Both views borrow the text of the str arguments, so a DbColl must not outlive the call that
  // received them.
  std::string_view db;
  std::string_view coll;
};

// BODY is pasted into a lambda that captures nothing, so it sees the store and the two names but
// not self or the raw arguments. Stringizing NAME gives a format such as "UU:collection_exists",
// whose part after the colon names the function in argument errors. A comma in BODY must stand
// inside parentheses: braces do not shield it from the preprocessor, and it would split BODY into
// extra macro arguments.
#define MORVALEN_DB_COLL_METHOD(NAME, BODY)                                         \
  PyObject* NAME(PyObject* self, PyObject* args, PyObject* kwargs) {                \
    return db_coll_method(self, args, kwargs, "UU:" #NAME,                          \
                          [](morvalen_storage::Storage& store, std::string_view db, \
                             std::string_view coll) -> PyObject* {                  \
                            const DbColl n{db, coll};                               \
                            BODY                                                    \
                          });                                                       \
  }

// Shared access does not mean read-only: methods that write, such as prune_oplog and set_profile,
// ask for it too, and only the three oplog setters ask for exclusive access.
PyObject* list_databases(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().list_databases(), str_list);
}

PyObject* list_collections(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", nullptr};
  PyObject* db_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:list_collections", kwlist(kw), &db_o)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db;
  // The U unit has proved only that the object is a str. Taking its UTF-8 text can still fail, for
  // example for a lone surrogate, so it is a separate step with its own check.
  if (!text_args(std::pair{db_o, &db})) return nullptr;
  return finish(access.store().list_collections(db), str_list);
}

MORVALEN_DB_COLL_METHOD(collection_exists,
                        { return finish(store.collection_exists(n.db, n.coll), bool_result); })
MORVALEN_DB_COLL_METHOD(create_collection,
                        { return finish(store.create_collection(n.db, n.coll), bool_result); })
MORVALEN_DB_COLL_METHOD(get_collection_options, {
  return finish(store.get_collection_options(n.db, n.coll),
                [](BsonDocument&& doc) { return encode_doc(doc); });
})
MORVALEN_DB_COLL_METHOD(collection_is_capped,
                        { return finish(store.collection_is_capped(n.db, n.coll), bool_result); })
MORVALEN_DB_COLL_METHOD(collection_data_size,
                        { return finish(store.collection_data_size(n.db, n.coll), uint_result); })
MORVALEN_DB_COLL_METHOD(collection_uuid, {
  return finish(store.collection_uuid(n.db, n.coll), [](morvalen_storage::Uuid&& uuid) {
    // The UUID goes out as its raw bytes, not as text. The view only borrows them from uuid, which
    // is enough because bytes_from copies them into the new bytes object.
    return bytes_from(std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
  });
})
MORVALEN_DB_COLL_METHOD(list_indexes, {
  return finish(store.list_indexes(n.db, n.coll),
                [](std::vector<BsonDocument>&& specs) { return encoded_doc_list(specs); });
})
MORVALEN_DB_COLL_METHOD(index_sizes, {
  return finish(store.index_sizes(n.db, n.coll),
                [](BsonDocument&& doc) { return encode_doc(doc); });
})

PyObject* set_collection_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The keyword names, the units of the format string and the output pointers are matched by
  // position, so a new parameter has to be added at the same place in all three, before the
  // closing nullptr.
  static const char* kw[] = {"db", "coll", "opts_bytes", nullptr};
  PyObject *db_o, *coll_o, *opts_o;
  // S admits only bytes objects, and decode_doc relies on that: bytes_view reads the object with
  // macros that check no type.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUS:set_collection_options", kwlist(kw), &db_o,
                                   &coll_o, &opts_o)) {
    return nullptr;
  }
  NsAccess n(self, db_o, coll_o);
  if (!n.ok()) return nullptr;
  // Decoding comes before the store call, so malformed bytes raise ValueError and leave the stored
  // options as they were.
  auto opts = decode_doc(opts_o);
  if (!opts) return nullptr;
  return finish_none(n.store().set_collection_options(n.db, n.coll, *opts));
}

// (db, coll, filter_bytes) with the filter decoded.
struct FilterCall {
  DbColl n;
  // Empty until parse_filter_call has succeeded; the callers dereference it only after that
  // function returned true.
  std::optional<BsonDocument> filter;
};

// Returns true only when the arguments parsed, both names gave text and the filter decoded;
// otherwise false with the Python exception already set, and call may be partly filled. The format
// must describe two str objects and one bytes object, as in "UUS:find_matching", because the
// parser writes through the pointers that its units call for.
bool parse_filter_call(PyObject* args, PyObject* kwargs, const char* format, FilterCall& call) {
  static const char* kw[] = {"db", "coll", "filter_bytes", nullptr};
  PyObject *db_o, *coll_o, *filter_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist(kw), &db_o, &coll_o, &filter_o)) {
    return false;
  }
  if (!text_args(std::pair{db_o, &call.n.db}, std::pair{coll_o, &call.n.coll})) return false;
  call.filter = decode_doc(filter_o);
  return call.filter.has_value();
}

// The filter methods take access before they look at the arguments, the reverse of
// find_matching_with, so when both steps would fail the access error is the one raised. The
// matches arrive as encoded strings, which doc_list copies into bytes objects without decoding
// them.
PyObject* find_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  FilterCall call;
  if (!parse_filter_call(args, kwargs, "UUS:find_matching", call)) return nullptr;
  return finish(access.store().find_matching(call.n.db, call.n.coll, *call.filter), doc_list);
}

PyObject* count_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  FilterCall call;
  if (!parse_filter_call(args, kwargs, "UUS:count_matching", call)) return nullptr;
  return finish(access.store().count_matching(call.n.db, call.n.coll, *call.filter), uint_result);
}

// Returns the plan as the bytes of a BSON document. A collection scan yields just {kind:
// "COLLSCAN"}, so a caller has to look at kind before it reads index_name or the other fields,
// which are present only for IXSCAN.
PyObject* explain_plan(PyObject* self, PyObject* args, PyObject* kwargs) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  FilterCall call;
  if (!parse_filter_call(args, kwargs, "UUS:explain_plan", call)) return nullptr;
  using Plan = std::optional<morvalen_storage::IxscanPlan>;
  return finish(access.store().explain_plan(call.n.db, call.n.coll, *call.filter), [](Plan&& plan) {
    BsonDocument doc;
    if (!plan) {
      doc.append("kind", "COLLSCAN");
      return encode_doc(doc);
    }
    doc.append("kind", "IXSCAN");
    doc.append("index_name", plan->index);
    doc.append("key_pattern", plan->key_pattern);
    doc.append("direction", plan->direction);
    doc.append("sorted_by_index", plan->sorted_by_index);
    return encode_doc(doc);
  });
}

PyObject* find_matching_with(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db",        "coll",          "filter_bytes", "sort_bytes",
                             "hint_name", "hint_key_spec", nullptr};
  PyObject *db_o, *coll_o, *filter_o;
  // These start as null because the parser leaves the variables of omitted optional arguments
  // untouched, and the optional_* helpers below read null as absence.
  PyObject *sort_o = nullptr, *hint_name_o = nullptr, *hint_spec_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUS|OOO:find_matching_with", kwlist(kw), &db_o,
                                   &coll_o, &filter_o, &sort_o, &hint_name_o, &hint_spec_o)) {
    return nullptr;
  }
  NsAccess n(self, db_o, coll_o);
  if (!n.ok()) return nullptr;
  PyObject *sort_b, *hint_spec_b;
  std::optional<std::string_view> hint_name;
  // The types are checked before any BSON is decoded, so a wrong type is reported ahead of a
  // malformed filter.
  if (!optional_bytes(sort_o, "sort_bytes", &sort_b) ||
      !optional_str(hint_name_o, "hint_name", &hint_name) ||
      !optional_bytes(hint_spec_o, "hint_key_spec", &hint_spec_b)) {
    return nullptr;
  }
  auto filter = decode_doc(filter_o);
  if (!filter) return nullptr;
  // No sort stays an empty optional; the bytes of an empty document instead give a sort that is
  // present but has no fields.
  std::optional<BsonDocument> sort;
  if (sort_b != nullptr) {
    sort = decode_doc(sort_b);
    if (!sort) return nullptr;
  }
  // A name wins; the key specification is then never decoded.
  std::optional<morvalen_storage::Hint> hint;
  // With hint_name="a_1" and malformed bytes as hint_key_spec, the call goes on with the name and
  // raises nothing for the key specification. The specification must still be bytes or None, since
  // its type was checked above.
  if (hint_name) {
    hint = morvalen_storage::Hint::by_name(std::string(*hint_name));
  } else if (hint_spec_b != nullptr) {
    auto spec = decode_doc(hint_spec_b);
    if (!spec) return nullptr;
    hint = morvalen_storage::Hint::by_pattern(std::move(*spec));
  }
  return finish(
      n.store().find_matching_with(n.db, n.coll, *filter, sort, hint, nullptr, BsonDocument{}),
      doc_list);
}

PyObject* get_profile(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", nullptr};
  PyObject* db_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:get_profile", kwlist(kw), &db_o)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db;
  if (!text_args(std::pair{db_o, &db})) return nullptr;
  return finish(access.store().get_profile(db), [](BsonDocument&& doc) { return encode_doc(doc); });
}

PyObject* set_profile(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "level", "slowms", "sample_rate", nullptr};
  PyObject* db_o;
  int level = 0, slowms = 0;
  double sample_rate = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Uiid:set_profile", kwlist(kw), &db_o, &level,
                                   &slowms, &sample_rate)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db;
  if (!text_args(std::pair{db_o, &db})) return nullptr;
  return finish_none(access.store().set_profile(db, level, slowms, sample_rate));
}

// ---- Oplog and cluster time -------------------------------------------------

PyObject* read_oplog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"start_seq", "limit", nullptr};
  long long start = 0;
  size_t limit = 0;
  // O& takes two C arguments, a converter and the address it fills. convert_usize rejects a
  // negative limit with OverflowError, while the L unit lets start_seq be negative.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO&:read_oplog", kwlist(kw), &start,
                                   convert_usize, &limit)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  using Entries = std::vector<std::pair<int64_t, std::string>>;
  return finish(access.store().read_oplog(start, limit), [](Entries&& entries) -> PyObject* {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(entries.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
      // y# needs its length as Py_ssize_t, which is why conversions.h defines PY_SSIZE_T_CLEAN
      // ahead of Python.h and why the casts are here. The explicit length keeps a NUL byte inside
      // an entry from ending it early.
      PyObject* pair =
          Py_BuildValue("(Ly#)", static_cast<long long>(entries[i].first), entries[i].second.data(),
                        static_cast<Py_ssize_t>(entries[i].second.size()));
      if (pair == nullptr) {
        // Dropping the list also releases the tuples stored so far, because PyList_SET_ITEM handed
        // their references to it. Slots not yet filled are null and are skipped. If the third of
        // five fails, the first two go with the list.
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

PyObject* read_preimage(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"seq", nullptr};
  long long seq = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:read_preimage", kwlist(kw), &seq)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().read_preimage(seq), optional_bytes_result);
}

PyObject* oplog_tail_seq(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  // The tail comes straight from the store and not as a result that can carry an error, so it
  // skips finish, unlike the floor in oplog_floor_seq.
  return int_result(access.store().oplog_tail_seq());
}

PyObject* oplog_floor_seq(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().oplog_floor_seq(), int_result);
}

PyObject* wait_for_oplog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"after_seq", "timeout_ms", nullptr};
  long long after = 0;
  uint64_t timeout_ms = 0;
  // The timeout is unsigned, so -1 raises OverflowError and cannot serve as a request to wait
  // forever.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO&:wait_for_oplog", kwlist(kw), &after,
                                   convert_u64, &timeout_ms)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  auto& store = access.store();
  // Declared outside the block because Py_BEGIN_ALLOW_THREADS opens a brace scope that
  // Py_END_ALLOW_THREADS closes. Between the two the interpreter lock is not held, so the wait may
  // use only the C++ values gathered above and no Python object.
  int64_t tail = 0;
  // The one call that lets other Python threads run while it waits; it
  // keeps its shared access meanwhile.
  Py_BEGIN_ALLOW_THREADS tail = store.wait_for_oplog(after, timeout_ms);
  // int_result creates a Python object, so it has to come after the lock is held again. The caller
  // compares the number with after_seq: with after_seq=41, a result of 42 means a newer entry is
  // visible, and 41 means none is.
  Py_END_ALLOW_THREADS return int_result(tail);
}

// Shared access matters here: the waiting threads keep their own shared access while they sleep,
// so a request for exclusive access would conflict with the very calls this one is to wake.
PyObject* notify_oplog_waiters(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  access.store().notify_oplog_waiters();
  Py_RETURN_NONE;
}

PyObject* find_seq_for_ts(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"secs", "inc", nullptr};
  uint32_t secs = 0, inc = 0;
  // Both halves must fit in 32 bits; secs=4294967296 raises OverflowError instead of wrapping to
  // 0.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&:find_seq_for_ts", kwlist(kw), convert_u32,
                                   &secs, convert_u32, &inc)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().find_seq_for_ts(BsonTimestamp{secs, inc}), int_result);
}

PyObject* current_cluster_time(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  BsonTimestamp ts = access.store().current_cluster_time();
  // The k unit reads an unsigned long, whose width differs between platforms, so the casts make
  // the variadic arguments match the format.
  return Py_BuildValue("(kk)", static_cast<unsigned long>(ts.seconds),
                       static_cast<unsigned long>(ts.increment));
}

PyObject* emit_noop_heartbeat(PyObject* self, PyObject*) {
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  return finish(access.store().emit_noop_heartbeat(), int_result);
}

PyObject* prune_oplog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"now", nullptr};
  PyObject* now_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:prune_oplog", kwlist(kw), &now_o)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::optional<int64_t> now;
  // Absent and None both leave now empty, and the store is then called without a time. The O unit
  // checks no type, so that is done by hand; a bool passes as a subclass of int.
  if (now_o != nullptr && now_o != Py_None) {
    if (!PyLong_Check(now_o)) {
      PyErr_Format(PyExc_TypeError, "argument 'now' must be int or None, not %.50s",
                   Py_TYPE(now_o)->tp_name);
      return nullptr;
    }
    long long v = PyLong_AsLongLong(now_o);
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart:
    // now=-1 goes on to the store, now=2**63 raises OverflowError.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    now = v;
  }
  return finish(access.store().prune_oplog(now), uint_result);
}

PyObject* set_enable_oplog(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"on", nullptr};
  PyObject* on = nullptr;
  // O! with PyBool_Type admits only True and False, so 1 or None raises TypeError and the identity
  // test against Py_True below covers both cases.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:set_enable_oplog", kwlist(kw), &PyBool_Type,
                                   &on)) {
    return nullptr;
  }
  // Exclusive access cannot overlap the shared access of other calls, and a wait_for_oplog in
  // another thread holds its share for the whole wait.
  Access access(self, Kind::kExclusive);
  if (!access.ok()) return nullptr;
  access.store().set_oplog_enabled(on == Py_True);
  Py_RETURN_NONE;
}

PyObject* set_oplog_max_entries(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"n", nullptr};
  size_t n = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:set_oplog_max_entries", kwlist(kw),
                                   convert_usize, &n)) {
    return nullptr;
  }
  Access access(self, Kind::kExclusive);
  if (!access.ok()) return nullptr;
  // The pruner keeps the cap as a signed count; caps beyond it mean the
  // same as the largest one.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // n = 9223372036854775808, which is 2^63, is passed on as 9223372036854775807; cast without the
  // min it would turn negative. Comparing as uint64_t gives std::min one type whatever the width
  // of size_t.
  access.store().set_oplog_max_entries(static_cast<int64_t>(std::min<uint64_t>(n, kMax)));
  Py_RETURN_NONE;
}

PyObject* set_oplog_retention_seconds(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"secs", nullptr};
  long long secs = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:set_oplog_retention_seconds", kwlist(kw),
                                   &secs)) {
    return nullptr;
  }
  Access access(self, Kind::kExclusive);
  if (!access.ok()) return nullptr;
  access.store().set_oplog_retention_seconds(secs);
  Py_RETURN_NONE;
}

}  // namespace

// Builds one method table row, with the function name doubling as the Python name. CPython splits
// the text at the "--" line: list_collections gets the signature "($self, db)" and the rest as its
// __doc__. SIG is only text, so its names and defaults have to be kept in step by hand with the kw
// array of the function.
#define MORVALEN_METHOD(NAME, FLAGS, SIG, DOC) \
  { #NAME, as_cfunction(NAME), FLAGS, #NAME "(" SIG ")\n--\n\n" DOC }
// CPython picks the calling convention from these flags alone. A function with a kwargs parameter
// needs kKw and one with two parameters METH_NOARGS; a mismatch would call it with the wrong
// arguments.
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// Defined outside the unnamed namespace so that other source files can refer to it. CPython reads
// rows until the one with a null name, so that row stays last.
PyMethodDef kCollectionMethods[] = {
    MORVALEN_METHOD(list_databases, METH_NOARGS, "$self", "Database names."),
    MORVALEN_METHOD(list_collections, kKw, "$self, db", "Collection names of a database."),
    MORVALEN_METHOD(collection_exists, kKw, "$self, db, coll", "Whether the collection exists."),
    MORVALEN_METHOD(create_collection, kKw, "$self, db, coll",
                    "Create a collection; False when it already existed."),
    MORVALEN_METHOD(get_collection_options, kKw, "$self, db, coll",
                    "The collection's options document."),
    MORVALEN_METHOD(set_collection_options, kKw, "$self, db, coll, opts_bytes",
                    "Merge fields into the collection's options."),
    MORVALEN_METHOD(collection_is_capped, kKw, "$self, db, coll",
                    "Whether the collection is capped."),
    MORVALEN_METHOD(collection_data_size, kKw, "$self, db, coll",
                    "Sum of the documents' BSON sizes."),
    MORVALEN_METHOD(collection_uuid, kKw, "$self, db, coll", "The collection's 16-byte UUID."),
    MORVALEN_METHOD(find_matching, kKw, "$self, db, coll, filter_bytes",
                    "The documents matching a filter."),
    MORVALEN_METHOD(find_matching_with, kKw,
                    "$self, db, coll, filter_bytes, sort_bytes=None, hint_name=None, "
                    "hint_key_spec=None",
                    "The documents matching a filter, sorted, through a hinted index."),
    MORVALEN_METHOD(count_matching, kKw, "$self, db, coll, filter_bytes",
                    "The number of documents matching a filter."),
    MORVALEN_METHOD(explain_plan, kKw, "$self, db, coll, filter_bytes",
                    "The access path a find with this filter would take."),
    MORVALEN_METHOD(list_indexes, kKw, "$self, db, coll", "The index specifications."),
    MORVALEN_METHOD(index_sizes, kKw, "$self, db, coll", "Bytes of each index."),
    MORVALEN_METHOD(get_profile, kKw, "$self, db", "The profiling settings of a database."),
    MORVALEN_METHOD(set_profile, kKw, "$self, db, level, slowms, sample_rate",
                    "Store the profiling settings of a database."),
    MORVALEN_METHOD(read_oplog, kKw, "$self, start_seq, limit",
                    "(seq, entry) pairs from start_seq on, up to the visible tail."),
    MORVALEN_METHOD(read_preimage, kKw, "$self, seq", "The pre-image stored for a seq, or None."),
    MORVALEN_METHOD(oplog_tail_seq, METH_NOARGS, "$self", "The last seq minted."),
    MORVALEN_METHOD(oplog_floor_seq, METH_NOARGS, "$self", "The lowest seq still in the oplog."),
    MORVALEN_METHOD(wait_for_oplog, kKw, "$self, after_seq, timeout_ms",
                    "Wait for the oplog to pass after_seq; the visible tail seq."),
    MORVALEN_METHOD(notify_oplog_waiters, METH_NOARGS, "$self",
                    "Wake every thread waiting in wait_for_oplog."),
    MORVALEN_METHOD(find_seq_for_ts, kKw, "$self, secs, inc",
                    "The first seq at or after the timestamp."),
    MORVALEN_METHOD(current_cluster_time, METH_NOARGS, "$self",
                    "A newly minted cluster time (seconds, increment)."),
    MORVALEN_METHOD(emit_noop_heartbeat, METH_NOARGS, "$self",
                    "Write a no-op oplog entry; its seq."),
    MORVALEN_METHOD(prune_oplog, kKw, "$self, now=None",
                    "One oplog prune sweep; the number of entries removed."),
    MORVALEN_METHOD(set_enable_oplog, kKw, "$self, on", "Turn oplog recording on or off."),
    MORVALEN_METHOD(set_oplog_max_entries, kKw, "$self, n", "The entry cap of later prune sweeps."),
    MORVALEN_METHOD(set_oplog_retention_seconds, kKw, "$self, secs",
                    "The retention age of later prune sweeps."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvalen_python
