/*
 * Frees libarchive handles for their owners, discarding the status, and picks the text for a
 * failure.
 */
#include "platform/archive/handles.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace qvl::archives {

void ReadFree::operator()(struct ::archive* a) const { archive_read_free(a); }

void WriteFree::operator()(struct ::archive* a) const { archive_write_free(a); }

void EntryFree::operator()(struct ::archive_entry* e) const { archive_entry_free(e); }

const char* ErrorText(struct ::archive* a, const char* fallback) {
  // With libarchive missing, this gives the loader's fixed message, not the fallback.
  const char* msg = archive_error_string(a);
  return msg != nullptr ? msg : fallback;
}

}  // namespace qvl::archives
