/*
 * Clears what a killed Chromium leaves behind: three links in the profile folder and the temporary
 * folder its socket link points into. ClearSingleton judges the lock first, then checks the shape
 * of the links and the temporary folder, and only then deletes, going from the temporary folder to
 * the socket and cookie links and last to the lock. What does not look as the browser makes it is
 * refused with a shape error and left in place. Entries are examined and removed relative to open
 * folder descriptors. SingletonHeld uses the same lock reading but changes nothing.
 */
#include "platform/browserpool/singleton.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::browserpool {

namespace {

constexpr std::string_view kLock = "SingletonLock";
// The socket and cookie names serve twice: as links in the profile, and as the only entries the
// temporary folder may hold.
constexpr std::string_view kSocket = "SingletonSocket";
constexpr std::string_view kCookie = "SingletonCookie";
// The browser makes its folder with mkdtemp: this and six letters or digits.
constexpr std::string_view kFolderPrefix = "org.chromium.Chromium.";

Error shape(std::string_view what) {
  return Error(fmt::format("{}: {}", ErrSingletonShape.message, what), ErrSingletonShape);
}

// One entry of a folder, looked at without following it.
struct Entry {
  // `link` is set only together with `present`. Present without `link` means something other than
  // a symbolic link has the name.
  bool present = false;
  bool link = false;
  std::string target{};  // a link's content
};

// Must not follow links: the lock's content is "host-pid", not a path to a real file, so following
// it would make the lock look absent. A missing entry is a normal result, not an error.
Result<Entry> entryAt(int dir, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry{};
    return Fail(ErrnoError("lstat", n, errno));
  }
  if (!S_ISLNK(st.st_mode)) return Entry{.present = true};
  char buf[4096];
  const ssize_t len = ::readlinkat(dir, n.c_str(), buf, sizeof buf);
  if (len < 0) {
    // The link can vanish between the two calls; that counts as absent too.
    if (errno == ENOENT) return Entry{};
    return Fail(ErrnoError("readlink", n, errno));
  }
  // readlinkat cuts a long target without saying so. A full buffer may therefore be a cut one, and
  // the longest target taken is 4095 bytes.
  if (static_cast<size_t>(len) >= sizeof buf) return Fail(shape(fmt::format("{} is too long a link", n)));
  return Entry{.present = true, .link = true, .target = std::string(buf, static_cast<size_t>(len))};
}

// Stale: this machine's process is gone or is the one the caller says ended. Held: it runs, or the
// host is another or unknown. Unreadable: not of the "host-pid" form.
enum class Lock { kStale, kHeld, kUnreadable };

// What the lock's content "host-pid" says.
Lock lockOf(std::string_view named, pid_t ended) {
  // Splits at the last dash because host names can hold dashes: "my-host-123" gives "my-host" and
  // "123".
  const size_t dash = named.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return Lock::kUnreadable;
  const std::string host = base::HostName();
  // Without our own name a lock of this machine cannot be told from one of
  // another: it is kept.
  if (host.empty() || named.substr(0, dash) != host) return Lock::kHeld;
  const std::string_view digits = named.substr(dash + 1);
  // Digits only, so a sign, a space or an empty pid as in "host-" is refused before parsing.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Lock::kUnreadable;
  }
  auto pid = base::ParseDecimal<pid_t>(digits);
  if (!pid || *pid <= 0) return Lock::kUnreadable;
  // The process the caller names as ended is taken at its word, without asking whether it runs.
  // Passing 0 names none, since a pid of 0 was refused above.
  if (*pid == ended) return Lock::kStale;
  return proc::Running(*pid) ? Lock::kHeld : Lock::kStale;
}

