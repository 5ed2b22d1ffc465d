// A string member that a decoded object may leave out, read the way the
// system's typed decoders read one: missing or null is no value, a string is
// the value, anything else makes the whole object unreadable.
//
//   std::string cwd;
//   if (!qvl::base::ReadStringMember(obj.find("cwd"), cwd)) return false;
//   if (!qvl::base::ReadStringMember(qvl::base::Field(obj, "Tool"), tool)) ...   // case folded
#pragma once

#include <string>

#include "platform/base/json.hpp"

namespace qvl::base {

// `member` is what a lookup in the object found (`obj.find(key)`, or
// `Field(obj, key)` to fold case). Absent or null leaves `out` as it is and
// is true; a string is copied into `out`; any other kind is false and
// leaves `out` as it is.
[[nodiscard]] inline bool ReadStringMember(const Json* member, std::string& out) {
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->as_string();
  return true;
}

}  // namespace qvl::base
