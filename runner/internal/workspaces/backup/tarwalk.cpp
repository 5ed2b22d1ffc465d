/*
 * Reads a gzip tar that is already wholly in memory through libarchive and hands its entries to a
 * callback one at a time. The archive handle and the one 64 KiB buffer live in WalkTarGz's frame,
 * and an entry's `read` borrows both, so it must be called inside the callback and not kept for
 * later.
 */
#include "runner/internal/workspaces/backup/tarwalk.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include "platform/archive/handles.hpp"

namespace qvl::backup {

namespace {

struct Memory {
  std::string_view bytes;
  bool given = false;
};

la_ssize_t memoryRead(struct archive*, void* data, const void** buf) {
  auto* m = static_cast<Memory*>(data);
  // The whole archive goes out as one block; the next call returns 0, which libarchive takes as
  // the end of the input.
  if (m->given) return 0;
  m->given = true;
  *buf = m->bytes.data();
  return static_cast<la_ssize_t>(m->bytes.size());
}

Error archiveError(struct archive* a) {
  return Error(archives::ErrorText(a, "damaged archive"));
}

}  // namespace

Result<> WalkTarGz(std::string_view bytes, const std::function<Result<>(const TarEntry&)>& fn) {
  archives::ReadHandle a(archive_read_new());
  if (!a) return Fail(Error("archive: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  Memory mem{.bytes = bytes};
  if (archive_read_open(a.get(), &mem, nullptr, memoryRead, nullptr) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  std::vector<char> buf(64 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    // ARCHIVE_WARN still leaves a usable header, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archiveError(a.get()));
    const char* raw = archive_entry_pathname(e);
    // A std::string must not be built from a null pointer, so a missing name becomes "".
    TarEntry entry{.name = raw != nullptr ? raw : "", .regular = archive_entry_filetype(e) == AE_IFREG};
    struct archive* ap = a.get();
    entry.read = [ap, &buf](const std::function<Result<>(std::string_view)>& sink) -> Result<> {
      while (true) {
        const la_ssize_t n = archive_read_data(ap, buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(ap));
        if (n == 0) return Ok();
        if (auto r = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
      }
    };
    if (auto r = fn(entry); !r) return r;
  }
}

}  // namespace qvl::backup
