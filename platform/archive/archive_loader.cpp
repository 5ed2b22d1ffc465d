// libarchive, loaded on first use.
//
// libarchive brings a dozen shared libraries with it (libxml2, ICU with its
// data, the compressors, nettle, acl and, through ICU, a shared C++
// runtime). Linked the usual way, every start of every program that carries
// a package that uses it maps and relocates all of them, which makes a
// command like `qvl --version` several times slower although it never
// touches an archive. So the programs do not link libarchive: this file
// defines the entry points that the workspace backups, the checkpoints and
// the engine installer call, and the first call of any of them opens libarchive.so.13
// and forwards to it. Those packages are written against the ordinary
// libarchive API and do not know. A package that needs an entry point not
// listed here adds it here, never in a loader of its own (two would clash).
//
// When libarchive cannot be opened, the constructors return null, the calls
// return ARCHIVE_FATAL and the error string says why, which the callers
// report as a failed backup, restore or unpack.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

namespace {

constexpr const char* kArchiveMissing = "libarchive (libarchive.so.13) could not be loaded";

void* ArchiveLibrary() {
  // Never closed: an archive may still be open while the process exits.
  static void* const lib = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  return lib;
}

void* ArchiveSymbol(const char* name) {
  void* lib = ArchiveLibrary();
  return lib == nullptr ? nullptr : dlsym(lib, name);
}

}  // namespace

// One entry point: its libarchive prototype, the arguments passed on, and
// what it returns when libarchive is missing.
#define QVL_ARCHIVE_FORWARD(ret, name, params, args, missing)                        \
  ret name params {                                                                  \
    using Fn = ret(*) params;                                                        \
    static const Fn fn = reinterpret_cast<Fn>(ArchiveSymbol(#name));                 \
    if (fn == nullptr) return missing;                                               \
    return fn args;                                                                  \
  }

extern "C" {

QVL_ARCHIVE_FORWARD(struct archive*, archive_write_new, (void), (), nullptr)
QVL_ARCHIVE_FORWARD(int, archive_write_add_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_set_format_pax_restricted, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_set_format_raw, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_open_fd, (struct archive * a, int fd), (a, fd), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_set_options, (struct archive * a, const char* opts), (a, opts), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t n), (a, buf, n),
                    ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)

QVL_ARCHIVE_FORWARD(struct archive*, archive_read_new, (void), (), nullptr)
QVL_ARCHIVE_FORWARD(int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_open,
                    (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                     archive_close_callback* close),
                    (a, data, open, read, close), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e),
                    ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t n), (a, buf, n),
                    ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block),
                    ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
QVL_ARCHIVE_FORWARD(const char*, archive_error_string, (struct archive * a), (a), kArchiveMissing)

QVL_ARCHIVE_FORWARD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
QVL_ARCHIVE_FORWARD(void, archive_entry_free, (struct archive_entry * e), (e), )
QVL_ARCHIVE_FORWARD(void, archive_entry_set_pathname, (struct archive_entry * e, const char* p), (e, p), )
QVL_ARCHIVE_FORWARD(void, archive_entry_set_size, (struct archive_entry * e, la_int64_t n), (e, n), )
QVL_ARCHIVE_FORWARD(void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int t), (e, t), )
QVL_ARCHIVE_FORWARD(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m), (e, m), )
QVL_ARCHIVE_FORWARD(void, archive_entry_set_mtime, (struct archive_entry * e, time_t s, long ns), (e, s, ns), )
QVL_ARCHIVE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
QVL_ARCHIVE_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e), nullptr)
QVL_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
QVL_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
QVL_ARCHIVE_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
QVL_ARCHIVE_FORWARD(int, archive_entry_size_is_set, (struct archive_entry * e), (e), 0)
QVL_ARCHIVE_FORWARD(const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
QVL_ARCHIVE_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)

}  // extern "C"
