// The file operations of the hub, internal to the package: every one works
// beneath the hub folder, so a link inside the hub never leads a read or a
// write out of it and no FIFO blocks a reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::agenthub::hubfiles {

// The names of the entries of `folder` (relative to the hub) that are not
// folders and end in `suffix`, in byte order. A missing hub or folder has
// none; names the path layer refuses (control bytes) are not the hub's.
[[nodiscard]] Result<std::vector<std::string>> List(const std::string& hub, std::string_view folder,
                                                   std::string_view suffix);

// The content of the regular file `rel` beneath the hub, at most `max` bytes.
[[nodiscard]] Result<std::string> Read(const std::string& hub, std::string_view rel, size_t max);

// The regular file `rel` beneath the hub opened for reading, for a reader
// that goes through it in pieces (ErrNotRegular for a FIFO or a folder).
[[nodiscard]] Result<base::Fd> OpenRead(const std::string& hub, std::string_view rel);

// The folder `rel` beneath the hub (the hub itself for ""), made with its
// parents when missing, as a descriptor for the *At functions.
[[nodiscard]] Result<base::Fd> Folder(const std::string& hub, std::string_view rel);

// Replaces `name` in the folder `rel` with `data` through a temporary file
// and a rename, mode 0644, folders made on demand.
[[nodiscard]] Result<> Replace(const std::string& hub, std::string_view rel, std::string_view name,
                               std::string_view data);

// Appends `line` and a line feed to `name` in the folder `rel` in one write
// on an append-only descriptor (a line feed first when the file ends inside
// a torn line), then flushes it to disk.
[[nodiscard]] Result<> Append(const std::string& hub, std::string_view rel, std::string_view name,
                              std::string_view line);

// Removes the file `name` of the folder `rel`; ErrNotExist when it is not there.
[[nodiscard]] Result<> Remove(const std::string& hub, std::string_view rel, std::string_view name);

// Whether `rel` names an entry beneath the hub.
[[nodiscard]] bool Exists(const std::string& hub, std::string_view rel);

}  // namespace qvl::agenthub::hubfiles
