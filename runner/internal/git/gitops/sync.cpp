#include "runner/internal/git/gitops/sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

using base::Json;
using gitrun::kDefaultTimeout;

constexpr auto kSyncResultFields =
    base::JsonFields(base::Key("output", &syncResult::Output), base::Key("state", &syncResult::State),
                     base::Key("conflicts", &syncResult::Conflicts));
// The answer shows git's output as text: masked, while `Output` itself
// stays as git wrote it for the callers that classify it.
Json ToJSON(const syncResult& r) {
  Json j = base::EncodeFields(r, kSyncResultFields);
  j["output"] = gitrun::shownText(r.Output);
  return j;
}

syncResult finishSync(const Context& ctx, std::string_view dir, std::string_view output) {
  syncResult r;
  r.Output = base::TrimSpace(output);
  r.State = gitrepo::mergeStateOf(ctx, dir);
  if (auto c = gitrepo::conflictsOf(ctx, dir)) r.Conflicts = std::move(*c);
  return r;
}

std::string remoteFailure(std::string_view text) {
  const std::string t = base::ToLower(text);
  if (t.empty()) return "";
  auto any = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return base::Contains(t, p); });
  };
  if (any({"could not read username", "could not read password", "terminal prompts disabled",
           "authentication failed", "invalid username or password", "permission denied (publickey",
           "permission denied, please try again", "access denied", "403 forbidden", "repository not found"})) {
    return "auth_required";
  }
  if (any({"could not resolve host", "connection timed out", "connection refused", "network is unreachable",
           "operation timed out"})) {
    return "network";
  }
  if (any({"does not appear to be a git repository", "not found"})) return "not_found";
  return "failed";
}

constexpr auto kConflictSidesFields =
    base::JsonFields(base::Key("path", &ConflictSides::Path), base::Key("base", &ConflictSides::Base),
                     base::Key("ours", &ConflictSides::Ours), base::Key("theirs", &ConflictSides::Theirs),
                     base::Key("merged", &ConflictSides::Merged), base::Key("oursLabel", &ConflictSides::OursLabel),
                     base::Key("theirsLabel", &ConflictSides::TheirsLabel));
Json ToJSON(const ConflictSides& c) { return base::EncodeFields(c, kConflictSidesFields); }

std::pair<std::string, std::string> conflictLabels(const Context& ctx, std::string_view dir) {
  gitrun::Text cur = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string current = cur.text;
  if (current.empty() || current == "HEAD") current = "current";
  if (gitrepo::mergeStateOf(ctx, dir) == "rebase") {
    auto [onto, head] = gitrepo::rebaseNames(ctx, dir);
    return {"onto " + (onto.empty() ? std::string("the new base") : onto),
            "your commits (" + (head.empty() ? current : head) + ")"};
  }
  gitrun::Text in =
      gitrun::gitOut(ctx, dir, kDefaultTimeout, {"name-rev", "--name-only", "--exclude=*/HEAD", "MERGE_HEAD"});
  std::string incoming = in ? std::string(base::TrimPrefix(in.text, "remotes/")) : "";
  return {current, incoming.empty() ? "incoming" : incoming};
}

namespace {
// The stages `path` has in its conflict, as their digits ('1' the base,
// '2' ours, '3' theirs): a side without one deleted the file.
// With `modes`, each stage's git mode ("100644", "100755", "120000") too.
Result<std::string> conflictStages(const Context& ctx, std::string_view dir, std::string_view path,
                                   std::map<char, std::string>* modes = nullptr) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, {"ls-files", "-u", "-z", "--", std::string(path)});
  if (!e) return Fail(*e.error);
  // Each entry reads "<mode> <object> <stage>\t<path>".
  std::string stages;
  for (std::string_view entry : base::Split(e.out, std::string_view("\0", 1))) {
    const size_t tab = entry.find('\t');
    if (tab != std::string_view::npos && tab > 0) {
      stages += entry[tab - 1];
      if (modes != nullptr) (*modes)[entry[tab - 1]] = std::string(entry.substr(0, entry.find(' ')));
    }
  }
  return stages;
}

