// The one translation of a stat record into FileInfo, for the files of
// this library that call fstatat themselves.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/base/files.hpp"

namespace qvl::base {

// What `st` says of the entry at `path` (its name is the path's last element).
FileInfo StatInfo(const std::string& path, const struct stat& st);

}  // namespace qvl::base
