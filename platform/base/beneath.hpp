// Paths that come from outside (routes, JSON bodies, tool calls, archives)
// and name something beneath a root folder.
//
// The string is checked first: relative, no empty, "." or ".." segment, no
// NUL or other control byte, so nothing below ever sees a string the
// kernel would cut short. It is then resolved by the kernel one component
// at a time beneath the root: a symbolic link is followed only while it
// stays inside, and the opened descriptor is what the caller works on, so
// a check made on the string cannot be undone by a link.
//
//   auto text = base::ReadFileBeneath(root, rel, 16 << 20);
//   if (!text && (Is(text.error(), ErrNotExist) || Is(text.error(), base::ErrNotRegular))) ... 404
//
// Opening never blocks: a FIFO or a device opens at once and is answered
// as ErrNotRegular by the readers here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::base {

// The thing opened is neither a regular file nor a folder where one of
// those was needed (a FIFO, socket or device).
inline constexpr Sentinel ErrNotRegular{"not a regular file"};
// The path would leave its root (through ".." or a link that points out).
inline constexpr Sentinel ErrOutsideRoot{"path escapes from parent"};

// Which bytes a path from outside may hold. By default none below 0x20 nor
// 0x7f: a name that is also shown or logged. A name that already lies on
// disk in a person's own tree (a file of a working copy) may hold any byte
// but NUL, which alone would cut the string the kernel sees: a file called
// "new\nline.txt" is that person's file like any other.
enum class PathBytes { kPrintable, kAnyButNul };

// Checks the shape of a relative path from outside: not empty, not
// absolute, segments separated by single '/', none empty, "." or "..", and
// no byte below 0x20 or 0x7f anywhere (with kAnyButNul: no NUL). Errors are
// of kind ErrInvalid and name what is wrong.
[[nodiscard]] Result<> CheckRelPath(std::string_view rel, PathBytes bytes = PathBytes::kPrintable);

// Opens `rel` beneath the folder `root` with open(2) `flags` (and `mode`
// when creating), always close-on-exec and non-blocking. `rel` is checked
// with CheckRelPath (and `bytes`), except that "" or "." opens the root
// itself. A link that would lead outside the root (or a /proc magic link)
// fails with ErrOutsideRoot; a missing component with ErrNotExist, and so
// does a path that goes on below a file (unless `flags` ask for a folder,
// where the file may be the last component itself).
[[nodiscard]] Result<Fd> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode = 0,
                                     PathBytes bytes = PathBytes::kPrintable);

// As OpenBeneath, beneath the folder already open as `root_dir` (O_PATH or
// O_DIRECTORY): many opens beneath one root open the root once. `rel` must
// not be "" or ".".
[[nodiscard]] Result<Fd> OpenBeneathAt(int root_dir, std::string_view rel, int flags,
                                       PathBytes bytes = PathBytes::kPrintable);

// The regular file `rel` beneath `root` opened for reading, for a reader
// that goes through it in pieces; a folder, FIFO, device or anything else
// that is not a regular file is ErrNotRegular. `rel` is checked as
// OpenBeneath checks it, with `bytes`.
[[nodiscard]] Result<Fd> OpenFileBeneath(std::string_view root, std::string_view rel, struct stat* st = nullptr,
                                         PathBytes bytes = PathBytes::kPrintable);

// The content of the regular file `rel` beneath `root`, at most `max`
// bytes (ErrTooLarge past it). A folder or anything else that is not a
// regular file is ErrNotRegular. `rel` is checked as OpenBeneath checks it,
// with `bytes`.
[[nodiscard]] Result<std::string> ReadFileBeneath(std::string_view root, std::string_view rel, size_t max,
                                                  PathBytes bytes = PathBytes::kPrintable);

// The file at `path` (any path, links followed) opened for reading as
// ReadFile of files.hpp opens it, for a reader that goes through it in
// pieces rather than holding it whole: without blocking, close-on-exec and
// never as a controlling terminal. A FIFO, socket or device there is
// refused as ReadFile refuses it, as missing: "read <path>: not a regular
// file", of kind ErrNotExist. A folder opens; reading it fails. With `st`,
// what fstat said of the file is left there.
[[nodiscard]] Result<Fd> OpenRead(const std::string& path, struct stat* st = nullptr);

