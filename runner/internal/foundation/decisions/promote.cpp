#include "runner/internal/foundation/decisions/promote.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::decisions {


namespace {

constexpr int kCeilingStart = 546;
constexpr int kDenseGap = 50;
constexpr std::string_view kDevRef = "origin/dev";

constexpr std::string_view kWorkRepoRefusal =
    "this is a work machine and .quorvel/decisions is not git-ignored in this repository: the decision stays in "
    "your journal (~/.quorvel/journal.jsonl) and nothing is written into the repository";

constinit base::Hook<IsWorkFunc> g_is_work;  // empty: profile::IsWork
constinit base::Hook<ReserveFunc> g_reserve;  // empty: internal::ReserveSeat

bool CallIsWork() {
  const IsWorkFunc fn = g_is_work.Get();
  return fn ? fn() : profile::IsWork();
}

Result<std::optional<Seat>> CallReserve(const Context& ctx, const std::string& root, const std::string& note,
                                        Origin origin) {
  const ReserveFunc fn = g_reserve.Get();
  return fn ? fn(ctx, root, note, origin) : internal::ReserveSeat(ctx, root, note, origin);
}

std::string Num4(int n) { return fmt::format("{:04d}", n); }

std::string FirstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The refusal on a work machine whose repository would commit one of the
// names promotion writes. The decisions folder does not exist yet at this
// point, so a refused promotion leaves the repository untouched.
Result<> WorkMachineGate(const Context& ctx, const std::string& root, std::string_view title) {
  if (!CallIsWork()) return Ok();
  const std::string folder(kFolder);
  const std::vector<std::string> probes = {folder + "/" + FileName(1, title), folder + "/" + std::string(kIndexName),
                                           folder + "/0001.num", folder + "/0001.tmp"};
  for (const auto& p : probes) {
    auto r = profile::GitIgnoresAll(ctx, root, {p});
    if (r) continue;
    if (Is(r.error(), profile::ErrWorkMachine)) {
      return Fail(Error(fmt::format("{} ({} is the first path git would commit)", kWorkRepoRefusal, p),
                        profile::ErrWorkMachine));
    }
    return Fail(Error(std::string(kWorkRepoRefusal), profile::ErrWorkMachine));
  }
  return Ok();
}

// The file an earlier promotion of `journal_id` wrote, if any. The index is
// asked first; when it does not know the id, the decision files' own front
// matter is, so that a promotion whose index rebuild failed is still
// recognised as done and no second numbered file is written.
std::optional<std::string> AlreadyPromoted(std::string_view root, std::string_view journal_id) {
  const std::string dir = Dir(root);
  if (auto idx = internal::ReadIndex(root)) {
    for (const auto& e : *idx) {
      if (e.JournalID != journal_id || e.File.empty()) continue;
      std::string path = base::Join(dir, e.File);
      if (base::Exists(path)) return path;
    }
  }
  auto listing = base::ReadDir(dir);
  if (!listing) return std::nullopt;
  for (const auto& e : *listing) {
    if (e.is_dir || !base::HasSuffix(e.name, ".md")) continue;
    std::string path = base::Join(dir, e.name);
    auto d = ReadFile(path);
    if (d && d->JournalID == journal_id) return path;
  }
  return std::nullopt;
}

Result<std::string> PromoteSeated(const std::string& root, const Seat& seat, Decision d) {
  d.Num = seat.Num;
  d.ID = Num4(seat.Num);
  d.Provisional = seat.Provisional;
  const std::string dir = Dir(root);
  const std::string final_name = FileName(d.Num, d.Title);
  const std::string final_path = base::Join(dir, final_name);
  const std::string tmp = base::Join(dir, d.ID + ".tmp");
  if (auto r = base::WriteFileExclusive(tmp, "", 0644); !r) {
    return Fail(Wrapf(r.error(), "decision number {} is reserved but already being written in this working copy",
                      d.ID));
  }
  if (auto r = WriteFile(tmp, d); !r) {
    (void)base::Remove(tmp);
    return Fail(r.error());
  }
  if (base::Lstat(final_path)) {
    (void)base::Remove(tmp);
    return Failf("decision file {} already exists; nothing was written", final_name);
  }
  if (auto r = base::Rename(tmp, final_path); !r) {
    (void)base::Remove(tmp);
    return Fail(r.error());
  }
  if (auto r = Reindex(root); !r) return Fail(r.error());
  return final_path;
}

Result<std::string> PromoteLocal(const std::string& root, Decision d) {
  const std::string dir = Dir(root);
  for (int attempt = 0; attempt < kMaxLocalAttempts; ++attempt) {
    auto n = internal::NextNumber(root);
    if (!n) return Fail(n.error());
    const std::string id = Num4(*n);
    if (auto r = base::WriteFileExclusive(base::Join(dir, id + ".num"), "", 0644); !r) {
      if (Is(r.error(), ErrExist)) continue;
      return Fail(r.error());
    }
    const std::string tmp = base::Join(dir, id + ".tmp");
    if (auto r = base::WriteFileExclusive(tmp, "", 0644); !r) {
      if (Is(r.error(), ErrExist)) continue;
      return Fail(r.error());
    }
    d.Num = *n;
    d.ID = id;
    const std::string final_path = base::Join(dir, FileName(*n, d.Title));
    if (auto r = WriteFile(tmp, d); !r) {
      (void)base::Remove(tmp);
      return Fail(r.error());
    }
    if (auto r = base::Rename(tmp, final_path); !r) {
      (void)base::Remove(tmp);
      return Fail(r.error());
    }
    if (auto r = Reindex(root); !r) return Fail(r.error());
    return final_path;
  }
  return Failf("could not reserve a decision number");
}

// The journal's event `id`, which must carry a decision.
Result<journal::Event> decisionEvent(const std::string& journal_path, std::string_view id) {
  auto store = journal::Open(journal_path);
  if (!store) return Fail(store.error());
  auto ev = store->ByID(id);
  if (!ev) return Fail(ev.error());
  if (!*ev || !(*ev)->Decision) return Failf("no decision with id {} in the journal", id);
  return std::move(**ev);
}

Result<int> LeadingNumber(std::string_view s) {
  auto n = base::Atoi(s);
  if (!n) return Fail(n.error());
  return *n;
}

}  // namespace

