#include "runner/internal/mcp/mcptools/log_tools.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcptools/solutions.hpp"

namespace qvl::mcptools {

namespace {

using mcplocal::Answer;
using mcplocal::Failed;
using mcplocal::str;

constexpr int64_t kMaxWaitSec = 120;

std::atomic<int64_t>& pollNanos() {
  static std::atomic<int64_t> n{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
  return n;
}

bool finalState(std::string_view s) { return s == "answered" || s == "failed" || s == "expired"; }

std::string_view noteOf(std::string_view state) {
  if (state == "failed") return "The window could not run it; the answer says why when it knows.";
  if (state == "queued") return "Waiting for an open Quorvel window to take it. Read it later with qor_ask_status.";
  if (state == "expired") return "No window picked it up in ten minutes. Ask the person to open Quorvel, then ask again.";
  if (state == "running") {
    return "QOR is on it in the window; changes wait for the person's Yes. Read it later with qor_ask_status.";
  }
  if (state == "answered") {
    return "QOR answered. A change the person declined is said in the answer; do not assume more was done.";
  }
  return "";
}

std::string fromOf(const base::Json& args) {
  std::string from = str(args, "id");
  return from.empty() ? "agent" : from;
}

const base::Json& askOf(const base::Json& reply) {
  static const base::Json none = base::Json::object();
  const base::Json* a = reply.find("ask");
  return a != nullptr && a->is_object() ? *a : none;
}

// The seconds to wait: a number above 0, cut to whole seconds, at most 120.
int64_t waitOf(const base::Json& args) {
  const base::Json* w = args.find("wait");
  if (w == nullptr || !w->is_number()) return 0;
  const int64_t n = w->as_int();
  return n <= 0 ? 0 : std::min(n, kMaxWaitSec);
}

mcplocal::Tool qorAsk(const mcplocal::runnerClient& rc) {
  mcplocal::Tool t;
  t.Name = "qor_ask";
  t.Description =
      "Ask QOR in the person's open Quorvel window to do something, in plain words (\"open canvas DevMainTest and "
      "select the Todo app\", \"show the session journal\"). The request shows in the QOR chat as coming from your "
      "session and runs as an Ask turn: QOR reads and moves around the window by itself, and anything that changes "
      "something waits for the person's Yes. Returns an id; pass wait (seconds, up to 120) to get QOR's answer in this "
      "call, or read it later with qor_ask_status. Needs an open Quorvel window.";
  t.InputSchema = mcplocal::ObjectSchema(
      {{"text", mcplocal::StringProp("what QOR should do, up to 2000 characters")},
       {"id", mcplocal::StringProp("your session name or claim id, shown to the person as who asked")},
       {"wait",
        mcplocal::Bounded(mcplocal::IntProp("seconds to wait for QOR's answer; 0 returns at once"), 0, kMaxWaitSec)}},
      {"text"});
  t.Annotations = mcplocal::writeHints();
  t.Handle = [rc](const Context& ctx, const base::Json& args) -> Answer {
    const std::string text = str(args, "text");
    if (text.empty()) return Failed("qor_ask: text is required, what QOR should do in words");
    const base::Json body = base::Json::object({{"text", text}, {"from", fromOf(args)}});
    mcplocal::RunnerReply posted = rc.Do(ctx, "POST", "/qor/asks", &body);
    if (posted.Err) return Failed("qor_ask: " + posted.Err->Message());
    base::Json ask = askOf(posted.Body);
    const int64_t seq = ask["seq"].as_int();
    if (seq <= 0) return Failed("qor_ask: the runner did not take the ask; it may be older than this door (restart it)");
    const int64_t wait = waitOf(args);
    if (wait > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
      const std::string path = fmt::format("/qor/asks?id={}", seq);
      while (std::chrono::steady_clock::now() < deadline && !finalState(ask["state"].as_string()) && !ctx.Done()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(pollNanos().load()));
        mcplocal::RunnerReply r = rc.Do(ctx, "GET", path, nullptr);
        if (r.Err) break;
        if (const base::Json* a = r.Body.find("ask"); a != nullptr && a->is_object()) ask = *a;
      }
    }
    return Answer{askReport(ask)};
  };
  return t;
}

mcplocal::Tool qorAskStatus(const mcplocal::runnerClient& rc) {
  mcplocal::Tool t;
  t.Name = "qor_ask_status";
  t.Description =
      "The state of a qor_ask request and QOR's answer when there is one: queued (no window took it yet), running, "
      "answered, failed, expired (no window picked it up in ten minutes).";
  t.InputSchema =
      mcplocal::ObjectSchema({{"id", mcplocal::Bounded(mcplocal::IntProp("the id qor_ask returned"), 1)}}, {"id"});
  t.Annotations = mcplocal::readOnlyHints();
  t.Handle = [rc](const Context& ctx, const base::Json& args) -> Answer {
    const int64_t id = mcplocal::intArg(args, "id");
    if (id <= 0) return Failed("qor_ask_status: id is the number qor_ask returned");
    mcplocal::RunnerReply r = rc.Do(ctx, "GET", fmt::format("/qor/asks?id={}", id), nullptr);
    if (r.Err) return Failed("qor_ask_status: " + r.Err->Message());
    return Answer{askReport(askOf(r.Body))};
  };
  return t;
}

mcplocal::Tool qorOffer(const mcplocal::runnerClient& rc) {
  return mcplocal::MakeTool(
      "qor_offer",
      "Ask QOR to offer the person a ready plan in the Quorvel window instead of listing clicks in text. QOR shows the "
      "plan with Yes/No; nothing runs until the person says Yes, steps like passwords stay with the person, and they "
      "can stop it any time. Plans: browser.profile.signin (open Browser, create a profile for QOR, open its sign-in "
      "window; the person signs in and decides on Share with QOR).",
      mcplocal::ObjectSchema({{"scenario", mcplocal::StringProp("plan id, e.g. browser.profile.signin")},
                              {"why", mcplocal::StringProp("one line for the person: why now")},
                              {"id", mcplocal::StringProp("your claim or session id, shown as who asked")}},
                             {"scenario"}),
      mcplocal::writeHints(), [rc](const Context& ctx, const base::Json& args) -> Answer {
        const std::string scenario = str(args, "scenario");
        if (scenario.empty()) return Failed("qor_offer: scenario is required (browser.profile.signin)");
        const base::Json body =
            base::Json::object({{"scenario", scenario}, {"from", fromOf(args)}, {"why", str(args, "why")}});
        mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/qor/offers", &body);
        if (r.Err) return Failed("qor_offer: " + r.Err->Message());
        return Answer{
            fmt::format("QOR will offer {} in the Quorvel window. Nothing runs until the person says Yes; do not "
                        "assume it was done, "
                        "check the result (for profiles: browser_profiles).",
                        scenario)};
      });
}

}  // namespace

std::string askReport(const base::Json& ask) {
  base::Json out = base::Json::object();
  // The assistant's answer reaches the agent through the one secret mask.
  if (const base::Json* a = ask.find("answer"); a != nullptr && a->is_string() && !a->as_string().empty()) {
    out["answer"] = secretmask::Mask(a->as_string()).text;
  }
  out["id"] = ask["seq"].as_int();
  const std::string state = ask["state"].as_string();
  if (const std::string_view note = noteOf(state); !note.empty()) out["note"] = std::string(note);
  out["state"] = state;
  return base::Marshal(out);
}

void SetAskPollForTesting(base::Duration every) {
  pollNanos().store(std::chrono::duration_cast<std::chrono::nanoseconds>(every).count());
}

std::vector<mcplocal::Tool> LogTools(std::optional<mcplocal::runnerClient> rc_in) {
  const mcplocal::runnerClient rc = mcplocal::runnerOr(std::move(rc_in));
  std::vector<mcplocal::Tool> out;
  out.push_back(qorOffer(rc));
  out.push_back(solutionShare(rc));
  out.push_back(solutionFind());
  out.push_back(qorAsk(rc));
  out.push_back(qorAskStatus(rc));
  return out;
}

}  // namespace qvl::mcptools
