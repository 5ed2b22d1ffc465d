#include "runner/internal/workspaces/workspace/dispatcher.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::workspace {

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

Result<> Dispatcher::RestoreHistory(const std::string& folder) { return reg_.restoreHistory(folder); }

std::vector<base::Json> Dispatcher::Runs() const {
  std::vector<Run> runs = reg_.list();
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ID < b.ID; });
  std::vector<base::Json> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(ToJSON(r));
  return out;
}

std::optional<Error> Dispatcher::HistoryErr() const { return reg_.historyError(); }

int Dispatcher::activeRuns() const { return reg_.active(); }

}  // namespace qvl::workspace