IsWorkFunc SetIsWorkFunc(IsWorkFunc fn) {
  return g_is_work.Set(std::move(fn), IsWorkFunc([] { return profile::IsWork(); }));
}

ReserveFunc SetReserveFunc(ReserveFunc fn) {
  return g_reserve.Set(std::move(fn), ReserveFunc(internal::ReserveSeat));
}

Result<std::string> FromJournal(const Context& ctx, const std::string& root, const std::string& journal_path,
                                std::string_view id, std::string_view commit, Origin origin) {
  auto ev = decisionEvent(journal_path, id);
  if (!ev) return Fail(ev.error());
  const journal::Event& e = *ev;
  Decision d;
  d.JournalID = e.ID;
  d.At = e.At;
  d.Title = e.Title;
  d.Paths = journal::FilePaths(e.Anchors);
  d.Why = e.Decision->Why;
  d.Alternatives = e.Decision->Alternatives;
  d.Risks = e.Decision->Risks;
  d.Role = e.Decision->Role;
  d.Task = e.Decision->Task;
  d.Commit = std::string(commit);
  return Promote(ctx, root, std::move(d), origin);
}

Result<std::string> Promote(const Context& ctx, const std::string& root, Decision d, Origin origin) {
  if (Blank(d.Alternatives)) return Failf("decision without a rejected alternative is a diff retold");
  if (d.Paths.empty()) return Failf("decision needs at least one path — it must explain something");
  if (auto r = WorkMachineGate(ctx, root, d.Title); !r) return Fail(r.error());
  if (auto r = base::MkdirAll(Dir(root), 0755); !r) return Fail(r.error());
  if (!d.JournalID.empty()) {
    if (auto earlier = AlreadyPromoted(root, d.JournalID)) return *earlier;
  }
  auto seat = CallReserve(ctx, root, internal::SeatNote(d), origin);
  if (!seat) return Fail(seat.error());
  if (*seat) return PromoteSeated(root, **seat, std::move(d));
  return PromoteLocal(root, std::move(d));
}

Result<std::string> PromoteTarget(const std::string& session_root, std::string_view requested) {
  if (Blank(requested)) {
    if (internal::SharedCheckout(session_root)) {
      return Failf(
          "this session serves the shared checkout {}, which other worktrees branch from and nobody commits: pass "
          "worktree with the path of your own working copy, the decision file goes onto its branch; nothing was "
          "written",
          session_root);
    }
    return session_root;
  }
  auto abs = base::Abs(requested);
  if (!abs) return Fail(abs.error());
  if (!base::Lstat(*abs)) {
    return Fail(Error(fmt::format("{}: {}; nothing was written", ErrNotOnThisMachine.message, requested),
                      ErrNotOnThisMachine));
  }
  auto root = RepoRoot(*abs);
  if (!root) return Failf("working copy {} is not inside a git repository; nothing was written", requested);
  const std::string mine = internal::CommonDir(*root);
  if (!mine.empty() && mine == internal::CommonDir(session_root)) {
    if (internal::SharedCheckout(*root)) {
      return Failf("{} is the shared checkout, which nobody commits: name your own worktree; nothing was written",
                   *root);
    }
    return *root;
  }
  return Failf("working copy {} belongs to another repository than {}; nothing was written", *root, session_root);
}

