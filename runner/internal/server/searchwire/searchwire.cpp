// The recall index's assembly and its kicker.
#include "runner/internal/server/searchwire/searchwire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/context/recallstore/recallstore.hpp"
#include "runner/internal/memory/memsources/memsources.hpp"
#include "runner/internal/memory/recall/sources.hpp"

namespace qvl::searchwire {

// Turns one RecallConfig into the recall index and runs the task that rebuilds it. BuildRecall
// hands the files source a callback to WorkspaceRoots, so the folders are listed when the source
// asks, not at assembly. RecallSourceIDs tests the same conditions in the same order as
// BuildRecall, and the two must change together. In Kicker, Kick and Poke come from other threads
// and only signal; Run is the one loop, and it lets go of the mutex while it sleeps and while the
// index is rebuilt.
std::vector<std::string> WorkspaceRoots(const std::string& root, const std::string& home) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(root);
  if (!entries) return out;
  // The order is by entry name, not by resolved path: a link "linked" to /x/elsewhere sorts under
  // "l".
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string home_clean;
  if (!home.empty()) {
    // Links among the entries are resolved below, so the home must be resolved too, or a link into
    // it would not match. A home that cannot be resolved is compared as given.
    auto real = base::EvalSymlinks(home);
    home_clean = base::Clean(real ? *real : home);
  }
  for (const auto& e : *entries) {
    if (e.name == "home" || base::HasPrefix(e.name, ".")) continue;
    std::string path = base::Join(root, e.name);
    if (e.is_symlink) {
      auto real = base::EvalSymlinks(path);
      if (!real) continue;
      path = *real;
    }
    auto st = base::Stat(path);
    if (!st || !st->is_dir) continue;
    if (!home_clean.empty() && base::Clean(path) == home_clean) continue;
    out.push_back(std::move(path));
  }
  return out;
}

namespace {

std::string envOf(const RecallConfig& c, std::string_view key) { return c.env ? c.env(key) : std::string(); }

// The agent memory notes are read unless RECALL_AGENT_MEMORY is exactly "0";
// they live under the home folder, so without one there are none.
bool agentMemory(const RecallConfig& c) { return !c.home.empty() && envOf(c, "RECALL_AGENT_MEMORY") != "0"; }

}  // namespace

std::optional<std::string> RecallDir(const RecallConfig& c) {
  if (std::string dir = envOf(c, "RECALL_DIR"); !dir.empty()) return dir;
  if (c.home.empty()) return std::nullopt;
  return homedir::Dir(c.home, "recall");
}

std::vector<std::string> RecallSourceIDs(const RecallConfig& c) {
  std::vector<std::string> ids = {"files", "media"};
  if (c.memory) ids.emplace_back("memory");
  if (agentMemory(c)) ids.emplace_back("agent_memory");
  if (c.web) ids.emplace_back("web");
  if (!envOf(c, "RECALL_DOCS_DIR").empty()) ids.emplace_back("docs");
  if (!envOf(c, "RECALL_CLOUD_URL").empty() && !envOf(c, "RECALL_CLOUD_TOKEN").empty()) ids.emplace_back("cloud");
  return ids;
}

std::shared_ptr<recall::Service> BuildRecall(const RecallConfig& c) {
  auto dir = RecallDir(c);
  if (!dir) return nullptr;
  recall::Service::Config cfg;
  const std::string root = c.workspaces;
  const std::string home = c.home;
  // The strings are captured by value, since the source outlives this call and its config.
  cfg.Sources.push_back(recall::NewFiles([root, home] { return WorkspaceRoots(root, home); }));
  cfg.Sources.push_back(memsources::NewMedia({c.media}));
  if (c.memory) cfg.Sources.push_back(memsources::NewMemory(c.memory));
  if (agentMemory(c)) cfg.Sources.push_back(memsources::NewAgentMemory(c.home));
  if (c.web) cfg.Sources.push_back(c.web);
  if (std::string docs = envOf(c, "RECALL_DOCS_DIR"); !docs.empty()) cfg.Sources.push_back(recall::NewDocs(docs));
  const std::string cloud_url = envOf(c, "RECALL_CLOUD_URL");
  const std::string cloud_token = envOf(c, "RECALL_CLOUD_TOKEN");
  if (!cloud_url.empty() && !cloud_token.empty()) cfg.Sources.push_back(memsources::NewCloud(cloud_url, cloud_token));
  // NoEmbedder stands in for an absent embedder, so the service is not handed a null one.
  cfg.Embedder = c.embedder ? c.embedder : std::make_shared<recall::NoEmbedder>();
  cfg.Store = std::make_shared<recallstore::Disk>(*dir);
  return std::make_shared<recall::Service>(std::move(cfg));
}

