#pragma once

#include <string>

namespace morvalen_storage {

// Creates `dir` and every missing parent. Only a directory made here gets
// the owner-only mode; directories that already exist keep theirs. Returns
// 0, or the errno of the step that failed (ENOTDIR when `dir` exists but is
// no directory).
int make_private_dirs(const std::string& dir);

}  // namespace morvalen_storage