bool SameClone(std::string_view a, std::string_view b) {
  if (base::Clean(a) == base::Clean(b)) return true;
  auto ra = RepoRoot(a);
  auto rb = RepoRoot(b);
  if (!ra || !rb) return false;
  const std::string ca = internal::CommonDir(*ra);
  return !ca.empty() && ca == internal::CommonDir(*rb);
}

Result<std::string> RemoteCommand(const std::string& journal_path, std::string_view id, std::string_view worktree) {
  auto ev = decisionEvent(journal_path, id);
  if (!ev) return Fail(ev.error());
  const journal::Event& e = *ev;
  using internal::ShellQuote;
  std::vector<std::string> words = {"cd",   ShellQuote(worktree), "&&", "node", std::string(kReserveScript),
                                    "new", ShellQuote(e.Title)};
  for (const auto& p : journal::FilePaths(e.Anchors)) {
    words.push_back("--path");
    words.push_back(ShellQuote(p));
  }
  auto opt = [&](std::string_view flag, std::string_view value) {
    if (Blank(value)) return;
    words.emplace_back(flag);
    words.push_back(ShellQuote(value));
  };
  opt("--why", e.Decision->Why);
  opt("--rejected", e.Decision->Alternatives);
  opt("--cost", e.Decision->Risks);
  opt("--task", e.Decision->Task);
  opt("--role", e.Decision->Role);
  opt("--journal-id", e.ID);
  return base::Join(words, " ");
}

namespace {

// The reserve's answers are named as the reserve's: "the reserve's num is
// out of range", "the reserve's id is not a text".
Error SeatMismatch(const base::Mismatch& m) {
  using Kind = base::JsonType::Kind;
  switch (m.Want().kind) {
    case Kind::kRecord: return Error("the reserve's answer is not a JSON object");
    case Kind::kInt:
      return m.Got().is_integer() ? Errorf("the reserve's {} is out of range", m.Field())
                                  : Errorf("the reserve's {} is not an integer", m.Field());
    case Kind::kBool: return Errorf("the reserve's {} is not true or false", m.Field());
    default: return Errorf("the reserve's {} is not a text", m.Field());
  }
}

// Keys match regardless of ASCII case, the last matching member counting;
// the answer must be an object.
constexpr base::MapRules kSeatRules{.pick = base::MapRules::Pick::kLast, .null_record = false, .mismatch = &SeatMismatch};

}  // namespace

Result<> FromJSON(const base::Json& v, Seat& seat) {
  base::ObjectMapper m(v, "Seat", kSeatRules);
  m.Map("num", seat.Num).Map("id", seat.ID).Map("reason", seat.Reason).Map("provisional", seat.Provisional);
  return m.Done();
}