std::vector<std::string> WhisperModelHints(const RecallConfig& c) {
  std::vector<std::string> hints = {envOf(c, "WHISPER_MODEL")};
  if (c.home.empty()) return hints;
  hints.push_back(base::Join(c.home, "Library/Application Support/com.quorvel.desktop/models"));
  hints.push_back(homedir::Dir(c.home, "models"));
  hints.push_back(base::Join(homedir::ProductHome(c.home), "models"));
  return hints;
}

std::function<std::string()> MemoryBlock(std::shared_ptr<memory::Service> mem) {
  return [mem = std::move(mem)]() -> std::string {
    if (!mem) return "";
    auto top = mem->Recall(0);
    return top ? memory::Prompt(*top) : std::string();
  };
}

Kicker::Kicker(std::function<Result<>(const Context&)> reindex, std::function<void(std::string_view)> log,
               KickerOptions opts)
    : reindex_(std::move(reindex)), log_(std::move(log)), opts_(std::move(opts)) {}

std::chrono::nanoseconds Kicker::now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::steady_clock::now().time_since_epoch();
}

void Kicker::Kick() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Nothing is written under the lock. Taking it holds the notify back until a waiter that has just
// read the clock is really asleep, or the wake would be lost.
void Kicker::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool Kicker::Settled() const {
  std::lock_guard lock(mu_);
  // Both are needed: while a refresh waits out the gap the task is waiting, yet a kick given then
  // stays pending.
  return waiting_ && !pending_;
}

void Kicker::waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds until, const Context& ctx,
                       bool kicks) {
  waiting_ = true;
  while (!ctx.Done() && !(kicks && pending_)) {
    const auto at = now();
    if (at >= until) break;
    // A clock moved by hand wakes the task through Poke; the real one
    // through the time limit.
    cv_.wait_for(lock, until - at);
  }
  waiting_ = false;
}

void Kicker::refresh(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  // With a last start at 20 s and a gap of 60 s, a refresh due at 70 s waits until 80 s. The first
  // refresh has no last_ and starts at once.
  if (last_ && now() - *last_ < opts_.gap) {
    // Kicks wait meanwhile; the end of the runner does not.
    waitUntil(lock, *last_ + opts_.gap, ctx, false);
    if (ctx.Done()) return;
  }
  // Taken before the rebuild, so the gap runs from start to start, and a failed rebuild counts as
  // well.
  last_ = now();
  // Kick needs this mutex, so holding it through the rebuild would block callers.
  lock.unlock();
  auto r = reindex_(ctx);
  if (!r && log_) log_(fmt::format("recall: refresh failed: {}", r.error().Message()));
  lock.lock();
}

void Kicker::Run(const Context& ctx) {
  auto wake = ctx.OnDone([this] { Poke(); });
  std::unique_lock lock(mu_);
  auto refresh_at = now() + opts_.refresh;
  std::optional<std::chrono::nanoseconds> debounce_at;
  while (!ctx.Done()) {
    waitUntil(lock, debounce_at ? std::min(refresh_at, *debounce_at) : refresh_at, ctx, true);
    if (ctx.Done()) break;
    if (pending_) {
      pending_ = false;
      // Each kick taken restarts the quiet spell: kicks from 0 to 4.5 s with a debounce of 20 s
      // give one refresh at 24.5 s.
      debounce_at = now() + opts_.debounce;
      continue;
    }
    const auto at = now();
    if (at >= refresh_at) {
      // Set before the rebuild, so neither its length nor a gap wait shifts the next one. When a
      // kick's refresh is due as well, debounce_at stays set and is served on the next round.
      refresh_at = at + opts_.refresh;
      refresh(lock, ctx);
    } else if (debounce_at && at >= *debounce_at) {
      debounce_at.reset();
      refresh(lock, ctx);
    }
  }
}

}  // namespace qvl::searchwire
