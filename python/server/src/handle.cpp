/*
 * Supplies the server classes with their storage directory, the bound address as a tuple and the
 * version text. Directory creation sets no Python error itself: it returns the system's text,
 * which raise_storage_dir_error turns into an exception.
 */
#include "handle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "arguments.h"

#ifndef MORVALEN_VERSION
#define MORVALEN_VERSION "0.0.0"
#endif

namespace morvalen_python {

const char* const kVersion = MORVALEN_VERSION;

namespace {

constexpr const char* kStorageDirError = "failed to create storage dir ";

}  // namespace

std::expected<void, std::string> create_storage_dir(const std::string& path) {
  // Each prefix ending before a slash, then the whole path; "." and ".."
  // and the empty prefix of an absolute path exist already.
  size_t at = 0;
  // "/a/b" yields "", "/a" and "/a/b". Without a further slash, at moves past the size and the
  // loop ends.
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string prefix = path.substr(0, end);
    at = end + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    // EEXIST also comes back when a plain file has the name, so the stat below checks the final
    // path.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

PyObject* raise_storage_dir_error(const std::string& path, const std::string& error) {
  return raise_runtime(kStorageDirError + path + ": " + error);
}

PyObject* address_tuple(const std::string& host, uint16_t port) {
  PyObject* host_o = str_from(host);
  if (host_o == nullptr) return nullptr;
  // N gives the tuple our reference to host_o, so no decref follows.
  PyObject* tuple = Py_BuildValue("(NI)", host_o, static_cast<unsigned int>(port));
  return tuple;
}

PyObject* version_str() { return PyUnicode_FromString(kVersion); }

}  // namespace morvalen_python
