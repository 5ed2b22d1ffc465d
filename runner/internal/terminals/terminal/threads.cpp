/*
 * Works out which claude or codex conversation belongs to a terminal, from three kinds of
 * evidence. Text helpers pull ids out of terminal output, ThreadByStart matches session files on
 * disk against a start time, and the Registry methods match running Claude Code processes against
 * each terminal's process tree. The process route runs from ClaudeLiveByPID and psParents through
 * claudeIn to noteThread, which stores the link under the terminal's tmu_ and then tells its
 * transcript. Helpers answer doubt or failure with an empty result rather than a guess, so a
 * missing folder or a failed ps leaves existing links alone.
 */
#include "runner/internal/terminals/terminal/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

// Length of a UUID in text form: 32 hex digits and 4 dashes.
constexpr size_t kIDLen = 36;

// "yyyy-mm-ddThh-mm-ss" read as local time.
std::optional<base::Time> localStamp(std::string_view s) {
  // Checking the length and separators first keeps the fixed offsets below in bounds.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-') {
    return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return base::ParseDecimal<int>(s.substr(at, len)); };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // -1 lets mktime decide whether daylight saving applied at that local time.
  tm.tm_isdst = -1;
  std::time_t t = ::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return base::Time::FromUnix(t);
}

// The local date folder "yyyy/mm/dd" of `t`.
std::string localDay(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return "";
  return fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The last id found after any occurrence of `key`, with its agent.
std::pair<std::string, std::string> lastAfter(std::string_view text, std::string_view key) {
  std::pair<std::string, std::string> found;
  // Each later match overwrites the earlier one, so the most recent id in the output wins. A key
  // not directly followed by an id is passed over.
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::string_view rest = text.substr(at + key.size());
    if (threadID(rest)) found = {std::string(rest.substr(0, kIDLen)), agentBefore(text.substr(0, at))};
  }
  return found;
}

}  // namespace

// Tests only the first 36 characters, so `s` may run on past the id; callers that need the id
// alone must cut it themselves.
bool threadID(std::string_view s) { return s.size() >= kIDLen && base::IsUUID(s.substr(0, kIDLen)); }

// Reduces the text before a resume key to the base name of its last word: "$ /usr/bin/claude "
// gives "claude". Any other program gives an empty string.
std::string agentBefore(std::string_view before) {
  std::string t = base::ToLower(base::TrimSpace(before));
  if (auto cut = t.find_last_of(" \t\r\n"); cut != std::string::npos) t = t.substr(cut + 1);
  if (auto slash = t.rfind('/'); slash != std::string::npos) t = t.substr(slash + 1);
  return t == "claude" || t == "codex" ? t : "";
}

std::pair<std::string, std::string> ThreadFromTail(std::string_view raw) {
  if (raw.empty()) return {};
  const std::string text = stripANSIMark(raw, '\n');
  // The longer key goes first because "resume " also matches inside "--resume ". There the
  // preceding word would be "--", and the agent of "claude --resume <id>" would be lost.
  if (auto found = lastAfter(text, "--resume "); !found.first.empty()) return found;
  return lastAfter(text, "resume ");
}

// Lists distinct ids in order of first appearance. It stops once the list exceeds
// kMaxNamedThreads, so the result can hold one more than that limit, which tells "too many" from
// "exactly full".
std::vector<std::string> ThreadsNamedIn(std::string_view raw) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i + kIDLen <= raw.size();) {
    // The four dash positions are a cheap filter before the full UUID check, which would otherwise
    // run at every offset. The loop condition keeps these indexes in range.
    if (raw[i + 8] == '-' && raw[i + 13] == '-' && raw[i + 18] == '-' && raw[i + 23] == '-' &&
        threadID(raw.substr(i))) {
      std::string id(raw.substr(i, kIDLen));
      if (seen.insert(id).second) {
        out.push_back(std::move(id));
        if (out.size() > kMaxNamedThreads) break;
      }
      i += kIDLen;
      continue;
    }
    ++i;
  }
  return out;
}

// Gives the folder name used under .claude/projects: "/home/a/my_app.v2" becomes
// "-home-a-my-app-v2". Different paths can share one name.
std::string claudeProjectSlug(std::string_view cwd) {
  std::string s(cwd);
  for (char& c : s) {
    if (c == '.' || c == '/' || c == '_') c = '-';
  }
  return s;
}

// Both ends are included: for a start of 12:00:00, times from 11:59:55 to 12:00:45 pass. A zero
// time, meaning no known start, never does.
bool nearStart(base::Time t, base::Time start) {
  if (t.IsZero()) return false;
  return !t.Before(start.Add(-5s)) && !t.After(start.Add(45s));
}

