// What the server classes share: the per-object borrow flag, the creation
// of the storage directory, and the bound address as Python values.
//
// Access: property reads and __enter__ take shared access; stop and
// __exit__ take exclusive access for their whole run. All of them take and
// return it with the interpreter lock held, and only stop lets the lock go
// while it holds access, so the one conflict possible is a call made by
// another thread while a stop drains: a second stop raises RuntimeError
// "Already borrowed", anything else "Already mutably borrowed".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <string>

namespace morvalen_python {

// Shared or exclusive access to the object whose flag `borrows` is (the
// count of shared holders, or -1 while one holds exclusive access), for
// the life of the guard. When it cannot be taken, ok() is false and
// RuntimeError is set.
class Borrow {
 public:
  enum class Kind { kShared, kExclusive };
  Borrow(int64_t& borrows, Kind kind);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  bool ok() const { return taken_; }

 private:
  int64_t& borrows_;
  Kind kind_;
  bool taken_ = false;
};

// Creates `path` and any missing parents, owner-only; an existing
// directory is accepted. The error is the system's text ("Not a
// directory" when the path names something else).
std::expected<void, std::string> create_storage_dir(const std::string& path);

// RuntimeError "failed to create storage dir <path>: <error>"; null.
PyObject* raise_storage_dir_error(const std::string& path, const std::string& error);

// RuntimeError with `message`; null.
PyObject* raise_runtime(const std::string& message);

// The tuple (host, port).
PyObject* address_tuple(const std::string& host, uint16_t port);

// The product version as a new str.
PyObject* version_str();

// Kept as text for the module's __version__ and the classes' version.
extern const char* const kVersion;

}  // namespace morvalen_python
