// What the server classes share: the creation of the storage directory,
// the bound address as Python values and the version.
//
// Access (the borrow flag of binding.h): property reads and __enter__ take shared access; stop and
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

#include "binding.h"

namespace morvalen_python {

// Creates `path` and any missing parents, owner-only; an existing
// directory is accepted. The error is the system's text ("Not a
// directory" when the path names something else).
std::expected<void, std::string> create_storage_dir(const std::string& path);

// RuntimeError "failed to create storage dir <path>: <error>"; null.
PyObject* raise_storage_dir_error(const std::string& path, const std::string& error);

// The tuple (host, port).
PyObject* address_tuple(const std::string& host, uint16_t port);

// The product version as a new str.
PyObject* version_str();

// Kept as text for the module's __version__ and the classes' version.
extern const char* const kVersion;

}  // namespace morvalen_python
