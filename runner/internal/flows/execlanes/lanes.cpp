#include "runner/internal/flows/execlanes/lanes.hpp"

#include <fmt/format.h>

#include "core/lane/lane.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/loopback.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::execlanes {
namespace {

constexpr auto kShellLimit = std::chrono::minutes(10);
constexpr auto kCommandDefault = std::chrono::seconds(60);
constexpr auto kModelDefault = std::chrono::seconds(120);

// The members of a JSON object as output values.
port::Values Members(const base::Json& obj) {
  port::Values out;
  for (const auto& [k, v] : obj.as_object()) out[k] = v;
  return out;
}

// Standard error trimmed, or the process failure's own words.
std::string FailureText(const proc::Output& out) {
  if (std::string err = base::TrimSpace(out.err); !err.empty()) return err;
  if (out.timed_out) return "signal: killed (time limit passed)";
  return proc::ExitText(out);
}

bool Failed(const proc::Output& out) { return out.exit_code != 0 || out.timed_out || out.canceled; }

// "<name> type — description\n" lines of the declared outputs.
std::string OutputLines(const model::BlockDef& def) {
  std::string s;
  for (const model::Port& p : def.outputs) {
    s += "  " + p.name + ": " + p.type;
    if (!p.description.empty()) s += " — " + p.description;
    s += "\n";
  }
  return s;
}

}  // namespace