// Puts a link to `target` at `abs` in one step: made beside it and renamed
// over whatever is there.
Result<> placeLink(const std::string& abs, const std::string& target) {
  const std::string temp = base::Join(base::Dir(abs), "." + base::Base(abs) + ".link-" + base::RandomHex(6));
  if (::symlink(target.c_str(), temp.c_str()) != 0) return Fail(ErrnoError("symlink", temp, errno));
  if (auto r = base::Rename(temp, abs); !r) {
    (void)base::Remove(temp);
    return Fail(r.error());
  }
  return Ok();
}

// The most of one side of a conflict the view holds. The sides are the
// repository's content: a larger file is settled with a side, not shown.
constexpr size_t kMaxConflictSide = size_t{64} << 20;

Error sideTooLarge(std::string_view path) {
  return Error(fmt::format("{} is larger than {} bytes on a side of the conflict; settle it with ours or theirs", path,
                           kMaxConflictSide),
               ErrTooLarge);
}

// The file at stage `n` of its conflict as the view shows it; git is
// stopped once the cap is passed. The caller asks only for a stage the
// file has: a failure here is git's (an object gone from the store), never
// the side that deleted the file.
Result<std::string> shownStage(const Context& ctx, std::string_view dir, char n, std::string_view path) {
  std::string out;
  bool cut = false;
  const gitrun::OutputSink sink = [&](std::string_view chunk) {
    if (chunk.size() > kMaxConflictSide - out.size()) {
      cut = true;
      return false;
    }
    out.append(chunk);
    return true;
  };
  gitrun::Exec e = gitrun::gitExecStream(ctx, dir, kDefaultTimeout, {},
                                         showArgs(std::string(":") + n + ":" + std::string(path)), sink);
  if (cut) return Fail(sideTooLarge(path));
  if (!e) return Fail(*e.error);
  return out;
}
}  // namespace

Result<ConflictSides> conflictSides(const Context& ctx, std::string_view dir, std::string_view path) {
  auto abs = checkedPath(dir, path);
  if (!abs) return Fail(abs.error());
  ConflictSides c;
  c.Path = std::string(path);
  auto merged = base::ReadFileLimit(*abs, kMaxConflictSide);
  if (!merged && Is(merged.error(), ErrTooLarge)) return Fail(sideTooLarge(path));
  c.Merged = merged ? *merged : "";
  std::tie(c.OursLabel, c.TheirsLabel) = conflictLabels(ctx, dir);
  // A side without a stage deleted the file and shows empty; a side that
  // has one but cannot be read is an error, not shown as that deletion.
  auto stages = conflictStages(ctx, dir, path);
  if (!stages) return Fail(stages.error());
  for (auto [n, side] : {std::pair{'1', &c.Base}, std::pair{'2', &c.Ours}, std::pair{'3', &c.Theirs}}) {
    if (stages->find(n) == std::string::npos) continue;
    auto text = shownStage(ctx, dir, n, path);
    if (!text) return Fail(text.error());
    *side = std::move(*text);
  }
  // The view is JSON text, which writes bytes that are not UTF-8 as
  // U+FFFD: a merged text edited from it and sent back would save those
  // bytes replaced. Such a file is settled with a side instead.
  for (const std::string* side : {&c.Merged, &c.Base, &c.Ours, &c.Theirs}) {
    if (!base::ValidUTF8(*side)) {
      return Failf("{} is not UTF-8 text on a side of the conflict; settle it with ours or theirs", path);
    }
  }
  return c;
}

