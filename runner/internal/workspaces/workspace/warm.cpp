/*
 * Fills a new worktree with the dependency folders that git ignores, cloned from the repository,
 * and records the progress as it goes. WarmWorktree takes candidates from laneWarmDirs, keeps the
 * ignored ones, clones them one after another and rewrites a JSON state file after each.
 * WarmStateOf reads that file back at any later time, so the two meet only through the file, and
 * both must derive its name from the tree in the same way. Recording is best effort: a state that
 * cannot be written does not stop the cloning.
 */
#include "runner/internal/workspaces/workspace/warm.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;
using base::Json;

// Counted from the last write of the state file, not from the start of the warm-up, so each
// finished folder restarts the 180 seconds.
constexpr int64_t kStaleWarmingSeconds = 180;

bool dependencyName(std::string_view n) { return n == "node_modules" || n == ".venv"; }

// Collects paths relative to `repo`, depth first. A dependency folder is recorded but not entered,
// because its clone already brings along whatever is nested in it. A folder that cannot be read
// adds nothing and the search goes on.
void findDeps(const std::string& repo, const std::string& rel, std::vector<std::string>& out) {
  auto entries = base::ReadDir(rel.empty() ? repo : base::Join(repo, rel));
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_dir || e.name == ".git") continue;
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (dependencyName(e.name)) {
      out.push_back(child);
      continue;
    }
    // Depth is the number of path segments: "a/b/c" has two slashes and depth 3, so it is searched
    // and "a/b/c/node_modules" is found, while "a/b/c/d" is not entered.
    const size_t depth = static_cast<size_t>(std::count(child.begin(), child.end(), '/')) + 1;
    if (depth < 4) findDeps(repo, child, out);
  }
}

// The two empty results differ: nullopt makes laneWarmDirs search the repository, while an empty
// list, as when every entry was dropped, is taken as the answer and nothing is searched.
std::optional<std::vector<std::string>> laneFileDirs(const std::string& repo) {
  auto data = base::ReadFileLimit(base::Join(repo, ".quorvel", "lane.json"), size_t{1} << 20);
  if (!data) return std::nullopt;
  auto v = base::Unmarshal(*data);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : (*v)["warm"].as_array()) {
    if (!e.is_string()) continue;
    std::string t = base::TrimSpace(e.as_string());
    if (t.empty()) continue;
    const std::string c = base::Clean(t);
    // Cleaning leaves ".." only at the front, so these tests are enough to drop entries that lead
    // out by name: "a/../../x" becomes "../x". A "." would clone the whole repository into the
    // tree.
    if (c == "." || c == ".." || c.starts_with("/") || c.starts_with("../")) continue;
    auto st = base::Stat(base::Join(repo, c));
    if (!st || !st->is_dir) continue;
    out.push_back(c);
  }
  return out;
}

// The name comes from the resolved path, so a tree reached through a link or spelled differently
// still finds its one state file.
std::string warmFile(const std::string& root, const std::string& tree) {
  const std::string key = base::Sha256Hex(realPath(tree)).substr(0, 16);
  return base::Join(root, ".warm", key + ".json");
}

void setWarmState(const std::string& root, const std::string& tree, std::string_view status, std::string note,
                  int64_t done, int64_t total) {
  WarmState s{.Status = std::string(status), .Note = std::move(note), .Done = done, .Total = total,
              .At = base::Time::Now().Local()};
  if (!base::MkdirAll(base::Join(root, ".warm"), 0755)) return;
  // Written in place: a state file is small and rewritten often.
  const std::string path = warmFile(root, tree);
  // O_TRUNC is needed because a shorter record would otherwise leave the tail of the earlier one
  // behind the JSON. O_NOFOLLOW makes the open fail when a symlink sits at this name.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return;
  const std::string body = base::Marshal(ToJSON(s));
  (void)!::write(fd.get(), body.data(), body.size());
}

}  // namespace

// One table for both directions keeps the written and the read keys the same.
constexpr auto kWarmFields =
    base::JsonFields(base::Key("status", &WarmState::Status), base::OmitEmpty("note", &WarmState::Note),
                     base::Key("done", &WarmState::Done), base::Key("total", &WarmState::Total),
                     base::Key("at", &WarmState::At));
Json ToJSON(const WarmState& s) { return base::EncodeFields(s, kWarmFields); }