std::string InputVariable(std::string_view name) {
  std::string out = "QX_IN_";
  const std::string upper = base::ToUpper(name);
  for (size_t i = 0; i < upper.size();) {
    const unsigned char c = static_cast<unsigned char>(upper[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    auto [rune, size] = base::DecodeRune(std::string_view(upper).substr(i));
    (void)rune;
    out.push_back('_');
    i += size == 0 ? 1 : size;
  }
  return out;
}

std::string ValueText(const base::Json& v) {
  if (v.is_string()) return v.as_string();
  return base::Marshal(base::SortKeys(v));
}

Result<port::Values> Shell::Run(const Context& ctx, const model::BlockDef& def, const port::Values& inputs) {
  const std::string line = base::TrimSpace(def.entrypoint);
  if (line.empty()) return Failf("{}: a shell block needs an entrypoint — the command to run", def.name);
  // The runner's own credentials never reach the block.
  std::vector<std::string> env = proc::ChildEnv();
  for (const model::Capability& cap : def.capabilities) {
    if (!base::HasPrefix(cap.scope, "secret:") || cap.scope.size() == 7) continue;
    const std::string name = cap.scope.substr(7);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) {
      return Failf("{}: declares secret {}, which this run did not provide", def.name, name);
    }
    env = proc::SetEnv(std::move(env), name, it->second);
  }
  // Values reach the shell only through the environment, never the line.
  for (const auto& [name, value] : inputs) env = proc::SetEnv(std::move(env), InputVariable(name), ValueText(value));

  std::string shell = proc::Getenv("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  proc::Command cmd;
  cmd.argv = {shell, "-lc", line};
  cmd.env = std::move(env);
  cmd.stdin_data = "";
  cmd.timeout = kShellLimit;
  cmd.max_output = kMaxChildOutput;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Failf("{}: {}", def.name, out.error().Message());
  if (Failed(*out)) return Failf("{}: {}", def.name, FailureText(*out));
  auto doc = base::Unmarshal(base::TrimSpace(out->out));
  if (!doc || !doc->is_object()) {
    return Failf("{}: a shell block must print one JSON object with its declared outputs; got {} bytes that do not "
                 "parse as JSON",
                 def.name, out->out.size());
  }
  return Members(*doc);
}

Result<port::Values> Command::Run(const Context& ctx, const model::BlockDef& def, const port::Values& inputs) {
  if (Argv.empty()) return Failf("lane {}: no command configured", LaneID);
  if (MayLeave) {
    if (auto r = MayLeave(); !r) return Failf("lane {}: {}", LaneID, r.error().Message());
  }
  base::Json in = base::Json::object();
  in["block"] = def.id;
  in["inputs"] = model::ToJSON(inputs);
  // What leaves the machine goes through the secret mask.
  if (MayLeave) secretmask::MaskStrings(in["inputs"]);
  base::Json names = base::Json::array();
  for (const model::Port& p : def.outputs) names.push_back(p.name);
  in["outputs"] = std::move(names);

  proc::Command cmd;
  cmd.argv = Argv;
  cmd.dir = Dir;
  cmd.env = Env;  // nullopt: the runner's environment after Strip
  cmd.stdin_data = base::Marshal(in);
  cmd.timeout = Timeout > base::Duration::zero() ? Timeout : base::Duration(kCommandDefault);
  cmd.max_output = kMaxChildOutput;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Failf("lane {}: {}", LaneID, out.error().Message());
  if (Failed(*out)) return Failf("lane {}: {}", LaneID, FailureText(*out));
  auto doc = base::Unmarshal(base::TrimSpace(out->out));
  if (!doc) return Failf("lane {}: stdout is not the declared output object: {}", LaneID, doc.error().Message());
  if (!doc->is_null() && !doc->is_object()) {
    return Failf("lane {}: stdout is not the declared output object: json: cannot unmarshal {} into an object", LaneID,
                 doc->type_name());
  }
  if (OnUsage) {
    Usage u;
    u.Lane = LaneID;
    u.Block = def.id;
    u.Calls = 1;
    OnUsage(u);
  }
  if (doc->is_null()) return port::Values{};
  return Members(*doc);
}

Result<port::Values> Human::Run(const Context& ctx, const model::BlockDef& def, const port::Values& inputs) {
  if (!Decide) return Failf("lane {}: no decider is wired behind this human lane", LaneID);
  std::string subject;
  if (auto it = inputs.find("subject"); it != inputs.end() && it->second.is_string()) subject = it->second.as_string();
  std::string cls;
  for (const lane::Need& n : lane::Needs(def)) {
    if (n.effect == "human.approval") {
      cls = n.class_;
      break;
    }
  }
  Request req{.lane = LaneID, .who = Who, .block = def.id, .class_ = cls, .subject = subject, .level = 3};
  auto d = Decide->Decide(ctx, std::move(req));
  if (!d) return Failf("lane {}: {}", LaneID, d.error().Message());
  port::Values out;
  out["approved"] = base::Json(d->approved ? subject : std::string());
  out["changes"] = base::Json(d->approved ? std::string() : d->changes);
  return out;
}

std::string SystemPrompt(const model::BlockDef& def) {
  std::string s = "You are executing ONE Quorvel block: " + def.name;
  if (auto it = def.metadata.find("description"); it != def.metadata.end() && it->second.is_string() &&
                                                  !it->second.as_string().empty()) {
    s += " — " + it->second.as_string();
  }
  s += ".\nReply with ONE JSON object and nothing else, carrying exactly these keys:\n";
  return s + OutputLines(def);
}

Result<port::Values> DecodeReply(std::string_view content, const model::BlockDef& def) {
  std::string text = base::TrimSpace(content);
  std::string_view t = text;
  if (base::HasPrefix(t, "```json")) {
    t.remove_prefix(7);
  } else if (base::HasPrefix(t, "```")) {
    t.remove_prefix(3);
  }
  if (base::HasSuffix(t, "```")) t.remove_suffix(3);
  const std::string clean = base::TrimSpace(t);
  if (auto doc = base::Unmarshal(clean); doc && doc->is_object()) return Members(*doc);
  if (def.outputs.size() == 1 && def.outputs[0].type == "string") {
    return port::Values{{def.outputs[0].name, base::Json(clean)}};
  }
  return Failf("reply is not the declared output object");
}

Result<port::Values> HTTPModel::Run(const Context& ctx, const model::BlockDef& def, const port::Values& inputs) {
  std::string url(Endpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  // A key never crosses the network in the clear: plain http is for this
  // machine only.
  if (!APIKey.empty() && base::HasPrefix(base::ToLower(url), "http://") && !net::IsLoopbackURL(url)) {
    return Failf("lane {}: an API key is never sent over plain http to {}; use https", LaneID, net::URLHost(url));
  }
  std::string system = SystemPrompt(def);
  std::string user = base::Marshal(model::ToJSON(inputs));
  if (MayLeave) {
    if (auto r = MayLeave(); !r) return Failf("lane {}: {}", LaneID, r.error().Message());
    // What leaves the machine goes through the secret mask.
    system = secretmask::Mask(system).text;
    user = secretmask::Mask(user).text;
  }
  base::Json msgs = base::Json::array();
  msgs.push_back(base::Json::object({{"role", "system"}, {"content", system}}));
  msgs.push_back(base::Json::object({{"role", "user"}, {"content", user}}));
  base::Json body = base::Json::object();
  body["model"] = Model;
  body["messages"] = std::move(msgs);
  body["stream"] = false;

  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  if (!APIKey.empty()) req.header.Set("Authorization", "Bearer " + APIKey);
  req.body = base::Marshal(body);
  req.timeout = Timeout > base::Duration::zero() ? Timeout : base::Duration(kModelDefault);
  req.max_body = kMaxReplyBytes;
  static const net::Client kDefaultClient;
  const net::Client& client = HTTP ? *HTTP : kDefaultClient;
  auto resp = client.Do(ctx, req);
  if (!resp) return Failf("lane {}: {}", LaneID, resp.error().Message());
  if (resp->status != 200) return Failf("lane {}: model endpoint returned {}", LaneID, resp->status_text);
  auto doc = base::Unmarshal(resp->body);
  if (!doc) return Failf("lane {}: reply does not parse: {}", LaneID, doc.error().Message());
  const base::Json* choices = base::Field(*doc, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return Failf("lane {}: reply carries no choices", LaneID);
  }
  std::string content;
  if (const base::Json* msg = base::Field((*choices)[0], "message")) {
    if (const base::Json* c = base::Field(*msg, "content"); c != nullptr && c->is_string()) content = c->as_string();
  }
  auto outputs = DecodeReply(content, def);
  if (!outputs) return Failf("lane {}: {}", LaneID, outputs.error().Message());
  if (OnUsage) {
    Usage u;
    u.Lane = LaneID;
    u.Block = def.id;
    u.Model = Model;
    if (const base::Json* usage = base::Field(*doc, "usage"); usage != nullptr && usage->is_object()) {
      if (const base::Json* p = base::Field(*usage, "prompt_tokens"); p != nullptr && p->is_integer()) {
        u.InputTokens = p->as_int();
      }
      if (const base::Json* c = base::Field(*usage, "completion_tokens"); c != nullptr && c->is_integer()) {
        u.OutputTokens = c->as_int();
      }
    }
    OnUsage(u);
  }
  return outputs;
}

}  // namespace qvl::execlanes
