#include "runner/internal/runs/runs/gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::runs {

namespace {

constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr auto kRequestLimit = std::chrono::seconds(20);

std::string argText(const Json& args, std::string_view name) {
  if (!args.is_object()) return "";
  const Json* v = args.find(name);
  return v != nullptr && v->is_string() ? base::TrimSpace(v->as_string()) : "";
}

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool MustAsk(const StepSpec& s) {
  if (s.use == "shell" || s.use == "poll") return true;
  if (s.use != "ci" || !s.args.is_object()) return false;
  const Json* b = s.args.find("base");
  return b != nullptr && b->is_string() && !base::TrimSpace(b->as_string()).empty();
}

Spec WithRunnerGates(Spec spec) {
  for (auto& s : spec.steps) {
    if (s.gate.empty() && MustAsk(s)) s.gate = "consent";
  }
  return spec;
}

std::string_view ClassWords(std::string_view gate) {
  if (gate == "payment") return "spends money";
  if (gate == "consent") return "acts in the outside world";
  return "needs your OK";
}

std::string Detail(const StepSpec& step, const Json& args) {
  if (step.use == "poll") {
    std::string d = "asks: " + argText(args, "url");
    const Json* h = args.is_object() ? args.find("headers") : nullptr;
    if (h != nullptr && h->is_object() && !h->items().empty()) {
      std::vector<std::string> names;
      for (const auto& [k, v] : h->items()) names.push_back(k);
      std::sort(names.begin(), names.end());
      d += " with headers " + base::Join(names, ", ");
    }
    return d;
  }
  if (step.use == "shell") {
    std::string d = "runs: " + argText(args, "cmd");
    if (std::string dir = argText(args, "dir"); !dir.empty()) d += " (in " + dir + ")";
    return d;
  }
  if (step.use == "ci") {
    std::string b = argText(args, "base");
    if (!b.empty()) return "asks CI at " + b + " with the machine's token";
  }
  return "";
}

bool EnvAllowed(std::string_view name, const std::vector<std::string>& allowed) {
  if (name.empty()) return false;
  // The names the child-process layer never passes on are never a run's.
  if (proc::childenv::Strip({std::string(name) + "="}).empty()) return false;
  if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return true;
  for (const auto& entry : base::Split(proc::Getenv("QVL_RUNS_ENV"), ",")) {
    if (base::TrimSpace(entry) == name) return true;
  }
  return false;
}

Result<std::string> ExpandAllowed(std::string_view text) {
  std::string out;
  std::vector<std::string> refused;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i + 1;
    bool braced = text[start] == '{';
    if (braced) ++start;
    size_t end = start;
    if (end < text.size() && nameStart(text[end])) {
      ++end;
      while (end < text.size() && nameChar(text[end])) ++end;
    }
    if (end == start || (braced && (end >= text.size() || text[end] != '}'))) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string name(text.substr(start, end - start));
    const size_t after = braced ? end + 1 : end;
    if (EnvAllowed(name)) {
      out += proc::Getenv(name);
    } else {
      out.append(text.substr(i, after - i));
      refused.push_back(name);
    }
    i = after;
  }
  if (!refused.empty()) {
    return Failf("a header names ${}, which a run may not read: list it in {} on this machine (the runner's own "
                 "credentials never)",
                 base::Join(refused, ", $"), "QVL_RUNS_ENV");
  }
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  // A later entry of one name wins: a child's getenv would read the first
  // of two, so each extra entry replaces what is there.
  std::vector<std::string> env = proc::ChildEnv();
  for (const auto& e : extra) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    env = proc::SetEnv(std::move(env), e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

std::string CutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max - 3)) + "...";
}

std::shared_ptr<CloudGate> NewCloudGate(std::string base, std::string token, std::string host) {
  base = base::TrimSpace(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || base::TrimSpace(token).empty()) return nullptr;
  return std::make_shared<CloudGate>(std::move(base), std::move(token), std::move(host));
}

Result<Json> CloudGate::call(const Context& ctx, std::string_view method, const std::string& path, const Json* body,
                             int* status) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.timeout = kRequestLimit;
  req.header.Set("Authorization", "Bearer " + token_);
  if (body != nullptr) {
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(*body);
  }
  std::string got;
  req.on_body = net::KeepUpTo(got, kMaxAnswer);
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (status != nullptr) *status = resp->status;
  if (resp->status < 300) {
    auto v = base::Unmarshal(got);
    if (!v) return Fail(v.error());
    return *v;
  }
  std::string text = base::TrimSpace(got);
  if (text.size() > 200) text.resize(200);
  return Fail(Error(fmt::format("{} {}: status {} {}", method, path, resp->status, text), ErrStatus));
}

Result<std::string> CloudGate::AskText(const Context& ctx, std::string_view subject, std::string_view body) {
  Json req{{"subject", std::string(subject)}, {"body", std::string(body)}};
  if (!host_.empty()) req["origin"] = Json{{"host", host_}};
  auto ans = call(ctx, "POST", "/api/ask", &req, nullptr);
  if (!ans) return Fail(ans.error());
  const Json* id = ans->is_object() ? ans->find("id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return Failf("ask: no id in the answer");
  return id->as_string();
}

Result<std::string> CloudGate::Ask(const Context& ctx, const Run& run, const Step& step) {
  // The question leaves the machine with the run's commands and what they
  // printed: secrets are masked first, before a cut could hide their shape.
  std::string subject = CutBytes(
      secretmask::Mask(fmt::format("{}: step {} {}. Go ahead?", run.title, step.Name(), ClassWords(step.spec.gate)))
          .text,
      300);
  std::string body = Lines(run);
  // The detail with the earlier outputs filled in, as the handler will see it.
  if (std::string d = Detail(step.spec, Expand(step.spec.args, EarlierOutputs(run))); !d.empty()) {
    body = "This step " + d + "\n\n" + body;
  }
  return AskText(ctx, subject, CutBytes(secretmask::Mask(body).text, 4000));
}

Result<Verdict> CloudGate::Check(const Context& ctx, std::string_view ticket) {
  auto ans = call(ctx, "GET", "/api/ask/" + net::PathEscape(ticket), nullptr, nullptr);
  if (!ans) return Fail(ans.error());
  const Json* ask = ans->is_object() ? ans->find("ask") : nullptr;
  if (ask == nullptr || !ask->is_object()) return Verdict{};
  const Json* st = ask->find("status");
  const Json* ok = ask->find("approved");
  if (st == nullptr || !st->is_string() || st->as_string() != "answered" || ok == nullptr || !ok->is_bool()) {
    return Verdict{};
  }
  const Json* text = ask->find("answer");
  return Verdict{.Answered = true,
                 .Approved = ok->as_bool(),
                 .Answer = text != nullptr && text->is_string() ? text->as_string() : ""};
}

Result<> CloudGate::Notify(const Context& ctx, const Run& run) {
  // A failed step's reason carries the last lines its command printed.
  Json req{{"kind", "run"},
           {"title", CutBytes(secretmask::Mask(Headline(runs::Forecast{}, run)).text, 300)},
           {"body", CutBytes(secretmask::Mask(Lines(run)).text, 2000)},
           {"wake", true}};
  if (!host_.empty()) req["origin"] = host_;
  int status = 0;
  auto ans = call(ctx, "POST", "/api/notifications", &req, &status);
  if (ans) return Ok();
  if (status >= 400 && status <= 499 && status != 429) return Fail(Permanent(ans.error()));
  return Fail(ans.error());
}

}  // namespace qvl::runs
