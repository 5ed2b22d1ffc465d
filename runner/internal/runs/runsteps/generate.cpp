#include "runner/internal/runs/runsteps/generate.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/runs/runs/forecast.hpp"

namespace qvl::runsteps {

namespace {

using base::Duration;
using base::Json;
using runs::ArgText;
using runs::Failure;
using runs::StepResult;

// The most of a state file read back.
constexpr size_t kMaxJobFile = 64 * 1024;
// An outcome holds the whole answer; answers are bounded by the models'
// own limits, this only keeps a broken file from filling memory.
constexpr size_t kMaxResultFile = size_t{64} << 20;

// Written whole beside the path and moved into place, so that a turn sees
// either no file or a whole one.
Result<> writeAtomic(const std::string& path, std::string_view data) { return base::WriteFileAtomic(path, data, 0600); }

Result<> writeJSON(const std::string& path, const Json& v) { return writeAtomic(path, base::MarshalIndent(v)); }

std::optional<Json> readJSON(const std::string& path, size_t limit) {
  auto data = base::ReadFileLimit(path, limit);
  if (!data) return std::nullopt;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

int64_t num(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  return v != nullptr && v->is_number() ? v->as_int() : 0;
}

// `text` cut to at most `limit` bytes at the start of a character.
std::string_view cutUTF8(std::string_view text, size_t limit) { return text.substr(0, base::CharStart(text, limit)); }

int64_t codePoints(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The outputs of an answered outcome.
Json outOf(const Json& outcome, const std::string& folder) {
  const std::string text = outcome.value("text", "");
  Json out = Json::object();
  out["file"] = base::Join(folder, "out.txt");
  out["route"] = outcome.value("route", "");
  out["chars"] = codePoints(text);
  out["asks"] = num(outcome, "asks");
  if (text.size() > kMaxAnswerOutput) out["truncated"] = true;
  out["text"] = std::string(cutUTF8(text, kMaxAnswerOutput));
  if (std::string m = outcome.value("model", ""); !m.empty()) out["model"] = m;
  if (const Json* c = outcome.find("counted"); c != nullptr && c->as_bool()) {
    out["inputTokens"] = num(outcome, "inputTokens");
    out["outputTokens"] = num(outcome, "outputTokens");
  }
  return out;
}

}  // namespace

struct Generate::Asking {
  std::string folder;
  std::string route;
  Prompt prompt;
  Duration every;
  Duration limit;
};

Generate::Generate(runs::Clock now, Routes routes, Duration timeout)
    : ClockedHandler(std::move(now)),
      routes_(std::move(routes)),
      timeout_(timeout) {
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_ = end;
}

Generate::~Generate() {
  end_();
  (void)tasks_.Wait();
}

bool Generate::isLive(const std::string& folder) {
  std::lock_guard l(mu_);
  return live_.contains(folder);
}

StepResult Generate::ask(const Context& ctx, const Asking& a, Json job, std::string_view suffix) {
  auto routed = routes_(ctx, a.route);
  if (!routed) return Failure(routed.error());
  if (!routed->model) return Failure(Errorf("no model answers on route {}", a.route));
  const base::Time asked = now_();
  std::string name = a.prompt.Model;
  if (name.empty()) name = routed->model->Name();
  const int64_t asks = num(job, "asks") + 1;
  Json record = Json::object();
  record["want"] = a.route;
  record["route"] = routed->route;
  if (!name.empty()) record["model"] = name;
  record["asked"] = base::FormatRFC3339Nano(asked.UTC());
  record["asks"] = asks;
  record["attempt"] = num(job, "attempt");
  if (auto w = writeJSON(base::Join(a.folder, "job.json"), record); !w) return Failure(w.error());
  {
    std::lock_guard l(mu_);
    live_[a.folder] = asked;
  }
  auto model = routed->model;
  const std::string route = routed->route;
  const std::string folder = a.folder;
  const Prompt prompt = a.prompt;
  const Duration limit = a.limit;
  tasks_.Go(life_, "runs/generate", [this, model, route, folder, prompt, limit, asks](const Context& life) -> Result<> {
    Json outcome = Json::object();
    outcome["route"] = route;
    // The call has a time of its own: it does not end with the turn, the
    // run or a cancel, only with the handler.
    auto [call_ctx, cancel] = WithTimeout(life, limit);
    std::string error;
    Answer answer;
    safego::PanicError caught;
    auto ran = safego::Run(call_ctx, "runs/generate/answer", [&](const Context& c) -> Result<> {
      auto got = model->Ask(c, prompt);
      if (!got) return Fail(got.error());
      answer = std::move(*got);
      return Ok();
    }, &caught);
    cancel();
    // The handler ends with the runner: the question stays unanswered, as
    // after a crash, and the next start asks it again.
    if (life.Done()) {
      std::lock_guard l(mu_);
      live_.erase(folder);
      return Ok();
    }
    if (!ran) {
      error = Is(ran.error(), safego::ErrPanic) ? "model call panicked: " + caught.Value : ran.error().Message();
    } else if (base::TrimSpace(answer.Text).empty()) {
      error = "the model returned nothing";
    }
    outcome["finished"] = base::FormatRFC3339Nano(now_().UTC());
    if (error.empty()) {
      if (auto w = writeAtomic(base::Join(folder, "out.txt"), answer.Text); !w) {
        error = "could not keep the answer: " + w.error().Message();
      }
    }
    if (error.empty()) {
      outcome["text"] = answer.Text;
      if (!answer.Model.empty()) outcome["model"] = answer.Model;
      if (answer.Counted) {
        if (answer.InputTokens != 0) outcome["inputTokens"] = answer.InputTokens;
        if (answer.OutputTokens != 0) outcome["outputTokens"] = answer.OutputTokens;
        outcome["counted"] = true;
      }
    } else {
      outcome["error"] = error;
    }
    outcome["asks"] = asks;
    (void)writeJSON(base::Join(folder, "result.json"), outcome);
    std::lock_guard l(mu_);
    live_.erase(folder);
    return Ok();
  });
  StepResult r;
  r.WaitUntil = asked.Add(a.every);
  r.Token = a.folder;
  r.Progress = -1;
  r.Note = fmt::format("asking {} ({}){}", name.empty() ? "the model" : name, routed->route, suffix);
  return r;
}

StepResult Generate::Step(const Context& ctx, const runs::Call& call) {
  const std::string prompt = ArgText(call.Args, "prompt");
  if (prompt.empty()) return Failure(Error("generate needs prompt"), true);
  std::string route = base::ToLower(ArgText(call.Args, "route"));
  if (route.empty()) route = "auto";
  if (route != "auto" && route != "cloud" && route != "local") {
    return Failure(Errorf("route must be auto, cloud or local, not {}", base::Quote(route)), true);
  }
  if (!routes_) return Failure(Error("no model routes on this runner"));
  Asking a;
  a.route = route;
  a.every = runs::SecondsArg(call.Args, "every", std::chrono::seconds(3));
  a.prompt = Prompt{.System = ArgText(call.Args, "system"),
                    .User = prompt,
                    .Model = ArgText(call.Args, "model"),
                    .MaxTokens = runs::WholeArg(call.Args, "maxTokens")};
  a.limit = timeout_;
  if (Duration t = runs::SecondsArg(call.Args, "timeoutSec", Duration(0)); t > Duration(0)) a.limit = t;
  if (a.limit <= Duration(0)) a.limit = std::chrono::seconds(600);
  const base::Time now = now_();
  a.folder = call.Token;
  if (a.folder.empty()) {
    a.folder = base::Join(call.Dir, std::to_string(call.Attempt));
    // The same attempt asked again without its token (its outcome was not
    // saved, or the runner restarted) finds the question it put: that one
    // is waited for, or read, not put a second time.
    if (!base::Exists(base::Join(a.folder, "job.json"))) {
      if (auto made = base::MkdirAll(a.folder, 0700); !made) return Failure(made.error());
      return ask(ctx, a, Json{{"want", route}, {"attempt", call.Attempt}}, "");
    }
  }
  // Whether a question is still out, looked at before its outcome: the
  // handler writes the outcome and only then stops being out, so a question
  // that is not out has its outcome on disk already, or was lost with an
  // earlier runner. Looked at after, an outcome that landed in between
  // would read as a lost question and be asked a second time.
  const bool live = isLive(a.folder);
  if (auto outcome = live ? std::nullopt : readJSON(base::Join(a.folder, "result.json"), kMaxResultFile)) {
    if (std::string err = outcome->value("error", ""); !err.empty()) {
      return Failure(Errorf("{}: {}", outcome->value("route", ""), err));
    }
    StepResult r;
    r.Done = true;
    r.Out = outOf(*outcome, a.folder);
    r.Progress = 1;
    return r;
  }
  Json job = readJSON(base::Join(a.folder, "job.json"), kMaxJobFile).value_or(Json::object());
  if (live) {
    const std::string name = job.value("model", "");
    auto asked = base::ParseRFC3339(job.value("asked", ""));
    StepResult r;
    r.WaitUntil = now.Add(a.every);
    r.Token = a.folder;
    r.Progress = -1;
    r.Note = fmt::format("{} ({}) is thinking, {}", name.empty() ? "the model" : name, job.value("route", ""),
                         runs::Human(asked ? now.Sub(*asked) : Duration(0)));
    return r;
  }
  return ask(ctx, a, std::move(job), " again after runner restart");
}

}  // namespace qvl::runsteps
