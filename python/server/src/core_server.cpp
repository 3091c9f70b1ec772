/*
 * Builds the CoreServer Python type and constructs its objects. The constructor parses its
 * arguments into one Arguments value, creates the storage directory, opens the store, wraps it in
 * an adapter and binds a server over it. Ownership moves along that chain, from store to adapter
 * to running server to Python object, so an early return on failure releases what was already
 * built. The bound address is read back from the server and kept in the object, where the address
 * and uri properties find it. Stopping and releasing come from the ServerMethods template, with a
 * std::optional as the handle.
 */
#include "core_server.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "arguments.h"
#include "handle.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_server/args.h"
#include "morvalen_server/server.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage_adapter/adapter.h"
#include "server_object.h"

namespace morvalen_python {

namespace {

// Appears as the function name in argument errors. The format string in parse_arguments spells the
// name again as a literal, so a rename has to touch both.
constexpr const char* kClassName = "CoreServer";

// The first line, up to the "--" marker, is the signature CPython exposes as __text_signature__.
// The defaults in it are only text and must be kept in step with Arguments.
constexpr const char* kClassDoc =
    "CoreServer(storage_path, port=0, host=..., replica_set_name=None, enable_oplog=True, "
    "require_auth=False, tls_cert_file=None, tls_key_file=None, tls_ca_file=None, "
    "tls_require_client_cert=False, cache_size=..., session_max=1000, sync_on_commit=False, "
    "oplog_async=None, oplog_nonlogged=None, data_nonlogged=None, checkpoint_seconds=None)\n--\n\n"
    "An in-process handle to a running Core MorvalenDB server. Constructing it\n"
    "binds a socket and starts the accept loop; `stop()` (or `__exit__` / drop)\n"
    "shuts it down.";

constexpr const char* kDefaultHost = "127.0.0.1";
// Stays text because no size is parsed here: it goes to wt_config as it is, and a refusal there
// becomes a RuntimeError.
constexpr const char* kDefaultCacheSize = "4G";
constexpr uint32_t kDefaultSessionMax = 1000;
// Smaller than the daemon's: an embedded server runs beside other work.
constexpr const char* kLogFileMax = "128MB";

constexpr const char* kStorageOpenError = "failed to open storage: ";
constexpr const char* kTlsPairError =
    "tls_cert_file and tls_key_file must both be set or both be None";
constexpr const char* kBindError = "failed to bind ";

using Methods = ServerMethods<std::optional<morvalen_server::RunningServer>>;

// The constructor's arguments with their defaults.
struct Arguments {
  // The one required argument: it stands before the bar in the parse format, so leaving it out
  // fails the parse and this initial value never reaches start.
  StrArg storage_path{{kClassName, "storage_path"}, {}};
  UnsignedArg port{{kClassName, "port"}, std::numeric_limits<uint16_t>::max(), 0};
  StrArg host{{kClassName, "host"}, kDefaultHost};
  OptionalStrArg replica_set_name{{kClassName, "replica_set_name"}, {}};
  BoolArg enable_oplog{{kClassName, "enable_oplog"}, true};
  BoolArg require_auth{{kClassName, "require_auth"}, false};
  OptionalStrArg tls_cert_file{{kClassName, "tls_cert_file"}, {}};
  OptionalStrArg tls_key_file{{kClassName, "tls_key_file"}, {}};
  OptionalStrArg tls_ca_file{{kClassName, "tls_ca_file"}, {}};
  BoolArg tls_require_client_cert{{kClassName, "tls_require_client_cert"}, false};
  StrArg cache_size{{kClassName, "cache_size"}, kDefaultCacheSize};
  // start narrows this value to 32 bits and relies on the limit here: 4294967296 raises
  // OverflowError instead of wrapping to 0.
  UnsignedArg session_max{
      {kClassName, "session_max"}, std::numeric_limits<uint32_t>::max(), kDefaultSessionMax};
  BoolArg sync_on_commit{{kClassName, "sync_on_commit"}, false};
  // This and the next two stay empty when absent or None, and start forwards them that way, so an
  // unset choice remains distinct from an explicit False.
  OptionalBoolArg oplog_async{{kClassName, "oplog_async"}, {}};
  OptionalBoolArg oplog_nonlogged{{kClassName, "oplog_nonlogged"}, {}};
  OptionalBoolArg data_nonlogged{{kClassName, "data_nonlogged"}, {}};
  // The limit is the whole 64-bit range, so only negative numbers and those past 2^64-1 are
  // refused. A given 0 is a value, not the same as None.
  OptionalUnsignedArg checkpoint_seconds{
      {kClassName, "checkpoint_seconds"}, std::numeric_limits<uint64_t>::max(), {}};
};

// Runs one converter per given argument, each writing into its own slot. On false the Python
// exception is set and slots converted before the failing one have already changed, so the caller
// must drop the whole value.
bool parse_arguments(PyObject* args, PyObject* kwargs, Arguments& a) {
  static const char* kw[] = {"storage_path",
                             "port",
                             "host",
                             "replica_set_name",
                             "enable_oplog",
                             "require_auth",
                             "tls_cert_file",
                             "tls_key_file",
                             "tls_ca_file",
                             "tls_require_client_cert",
                             "cache_size",
                             "session_max",
                             "sync_on_commit",
                             "oplog_async",
                             "oplog_nonlogged",
                             "data_nonlogged",
                             "checkpoint_seconds",
                             nullptr};
  // Names, O& units and converter/slot pairs are matched purely by position. The call is variadic,
  // so the compiler cannot notice a converter paired with the wrong slot type, which would then be
  // written through a bad cast. A new argument needs an entry in all three, in the same place.
  return PyArg_ParseTupleAndKeywords(
             args, kwargs, "O&|O&O&O&O&O&O&O&O&O&O&O&O&O&O&O&O&:CoreServer", const_cast<char**>(kw),
             convert_str, &a.storage_path, convert_unsigned, &a.port, convert_str, &a.host,
             convert_optional_str, &a.replica_set_name, convert_bool, &a.enable_oplog, convert_bool,
             &a.require_auth, convert_optional_str, &a.tls_cert_file, convert_optional_str,
             &a.tls_key_file, convert_optional_str, &a.tls_ca_file, convert_bool,
             &a.tls_require_client_cert, convert_str, &a.cache_size, convert_unsigned,
             &a.session_max, convert_bool, &a.sync_on_commit, convert_optional_bool, &a.oplog_async,
             convert_optional_bool, &a.oplog_nonlogged, convert_optional_bool, &a.data_nonlogged,
             convert_optional_unsigned, &a.checkpoint_seconds) != 0;
}

// The TLS settings handed to the server. Any TLS argument makes them
// present, so that the server refuses a CA file or a client-certificate
// requirement it could not honour instead of quietly serving plain TCP.
std::optional<morvalen_server::ServerTls> tls_settings(const Arguments& a) {
  // Presence decides, not content. The client-certificate flag counts only when True, since False
  // is also its default.
  if (!a.tls_cert_file.value && !a.tls_key_file.value && !a.tls_ca_file.value &&
      !a.tls_require_client_cert.value) {
    return std::nullopt;
  }
  // start has already refused a half-given pair, so certificate and key are both set or both
  // absent here. The fallbacks serve the second case, for example when only tls_ca_file was given.
  return morvalen_server::ServerTls{a.tls_cert_file.value.value_or(""),
                                    a.tls_key_file.value.value_or(""), a.tls_ca_file.value,
                                    a.tls_require_client_cert.value};
}

// Opens the store, then starts the server over it. Empty with RuntimeError
// set on failure; whatever was built by then is released, so the store is
// closed again.
std::optional<morvalen_server::RunningServer> start(const Arguments& a) {
  const std::string& path = a.storage_path.value;
  // Comes first because the store is opened inside this directory. Nothing removes the directory
  // again if a later step fails.
  if (auto made = create_storage_dir(path); !made) {
    raise_storage_dir_error(path, made.error());
    return std::nullopt;
  }
  auto config =
      morvalen_storage::wt_config(a.cache_size.value, static_cast<uint32_t>(a.session_max.value),
                                  a.sync_on_commit.value, kLogFileMax);
  if (!config) {
    raise_runtime(kStorageOpenError + config.error().debug());
    return std::nullopt;
  }
  morvalen_storage::StorageOptions options;
  options.checkpoint_seconds = a.checkpoint_seconds.value;
  options.config = std::move(*config);
  options.oplog_async = a.oplog_async.value;
  options.oplog_nonlogged = a.oplog_nonlogged.value;
  options.data_nonlogged = a.data_nonlogged.value;
  auto opened = morvalen_storage::Storage::open_with_options(path, std::move(options));
  if (!opened) {
    raise_runtime(kStorageOpenError + opened.error().debug());
    return std::nullopt;
  }
  // The move leaves opened empty, so this pointer alone decides how long the store lives in this
  // function. That is what lets the reset below close it.
  std::shared_ptr<morvalen_storage::Storage> store = std::move(*opened);

  // Compares presence only: both or neither passes, one alone is refused. As the check follows the
  // open, a call with both a bad store and a half-given pair reports the store.
  if (a.tls_cert_file.value.has_value() != a.tls_key_file.value.has_value()) {
    store.reset();  // closed before the caller hears of it
    raise_runtime(kTlsPairError);
    return std::nullopt;
  }
  // Has to precede the adapter, because the move into it leaves store null.
  store->set_oplog_enabled(a.enable_oplog.value);

  auto adapter = std::make_shared<morvalen_storage_adapter::StorageAdapter>(std::move(store));
  // Monotonic seconds since now, 10000 cursors, 600 s and 1800 s idle.
  auto cursors = std::make_shared<morvalen_commands::cursors::CursorRegistry>();
  const std::string address = a.host.value + ":" + std::to_string(a.port.value);

  morvalen_server::ServerConfig server_config;
  server_config.replica_set_name = a.replica_set_name.value;
  server_config.tls = tls_settings(a);
  // The explicit cast compiles whatever unit the constant is kept in, and drops any part finer
  // than a millisecond.
  server_config.message_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(morvalen_server::args::kMessageTimeout);
  server_config.require_auth = a.require_auth.value;

  auto bound = morvalen_server::bind(address, std::move(server_config), std::move(adapter),
                                     std::move(cursors));
  if (!bound) {
    raise_runtime(kBindError + address + ": " + bound.error().message);
    return std::nullopt;
  }
  return std::optional<morvalen_server::RunningServer>(std::move(*bound));
}

// All construction happens here and the type installs no tp_init, so an object exists only once
// its server runs. Each null return leaves the exception set by the step that failed.
PyObject* core_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments a;
  if (!parse_arguments(args, kwargs, a)) return nullptr;
  std::optional<morvalen_server::RunningServer> server = start(a);
  if (!server) return nullptr;
  // Taken as a copy before the handle is moved into create. It carries the port in use, which
  // differs from the requested one when that was 0.
  const morvalen_server::SocketAddress bound = server->local_addr();
  return Methods::create(type, std::move(server), bound.ip, bound.port);
}

// Uses only the stored host and port, which stop leaves in place, so the URI can still be read
// afterwards. During a stop in another thread the read raises instead.
PyObject* get_uri(PyObject* self, void*) {
  return Methods::read_property(self, [](Methods::Object& obj) {
    // An IPv6 literal goes in brackets, as connection strings expect.
    const bool v6 = obj.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + obj.host + "]" : obj.host;
    return str_from("mongodb://" + host + ":" + std::to_string(obj.port));
  });
}

// The type keeps pointers into this table, so it needs static storage. The null entry marks its
// end.
PyMethodDef kMethods[] = {
    {"stop", as_cfunction(Methods::stop), METH_NOARGS,
     "stop($self, /)\n--\n\n"
     "Stop the server (idempotent). The GIL is released while the accept loop\n"
     "is joined."},
    enter_method<Methods>(),
    exit_method<Methods>(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the properties read-only: assigning to one raises AttributeError.
PyGetSetDef kProperties[] = {
    {"address", Methods::get_address, nullptr, "The bound `(host, port)`.", nullptr},
    {"uri", get_uri, nullptr, "A `mongodb://host:port` connection URI.", nullptr},
    {"version", Methods::get_version, nullptr,
     "The server's own version line: the same for every MorvalenDB component,\n"
     "and independent of the version of the Python package that ships this module.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_core_server_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(core_server_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(Methods::dealloc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kProperties},
      {0, nullptr},
  };
  // The size covers the C++ members too, which Methods::create constructs in place after
  // allocation. Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and the immutable flag
  // refuses changes to its attributes.
  PyType_Spec spec = {
      "_morvalen_server.CoreServer",
      static_cast<int>(sizeof(Methods::Object)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

}  // namespace morvalen_python
