// Privacy zones: which folders of this machine are personal, an employer's
// ("work") or a client's ("client:<name>"), and how much a work zone may
// send to the person's cloud ("strict" or "linked").
//
// The state is `zones.json` in the product home, one line of compact JSON
// and a newline, mode 0600:
//   {"mode":"strict","entries":[{"prefix":"/src/acme","zone":"work","addedAt":"..."}]}
// A missing file is strict with no entries. A file that cannot be read, is
// not JSON or holds one bad entry is unusable, and then every folder and the
// machine count as "work". Nothing is cached.
//
// Before data leaves the machine a caller asks the zone of the folder and
// the mode, then the egress table:
//
//   std::string zone = qvl::zones::For(folder);
//   if (qvl::egress::Judge("paths", zone, qvl::zones::Mode()) != "allow") { /* withhold it */ }
//
// `Run` is the commands `qvl machine zone` and `qvl machine mode`.
//
// Its routes, settings and limits, for the person who runs it: docs/WORK_MACHINE.md.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::zones {

// The zone values ("client:" is a prefix followed by the client's name).
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kWork = "work";
inline constexpr std::string_view kClientPrefix = "client:";
// The modes.
inline constexpr std::string_view kStrict = "strict";
inline constexpr std::string_view kLinked = "linked";

// A folder with a zone of its own.
struct Entry {
  // An absolute folder path (JSON key `prefix`).
  std::string prefix;
  // A zone (JSON key `zone`).
  std::string zone;
  // When the entry was set (JSON key `addedAt`, RFC 3339).
  base::Time addedAt;
};

// Reads an entry of the zones file: keys regardless of ASCII case, absent
// or null ones left empty, `addedAt` as RFC 3339.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Entry& e);
// An entry as the zones file and the machine routes write it, `addedAt`
// with its fraction of a second.
[[nodiscard]] base::Json ToJSON(const Entry& e);

// What `Load` gives.
struct State {
  // "strict" or "linked".
  std::string mode = std::string(kStrict);
  // The entries in file order; empty for an unusable file.
  std::vector<Entry> entries;
  // False when the file cannot be found (no home), cannot be read, is not
  // JSON or has a bad entry.
  bool usable = true;
};

// Where `zones.json` is: the path, or an error when the home directory
// cannot be determined.
using PathFunc = std::function<Result<std::string>()>;
// The machine profile ("personal" or "work").
using ProfileFunc = std::function<std::string()>;

// The default path function: `zones.json` in the product home of $HOME.
[[nodiscard]] Result<std::string> DefaultPath();
// Replaces the path function (null restores the default); returns the old one.
PathFunc SetPathFunc(PathFunc fn);
// Replaces the profile function (null restores profile::Current); returns
// the old one.
ProfileFunc SetProfileFunc(ProfileFunc fn);

// The mode, the entries and whether the file is usable.
[[nodiscard]] State Load();

// The mode of a usable file, else "strict".
[[nodiscard]] std::string Mode();

// Whether `zone` is "personal", "work" or "client:" followed by at least one
// character (case-sensitive).
[[nodiscard]] bool Valid(std::string_view zone);

// 0 for "personal", 1 for anything else.
[[nodiscard]] int Strength(std::string_view zone);

// The zone the zones file gives `path`: the entry with the longest cleaned
// prefix covering it, "personal" when none does, "work" when the file is
// unusable.
[[nodiscard]] std::string Folder(std::string_view path);

// The zone that counts for `path`: the stricter of `Folder` and the machine
// profile (a personal folder on a work machine is "work").
[[nodiscard]] std::string For(std::string_view path);

// The strictest zone in use on this machine.
[[nodiscard]] std::string Strictest();

// Adds or replaces the entry of the absolute folder `path`. Refuses an
// invalid zone, a relative path, and an unusable zones file (whose entries
// a rewrite would lose); write failures are returned unchanged.
[[nodiscard]] Result<> Set(std::string_view path, std::string_view zone);

// Sets the mode ("strict" or "linked"); refuses an unusable zones file as
// `Set` does.
[[nodiscard]] Result<> SetMode(std::string_view mode);

// Runs `qvl machine zone` or `qvl machine mode`; `words` are the words after
// "machine". Returns the exit code (0, 1 when saving failed, 2 wrong use).
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace qvl::zones
