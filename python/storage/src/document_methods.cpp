// CoreStorage methods over single documents, users and roles.
#include "conversions.h"
#include "core_storage.h"
#include "method_support.h"

namespace morvalen_python {

using morvalen_storage::StorageError;

namespace {

using Kind = Access::Kind;

// Equals 10 * 1024 * 1024. The docstring of ensure_profile_collection in the table below repeats
// the number as text, so a change here has to be made there too.
constexpr int64_t kDefaultProfileBytes = 10485760;

// Errors surface in a fixed order: wrong argument types from the parser, then a borrow conflict,
// then text that does not encode, then whatever the store reports. The object pointers are
// borrowed from args and kwargs, which the caller keeps alive for the call, so nothing is released
// here.
PyObject* insert_one(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "doc_bytes", nullptr};
  PyObject *db_o, *coll_o, *doc;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUS:insert_one", kwlist(kw), &db_o, &coll_o,
                                   &doc)) {
    return nullptr;
  }
  // Held as a local until the return expression is complete, so shared access covers both the
  // store call and the conversion of its result.
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  // The store decodes the document itself.
  return finish(ns.store().insert_one(ns.db, ns.coll, bytes_view(doc)),
                [](std::string&& key) { return bytes_from(key); });
}

// A method of (db, coll, id_bytes): parses them, takes shared access and
// returns `call(store, db, coll, id)` with the id unwrapped.
template <typename Call>
PyObject* by_id_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                       Call&& call) {
  // The names must line up one for one with the units of `format`, which callers pass as
  // "UUS:<name>"; the part after the colon is the method name the parser puts in its error
  // messages.
  static const char* kw[] = {"db", "coll", "id_bytes", nullptr};
  PyObject *db_o, *coll_o, *id_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist(kw), &db_o, &coll_o, &id_o)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  // Unwrapped only once access and both names have succeeded, so a bad wrapper is the last
  // argument error to be reported. The local owns the result while `call` works on a reference to
  // it.
  auto id = unwrap_id(id_o);
  if (!id) return nullptr;
  return call(ns.store(), ns.db, ns.coll, *id);
}

// The lambda takes the id as `const auto&` because by_id_method passes on whatever unwrap_id
// yields. An empty result from the store becomes None through optional_bytes_result, so a missing
// document is not an error.
PyObject* find_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return by_id_method(
      self, args, kwargs, "UUS:find_by_id",
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view coll,
         const auto& id) { return finish(store.find_by_id(db, coll, id), optional_bytes_result); });
}

// Parses for itself because by_id_method accepts exactly three arguments. The wrapper is unwrapped
// here, while the new document goes to the store as raw bytes, as in insert_one.
PyObject* replace_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "coll", "id_bytes", "new_doc_bytes", nullptr};
  PyObject *db_o, *coll_o, *id_o, *doc;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUSS:replace_by_id", kwlist(kw), &db_o, &coll_o,
                                   &id_o, &doc)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  auto id = unwrap_id(id_o);
  if (!id) return nullptr;
  return finish(ns.store().replace_by_id(ns.db, ns.coll, *id, bytes_view(doc)), bool_result);
}

// Same path as find_by_id, differing in the store call and in the result, which is a plain bool.
PyObject* delete_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return by_id_method(
      self, args, kwargs, "UUS:delete_by_id",
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view coll,
         const auto& id) { return finish(store.delete_by_id(db, coll, id), bool_result); });
}

// With only db and coll to parse, db_coll_method does everything up to the store call, and shared
// access lasts until doc_list has built the Python result.
PyObject* scan_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return db_coll_method(
      self, args, kwargs, "UU:scan_collection",
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view coll) {
        return finish(store.scan_collection(db, coll), doc_list);
      });
}

PyObject* scan_docs_after_id_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `after` is the one optional argument. Its pointer starts as null because the parser leaves the
  // variable of an omitted argument untouched.
  static const char* kw[] = {"db", "coll", "after", nullptr};
  PyObject *db_o, *coll_o, *after_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|O:scan_docs_after_id_key", kwlist(kw), &db_o,
                                   &coll_o, &after_o)) {
    return nullptr;
  }
  NsAccess ns(self, db_o, coll_o);
  if (!ns.ok()) return nullptr;
  PyObject* after = nullptr;
  if (!optional_bytes(after_o, "after", &after)) return nullptr;
  // Stays empty when there is no `after`, which is different from a bound of length zero: any
  // bytes object that arrives here sets the bound, whatever its length.
  std::optional<std::string_view> bound;
  if (after != nullptr) bound = bytes_view(after);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  return finish(
      ns.store().scan_docs_after_id_key(ns.db, ns.coll, bound), [](Pairs&& rows) -> PyObject* {
        // The list starts with its final length and null slots, so every index must be filled
        // before it is returned to Python.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
        if (list == nullptr) return nullptr;
        for (size_t i = 0; i < rows.size(); ++i) {
          // Explicit lengths keep zero bytes inside keys and documents intact, and an empty string
          // still becomes b"". The "#" units read Py_ssize_t from the variable arguments, hence
          // the casts; a plain size_t would not be the type they expect.
          PyObject* pair = Py_BuildValue(
              "(y#y#)", rows[i].first.data(), static_cast<Py_ssize_t>(rows[i].first.size()),
              rows[i].second.data(), static_cast<Py_ssize_t>(rows[i].second.size()));
          if (pair == nullptr) {
            // Releasing the list also releases the pairs already stored in it; slots not reached
            // yet are null and are skipped.
            Py_DECREF(list);
            return nullptr;
          }
          // Takes over the reference to `pair`, so there is no Py_DECREF for it after this.
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
        }
        return list;
      });
}

