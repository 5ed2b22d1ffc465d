#include "runner/internal/capacity/agentlogin/agentlogin.hpp"

#include <csignal>
#include <future>
#include <utility>

#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::agentlogin {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kLogoutLimit = 15s;
constexpr size_t kLogoutOutput = size_t{64} << 10;
// How long the Google sign-in's terminal program may take to fail before
// its window counts as open.
constexpr base::Duration kWindowSettle = 3s;
constexpr std::string_view kAntigravityInstall = "https://antigravity.google/cli";

// An address, and the byte that ends it.
constinit const base::LazyRegex kUrlPattern("(https://[^\\t\\n\\v\\f\\r \"'<>\\x1b]+)[\\t\\n\\v\\f\\r \"'<>\\x1b]");
// A device code as a whole word, and the byte after it.
constinit const base::LazyRegex kCodePattern("\\b([A-Z0-9]{4}-[A-Z0-9]{4,5})[^A-Za-z0-9_]");

std::string signInBin(std::string_view configured) { return agentprobe::resolveBin(configured); }

// A sign-in program's own words as the person's apps are shown them: a
// token it printed masked, controls made visible.
std::string shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

}  // namespace

constexpr auto kAgentManagementStatusFields =
    base::JsonFields(base::Key("loginInProgress", &AgentManagementStatus::LoginInProgress),
                     base::OmitEmpty("lastError", &AgentManagementStatus::LastError),
                     base::OmitEmpty("loginUrl", &AgentManagementStatus::LoginURL),
                     base::OmitEmpty("loginCode", &AgentManagementStatus::LoginCode));
base::Json ToJSON(const AgentManagementStatus& s) { return base::EncodeFields(s, kAgentManagementStatusFields); }

// ---- the output catcher ----

size_t loginTap::Write(std::string_view chunk) {
  std::string url, code;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    tail_.append(chunk);
    if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
    const bool searching = url_.empty() || code_.empty();
    if (searching && head_.size() < kHead) {
      head_.append(chunk.substr(0, kHead - head_.size()));
    }
    // Nothing new can end before a byte that is not part of a word.
    bool ends = false;
    for (char c : chunk) {
      if (!base::IsWordByte(c)) {
        ends = true;
        break;
      }
    }
    if (searching && ends) {
      if (url_.empty()) {
        if (auto m = kUrlPattern->FindSubmatch(head_)) {
          url_ = (*m)[1];
          changed = true;
        }
      }
      if (code_.empty()) {
        if (auto m = kCodePattern->FindSubmatch(head_)) {
          code_ = (*m)[1];
          changed = true;
        }
      }
    }
    url = url_;
    code = code_;
  }
  if (changed && !url.empty() && cb_) cb_(url, code);
  return chunk.size();
}

std::string loginTap::failureText() const {
  std::lock_guard lock(mu_);
  // Masked before it is cut, so that the cut cannot leave the end of a
  // token the mask no longer knows; the cut then starts on a whole
  // character.
  std::string text = base::TrimSpace(shown(base::TrimSpace(tail_)));
  if (text.size() > kLastErrorBytes) {
    size_t from = text.size() - kLastErrorBytes;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    text.erase(0, from);
  }
  return text;
}

std::string loginTap::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string loginTap::code() const {
  std::lock_guard lock(mu_);
  return code_;
}

// ---- the manager ----

struct AgentManager::Running {
  explicit Running(proc::Child c, loginTap::Callback cb) : child(std::move(c)), tap(std::move(cb)) {}
  proc::Child child;
  loginTap tap;
};

AgentManager::AgentManager(agentprobe::AgentBinaries bins, Options opts)
    : bins_(std::move(bins)), opts_(std::move(opts)), tasks_(std::make_unique<safego::Group>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  life_ = std::move(ctx);
  end_ = std::move(cancel);
}

AgentManager::~AgentManager() {
  Close();
  end_();
  (void)tasks_->Wait();
}

base::Json AgentManager::Status() {
  std::lock_guard lock(mu_);
  base::Json out = base::Json::object();
  for (const char* key : {"claude", "codex", "gemini", "grok"}) {
    auto it = states_.find(key);
    out[key] = ToJSON(it == states_.end() ? AgentManagementStatus{} : it->second);
  }
  return out;
}