std::vector<std::string> claudeThreadsNear(const std::string& home, const std::string& cwd, base::Time start) {
  std::vector<std::string> out;
  const std::string dir = base::Join(home, ".claude", "projects", claudeProjectSlug(cwd));
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || e.is_symlink || !base::HasSuffix(e.name, ".jsonl")) continue;
    std::string_view id = std::string_view(e.name).substr(0, e.name.size() - 6);
    if (!threadID(id)) continue;
    const std::string path = base::Join(dir, e.name);
    auto st = base::Lstat(path);
    // A file last written before the terminal started is dropped here, before the costlier step of
    // summarizing its contents.
    if (!st || !st->is_regular || st->mtime.Before(start)) continue;
    if (nearStart(journal::SummarizeSession(path, "claude").Started, start)) out.emplace_back(id);
  }
  return out;
}

std::vector<std::string> codexThreadsNear(const std::string& home, const std::string& cwd, base::Time start) {
  std::vector<std::string> out;
  // Folders are named by local date and the window can cross midnight: a start at 23:59:30 accepts
  // stamps up to 00:00:15 the next day.
  for (int day : {-1, 0, 1}) {
    const std::string folder = localDay(start.Add(std::chrono::hours(24 * day)));
    if (folder.empty()) continue;
    const std::string dir = base::Join(home, ".codex", "sessions", folder);
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || e.is_symlink || !base::HasPrefix(e.name, "rollout-") || !base::HasSuffix(e.name, ".jsonl")) {
        continue;
      }
      // Strips "rollout-" (8) and ".jsonl" (6). What remains needs at least 56 characters: a
      // 19-character stamp, a separator and a 36-character id.
      std::string_view middle = std::string_view(e.name).substr(8, e.name.size() - 8 - 6);
      if (middle.size() <= 55) continue;
      auto stamp = localStamp(middle.substr(0, 19));
      if (!stamp || !nearStart(*stamp, start)) continue;
      std::string_view id = middle.substr(middle.size() - kIDLen);
      if (!threadID(id)) continue;
      const std::string path = base::Join(dir, e.name);
      auto st = base::Lstat(path);
      if (!st || !st->is_regular) continue;
      // The path does not name the project, so the file itself is asked; this comes last because
      // the checks on name and stamp need no file access.
      if (journal::SessionProject(path, "codex") == cwd) out.emplace_back(id);
    }
  }
  return out;
}

std::string ThreadByStart(const std::string& home, std::string_view cmd, const std::string& cwd, base::Time start) {
  if (home.empty() || cwd.empty() || start.IsZero()) return "";
  std::vector<std::string> cands;
  if (cmd == "codex") {
    cands = codexThreadsNear(home, cwd, start);
  } else if (cmd == "claude") {
    cands = claudeThreadsNear(home, cwd, start);
  }
  // Only a lone candidate counts. Two sessions started in the same folder within the window cannot
  // be told apart, so the answer is empty, as it is for any other command.
  return cands.size() == 1 ? cands.front() : "";
}

// Maps each pid to its parent: a line "  812     1" gives out[812] = 1. Lines without two leading
// numbers are skipped.
std::map<int, int> parseParents(std::string_view ps_output) {
  std::map<int, int> out;
  for (const auto& line : base::Split(ps_output, "\n")) {
    auto f = base::Fields(line);
    if (f.size() < 2) continue;
    auto pid = base::ParseDecimal<int>(f[0]);
    auto ppid = base::ParseDecimal<int>(f[1]);
    if (pid && ppid) out[*pid] = *ppid;
  }
  return out;
}

std::optional<std::map<int, int>> psParents() {
  // A generous limit rather than none: a ps that hangs must not hold the
  // linking task for ever.
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"ps", "-axo", "pid=,ppid="}, .timeout = 30s, .fixed_locale = true});
  if (!out || out->exit_code != 0) return std::nullopt;
  return parseParents(out->out);
}

// The result includes `pid` itself, even when the table does not list it.
std::set<int> descendantsOf(const std::map<int, int>& parents, int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& [child, parent] : parents) {
    if (child != parent) children[parent].push_back(child);
  }
  std::set<int> tree{pid};
  std::vector<int> stack{pid};
  while (!stack.empty()) {
    int p = stack.back();
    stack.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (int c : it->second) {
      // Only newly inserted pids are pushed, so the walk ends even if the table contains a cycle.
      if (tree.insert(c).second) stack.push_back(c);
    }
  }
  return tree;
}

