// aclitem values: one access-control entry, grantee=privileges/grantor,
// kept as normalised text. Role names are checked against the session user
// (the one role the planner knows), read from the planning context.
//
// Functions read the calling thread's session user and may append one
// warning to its plan warnings; otherwise pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::acl {

// The privilege letters; a letter's position is its bit and output order.
inline constexpr std::string_view kPrivilegeLetters = "arwdDxtXUCTcsA";

// One name (quotes undone, case kept) and the text after it, blanks skipped
// on both sides.
std::pair<std::string, std::string_view> getid(std::string_view text);
// A name as written in an entry: quoted unless only letters, digits, "_".
std::string putid(std::string_view name);
// The normalised text of an entry, or InvalidText / UndefinedObject.
Result<std::string> parse(std::string_view text);

}  // namespace morvalen_pgplan::acl