bool folderName(std::string_view name) {
  // The prefix has 22 characters, so only names of exactly 28 pass. The six at the end can hold no
  // slash or dot.
  if (!name.starts_with(kFolderPrefix) || name.size() != kFolderPrefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(kFolderPrefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the singleton folder `name` of the temporary folder `parent`
// when it has exactly the shape a browser gives it. `cookie` is the
// profile's cookie, "" when it has none. Returns whether it was there.
Result<bool> removeFolder(const std::string& parent, const std::string& name, const std::string& cookie) {
  // The parent stays open for the lookup, the open and the final removal, so all three act in the
  // same folder. If it is missing, there is nothing to remove.
  auto pdir = base::OpenBeneath(parent, "", O_RDONLY | O_DIRECTORY);
  if (!pdir) {
    if (Is(pdir.error(), ErrNotExist)) return false;
    return Fail(pdir.error());
  }
  const std::string shown = base::Join(parent, name);
  struct stat before {};
  if (::fstatat(pdir->get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(ErrnoError("lstat", shown, errno));
  }
  if (!S_ISDIR(before.st_mode)) return Fail(shape(fmt::format("{} is not a folder", base::Quote(shown))));
  auto dir = base::OpenBeneathAt(pdir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (Is(dir.error(), ErrNotExist)) return false;
    return Fail(dir.error());
  }
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  // Device and inode must match the earlier lookup; otherwise the name was given to another folder
  // between the two calls.
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    return Fail(shape(fmt::format("{} changed while it was looked at", base::Quote(shown))));
  }
  const uid_t me = ::geteuid();
  // mkdtemp makes a folder owned by its caller with mode 0700. Another owner does not fit, nor
  // does a bit for group or others: 0755 & 077 leaves 055.
  if (st.st_uid != me) return Fail(shape(fmt::format("{} belongs to user {}", base::Quote(shown), st.st_uid)));
  if ((st.st_mode & 077) != 0) {
    return Fail(shape(fmt::format("{} is open to others (mode {:o})", base::Quote(shown), st.st_mode & 0777)));
  }
  auto names = base::NamesAt(dir->get());
  if (!names) return Fail(names.error());
  // Every entry is checked before any goes, so that a refusal leaves the
  // folder whole.
  for (const auto& n : *names) {
    struct stat es {};
    if (::fstatat(dir->get(), n.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("lstat", base::Join(shown, n), errno));
    }
    bool ok = es.st_uid == me;
    if (n == kSocket) {
      ok = ok && S_ISSOCK(es.st_mode);
    } else if (n == kCookie) {
      ok = ok && S_ISLNK(es.st_mode);
      // With no cookie in the profile there is nothing to compare, so the owner and type checks
      // must do.
      if (ok && !cookie.empty()) {
        auto c = entryAt(dir->get(), kCookie);
        if (!c) return Fail(c.error());
        // Another launch's folder, which the profile's socket link was
        // pointed at by hand: not this profile's.
        if (c->link && c->target != cookie) {
          return Fail(shape(fmt::format("the cookie in {} is not the profile's", base::Quote(shown))));
        }
      }
    } else {
      ok = false;
    }
    // Reached by an unknown name, and by a known one with the wrong type or owner.
    if (!ok) return Fail(shape(fmt::format("{} holds {}", base::Quote(shown), base::Quote(n))));
  }
  for (const auto& n : *names) {
    // An entry that has already gone is as good as removed.
    if (auto r = base::RemoveAt(dir->get(), n); !r && !Is(r.error(), ErrNotExist)) return Fail(r.error());
  }
  // An empty folder only: whatever came into it meanwhile stays.
  if (::unlinkat(pdir->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    // A folder that is no longer empty also ends here, as an error.
    return Fail(ErrnoError("remove", shown, errno));
  }
  return true;
}

}  // namespace

std::vector<std::string> SingletonTempDirs() {
  std::vector<std::string> out;
  // A relative TMPDIR is ignored. Cleaning turns "/tmp/" into "/tmp", so the check below does not
  // list it twice.
  if (auto env = proc::LookupEnv("TMPDIR"); env && base::IsAbs(*env)) out.push_back(base::Clean(*env));
  if (std::find(out.begin(), out.end(), "/tmp") == out.end()) out.emplace_back("/tmp");
  return out;
}

// False also covers a folder that cannot be opened and a lock that is missing, not a link or
// unreadable, so it does not prove that the profile is free.
bool SingletonHeld(const std::string& profile) {
  base::Fd dir(::open(profile.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  auto lock = entryAt(dir.get(), kLock);
  if (!lock || !lock->link) return false;
  return lockOf(lock->target, 0) == Lock::kHeld;
}

// A missing profile folder gives an empty result, not an error. `links` counts only links this
// call removed itself, three at most.
Result<ClearedSingleton> ClearSingleton(const std::string& profile, const ClearOptions& opts) {
  ClearedSingleton out;
  base::Fd dir(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return out;
    // O_NOFOLLOW with O_DIRECTORY makes a profile path that is itself a link fail with one of
    // these two codes.
    if (errno == ENOTDIR || errno == ELOOP) return Fail(shape(fmt::format("{} is not a folder", base::Quote(profile))));
    return Fail(ErrnoError("open", profile, errno));
  }
  auto lock = entryAt(dir.get(), kLock);
  if (!lock) return Fail(lock.error());
  // A profile with no lock goes on, so a socket or cookie link left alone is still cleared.
  if (lock->present) {
    if (!lock->link) return Fail(shape(fmt::format("{} is not a link", kLock)));
    switch (lockOf(lock->target, opts.ended)) {
      case Lock::kHeld:
        return Fail(Error(fmt::format("{}: {} names {}", ErrSingletonHeld.message, kLock, base::Quote(lock->target)),
                          ErrSingletonHeld));
      case Lock::kUnreadable:
        return Fail(shape(fmt::format("{} names {}", kLock, base::Quote(lock->target))));
      case Lock::kStale:
        break;
    }
  }
  // Both links are read and checked before anything is deleted, as the cookie's target is needed
  // to judge the temporary folder.
  auto socket = entryAt(dir.get(), kSocket);
  if (!socket) return Fail(socket.error());
  auto cookie = entryAt(dir.get(), kCookie);
  if (!cookie) return Fail(cookie.error());
  if (socket->present && !socket->link) return Fail(shape(fmt::format("{} is not a link", kSocket)));
  if (cookie->present && !cookie->link) return Fail(shape(fmt::format("{} is not a link", kCookie)));

  if (socket->link) {
    // "<temporary folder>/org.chromium.Chromium.XXXXXX/SingletonSocket", as
    // the browser writes it: absolute, clean, and nothing else.
    const std::string& target = socket->target;
    // "/tmp/org.chromium.Chromium.AbC123/SingletonSocket" gives the folder without its last part,
    // the parent "/tmp" and the name "org.chromium.Chromium.AbC123".
    const std::string folder = base::Dir(target);
    const std::string parent = base::Dir(folder);
    const std::string name = base::Base(folder);
    std::vector<std::string> temps = opts.temp_dirs.empty() ? SingletonTempDirs() : opts.temp_dirs;
    // The parent is compared as exact text, so a caller's "/tmp/" would never match without this.
    for (auto& t : temps) t = base::Clean(t);
    // Demanding a target that is already clean rejects "..", doubled slashes and the like, so the
    // parts split off above are the real path.
    const bool plain = base::IsAbs(target) && base::Clean(target) == target && base::Base(target) == kSocket &&
                       folderName(name) && std::find(temps.begin(), temps.end(), parent) != temps.end();
    if (!plain) return Fail(shape(fmt::format("{} points at {}", kSocket, base::Quote(target))));
    auto removed = removeFolder(parent, name, cookie->link ? cookie->target : std::string());
    if (!removed) return Fail(removed.error());
    // A temporary folder that has already gone is no error: `folder` stays empty and the links are
    // still cleared.
    if (*removed) out.folder = folder;
  }
  // The profile's own links go only now, so that a refusal above leaves
  // the pointer to what was refused; the lock goes last, and only when it
  // still names what was judged stale.
  for (std::string_view name : {kSocket, kCookie}) {
    const bool there = name == kSocket ? socket->link : cookie->link;
    if (!there) continue;
    if (auto r = base::RemoveAt(dir.get(), name); !r) {
      // Someone else removed the link meanwhile, so it is not counted.
      if (Is(r.error(), ErrNotExist)) continue;
      return Fail(r.error());
    }
    ++out.links;
  }
  if (lock->link) {
    // Read again because a browser may have started since and set its own lock. A changed or
    // vanished lock is left alone, and the call still succeeds.
    auto again = entryAt(dir.get(), kLock);
    if (!again) return Fail(again.error());
    if (again->link && again->target == lock->target) {
      if (auto r = base::RemoveAt(dir.get(), kLock); !r) {
        if (!Is(r.error(), ErrNotExist)) return Fail(r.error());
      } else {
        ++out.links;
      }
    }
  }
  return out;
}

}  // namespace qvl::browserpool
