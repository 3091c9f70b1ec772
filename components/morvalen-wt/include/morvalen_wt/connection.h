// An open storage engine. One per store; the engine's connection handle is
// thread-safe, so a Connection may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "morvalen_wt/error.h"

struct __wt_connection;

namespace morvalen_wt {

class Session;

// Called when the engine panics (after which every engine call fails until
// the process restarts and recovery runs), with the engine's report, on
// whichever thread met the failure. Process-wide; none by default, which
// leaves the panic to be seen in the failing calls. A server sets one that
// ends the process, so that its supervisor restarts it.
using PanicHandler = void (*)(std::string_view report);
void set_panic_handler(PanicHandler handler);

// Owns the engine connection; shared by reference count. Closing happens
// when the last holder lets go. Every Session keeps its Connection alive,
// so sessions are always closed before their connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens the engine in `home` with `config`. Besides the caller's
  // configuration the engine gets:
  //  - the LZ4 block compressor, loaded as an extension so that recovery can
  //    read LZ4 tables;
  //  - config_base=false, so no absolute extension path or other setting is
  //    remembered in the data directory;
  //  - use_environment=false, so no environment variable changes the engine;
  //  - file_extend=(log=16MB), so that log files take disk space as they
  //    fill rather than their whole maximum size when created;
  //  - log=(enabled=false) when the configuration asks for in_memory=true,
  //    which the engine refuses to combine with logging.
  // The caller's values come after the built-in ones and so win.
  static std::expected<std::shared_ptr<Connection>, WtError> open(std::string_view home,
                                                                  std::string_view config);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A new engine session at snapshot isolation (so concurrent writers of one
  // key conflict) whose engine messages are captured for rollback_reason.
  std::expected<Session, WtError> open_session() const;

  // How many times a change to the engine's records has become durable
  // work for the log: a transaction that changed a record committed, or a
  // change outside any transaction was made (records written, a range
  // removed, a table created). It only grows; a reader that sees it
  // unmoved across an interval knows nothing was committed there.
  uint64_t committed_changes() const { return committed_changes_.load(); }

  // Whether the engine keeps everything in memory; it then refuses
  // checkpoints, which Session::checkpoint skips.
  bool in_memory() const { return in_memory_; }

  // The file the LZ4 compressor extension is loaded from.
  static std::string lz4_extension_path();

 private:
  Connection(__wt_connection* conn, bool in_memory) : conn_(conn), in_memory_(in_memory) {}

  __wt_connection* conn_;
  bool in_memory_;
  // Bumped by the sessions, which point at it through their events.
  mutable std::atomic<uint64_t> committed_changes_{0};
};

}  // namespace morvalen_wt
