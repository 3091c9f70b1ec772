/*
 * Builds the PgServer Python type and constructs its objects. The constructor parses its
 * arguments, creates the storage directory, opens the store and moves it into bind, which yields
 * the running server. The Python object then owns that server through a std::unique_ptr, and no
 * reference to the store stays behind here. Host and port are copied into the object at
 * construction, so the properties answer from those copies without asking the server. Stopping,
 * releasing and the context-manager methods come from ServerMethods.
 */
#include "pg_server.h"

#include <limits>
#include <memory>
#include <string>

#include "arguments.h"
#include "handle.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/server.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/storage.h"
#include "server_object.h"

namespace morvalen_python {

namespace {

using morvalen_pgserver::server::RunningPgServer;
using Methods = ServerMethods<std::unique_ptr<RunningPgServer>>;

// Names the class in argument errors. The parse format and the type spec carry the name as
// literals of their own.
constexpr const char* kClassName = "PgServer";

constexpr const char* kClassDoc =
    "PgServer(storage_path, port=0, host=..., databases=None)\n--\n\n"
    "An in-process handle to a running Core MorvalenDB **PostgreSQL**-wire server\n"
    "(`morvald-pg`'s engine). Constructing it opens the store and binds a\n"
    "socket; `stop()` (or `__exit__` / drop) shuts it down.\n"
    "\n"
    "The handle OWNS the `Storage` it opens -- `morvalen_pgserver::bind` takes it\n"
    "by value for exactly this reason. WiredTiger's close-checkpoint runs when\n"
    "that last reference is dropped, which `stop()` does after draining the\n"
    "connections; a design where the caller could hold a second reference would\n"
    "leave the checkpoint quietly unrun and lose every acknowledged write since\n"
    "the previous one. So there is deliberately no way to reach the store from\n"
    "Python: `stop()` is the only thing that ends its life, and it always\n"
    "checkpoints.";

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kStorageOpenError = "failed to open storage: ";
constexpr const char* kBindError = "failed to bind ";
// The connection string's fixed tail: the built-in database and role.
constexpr const char* kDsnTail = " dbname=postgres user=postgres";

struct Arguments {
  // Required, as the only argument before the bar in the parse format; the other slots keep these
  // initial values when absent.
  StrArg storage_path{{kClassName, "storage_path"}, {}};
  UnsignedArg port{{kClassName, "port"}, std::numeric_limits<uint16_t>::max(), 0};
  StrArg host{{kClassName, "host"}, kDefaultHost};
  // Absent, None and an empty sequence all end as the same empty list, so start cannot tell them
  // apart.
  OptionalStrListArg databases{{kClassName, "databases"}, {}};
};

// The name list, the format units and the converter/slot pairs must stay in the same order, which
// the compiler cannot check. False means a Python exception is set and the slots may be partly
// filled.
bool parse_arguments(PyObject* args, PyObject* kwargs, Arguments& a) {
  static const char* kw[] = {"storage_path", "port", "host", "databases", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O&O&O&:PgServer", const_cast<char**>(kw),
                                     convert_str, &a.storage_path, convert_unsigned, &a.port,
                                     convert_str, &a.host, convert_optional_str_list,
                                     &a.databases) != 0;
}

// Opens the store and starts the SQL server over it. Null with
// RuntimeError set on failure, by which time the store is closed again.
std::unique_ptr<RunningPgServer> start(Arguments& a) {
  const std::string& path = a.storage_path.value;
  if (auto made = create_storage_dir(path); !made) {
    raise_storage_dir_error(path, made.error());
    return nullptr;
  }
  // The engine configuration is fixed; the rest of the options come from
  // the store's environment.
  morvalen_storage::StorageOptions options;
  options.config = std::string(morvalen_storage::kDefaultWtConfig);
  auto opened = morvalen_storage::Storage::open_with_options(path, std::move(options));
  if (!opened) {
    raise_runtime(kStorageOpenError + opened.error().debug());
    return nullptr;
  }
  // Moves the names out of the arguments, which is why start takes them by non-const reference;
  // the slot must not be read after this.
  auto databases =
      std::make_shared<morvalen_pgserver::DatabaseRegistry>(std::move(a.databases.value));
  // Cannot lose digits, because the port slot refuses anything above 65535 with an OverflowError.
  const auto port = static_cast<uint16_t>(a.port.value);
  // The store is handed over by move, so this function keeps no reference that could delay its
  // close. The host is not moved, as the error text below uses it.
  auto bound =
      morvalen_pgserver::server::bind(std::move(*opened), std::move(databases), a.host.value, port);
  if (!bound) {
    // bind has released the store, so it is closed before the error shows.
    raise_runtime(kBindError + a.host.value + ":" + std::to_string(port) + ": " +
                  bound.error().message);
    return nullptr;
  }
  // Dereferencing bound gives an lvalue, and a unique_ptr cannot be copied, so the move is
  // required.
  return std::move(*bound);
}

PyObject* pg_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments a;
  if (!parse_arguments(args, kwargs, a)) return nullptr;
  std::unique_ptr<RunningPgServer> server = start(a);
  if (!server) return nullptr;
  // A reference into the running server. Host and port are copied out before the call to create,
  // because moving the handle in its argument list leaves server null.
  const auto& bound = server->local_addr();
  std::string host = bound.address().to_string();
  const uint16_t port = bound.port();
  return Methods::create(type, std::move(server), std::move(host), port);
}

PyObject* get_port(PyObject* self, void*) {
  return Methods::read_property(
      self, [](Methods::Object& obj) { return PyLong_FromUnsignedLong(obj.port); });
}

PyObject* get_dsn(PyObject* self, void*) {
  return Methods::read_property(self, [](Methods::Object& obj) {
    return str_from("host=" + obj.host + " port=" + std::to_string(obj.port) + kDsnTail);
  });
}

// __exit__ goes through the same stop as the explicit call, and a stop that finds no server
// returns None. Calling stop inside a with-block therefore does not make the exit fail.
PyMethodDef kMethods[] = {
    {"stop", as_cfunction(Methods::stop), METH_NOARGS,
     "stop($self, /)\n--\n\n"
     "Stop the server and close the store, checkpointing WiredTiger\n"
     "(idempotent). The GIL is released while connections drain."},
    enter_method<Methods>(),
    exit_method<Methods>(),
    {nullptr, nullptr, 0, nullptr},
};

// Static like the method table, because the type goes on pointing into both. There are no setters,
// so the properties are read-only.
PyGetSetDef kProperties[] = {
    {"address", Methods::get_address, nullptr, "The bound `(host, port)`.", nullptr},
    {"port", get_port, nullptr,
     "The bound port (kernel-assigned when the server was started on `0`).", nullptr},
    {"dsn", get_dsn, nullptr,
     "A libpq keyword/value connection string (`host=... port=... dbname=postgres\n"
     "user=postgres`) that psql, psycopg or any libpq client takes as it is.",
     nullptr},
    {"version", Methods::get_version, nullptr,
     "The server's own version line: the same one that `CoreServer.version` reports.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Returns a new reference, or null with an exception set. The slots and the spec can be locals
// because they are only read during the call that builds the type.
PyObject* make_pg_server_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(pg_server_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(Methods::dealloc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kProperties},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "_morvalen_server.PgServer",
      static_cast<int>(sizeof(Methods::Object)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  // The null bases argument makes object the base class. Each call builds a separate type tied to
  // the given module.
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

}  // namespace morvalen_python
