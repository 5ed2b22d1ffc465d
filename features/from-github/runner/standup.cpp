/*
 * Runs a working copy's own summary script under node and passes its JSON to the client. A request
 * goes through the workspace, script and node checks, then the cache, and only then starts a
 * process. Good results are kept per folder in a cache shared by the whole process; failures are
 * not kept, so the next request runs the script again.
 */
#include "features/from-github/runner/standup.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::from_github {

namespace {

constexpr std::string_view kScript = "scripts/standup.ts";
constexpr auto kRunLimit = std::chrono::seconds(90);
constexpr auto kFreshFor = std::chrono::seconds(60);
// A summary is a small document; output past this is not one.
constexpr size_t kSummaryLimit = size_t{4} << 20;

struct standupSnapshot {
  std::chrono::steady_clock::time_point at;
  std::string body;
};

struct standupCache {
  std::mutex mu;
  std::map<std::string, standupSnapshot, std::less<>> entries;
};

// Allocated once and never freed, so a handler still running at process exit does not meet a
// destroyed mutex.
standupCache& cache() {
  static auto* c = new standupCache();
  return *c;
}

// Returns a copy, so the caller can write it out after the lock is released. The steady clock
// keeps wall clock changes from altering an entry's age.
std::optional<std::string> cachedStandup(const std::string& folder) {
  std::lock_guard lock(cache().mu);
  auto it = cache().entries.find(folder);
  if (it == cache().entries.end() || std::chrono::steady_clock::now() - it->second.at > kFreshFor) return std::nullopt;
  return it->second.body;
}

void rememberStandup(const std::string& folder, std::string body) {
  std::lock_guard lock(cache().mu);
  cache().entries[folder] = standupSnapshot{.at = std::chrono::steady_clock::now(), .body = std::move(body)};
}

void writeRawJSON(net::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::string lastMeaningfulLine(std::string_view text) {
  std::string last;
  for (const std::string& line : base::Split(base::TrimSpace(text), "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) last = std::move(t);
  }
  return last;
}

void serveStandup(runnerkit::Host& host, net::ResponseWriter& w, net::Request& r) {
  auto dir = host.WorkspaceDir(w, r);
  if (!dir) return;
  const std::string script = base::Join(*dir, kScript);
  auto info = base::Stat(script);
  if (!info) {
    (void)runnerkit::WriteErr(w, 404, "no_standup",
                              "this working copy has no task manager: scripts/standup.ts is not there");
    return;
  }
  const std::string node = host.Tool("node");
  if (node.empty()) {
    (void)runnerkit::WriteErr(w, 503, "no_node", "the summary is computed by node, and node is not on this machine");
    return;
  }
  // `fresh=1` skips only the lookup; the new result still replaces the kept one.
  if (r.Query("fresh") != "1") {
    if (auto hit = cachedStandup(*dir)) {
      w.Header().Set("X-Quorvel-Standup", "cached");
      writeRawJSON(w, *hit);
      return;
    }
  }
  proc::Command cmd;
  // The script path is relative because node starts in the workspace folder.
  cmd.argv = {node, std::string(kScript), "--json"};
  cmd.dir = *dir;
  cmd.timeout = kRunLimit;
  cmd.max_output = kSummaryLimit;
  // The request's own context: a client that goes away ends node too.
  auto out = proc::Run(r.Context(), cmd);
  std::string failure;
  if (!out) {
    failure = out.error().Message();
  } else if (out->exit_code != 0 || out->timed_out || out->canceled) {
    failure = proc::ExitText(*out);
    if (out->timed_out) failure = "the task manager ran past 90 seconds and was stopped";
    // The last line on stderr is preferred to the bare exit text; if stderr is blank, the text
    // chosen above stays.
    if (out->exit_code > 0) {
      if (std::string line = lastMeaningfulLine(out->err); !line.empty()) failure = std::move(line);
    }
  }
  if (!failure.empty()) {
    // The task manager's own words: a credential it printed stays here.
    (void)runnerkit::WriteErr(w, 500, "standup_failed", secretmask::Mask(failure).text);
    return;
  }
  // Checked before the result is remembered, so cut-off or unreadable output is not served for the
  // next minute. The parse is only a test; the original bytes are sent.
  if (out->truncated || !base::Unmarshal(out->out)) {
    (void)runnerkit::WriteErr(w, 500, "standup_failed", "the task manager answered something that is not its summary");
    return;
  }
  rememberStandup(*dir, out->out);
  writeRawJSON(w, out->out);
}

}  // namespace qvl::features::from_github
