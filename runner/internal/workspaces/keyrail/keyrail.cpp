#include "runner/internal/workspaces/keyrail/keyrail.hpp"

#include <memory>

#include "platform/base/text.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/tools/tool.hpp"
#include "runner/internal/models/message/message.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::keyrail {

namespace {

// Approves every action: a fleet run has nobody to ask.
class alwaysGate final : public gate::Gate {
 public:
  Result<bool> Confirm(const gate::Action&) override { return true; }
};

// Remembers the last non-empty answer text of the turn, across its rounds.
class lastWord final : public message::Model {
 public:
  explicit lastWord(std::unique_ptr<message::Model> inner) : inner_(std::move(inner)) {}
  message::StreamResult Stream(const Context& ctx, const std::vector<message::Message>& messages,
                               const std::vector<message::ToolDef>& tools,
                               const message::DeltaFunc& on_delta) override {
    message::StreamResult got = inner_->Stream(ctx, messages, tools, on_delta);
    if (std::string t = base::TrimSpace(got.reply.Text); !t.empty()) text = std::move(t);
    return got;
  }
  std::string text;

 private:
  std::unique_ptr<message::Model> inner_;
};

}  // namespace

Result<qvlauth::Credential> keyRailCredential(std::string_view rail) {
  if (rail != "byok" && rail != "sdk") return Failf("rail {} is not a key rail", base::Quote(rail));
  qvlauth::Credential cred;
  if (auto got = roads::Resolve(); got) {
    cred = std::move(*got);
  } else if (!Is(got.error(), message::ErrNoCredentials)) {
    return Fail(got.error());
  }
  if (rail == "byok") {
    if (cred.Key.empty()) {
      return Failf(
          "this agent asks to be paid for by rail byok, and this machine has no key of yours: put your Anthropic key "
          "in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY");
    }
    if (cred.Bearer.empty()) {
      return Failf(
          "the key says who pays, not who is asking: the facade also needs a service token in QUORVEL_M2M_TOKEN or "
          "~/.quorvel/m2m.token");
    }
    return cred;
  }
  if (cred.Bearer.empty()) {
    return Failf(
        "this agent asks to be paid for by rail sdk (the platform key), and this machine has no service token: put "
        "it in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token");
  }
  qvlauth::Credential platform;
  platform.Bearer = cred.Bearer;
  platform.BearerSource = cred.BearerSource;
  return platform;
}

std::string claudeTextLine(std::string_view text) {
  base::Json line = base::Json::object();
  line["message"] = base::Json{
      {"content", base::Json::array({base::Json{{"text", std::string(text)}, {"type", "text"}}})}};
  line["type"] = "assistant";
  return base::Marshal(line);
}

std::string claudeResultLine(std::string_view text, bool is_error) {
  base::Json line = base::Json::object();
  line["is_error"] = is_error;
  line["result"] = std::string(text);
  line["type"] = "result";
  return base::Marshal(line);
}

Result<size_t> lineWriter::Write(std::string_view data) {
  buf_.append(data);
  for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (!base::TrimSpace(line).empty() && on_) on_(claudeTextLine(line));
  }
  return data.size();
}

void lineWriter::flush() {
  std::string rest = base::TrimSpace(buf_);
  buf_.clear();
  if (!rest.empty() && on_) on_(claudeTextLine(rest));
}

Result<base::Json> runKeyRail(const Context& ctx, std::string_view rail, const std::string& dir,
                              const std::string& prompt, const LineFunc& on_line) {
  auto cred = keyRailCredential(rail);
  if (!cred) return Fail(cred.error());
  auto model = roads::ModelWith(*cred, qvlauth::ModelName());
  if (!model) return Fail(model.error());
  lastWord word(std::move(*model));
  lineWriter out(on_line);
  alwaysGate yes;
  std::string failure;
  bool failed = false;
  {
    session::Session s;
    s.Root = dir;
    s.Model = &word;
    s.Gate = &yes;
    // A fresh list for each run: the context editing tools hold state.
    s.Tools = tools::StandardTools();
    s.Out = &out;
    if (auto r = s.Turn(ctx, prompt); !r) {
      failed = true;
      failure = r.error().Message();
    }
  }
  out.flush();
  const std::string last = claudeResultLine(failed ? failure : word.text, failed);
  if (on_line) on_line(last);
  base::Json result = drivers::parseStreamResult({last});
  result["runner"] = "qvl-code-" + std::string(rail);
  return result;
}

}  // namespace qvl::keyrail