Result<std::vector<std::string>> resolveWith(const Context& ctx, std::string_view dir, std::string_view path,
                                             std::string_view take, const std::optional<std::string>& content) {
  auto abs = checkedPath(dir, path);
  if (!abs) return Fail(abs.error());
  const std::string p(path);
  std::string data;
  // The git mode of the side taken; none for a text given.
  std::string side_mode;
  if (take == "ours" || take == "theirs") {
    const char n = take == "ours" ? '2' : '3';
    std::map<char, std::string> modes;
    auto stages = conflictStages(ctx, dir, path, &modes);
    if (!stages) return Fail(stages.error());
    // Without a conflict no side is missing: taking one would remove the file.
    if (stages->empty()) return Failf("{} is not in conflict", p);
    if (stages->find(n) != std::string::npos) {
      // The side has the file: a failure to read it is an error, never
      // taken for the side's deletion, which would remove the file.
      gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, showArgs(std::string(":") + n + ":" + p));
      if (!e) return Fail(*e.error);
      data = std::move(e.out);
      side_mode = modes[n];
    } else {
      // That side deleted the file: the resolution is the deletion.
      if (auto r = base::Remove(*abs); !r && !Is(r.error(), ErrNotExist)) return Fail(r.error());
      if (gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"rm", "-f", "--", p}); !t) {
        return Fail(*t.error);
      }
      return gitrepo::conflictsOf(ctx, dir);
    }
  } else {
    data = content.value_or("");
  }
  if (auto r = base::MkdirAll(base::Dir(*abs), 0755); !r) return Fail(r.error());
  if (side_mode == "120000") {
    // The side is a link: what git shows of it is where it leads.
    if (auto r = placeLink(*abs, data); !r) return Fail(r.error());
  } else {
    // A side taken brings its own mode; a text given keeps the one the
    // merge left the file with. A script stays one, and git stages it so.
    mode_t mode = 0644;
    if (side_mode == "100755") {
      mode = 0755;
    } else if (side_mode.empty()) {
      if (auto st = base::Lstat(*abs); st && st->is_regular) mode = st->mode;
    }
    if (auto r = base::WriteFileAtomic(*abs, data, mode); !r) return Fail(r.error());
  }
  if (gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"add", "--", p}); !t) return Fail(*t.error);
  return gitrepo::conflictsOf(ctx, dir);
}

Result<> restorePaths(const Context& ctx, std::string_view dir, const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::vector<std::string> untracked;
  for (const auto& p : paths) {
    gitrun::Text known = gitrun::gitOut(ctx, dir, kDefaultTimeout, {"ls-files", "--error-unmatch", "--", p});
    if (known) {
      kept.push_back(p);
      continue;
    }
    // Exit status 1 is git's "not in the index": only then is the path
    // untracked and its discard a removal. A look-up that failed otherwise
    // (the request gone, an index git cannot read) tells nothing, and a
    // tracked file must not be deleted on its word; every path is looked
    // up before any is removed.
    if (known.exit_code != 1) return Fail(*known.error);
    untracked.push_back(p);
  }
  for (const auto& p : untracked) {
    const std::string abs = base::Join(std::string(dir), p);
    if (auto r = base::Remove(abs); !r && !Is(r.error(), ErrNotExist)) return Fail(Wrapf(r.error(), "remove {}", p));
  }
  if (kept.empty()) return Ok();
  std::vector<std::string> args = {"restore", "--source=HEAD", "--staged", "--worktree", "--"};
  args.insert(args.end(), kept.begin(), kept.end());
  if (gitrun::Text t = gitrun::gitOut(ctx, dir, kDefaultTimeout, args); !t) return Fail(*t.error);
  return Ok();
}

constexpr auto kStashEntryFields = base::JsonFields(
    base::Key("ref", &StashEntry::Ref), base::Key("msg", &StashEntry::Msg), base::OmitEmpty("at", &StashEntry::At));
Json ToJSON(const StashEntry& e) { return base::EncodeFields(e, kStashEntryFields); }

Result<std::vector<StashEntry>> stashList(const Context& ctx, std::string_view dir) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, kDefaultTimeout, {}, {"stash", "list", "--format=%gd%x1f%ct%x1f%gs"});
  if (!e) return Fail(*e.error);
  std::vector<StashEntry> out;
  std::string_view text = e.out;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (const auto& line : base::Split(text, "\n")) {
    const size_t a = line.find('\x1f');
    if (a == std::string::npos) continue;
    const size_t b = line.find('\x1f', a + 1);
    if (b == std::string::npos) continue;
    auto at = base::ParseInt(std::string_view(line).substr(a + 1, b - a - 1), 10, 64);
    out.push_back(StashEntry{.Ref = line.substr(0, a), .Msg = line.substr(b + 1), .At = at ? *at : 0});
  }
  return out;
}

