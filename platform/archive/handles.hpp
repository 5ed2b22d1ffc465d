// Owners of libarchive's handles, and its word on why a call failed: the
// pieces every reader and writer of archives needs alike. Only the handle
// types are named here, never libarchive's header.
#pragma once

#include <memory>

struct archive;
struct archive_entry;

namespace qvl::archives {

// archive_read_free, archive_write_free and archive_entry_free as deleters.
struct ReadFree {
  void operator()(struct ::archive* a) const;
};
struct WriteFree {
  void operator()(struct ::archive* a) const;
};
struct EntryFree {
  void operator()(struct ::archive_entry* e) const;
};

using ReadHandle = std::unique_ptr<struct ::archive, ReadFree>;
using WriteHandle = std::unique_ptr<struct ::archive, WriteFree>;
using EntryHandle = std::unique_ptr<struct ::archive_entry, EntryFree>;

// What libarchive says went wrong on `a`, or `fallback` when it says nothing.
[[nodiscard]] const char* ErrorText(struct ::archive* a, const char* fallback);

}  // namespace qvl::archives