namespace internal {

Result<std::optional<Seat>> ReserveSeat(const Context& ctx, const std::string& root, const std::string& note,
                                        Origin origin) {
  const std::string script = base::Join(root, kReserveScript);
  if (!base::Stat(script)) return std::optional<Seat>{};
  // The reserve is code from the repository itself: a request that came
  // through the relay must not make this machine run it.
  if (origin != Origin::kLocal) {
    return Fail(Error(fmt::format("{}, and this request was relayed; nothing was written", ErrReserveLocalOnly.message),
                      ErrReserveLocalOnly));
  }
  auto node = proc::LookPath("node");
  if (!node) {
    return Failf(
        "decision number not reserved: node is not on PATH of this session, and {} needs it; nothing was written",
        kReserveScript);
  }
  proc::Command cmd;
  cmd.argv = {*node, script, "seat", "--note", note};
  cmd.dir = root;
  cmd.timeout = std::chrono::seconds(kReserveTimeoutSeconds);
  auto out = proc::Run(ctx, cmd);
  const bool failed = !out || out->exit_code != 0 || out->timed_out || out->canceled;
  if (failed) {
    std::string text = out ? base::TrimSpace(out->err) : std::string();
    if (text.empty()) text = out ? proc::ExitText(*out) : out.error().Message();
    const std::string reason = base::Contains(text, "usage:")
                                   ? std::string("this working copy has a reserve without the seat command, rebase it on dev")
                                   : FirstLine(text);
    return Failf("decision number not reserved ({} seat): {}; nothing was written", kReserveScript, reason);
  }
  auto seat = ParseSeat(out->out);
  if (!seat) return Failf("decision number reserve answered without a number; nothing was written");
  const int ceiling = SeatCeiling(DevNumbers(ctx, root));
  if (seat->Num > ceiling) {
    return Failf(
        "decision number not reserved: the reserve answered {}, above the ceiling {:04d} (dense max of {} plus {}); "
        "fetch dev, rebase this working copy, or reserve by hand with --force; nothing was written",
        seat->ID, ceiling, kDevRef, kDenseGap);
  }
  return std::optional<Seat>(std::move(*seat));
}

Result<int> NextNumber(std::string_view root) {
  int next = 1;
  auto raise = [&](int n) {
    if (n >= next && n < INT_MAX) next = n + 1;
  };
  if (auto idx = ReadIndex(root)) {
    for (const auto& e : *idx) {
      if (auto n = LeadingNumber(e.ID)) raise(*n);
    }
  }
  auto listing = base::ReadDir(Dir(root));
  if (!listing) {
    if (Is(listing.error(), ErrNotExist)) return next;
    return Fail(listing.error());
  }
  for (const auto& e : *listing) {
    if (e.is_dir || e.name.size() < 4) continue;
    if (!base::HasSuffix(e.name, ".md") && !base::HasSuffix(e.name, ".tmp") && !base::HasSuffix(e.name, ".num")) continue;
    if (auto n = LeadingNumber(std::string_view(e.name).substr(0, 4))) raise(*n);
  }
  return next;
}

Result<Seat> ParseSeat(std::string_view out) {
  const auto lines = base::Split(base::TrimSpace(out), "\n");
  const std::string last = lines.empty() ? std::string() : base::TrimSpace(lines.back());
  auto v = base::Unmarshal(last);
  if (!v) return Failf("the reserve's answer is not a JSON object");
  Seat seat;
  if (auto r = FromJSON(*v, seat); !r) return Fail(r.error());
  if (seat.Num <= 0) return Failf("the reserve answered without a number");
  return seat;
}

int SeatCeiling(std::vector<int> nums) {
  std::sort(nums.begin(), nums.end());
  int top = kCeilingStart;
  for (int n : nums) {
    if (n <= top) continue;
    if (n > top + kDenseGap) break;
    top = n;
  }
  return top + kDenseGap;
}

std::vector<int> DevNumbers(const Context& ctx, const std::string& root) {
  auto git = [&](std::vector<std::string> args) -> std::optional<std::string> {
    gitrun::Text out = gitrun::gitOut(ctx, root, gitrun::kDefaultTimeout, args);
    if (!out) return std::nullopt;
    return std::move(out.text);
  };
  std::optional<std::vector<std::string>> names;
  for (std::string_view ref : {kDevRef, std::string_view("HEAD")}) {
    if (!git({"rev-parse", "--verify", "-q", std::string(ref) + "^{commit}"})) continue;
    auto listing = git({"ls-tree", "--name-only", std::string(ref), "--", std::string(kFolder) + "/"});
    if (!listing) continue;
    names.emplace();
    for (const auto& line : base::Split(base::TrimSpace(*listing), "\n")) names->push_back(base::Base(line));
    break;
  }
  if (!names) {
    names.emplace();
    if (auto listing = base::ReadDir(Dir(root))) {
      for (const auto& e : *listing) names->push_back(e.name);
    }
  }
  static const base::Regex kName = base::Regex::MustCompile(R"(^(\d{4})-[^/]*\.md$)");
  std::vector<int> nums;
  for (const auto& name : *names) {
    auto m = kName.FindSubmatch(name);
    if (!m) continue;
    if (auto n = LeadingNumber((*m)[1])) nums.push_back(*n);
  }
  return nums;
}

std::string SeatNote(const Decision& d) {
  return fmt::format("decision seat; journalId={} file=NNNN-{}.md", d.JournalID, Slug(d.Title));
}

std::string CommonDir(std::string_view checkout) {
  const std::string dotgit = base::Join(checkout, ".git");
  auto st = base::Stat(dotgit);
  if (!st) return "";
  std::string gitdir;
  if (st->is_dir) {
    gitdir = dotgit;
  } else {
    auto data = base::ReadFile(dotgit);
    if (!data) return "";
    const std::string content = base::TrimSpace(*data);
    if (!base::HasPrefix(content, "gitdir:")) return "";
    const std::string path = base::TrimSpace(std::string_view(content).substr(7));
    if (path.empty()) return "";
    gitdir = base::IsAbs(path) ? path : base::Join(checkout, path);
  }
  if (auto c = base::ReadFile(base::Join(gitdir, "commondir"))) {
    const std::string common = base::TrimSpace(*c);
    gitdir = base::IsAbs(common) ? common : base::Join(gitdir, common);
  }
  if (auto resolved = base::EvalSymlinks(gitdir)) gitdir = *resolved;
  return base::Clean(gitdir);
}

bool SharedCheckout(std::string_view checkout) {
  const std::string dotgit = base::Join(checkout, ".git");
  auto st = base::Lstat(dotgit);
  if (!st || !st->is_dir) return false;
  auto wt = base::ReadDir(base::Join(dotgit, "worktrees"));
  return wt && !wt->empty();
}

std::string ShellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\"'\"'") + "'"; }

}  // namespace internal

}  // namespace qvl::decisions