// The file at `path` opened for writing with `flags` (O_WRONLY or O_RDWR,
// and O_APPEND, O_CREAT, O_TRUNC as wanted), never waiting and only when it
// is a regular file: a FIFO someone holds open would take writes until it
// is full and then block the writer. Anything else there is refused at
// once, untouched: "write <path>: not a regular file". A failed open is
// "open <path>: <reason>" with the errno's kind.
//   auto fd = OpenWrite(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
[[nodiscard]] Result<Fd> OpenWrite(const std::string& path, int flags, mode_t mode);

// Where the open descriptor `fd` is, as the kernel names it: an absolute
// path with every link resolved (readlink of /proc/self/fd/N). A file or
// folder removed since it was opened reads with " (deleted)" after it.
[[nodiscard]] Result<std::string> OpenedPath(int fd);
// Where the open descriptor `fd` really is, relative to the real path of
// `root` ("" for the root itself): what a rule about names (such as "no
// .git") must be checked against once links are resolved. ErrOutsideRoot
// when it is not beneath the root.
[[nodiscard]] Result<std::string> RealRelative(std::string_view root, int fd);

// Where `rel` beneath `root` is or would be, relative to the real path of
// the root: the longest leading part that exists is resolved by the kernel
// (links inside followed; ErrOutsideRoot for one that leads out) and the
// rest is appended as written. So a rule about names can be checked before
// a file is made. A leading part that is not a folder is ErrNotExist.
[[nodiscard]] Result<std::string> ResolveBeneath(std::string_view root, std::string_view rel,
                                                 PathBytes bytes = PathBytes::kPrintable);

// Makes the folder `rel` beneath `root` with every missing parent (`mode`),
// each one made with mkdirat in its parent's descriptor, never through a
// link out; a folder already there is fine. Returns a descriptor of the
// folder (O_PATH) for the *At functions below. "" is the root itself.
[[nodiscard]] Result<Fd> MkdirAllBeneath(std::string_view root, std::string_view rel, mode_t mode,
                                         PathBytes bytes = PathBytes::kPrintable);

// The functions below work on one plain entry `name` (no '/') of the
// folder open as `dir`, so a link elsewhere on the way cannot redirect them.

// Replaces the entry with `data` atomically: a temporary ".<name>.tmp-<digits>"
// in the same folder, flushed, given `mode`, then renamed over the entry (a
// link there is replaced, not written through). The temporary is removed on
// every failure; a killed writer leaves it for RemoveStaleTempsBeneath.
[[nodiscard]] Result<> WriteFileAt(int dir, std::string_view name, std::string_view data, mode_t mode);
// As WriteFileAt, for a file that a person edits by hand and that the
// system also rewrites (an agent's settings, a shared server list): what
// the person made of the file itself is kept, not only its text. `rel` is
// the file's path beneath `root`; missing folders on the way are made
// (0755). A link in the file's place is written through, so it stays a
// link and the file it names gets the text, when it leads to a regular
// file inside the root; a link that leads out (ErrOutsideRoot) or to
// nothing (ErrNotExist) is refused with an error that names it, and
// nothing is written. A file already there keeps its permission bits and
// its owner and group; when this process cannot give the new copy that
// owner and group, nothing is replaced and the error says so. A new file
// gets `mode`. With `off_limits`, the place the write would really land
// (relative to the real root, every link resolved) is asked first, and
// where it answers true nothing is written (ErrOutsideRoot): a working
// copy's rule such as "never inside .git" holds for what a link reaches.
// Every error begins "write <root>/<rel>: ".
[[nodiscard]] Result<> WriteKeptFileBeneath(std::string_view root, std::string_view rel, std::string_view data,
                                            mode_t mode, bool (*off_limits)(std::string_view real_rel) = nullptr);
