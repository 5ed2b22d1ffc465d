#include "features/from-github/runner/github_port.hpp"

#include "runner/internal/forge/forge/device.hpp"

namespace qvl::features::from_github {

namespace {

class GitHubPort final : public Port {
 public:
  explicit GitHubPort(std::shared_ptr<forge::DeviceFlow> flow) : flow_(std::move(flow)) {}
  bool AccountsReady() override { return flow_->AccountsReady(); }
  Answer DeviceStart(const Context& ctx, std::string_view host) override { return flow_->DeviceStart(ctx, host); }
  Answer DevicePoll(const Context& ctx, std::string_view handle) override { return flow_->DevicePoll(ctx, handle); }

 private:
  std::shared_ptr<forge::DeviceFlow> flow_;
};

}  // namespace

std::shared_ptr<Port> NewGitHubPort(std::shared_ptr<forge::AccountStore> accounts) {
  return NewGitHubPortOver(std::make_shared<forge::DeviceFlow>(std::move(accounts)));
}

std::shared_ptr<Port> NewGitHubPortOver(std::shared_ptr<forge::DeviceFlow> flow) {
  return std::make_shared<GitHubPort>(std::move(flow));
}

}  // namespace qvl::features::from_github