// Builds a fingerprint of the folder from names, sizes and modification times, without opening the
// files. A missing folder and an empty one both give an empty string.
std::string claudeRegistryPrint(const std::string& home) {
  if (home.empty()) return "";
  const std::string dir = base::Join(home, ".claude", "sessions");
  auto entries = base::ReadDir(dir);
  if (!entries) return "";
  std::vector<std::string> parts;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    auto st = base::Lstat(base::Join(dir, e.name));
    if (!st || st->is_dir) continue;
    parts.push_back(fmt::format("{}:{}:{}", e.name, st->size, st->mtime_unix_nano));
  }
  // Sorting makes the print independent of the order in which the folder is listed, so that order
  // alone never looks like a change.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '|';
    out += part;
  }
  return out;
}

// ---- the registry's links ----

void Live::noteThread(const std::string& thread, const std::string& agent) {
  if (thread.empty() || agent.empty()) return;
  {
    std::lock_guard lock(tmu_);
    // A repeat of the current thread stops here, so the transcript is told only about changes.
    if (thread == threadLocked()) return;
    linkLocked(thread, agent);
  }
  // Runs after tmu_ is released, so the transcript's work does not hold up readers of the link.
  if (tr_) tr_->NoteThread(thread, agent);
}

// Empty without a store, which turns off the lookups that depend on it.
std::string Registry::home() { return store_ ? store_->Home() : std::string(); }

std::shared_ptr<Live> Registry::LiveForThread(std::string_view thread) {
  if (thread.empty()) return nullptr;
  std::lock_guard lock(mu_);
  for (const auto& [sid, l] : live_) {
    if (l->Thread() == thread) return l;
  }
  return nullptr;
}

namespace {

// The running Claude Code session whose process lies in the tree of `pid`.
std::optional<journal::LiveSession> claudeIn(const std::map<int, journal::LiveSession>& running,
                                             const std::map<int, int>& parents, int pid) {
  const std::set<int> tree = descendantsOf(parents, pid);
  // The map is ordered by pid, so if several sessions run in one tree the lowest pid wins.
  for (const auto& [p, s] : running) {
    if (tree.contains(p)) return s;
  }
  return std::nullopt;
}

}  // namespace

// Without `force` only terminals that have no thread yet are looked up; with it, linked ones are
// checked again and follow a switch to another session.
void Registry::linkLiveThreads(bool force) {
  const std::string h = home();
  if (h.empty()) return;
  // Terminals are copied out under mu_ and examined after it is released, since ps may take up to
  // 30 s. The shared pointers keep them alive meanwhile.
  std::vector<std::pair<std::shared_ptr<Live>, int>> asks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, l] : live_) {
      if (!force && !l->Thread().empty()) continue;
      asks.emplace_back(l, l->Pid());
    }
  }
  if (asks.empty()) return;
  auto running = journal::ClaudeLiveByPID(base::Join(h, ".claude", "projects"));
  if (!running || running->empty()) return;
  auto parents = psParents();
  if (!parents || parents->empty()) return;
  for (const auto& [l, pid] : asks) {
    // Without a real pid there is no tree to search; 0 in particular is the parent of pid 1 on
    // Linux, so its tree would take in unrelated processes.
    if (pid <= 0) continue;
    if (auto s = claudeIn(*running, *parents, pid)) l->noteThread(s->SessionID, "claude");
  }
}

// The first call only records a baseline in `watch`, which the caller must keep between calls.
// True means a linking pass was run, not that a link changed.
bool Registry::watchClaudeRegistry(ClaudeWatch& watch) {
  const std::string h = home();
  std::string print = claudeRegistryPrint(h);
  if (!watch.taken) {
    watch.taken = true;
    watch.print = std::move(print);
    return false;
  }
  if (print == watch.print) return false;
  // Stored before the count is checked, so a change seen while no terminal is live is used up and
  // does not trigger a later pass.
  watch.print = std::move(print);
  if (LiveCount() == 0) return false;
  linkLiveThreads(true);
  return true;
}

// Prefers what is running right now and falls back to the remembered link. The fresh answer is
// returned without being stored.
std::pair<std::string, std::string> Registry::ThreadNow(std::string_view sid, std::string_view scope) {
  auto l = Attach(sid, scope);
  if (!l) return {};
  const std::string h = home();
  const int pid = l->Pid();
  if (!h.empty() && pid > 0) {
    auto running = journal::ClaudeLiveByPID(base::Join(h, ".claude", "projects"));
    if (running && !running->empty()) {
      if (auto parents = psParents(); parents && !parents->empty()) {
        if (auto s = claudeIn(*running, *parents, pid)) return {s->SessionID, "claude"};
      }
    }
  }
  // Taken only after the slow process lookup, and held across the reads so that thread and agent
  // belong to the same link. An unknown agent is replaced by the terminal's command.
  std::lock_guard lock(l->tmu_);
  if (l->threadLocked().empty()) return {};
  return {l->threadLocked(), l->agentLocked().empty() ? l->Cmd : l->agentLocked()};
}

}  // namespace qvl::terminal