// As WriteFileAt, but the entry is made only while no entry holds the name
// (ErrExist otherwise, the temporary removed): a create-only write that is
// never seen half written and never replaces what another writer made.
[[nodiscard]] Result<> WriteNewFileAt(int dir, std::string_view name, std::string_view data, mode_t mode);
// Makes a new entry holding `data` (ErrExist when the name is taken, a link
// included), unflushed: for filling a fresh tree, where the caller flushes
// the lot once. A partial file is removed on failure.
[[nodiscard]] Result<> CreateFileAt(int dir, std::string_view name, std::string_view data, mode_t mode);
// Renames an entry, never over one that exists (ErrExist).
[[nodiscard]] Result<> RenameAt(int from_dir, std::string_view from, int to_dir, std::string_view to);
// Removes an entry that is not a folder (a link goes itself, not its target).
// The names in the folder open as `dir` ("." and ".." left out), in byte
// order; `dir` stays open and its own position is not moved.
[[nodiscard]] Result<std::vector<std::string>> NamesAt(int dir);
// One entry of a folder listing: its name and the type the listing gave
// (DT_DIR, DT_REG, DT_LNK, ... of <dirent.h>; DT_UNKNOWN where the file
// system does not say, so the caller must look with fstatat).
struct TypedEntry {
  std::string name;
  unsigned char type = 0;
};
// As NamesAt, with each entry's type: a walk needs no stat call to tell
// folders, files and links apart.
[[nodiscard]] Result<std::vector<TypedEntry>> EntriesAt(int dir);
[[nodiscard]] Result<> RemoveAt(int dir, std::string_view name);
// Removes an entry with everything in it; links are removed, never followed.
// A tree deeper than 256 folders is refused before anything is removed at
// that depth.
[[nodiscard]] Result<> RemoveAllAt(int dir, std::string_view name);
// As RemoveAllAt, for a tree that must stay on one volume: a folder on
// another device or mount than the folder open as `dir` (where the kernel
// gives mount ids, a bind mount of the same volume too) is refused with
// ErrInvalid before anything in it is touched, and an entry already gone is
// no error. `shown` names the entry in messages.
[[nodiscard]] Result<> RemoveAllOnVolumeAt(int dir, std::string_view name, std::string_view shown);

// True for the name of a temporary WriteFileAt or WriteFileAtomic makes by
// default: "." + a name + ".tmp-" + digits.
[[nodiscard]] bool IsOwnTempName(std::string_view name);

// As RemoveStaleTemps of files.hpp, for the writers whose temporaries are
// named after their files rather than ".tmp-" (".reservations-*"): removes
// the regular files of `dir` whose name begins with one of `prefixes` (and
// goes on past it) and that were last written more than
// `older_than_seconds` ago. Returns how many went; a missing directory
// removes nothing.
[[nodiscard]] Result<int> RemoveStaleNamedTemps(const std::string& dir, int64_t older_than_seconds,
                                                std::initializer_list<std::string_view> prefixes);
// The same for the writers whose temporaries end in a fixed way instead
// ("<sid>.<random>.tmp", "pulse.json.tmp"): the regular files of `dir` whose
// name ends in one of `suffixes` (and has more before it).
[[nodiscard]] Result<int> RemoveStaleSuffixedTemps(const std::string& dir, int64_t older_than_seconds,
                                                   std::initializer_list<std::string_view> suffixes);

// What RemoveStaleTempsBeneath did.
struct TempSweep {
  int removed = 0;
  // Entries looked at (folders and files).
  size_t visited = 0;
  // The walk stopped at its entry budget before the end of the tree.
  bool cut = false;
};

// Removes the temporaries a killed writer left anywhere in the tree `root`:
// regular files whose name IsOwnTempName and that were last written more
// than `older_than_seconds` ago. Links are not followed, folders named in
// `skip` (e.g. ".git") are not entered, and the walk stops after
// `max_entries` entries so that a huge tree costs a bounded time.
[[nodiscard]] Result<TempSweep> RemoveStaleTempsBeneath(std::string_view root, int64_t older_than_seconds,
                                                       size_t max_entries,
                                                       std::initializer_list<std::string_view> skip = {});

}  // namespace qvl::base
