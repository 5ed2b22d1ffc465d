/*
 * Answers whether this machine is a personal or a work machine from one small JSON file, and
 * decides on that answer whether a repository may be written to. Load and Save both ask path() for
 * the file's place, which a replaceable hook supplies. Load folds its failures into one of the two
 * profiles, so its callers have no error to handle, while Save reports them. RepoWriteAllowed asks
 * Load first and turns to git, through GitIgnoresAll, just for a work machine.
 */
#include "runner/internal/foundation/profile/profile.hpp"

#include <chrono>
#include <ostream>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::profile {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  qvl machine profile                 print this machine's privacy profile\n"
    "  qvl machine profile personal|work   set it; work keeps personal data off\n"
    "                                      this machine and guests out of it\n"
    "  qvl machine zone                    print the zone of every folder here\n"
    "  qvl machine zone <zone> <path>      personal, work or client:<name> for one\n"
    "                                      folder; the stricter of machine and folder\n"
    "                                      wins\n"
    "  qvl machine mode strict|linked      what a work zone may send to your cloud:\n"
    "                                      numbers only, or names and notes too\n";

// Counts anew for each git call, not for the whole list: three paths that each answer just in time
// can take close to 15 seconds.
constexpr auto kGitTimeout = std::chrono::seconds(5);

// Constant initialisation means a static object elsewhere can reach the hook before main starts.
constinit base::Hook<PathFunc> g_path;  // empty: DefaultPath

// Calls a local copy, so the function being run stays alive even if it replaces the hook itself.
Result<std::string> path() {
  const PathFunc fn = g_path.Get();
  return fn ? fn() : DefaultPath();
}

}  // namespace

std::string WorkRepoError::Message() const {
  return fmt::format(
      "this is a work machine and {} is not git-ignored in this repository: Quorvel does not write into an "
      "employer's repository what would leave with the next commit (add it to .gitignore, or switch the "
      "machine profile to personal)",
      Rel);
}

// People read the full sentence; code tests the kind with Is, which still matches after the error
// has been wrapped.
Error WorkRepoError::AsError() const { return Error(Message(), ErrWorkMachine); }

Result<std::string> DefaultPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "profile.json");
}

PathFunc SetPathFunc(PathFunc fn) { return g_path.Set(std::move(fn), PathFunc(DefaultPath)); }

// Personal comes out of three cases: no path, no file, or a file saying exactly that. The other
// outcomes give work.
std::string Load() {
  auto p = path();
  if (!p) return std::string(kPersonal);
  auto data = base::ReadFile(*p);
  if (!data) {
    // Only a file that is plainly absent means personal; anything we cannot
    // read might be a work profile, and work is the safe reading.
    return Is(data.error(), ErrNotExist) ? std::string(kPersonal) : std::string(kWork);
  }
  auto doc = base::Unmarshal(*data);
  // An array such as `[]` stops here. A null document is let through and ends as work below, as it
  // holds no privacy key.
  if (!doc || !(doc->is_object() || doc->is_null())) return std::string(kWork);
  // The key is found whatever its case, but the value is not: `{"PRIVACY":"personal"}` is personal
  // and `{"privacy":"Personal"}` is work.
  const base::Json* privacy = base::Field(*doc, "privacy");
  if (privacy == nullptr || !privacy->is_string()) {
    // A missing or null key decodes to the empty text; a number or other
    // type fails to decode. Both read as work.
    return std::string(kWork);
  }
  const std::string& v = privacy->as_string();
  if (Valid(v)) return v;
  return std::string(kWork);
}

std::string Current() { return Load(); }

bool IsWork() { return Load() == kWork; }

bool Valid(std::string_view privacy) { return privacy == kPersonal || privacy == kWork; }

Result<> Save(const Profile& p) {
  // Checked before the disk is touched, so a refused value does not even create the folder.
  if (!Valid(p.Privacy)) {
    return Failf("privacy must be {} or {}", base::Quote(kPersonal), base::Quote(kWork));
  }
  auto file = path();
  if (!file) return Fail(file.error());
  if (auto r = base::MkdirAll(base::Dir(*file), 0700); !r) return r;
  base::Json doc = base::Json::object();
  doc["privacy"] = p.Privacy;
  std::string data = base::Marshal(doc) + "\n";
  return base::WriteFileAtomic(*file, data, 0600);
}

int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // The test for an empty list has to come first, since words[0] is read right after it.
  if (words.empty() || words[0] != "profile" || words.size() > 2) {
    err << kUsage;
    return 2;
  }
  if (words.size() == 1) {
    out << Load() << "\n";
    return 0;
  }
  // Kept as typed for the error text. The cleaned copy is what gets compared and saved, so " WORK
  // " is stored as "work".
  const std::string& typed = words[1];
  std::string v = base::ToLower(base::TrimSpace(typed));
  if (v == "help" || v == "-h" || v == "--help") {
    out << kUsage;
    return 0;
  }
  if (v != kWork && v != kPersonal) {
    err << "machine profile: " << base::Quote(typed) << " is not a profile; use personal or work\n";
    return 2;
  }
  if (auto r = Save(Profile{v}); !r) {
    err << "machine profile: " << r.error().Message() << "\n";
    return 1;
  }
  if (v == kWork) {
    out << "work: journal, memory and recall stay closed to your other devices, guests never run here\n";
  } else {
    out << "personal: this machine behaves as before\n";
  }
  return 0;
}

std::string_view MachineUsage() { return kUsage; }

Result<> RepoWriteAllowed(const Context& ctx, const std::string& repo, const std::vector<std::string>& paths) {
  if (Load() != kWork) return Ok();
  return GitIgnoresAll(ctx, repo, paths);
}

Result<> GitIgnoresAll(const Context& ctx, const std::string& repo, const std::vector<std::string>& paths) {
  // One git call for each path, because `check-ignore -q` accepts a single path. The `--` keeps a
  // path that begins with a dash from being read as an option.
  for (const auto& p : paths) {
    // Exit status 0 is git's "ignored"; anything else, including a git
    // that could not run, refuses the write.
    const bool ignored = gitrun::gitOut(ctx, repo, kGitTimeout, {"check-ignore", "-q", "--", p}).ok();
    if (!ignored) {
      // Git was given the path as it came; just the message drops the prefix, so "./src/main.c" is
      // reported as "src/main.c".
      std::string rel(base::TrimPrefix(p, "./"));
      return Fail(WorkRepoError{rel}.AsError());
    }
  }
  return Ok();
}

}  // namespace qvl::profile
