/*
 * Makes a directory path prefix by prefix, accepting those that already exist.
 */
#include "archives/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace morvalen_storage {

int make_private_dirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    // For "/a/b" the first prefix is empty.
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also what mkdir gives for a plain file, so the type is checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

}  // namespace morvalen_storage