// Uses Access and text_args directly, as NsAccess needs a second name. An omitted size_bytes
// leaves `size` at its default, and an int too large for a long long raises OverflowError in the
// parser, before access is taken.
PyObject* ensure_profile_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "size_bytes", nullptr};
  PyObject* db_o;
  long long size = kDefaultProfileBytes;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|L:ensure_profile_collection", kwlist(kw), &db_o,
                                   &size)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db;
  if (!text_args(std::pair{db_o, &db})) return nullptr;
  return finish_none(access.store().ensure_profile_collection(db, size));
}

// ---- Users and roles ------------------------------------------------------

enum class Records { kUsers, kRoles };

// One body for add_user and add_role, chosen at compile time by R. They differ in the second
// keyword ("username" or "name"), the name in parser errors and the store call.
template <Records R>
PyObject* add_record(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* user_kw[] = {"db", "username", "record", "replace", nullptr};
  static const char* role_kw[] = {"db", "name", "record", "replace", nullptr};
  PyObject *db_o, *name_o, *record, *replace;
  // "O!" consumes two arguments, the required type and the target, which is why &PyBool_Type
  // precedes &replace. Only True or False passes; 1 or None raises TypeError.
  const char* format = R == Records::kUsers ? "UUSO!:add_user" : "UUSO!:add_role";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                   R == Records::kUsers ? kwlist(user_kw) : kwlist(role_kw), &db_o,
                                   &name_o, &record, &PyBool_Type, &replace)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  std::string_view db, name;
  if (!text_args(std::pair{db_o, &db}, std::pair{name_o, &name})) return nullptr;
  auto& store = access.store();
  // Comparing identity is enough, since the parser admitted nothing but the two bool singletons.
  const bool overwrite = replace == Py_True;
  // Both branches are compiled for either R, so the user and role calls must accept the same
  // arguments and have results of a common type. Only the branch for R runs.
  return finish(R == Records::kUsers ? store.add_user(db, name, bytes_view(record), overwrite)
                                     : store.add_role(db, name, bytes_view(record), overwrite),
                bool_result);
}

// The keyword lists of (db, name) for users and for roles.
template <Records R>
const char** record_kw() {
  // Static because the returned pointer is used after this function ends. Returning it drops the
  // array length, so the closing null is what marks the end of the names, and two_text_method does
  // its own cast instead of using kwlist.
  static const char* user_kw[] = {"db", "username", nullptr};
  static const char* role_kw[] = {"db", "name", nullptr};
  return R == Records::kUsers ? user_kw : role_kw;
}

// two_text_method is built on NsAccess, so the user or role name travels in its `coll` member; it
// is only a second piece of text there. A record that does not exist comes back as None.
template <Records R>
PyObject* get_record(PyObject* self, PyObject* args, PyObject* kwargs) {
  return two_text_method(
      self, args, kwargs, R == Records::kUsers ? "UU:get_user" : "UU:get_role", record_kw<R>(),
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view name) {
        return finish(R == Records::kUsers ? store.get_user(db, name) : store.get_role(db, name),
                      optional_bytes_result);
      });
}

// Follows get_record, including its keyword lists, but returns the store's bool: dropping an
// absent record gives False instead of raising.
template <Records R>
PyObject* drop_record(PyObject* self, PyObject* args, PyObject* kwargs) {
  return two_text_method(
      self, args, kwargs, R == Records::kUsers ? "UU:drop_user" : "UU:drop_role", record_kw<R>(),
      [](morvalen_storage::Storage& store, std::string_view db, std::string_view name) {
        return finish(R == Records::kUsers ? store.drop_user(db, name) : store.drop_role(db, name),
                      bool_result);
      });
}

