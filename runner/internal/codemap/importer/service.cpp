#include "runner/internal/codemap/importer/service.hpp"

#include "platform/base/text.hpp"

namespace qvl::importer {

Registry NewRegistry(const std::vector<std::shared_ptr<Probe>>& probes) {
  Registry r;
  for (const auto& p : probes) r[p->Lang()] = p;
  return r;
}

Service::Service(Registry probes, std::vector<std::function<void()>> closers)
    : probes_(std::move(probes)), closers_(std::move(closers)) {}

Service::~Service() { Close(); }

std::shared_ptr<Probe> Service::ProbeFor(const std::string& lang) const {
  auto it = probes_.find(lang);
  return it == probes_.end() ? nullptr : it->second;
}

Result<Expansion> Service::Expand(const Context& ctx, const std::string& root, const Node& node) {
  auto p = ProbeFor(node.Lang);
  if (!p) return Failf("no import probe for language {}", base::Quote(node.Lang));
  return p->Expand(ctx, root, node);
}

void Service::Close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    run.swap(closers_);
  }
  for (auto& c : run) c();
}

}  // namespace qvl::importer