AgentManagementStatus AgentManager::AccountState(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  return it == states_.end() ? AgentManagementStatus{} : it->second;
}

Result<> AgentManager::StartLogin(std::string_view program) {
  if (program == "codex") return startManaged("codex", program, bins_.Codex, {"login"}, {}, nullptr);
  if (program == "claude") {
    return startManaged("claude", program, bins_.Claude, {"auth", "login", "--claudeai"}, {}, nullptr);
  }
  if (program == "grok") return startManaged("grok", program, bins_.Grok, {"login"}, {}, nullptr);
  if (program == "gemini") return startGoogle();
  return Failf("unknown provider {}", base::Quote(program));
}

Result<> accountLoginRefusal(const accounts::ProviderAccount& acct) {
  if (acct.Home.empty()) {
    return Fail(Error("the login of this machine is managed by the CLI itself, not through a profile"));
  }
  if (acct.Provider != "codex" && acct.Provider != "claude") {
    return Failf("{} has no verified per-account sign-in", acct.Provider);
  }
  return Ok();
}

Result<> AgentManager::StartAccountLogin(const accounts::ProviderAccount& acct) {
  if (auto refused = accountLoginRefusal(acct); !refused) return refused;
  if (acct.Provider == "codex") return startManaged(acct.ID, acct.Provider, bins_.Codex, {"login"}, acct.Env(), nullptr);
  return startManaged(acct.ID, acct.Provider, bins_.Claude, {"auth", "login", "--claudeai"}, acct.Env(),
                      opts_.forgetQuotas);
}

Result<> AgentManager::startManaged(const std::string& key, std::string_view program, std::string_view configured,
                                    std::vector<std::string> args, const std::vector<std::string>& extra_env,
                                    std::function<void()> on_success) {
  const std::string bin = signInBin(configured);
  if (bin.empty()) return Failf("{} CLI is not installed", program);

  std::lock_guard lock(mu_);
  if (closed_) return Failf("start {} login: the runner is shutting down", program);
  if (auto it = states_.find(key); it != states_.end() && it->second.LoginInProgress) return Ok();

  proc::Command cmd;
  cmd.argv = {bin};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The runner's child environment (its own credentials stripped), with an
  // account's home and proxy lines laid over it. A sign-in waits for the
  // person as long as they take; one the runner could not end when it died
  // is ended by its mark at the next start.
  cmd.env = workmark::Carry(extra_env.empty() ? proc::ChildEnv()
                                              : accounts::overlayEnv(proc::ChildEnv(), extra_env));
  proc::StartOptions so;
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_to_stdout = true;
  // Whatever the sign-in leaves behind in its group ends with it, so the
  // output pipe closes when it does.
  so.end_group_on_exit = true;
  auto child = proc::Start(Context::Background(), cmd, so);
  if (!child) return Fail(Wrapf(child.error(), "start {} login", program));

  auto report = [this, key](const std::string& url, const std::string& code) {
    std::lock_guard l(mu_);
    auto it = states_.find(key);
    if (it == states_.end() || !it->second.LoginInProgress) return;
    it->second.LoginURL = url;
    it->second.LoginCode = code;
  };
  auto run = std::make_shared<Running>(std::move(*child), std::move(report));
  processes_[key] = run;
  states_[key] = AgentManagementStatus{.LoginInProgress = true};
  watch(key, std::move(run), std::move(on_success));
  return Ok();
}

std::shared_future<void> AgentManager::drain(std::string task, std::shared_ptr<Running> run) {
  auto read_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> read_ended = read_done->get_future().share();
  tasks_->Go(life_, std::move(task), [run = std::move(run), read_done](const Context&) -> Result<> {
    for (;;) {
      auto chunk = run->child.ReadStdout();
      if (!chunk || chunk->empty()) break;
      (void)run->tap.Write(*chunk);
    }
    read_done->set_value();
    return Ok();
  });
  return read_ended;
}

