#include "morvalen_wt/connection.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>
#include <wiredtiger.h>

#include "morvalen_wt/session.h"
#include "session_events.h"

namespace morvalen_wt {

namespace {

constexpr const char* kLz4ExtensionFile = "libmorvalen_wt_lz4.so";
// Log files grow by this much at a time. Left unset, the engine allocates
// every log file at its maximum size (2 GB by default) when it creates it,
// which costs that much disk and makes recovery read it all.
constexpr const char* kLogExtension = "16MB";
// Once this share of a log file's maximum has been written since the last
// flush, the engine starts the kernel writing the log out without waiting
// for it. Left unset, a long run of writes acknowledged before they are
// durable leaves the whole log dirty in the page cache, and the next flush
// (every table creation makes one, to keep the engine's metadata durable)
// then waits for all of it: a collection created after a large import, or
// the first write that needed a new oplog table, stalled for as long as the
// log took to write.
constexpr int kLogDirtyPercent = 1;

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

std::string Connection::lz4_extension_path() {
  // Installed layouts keep the extension beside the binary or library that
  // holds this code, or in a lib folder next to it; the build tree's copy is
  // the fallback.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Connection::lz4_extension_path), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    for (const auto& candidate :
         {dir + "/" + kLz4ExtensionFile, dir + "/../lib/" + kLz4ExtensionFile}) {
      if (readable(candidate)) return candidate;
    }
  }
  return MORVALEN_WT_LZ4_EXTENSION_PATH;
}

std::expected<std::shared_ptr<Connection>, WtError> Connection::open(std::string_view home,
                                                                     std::string_view config) {
  if (home.find('\0') != std::string_view::npos || config.find('\0') != std::string_view::npos) {
    return std::unexpected(WtError::interior_nul());
  }
  std::string home_c(home);
  bool in_memory = config.find("in_memory=true") != std::string_view::npos;
  std::string full = fmt::format(
      "extensions=[\"{}\"],config_base=false,use_environment=false,file_extend=(log={}),"
      "log=(os_cache_dirty_pct={})",
      lz4_extension_path(), kLogExtension, kLogDirtyPercent);
  if (!config.empty()) {
    full.push_back(',');
    full.append(config);
  }
  if (in_memory) full.append(",log=(enabled=false)");

  WT_CONNECTION* conn = nullptr;
  int rc = wiredtiger_open(home_c.c_str(), connection_events(), full.c_str(), &conn);
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return std::shared_ptr<Connection>(new Connection(conn, in_memory));
}

Connection::~Connection() {
  if (conn_ != nullptr) conn_->close(conn_, nullptr);
}

std::expected<Session, WtError> Connection::open_session() const {
  auto events = std::make_unique<SessionEvents>();
  events->committed_changes = &committed_changes_;
  WT_SESSION* session = nullptr;
  int rc = conn_->open_session(conn_, &events->handler, "isolation=snapshot", &session);
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return Session(shared_from_this(), std::move(events), session);
}

}  // namespace morvalen_wt