Result<> validStashRef(std::string_view ref) {
  constexpr std::string_view kPre = "stash@{";
  bool ok = base::HasPrefix(ref, kPre) && ref.size() > kPre.size() + 1 && ref.back() == '}';
  if (ok) {
    const std::string_view digits = ref.substr(kPre.size(), ref.size() - kPre.size() - 1);
    ok = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!ok) return Fail(inputErr("ref must look like stash@{0}"));
  return Ok();
}

std::vector<std::string> stashPushArgs(std::string_view message, bool include_untracked,
                                       const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"stash", "push"};
  if (include_untracked) args.push_back("--include-untracked");
  // The message joined to its option: on its own, a message "--" would
  // stand where the paths begin.
  if (std::string m = base::TrimSpace(message); !m.empty()) args.push_back("--message=" + m);
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  return args;
}

Result<> validBranchName(const Context& ctx, std::string_view dir, std::string_view name) {
  if (auto v = validRef(name); !v) return v;
  if (!gitrun::gitOut(ctx, dir, kDefaultTimeout, {"check-ref-format", "--branch", std::string(name)})) {
    return Fail(inputErr(base::Quote(name) + " is not a valid branch name"));
  }
  return Ok();
}

Result<> validHash(std::string_view hash) {
  const bool ok = hash.size() >= 4 && hash.size() <= 40 && base::IsLowerHex(hash);
  if (!ok) return Fail(inputErr("hash must be a commit hash"));
  return Ok();
}

namespace {
CommandOutcome combined(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  gitrun::Text t = gitrun::gitCombined(ctx, dir, kDefaultTimeout, args);
  return CommandOutcome{.output = std::move(t.text), .error = std::move(t.error)};
}
CommandOutcome refused(const Error& e) { return CommandOutcome{.output = "", .error = e}; }
}  // namespace

CommandOutcome branchOp(const Context& ctx, std::string_view dir, std::string_view op, std::string_view name,
                        std::string_view new_name, bool force, std::string_view upstream, std::string_view ref) {
  if (auto v = validBranchName(ctx, dir, name); !v) return refused(v.error());
  const std::string n(name);
  if (op == "create") {
    const std::string r = base::TrimSpace(ref);
    if (!r.empty()) {
      if (auto v = validRef(r); !v) return refused(v.error());
    }
    std::vector<std::string> args = {"branch", n};
    if (!r.empty()) args.push_back(r);
    return combined(ctx, dir, args);
  }
  if (op == "delete") return combined(ctx, dir, {"branch", force ? "-D" : "-d", n});
  if (op == "rename") {
    if (auto v = validBranchName(ctx, dir, new_name); !v) return refused(v.error());
    return combined(ctx, dir, {"branch", "-m", n, std::string(new_name)});
  }
  if (op == "track") {
    if (auto v = validRef(upstream); !v) return refused(v.error());
    return combined(ctx, dir, {"branch", "--set-upstream-to=" + std::string(upstream), n});
  }
  return refused(inputErr("op must be create, delete, rename or track"));
}

CommandOutcome tagCreate(const Context& ctx, std::string_view dir, std::string_view name, std::string_view ref,
                         std::string_view message) {
  if (auto v = validRef(name); !v) return refused(v.error());
  if (!gitrun::gitOut(ctx, dir, kDefaultTimeout, {"check-ref-format", "refs/tags/" + std::string(name)})) {
    return refused(inputErr(base::Quote(name) + " is not a valid tag name"));
  }
  std::vector<std::string> args = {"tag"};
  const std::string m = base::TrimSpace(message);
  // A message goes on standard input, where no system cap on an argument
  // applies.
  if (!m.empty()) args.insert(args.end(), {"-a", "-F", "-"});
  args.push_back(std::string(name));
  if (std::string r = gitrun::safeArg(ref); !r.empty()) args.push_back(r);
  if (m.empty()) return combined(ctx, dir, args);
  gitrun::Exec e = gitrun::gitExecInput(ctx, dir, kDefaultTimeout, {}, args, m);
  return CommandOutcome{.output = base::TrimSpace(e.out + e.err), .error = std::move(e.error)};
}

}  // namespace qvl::gitops