// Every argument is optional, so db_o needs its null start and skip and limit keep 0 and 100
// unless given. The docstrings of list_users and list_roles spell out these defaults and must
// follow any change.
template <Records R>
PyObject* list_records(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"db", "skip", "limit", nullptr};
  PyObject* db_o = nullptr;
  size_t skip = 0;
  size_t limit = 100;
  const char* format = R == Records::kUsers ? "|OO&O&:list_users" : "|OO&O&:list_roles";
  // Each "O&" takes a converter and its target. The parser calls convert_usize only for an
  // argument that was passed, and a failed conversion ends the call before access is taken.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist(kw), &db_o, convert_usize, &skip,
                                   convert_usize, &limit)) {
    return nullptr;
  }
  Access access(self, Kind::kShared);
  if (!access.ok()) return nullptr;
  // An optional, so that listing without a database stays distinct from listing one whose name is
  // empty.
  std::optional<std::string_view> db;
  if (!optional_str(db_o, "db", &db)) return nullptr;
  auto& store = access.store();
  return finish(
      R == Records::kUsers ? store.list_users(db, skip, limit) : store.list_roles(db, skip, limit),
      doc_list);
}

}  // namespace

// all_methods() in core_storage.cpp copies these entries into the class's table on its first call
// and stops at the null name, so the last entry must stay last. Both flags are needed because the
// functions take args and kwargs. The "name($self, ...)\n--\n\n" opening of each docstring is the
// form from which Python derives the text signature.
PyMethodDef kDocumentMethods[] = {
    {"insert_one", as_cfunction(insert_one), METH_VARARGS | METH_KEYWORDS,
     "insert_one($self, db, coll, doc_bytes)\n--\n\n"
     "Insert one document; returns its id key. KeyError for a duplicate _id or unique key."},
    {"find_by_id", as_cfunction(find_by_id), METH_VARARGS | METH_KEYWORDS,
     "find_by_id($self, db, coll, id_bytes)\n--\n\n"
     "The document whose _id is the v of the id_bytes wrapper, or None."},
    {"replace_by_id", as_cfunction(replace_by_id), METH_VARARGS | METH_KEYWORDS,
     "replace_by_id($self, db, coll, id_bytes, new_doc_bytes)\n--\n\n"
     "Replace the document with that _id; False when there is none."},
    {"delete_by_id", as_cfunction(delete_by_id), METH_VARARGS | METH_KEYWORDS,
     "delete_by_id($self, db, coll, id_bytes)\n--\n\n"
     "Delete the document with that _id; False when there is none."},
    {"scan_collection", as_cfunction(scan_collection), METH_VARARGS | METH_KEYWORDS,
     "scan_collection($self, db, coll)\n--\n\nEvery document in insertion order."},
    {"scan_docs_after_id_key", as_cfunction(scan_docs_after_id_key), METH_VARARGS | METH_KEYWORDS,
     "scan_docs_after_id_key($self, db, coll, after=None)\n--\n\n"
     "(id_key, document) pairs whose id key sorts after `after`."},
    {"ensure_profile_collection", as_cfunction(ensure_profile_collection),
     METH_VARARGS | METH_KEYWORDS,
     "ensure_profile_collection($self, db, size_bytes=10485760)\n--\n\n"
     "Create the capped system.profile collection unless it exists."},
    {"add_user", as_cfunction(add_record<Records::kUsers>), METH_VARARGS | METH_KEYWORDS,
     "add_user($self, db, username, record, replace)\n--\n\n"
     "Store a user record; False when one exists and replace is False."},
    {"get_user", as_cfunction(get_record<Records::kUsers>), METH_VARARGS | METH_KEYWORDS,
     "get_user($self, db, username)\n--\n\nThe stored user record, or None."},
    {"drop_user", as_cfunction(drop_record<Records::kUsers>), METH_VARARGS | METH_KEYWORDS,
     "drop_user($self, db, username)\n--\n\nRemove a user record; False when there was none."},
    {"list_users", as_cfunction(list_records<Records::kUsers>), METH_VARARGS | METH_KEYWORDS,
     "list_users($self, db=None, skip=0, limit=100)\n--\n\n"
     "User records in key order; at most 1000."},
    {"add_role", as_cfunction(add_record<Records::kRoles>), METH_VARARGS | METH_KEYWORDS,
     "add_role($self, db, name, record, replace)\n--\n\n"
     "Store a role record; False when one exists and replace is False."},
    {"get_role", as_cfunction(get_record<Records::kRoles>), METH_VARARGS | METH_KEYWORDS,
     "get_role($self, db, name)\n--\n\nThe stored role record, or None."},
    {"drop_role", as_cfunction(drop_record<Records::kRoles>), METH_VARARGS | METH_KEYWORDS,
     "drop_role($self, db, name)\n--\n\nRemove a role record; False when there was none."},
    {"list_roles", as_cfunction(list_records<Records::kRoles>), METH_VARARGS | METH_KEYWORDS,
     "list_roles($self, db=None, skip=0, limit=100)\n--\n\n"
     "Role records in key order; at most 1000."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace morvalen_python
