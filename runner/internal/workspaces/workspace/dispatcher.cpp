#include "runner/internal/workspaces/workspace/dispatcher.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::workspace {

namespace {

// Reads of a kept run record: a key that is missing or of another type reads
// as empty.
std::string stringField(const base::Json& run, std::string_view key) {
  auto it = run.find(key);
  if (it == nullptr || !it->is_string()) return "";
  return it->as_string();
}

bool boolField(const base::Json& run, std::string_view key) {
  auto it = run.find(key);
  return it != nullptr && it->is_bool() && it->as_bool();
}

// What a checkpoint must say of itself. The run record is kept as JSON, so
// that a rewrite keeps every key the runner wrote; its keys are the runner's
// own and match exactly.
struct Checkpoint {
  std::string id;
  std::string isolation;
};

constexpr base::MapRules kCheckpointRules{.fold_case = false, .null_record = false};

Result<> FromJSON(const base::Json& v, Checkpoint& c) {
  base::ObjectMapper m(v, "run", kCheckpointRules);
  m.Map("id", c.id).Map("isolation", c.isolation);
  return m.Done();
}

// One checkpoint: a regular file holding a run record whose id is the file
// name's stem and whose isolation keeps history.
Result<base::Json> readRunHistory(const std::string& path, std::string_view id) {
  auto info = base::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->is_regular) return Failf("not a regular history file");
  auto data = base::ReadFile(path);
  if (!data) return Fail(data.error());
  auto run = base::Unmarshal(*data);
  if (!run) return Fail(run.error());
  Checkpoint c;
  if (!FromJSON(*run, c) || c.id != id || (c.isolation != "worktree" && c.isolation != "container")) {
    return Failf("invalid history checkpoint");
  }
  return *run;
}

// Joins `next` onto `acc`, one failure per line, in the order they happened.
void joinErr(std::optional<Error>& acc, const Error& next) {
  if (!acc) {
    acc = next;
    return;
  }
  acc = Errorf("{}\n{}", acc->Message(), next.Message());
}

}  // namespace

std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster, std::string claude,
                                          std::string codex, int slots, std::vector<std::string> more) {
  std::unique_ptr<Dispatcher> d(new Dispatcher());
  d->m_ = std::move(m);
  d->poster_ = std::move(poster);
  d->slots_ = slots < 1 ? 3 : slots;
  const char* defaults[] = {"agy", "gemini", "grok"};
  d->programs_ = {std::move(claude), std::move(codex)};
  for (size_t i = 0; i < 3; ++i) {
    std::string p = i < more.size() ? base::TrimSpace(more[i]) : "";
    d->programs_.push_back(p.empty() ? defaults[i] : p);
  }
  return d;
}

Result<> Dispatcher::RestoreHistory(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (!runs_.empty() || !historyDir_.empty()) return Failf("{}", kHistoryLateMessage);
  historyDir_ = folder;

  auto entries = base::ReadDir(folder);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return Ok();
    historyErr_ = Wrap(entries.error(), "read fleet history");
    return Fail(*historyErr_);
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!validID(stem) || stem.size() <= 3 || !base::HasPrefix(stem, "run-")) continue;
    auto run = readRunHistory(base::Join(folder, e.name), stem);
    if (!run) {
      joinErr(historyErr_, Wrapf(run.error(), "fleet history {}", e.name));
      continue;
    }
    runs_.push_back(std::move(*run));
  }

  // Runs that were cut off by the restart: their outcome is unknown.
  for (auto& run : runs_) {
    const std::string status = stringField(run, "status");
    const bool cut = status == "queued" || status == "running" ||
                     (status == "cancelled" && !boolField(run, "driverExited"));
    if (!cut) continue;
    run["interrupted"] = true;
    if (status != "cancelled") {
      run["status"] = "failed";
      run["error"] = std::string(kRestartedMessage);
    }
    run["updatedAt"] = base::FormatRFC3339Nano(base::Time::Now().UTC());
    if (historyErr_) continue;  // a failed history is never written again
    const std::string path = base::Join(folder, stringField(run, "id") + ".json");
    if (auto w = base::WriteFileAtomic(path, base::Marshal(run), 0600); !w) {
      joinErr(historyErr_, Wrapf(w.error(), "fleet history {}.json", stringField(run, "id")));
    }
  }
  if (historyErr_) return Fail(*historyErr_);
  return Ok();
}

std::vector<base::Json> Dispatcher::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::optional<Error> Dispatcher::HistoryErr() const {
  std::lock_guard lock(mu_);
  return historyErr_;
}

int Dispatcher::activeRuns() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& run : runs_) {
    const std::string status = stringField(run, "status");
    if (status == "queued" || status == "running") ++n;
  }
  return n;
}

}  // namespace qvl::workspace