void AgentManager::watch(const std::string& key, std::shared_ptr<Running> run, std::function<void()> on_success) {
  std::shared_future<void> read_ended = drain("agentlogin/read", run);
  tasks_->Go(life_, "agentlogin/" + key,
             [this, key, run, read_ended, on_success = std::move(on_success)](const Context&) -> Result<> {
               auto status = run->child.Wait();
               read_ended.wait();
               const bool ok = status && status->exit_code == 0;
               std::string last;
               if (!ok) {
                 last = run->tap.failureText();
                 if (last.empty()) last = status ? proc::ExitText(*status) : status.error().Message();
               }
               {
                 std::lock_guard lock(mu_);
                 if (auto it = processes_.find(key); it != processes_.end() && it->second == run) processes_.erase(it);
                 states_[key] = AgentManagementStatus{.LastError = last};
               }
               if (ok && on_success) on_success();
               if (opts_.forget) opts_.forget();
               return Ok();
             });
}

Result<> AgentManager::startGoogle() {
  const std::string bin = signInBin(bins_.GoogleAI);
  if (bin.empty()) return Failf("Antigravity CLI is not installed; install it from {}", kAntigravityInstall);
  // There is no Terminal application to hand the sign-in to here: a
  // terminal window is opened under a display, and without one the person
  // is told so.
  if (proc::Getenv("DISPLAY").empty() && proc::Getenv("WAYLAND_DISPLAY").empty()) {
    return Fail(Error("open gemini login: no display to open a terminal window on; run " + bins_.GoogleAI +
                      " in a terminal to sign in"));
  }
  proc::Command cmd;
  cmd.argv = {opts_.terminal, "-e", bins_.GoogleAI};
  proc::StartOptions so;
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_to_stdout = true;
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("open gemini login: the runner is shutting down"));
    auto child = proc::Start(Context::Background(), cmd, so);
    if (!child) return Failf("open gemini login: {}", child.error().Message());
    run = std::make_shared<Running>(std::move(*child), nullptr);
    windows_.push_back(run);
  }
  std::shared_future<void> read_ended = drain("agentlogin/window-read", run);
  auto ended = std::make_shared<std::promise<Result<proc::ExitStatus>>>();
  std::future<Result<proc::ExitStatus>> outcome = ended->get_future();
  tasks_->Go(life_, "agentlogin/window", [this, run, ended, read_ended](const Context&) -> Result<> {
    auto status = run->child.Wait();
    read_ended.wait();
    ended->set_value(status);
    std::lock_guard lock(mu_);
    std::erase(windows_, run);
    return Ok();
  });
  // A terminal program that cannot open its window says so at once; one
  // whose window is open keeps running while the person signs in.
  if (outcome.wait_for(kWindowSettle) == std::future_status::ready) {
    auto status = outcome.get();
    if (!status || status->exit_code != 0) {
      std::string why = run->tap.failureText();
      if (why.empty()) why = status ? proc::ExitText(*status) : status.error().Message();
      return Failf("open gemini login: {}", why);
    }
  }
  std::lock_guard lock(mu_);
  states_["gemini"] = AgentManagementStatus{};
  return Ok();
}

Result<> AgentManager::Logout(const Context& ctx, std::string_view program) {
  std::string_view configured;
  std::vector<std::string> args;
  if (program == "codex") {
    configured = bins_.Codex;
    args = {"logout"};
  } else if (program == "claude") {
    configured = bins_.Claude;
    args = {"auth", "logout"};
  } else if (program == "grok") {
    configured = bins_.Grok;
    args = {"logout"};
  } else if (program == "gemini") {
    return Fail(Error("Google sign-out is managed inside Antigravity CLI with /logout"));
  } else {
    return Failf("unknown provider {}", base::Quote(program));
  }
  const std::string bin = signInBin(configured);
  if (bin.empty()) return Failf("{} CLI is not installed", program);
  proc::Command cmd;
  cmd.argv = {bin};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = proc::ChildEnv();
  cmd.timeout = kLogoutLimit;
  cmd.max_output = kLogoutOutput;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Failf("{} logout: {}", program, out.error().Message());
  if (out->exit_code == 0 && !out->timed_out && !out->canceled) return Ok();
  std::string text = base::TrimSpace(shown(base::TrimSpace(out->out + out->err)));
  if (text.empty()) text = out->timed_out ? "timed out" : proc::ExitText(*out);
  return Failf("{} logout: {}", program, text);
}

void AgentManager::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, run] : processes_) (void)run->child.Kill();
    for (auto& run : windows_) (void)run->child.Kill();
  }
  // The watchers record each killed sign-in's end before Close returns, so
  // nothing they call outlives the runner's shutdown.
  (void)tasks_->Wait();
}

}  // namespace qvl::agentlogin