Result<> FromJSON(const Json& v, WarmState& s) { return base::DecodeFields(v, s, "WarmState", kWarmFields); }

Result<> cloneTreeCoW(const Context& ctx, const std::string& source, const std::string& target) {
  // The Linux form of a copy-on-write clone of a tree: a file system that
  // cannot share the blocks refuses instead of copying byte by byte.
  auto out = proc::Run(ctx, proc::Command{.argv = {"cp", "--reflink=always", "-R", source, target}});
  if (out && out->exit_code == 0) return Ok();
  // The detail is cp's output if it ran, the start error if it did not, and the exit status in
  // words if cp failed silently.
  std::string detail = out ? base::TrimSpace(out->out + out->err) : out.error().Message();
  if (detail.empty() && out) detail = proc::ExitText(*out);
  return Fail(Error(fmt::format("{}: {}", ErrNoClone.message, detail), ErrNoClone));
}

std::vector<std::string> laneWarmDirs(const std::string& repo) {
  if (auto lane = laneFileDirs(repo)) return *lane;
  std::vector<std::string> out;
  findDeps(base::Clean(repo), "", out);
  return out;
}

void Manager::WarmWorktree(const Context& ctx, const std::string& repo, const std::string& tree) const {
  std::vector<std::string> copy, tracked;
  for (const auto& d : laneWarmDirs(repo)) {
    // check-ignore exits with 0 only for an ignored path. Every other outcome, a failing git
    // included, counts as tracked, so the folder is not cloned.
    if (gitrun::gitOut(ctx, repo, 30s, {"check-ignore", "-q", "--", d})) {
      copy.push_back(d);
    } else {
      tracked.push_back(d);
    }
  }
  if (copy.empty()) {
    std::string note = tracked.empty() ? "nothing to warm up: this project has no dependency folders next to the code"
                                       : "git tracks " + base::Join(tracked, ", ") +
                                             ", so copying it would make the new tree look dirty; ignore it in "
                                             ".gitignore first";
    setWarmState(Root, tree, "cold", std::move(note), 0, 0);
    return;
  }
  const auto n = static_cast<int64_t>(copy.size());
  setWarmState(Root, tree, "warming", "", 0, n);
  const CloneFunc clone = Clone ? Clone : cloneTreeCoW;
  for (int64_t i = 0; i < n; ++i) {
    const std::string& rel = copy[static_cast<size_t>(i)];
    const std::string target = base::Join(tree, rel);
    // `i` is the number of folders already cloned: when the second of three fails, the record says
    // 1 of 3. The earlier clones stay in place.
    auto failed = [&](const Error& e) {
      setWarmState(Root, tree, "cold", fmt::format("could not clone {}: {}", rel, e.Message()), i, n);
    };
    // Only the parent is made. If the target folder itself existed, cp would put the source inside
    // it instead of at its place.
    if (auto r = base::MkdirAll(base::Dir(target), 0755); !r) return failed(r.error());
    // A clone that fails midway can leave part of the folder, which tools would take for a
    // complete install, so the target is removed before the failure is recorded.
    if (auto r = clone(ctx, base::Join(repo, rel), target); !r) {
      (void)base::RemoveAll(target);
      return failed(r.error());
    }
    setWarmState(Root, tree, "warming", "", i + 1, n);
  }
  setWarmState(Root, tree, "warm", "", n, n);
}

// A missing, oversized or undecodable state file reads as "cold" with no note.
WarmState Manager::WarmStateOf(const std::string& tree) const {
  WarmState s{.Status = "cold", .Note = "", .Done = 0, .Total = 0, .At = base::Time()};
  auto data = base::ReadFileLimit(warmFile(Root, tree), size_t{64} << 10);
  if (!data) return s;
  auto read = base::UnmarshalAs<WarmState>(*data);
  if (!read) return s;
  // Nothing else would ever end a "warming" record whose process died. The correction is made in
  // the returned value only; the file keeps what it holds.
  if (read->Status == "warming" && base::Time::Now().Sub(read->At) > std::chrono::seconds(kStaleWarmingSeconds)) {
    read->Status = "failed";
    read->Note = "the warm-up stopped without finishing (the runner was probably restarted); start it again";
  }
  return std::move(*read);
}

}  // namespace qvl::workspace
