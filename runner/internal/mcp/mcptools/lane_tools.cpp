/*
 * Builds the two tools that put a commit into a lane queue and report where it stands. Both check
 * their arguments, find the project's queue script beneath the working copy, run it with node and
 * answer with text. Submitting takes two commands in a fixed order, first a proof file written
 * under the hub folder, then the submission that reads it, and both share one time limit. Status
 * parses the script's JSON and joins it with the queue's messages in the caller's room. Command
 * output goes through laneTail before it is shown raw, and problems come back as failed answers.
 */
#include "runner/internal/mcp/mcptools/lane_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcptools/office_tools.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScript = "scripts/lane-queue.mjs";
constexpr std::string_view kNoQueue =
    "this working copy has no lane queue (scripts/lane-queue.mjs); merge origin/dev first";
constexpr std::string_view kNotCard = "task is a card key such as QVL-123";
// The two tails are byte limits for laneTail; the ellipsis it puts in front comes on top.
constexpr size_t kSubmitTail = 1500;
constexpr size_t kStatusTail = 800;
// Covers the proof and the submission together, not each of them.
constexpr base::Duration kSubmitLimit = 20min;
constexpr base::Duration kStatusLimit = 60s;
constexpr size_t kAnswersShown = 5;

bool laneChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The empty check must come first because s[0] is read next. A name starts with a letter, so it
// can never begin with a dash and look like an option among the script's words. "fast-2" passes;
// "2fast", "Fast" and anything over 24 characters do not.
bool laneName(std::string_view s) {
  if (s.empty() || s.size() > 24 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s.substr(1))
    if (!laneChar(c) && c != '-') return false;
  return true;
}

// Null when `o` is not an object, the key is absent or its value is not an object, so callers need
// one test for all three. The pointer leads into `o` and is valid only as long as `o` is.
const base::Json* laneObj(const base::Json& o, std::string_view key) {
  const base::Json* v = o.is_object() ? o.find(key) : nullptr;
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Whether the room named by the claim `id` exists, as the office knows it.
bool claimKnown(const std::string& hub, std::string_view id) { return !id.empty() && roomOf(hub, id).has_value(); }

// The lane queue's answers in the room of `id`, as lines.
std::vector<std::string> answersTo(const std::string& hub, std::string_view id) {
  std::vector<std::string> lines;
  // The id comes from the caller, so it is checked as a name before it is used to look up a
  // thread. A bad name gives an empty list rather than an error.
  if (!agenthub::CheckName(id)) return lines;
  auto msgs = agenthub::Thread(hub, id);
  if (!msgs) return lines;
  for (const agenthub::Message& m : *msgs) {
    // Matches by prefix: "lane-queue" itself passes, and so does a longer sender name that starts
    // with it. Messages from others in the room are dropped.
    if (m.From.size() < 10 || !m.From.starts_with("lane-queue")) continue;
    lines.push_back(fmt::format("  {} {}: {}", m.At, m.From, m.Text));
  }
  return lines;
}

base::Json laneProp() { return mcplocal::StringProp("lane name, default fast"); }

}  // namespace

// Splits at the first dash: "QVL-123" has the head "QVL", a capital followed by capitals or
// digits, and the tail "123", digits only. "QVL-1-2" fails because the second dash lands in the
// tail. No slash or dot can pass, which laneSubmit needs because it puts the key into a file name.
bool isCardKey(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size()) return false;
  if (!(s[0] >= 'A' && s[0] <= 'Z')) return false;
  for (char c : s.substr(1, dash - 1))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  for (char c : s.substr(dash + 1))
    if (!(c >= '0' && c <= '9')) return false;
  return true;
}

// Trims first, so blank lines at the end use up none of the limit, which is compared with the
// masked text. With a limit of 800, a masked text of 1000 bytes becomes the ellipsis and at most
// its last 800 bytes; 800 bytes or fewer come back whole.
std::string laneTail(std::string_view output, size_t limit) {
  // Masked whole before the cut: the answer passes the mask again, but a
  // token cut at its head leaves an end the mask does not know.
  const std::string t = secretmask::Mask(base::TrimSpaceView(output)).text;
  if (t.size() <= limit) return t;
  return "…" + std::string(base::TailBytes(t, limit));
}

// An empty lane means "fast". Both tools take the lane from here, so no unchecked name reaches the
// script's arguments.
Result<std::string> laneOf(const base::Json& args) {
  std::string lane = mcplocal::str(args, "lane");
  if (lane.empty()) lane = "fast";
  if (!laneName(lane)) return Fail(Error("lane is a lane name such as fast"));
  return lane;
}

Result<std::string> laneScript(const std::string& root) {
  // The script is the project's; a link inside the working copy is
  // followed, one that leads out of it is not run.
  auto real = base::ResolveBeneath(root, kScript);
  if (!real) {
    // Only a path that leaves the root gets its own message; any other failure to resolve reads as
    // a working copy without a queue.
    if (Is(real.error(), base::ErrOutsideRoot))
      return Fail(Error("scripts/lane-queue.mjs leads out of this working copy; the lane queue runs only a script "
                        "inside it"));
    return Fail(Error(std::string(kNoQueue)));
  }
  auto fd = base::OpenBeneath(root, *real, O_RDONLY);
  struct stat st{};
  // The file type is read from the opened descriptor, and `fd` has to be tested before it is used.
  // A directory under the script's name is refused like a missing script.
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(std::string(kNoQueue)));
  // `real` is relative to the root, so the two are joined for node. If the root's own links cannot
  // be resolved, the root is used as given.
  auto root_real = base::EvalSymlinks(root);
  return base::Join(root_real ? *root_real : root, *real);
}

mcplocal::CommandResult laneRun(const Context& ctx, const std::string& dir, const std::vector<std::string>& words,
                                base::Duration timeout) {
  return mcplocal::RunCommand(ctx, dir, words, timeout);
}

// Works from its arguments alone, running no command and reading no file, so the caller fetches
// the queue's state and the room's answers first. `status` must be an object, which laneStatus
// checks. Parts missing from it just leave out their lines.
std::string laneStatusText(std::string_view lane, const base::Json& status, std::string_view task,
                           std::string_view id, bool id_known, const std::vector<std::string>& answers) {
  const base::Json* cars_v = status.find("cars");
  // Needs a name of its own because `cars` is a reference that binds to it when the list is
  // missing or not an array; the text then says 0 cars.
  const base::Json empty = base::Json::array();
  const base::Json& cars = cars_v != nullptr && cars_v->is_array() ? *cars_v : empty;
  const base::Json* held = laneObj(status, "held");
  std::string out = fmt::format("env/{}: {} car(s) waiting\n", lane, cars.as_array().size());
  // 0 means the task was not found, since `n` counts cars from 1. Should a key appear twice, the
  // later place is kept.
  int place = 0;
  int n = 0;
  for (const base::Json& car : cars.as_array()) {
    ++n;
    const std::string key = car.value("key", "");
    const std::string sha = car.value("sha", "");
    out += fmt::format("  {}. {} {}", n, key, sha.substr(0, std::min<size_t>(sha.size(), 9)));
    if (held != nullptr) {
      // A hold belongs to one commit, not to the card: it shows only when its sha equals the
      // car's. If the hold names an older commit of the same key, the new car is listed without
      // it.
      if (const base::Json* h = laneObj(*held, key); h != nullptr && h->value("sha", "") == sha)
        out += "  on hold: " + h->value("reason", "");
    }
    if (!task.empty() && key == task) {
      out += "  (yours)";
      place = n;
    }
    out += "\n";
  }
  const base::Json* worker = status.find("workerState");
  // Only an explicit false counts. A missing or non-boolean workerState is treated as the worker,
  // so the notice is left out.
  const bool not_worker = worker != nullptr && worker->is_bool() && !worker->as_bool();
  if (not_worker) {
    out += "this machine is not the queue's worker: the list above is the remote's, holds, refusals, a due deploy "
           "and the history are known only on the worker machine; the queue's answers to you still reach your "
           "inbox\n";
  }
  // An entry with an empty key counts as no stop; the deploy below follows the same rule.
  if (const base::Json* b = laneObj(status, "blocked"); b != nullptr && !b->value("key", "").empty())
    out += fmt::format("the lane is STOPPED by {} until the owner clears it: {}\n", b->value("key", ""),
                       b->value("reason", ""));
  if (const base::Json* d = laneObj(status, "deploy"); d != nullptr && !d->value("key", "").empty())
    out += fmt::format("a deploy of dev for {} holds the queue: the next car waits for it\n", d->value("key", ""));
  if (!task.empty()) {
    const std::string t(task);
    const base::Json* rejected = laneObj(status, "rejected");
    const base::Json* why = rejected != nullptr ? laneObj(*rejected, t) : nullptr;
    // The order of the cases matters. A car in the queue wins over a refusal recorded under the
    // same key, so a card submitted again shows its place and not the old reason. Only when
    // neither is found does the wording depend on whether this machine knows the history.
    if (place > 0) {
      out += fmt::format("{} is number {} in the queue\n", t, place);
    } else if (why != nullptr) {
      out += fmt::format("{} was refused and is waiting for you: {}\n", t, why->value("reason", ""));
    } else if (not_worker) {
      out += fmt::format("{} is not waiting in the queue; whether it merged or was refused shows in your inbox (the "
                         "history lives on the worker)\n",
                         t);
    } else {
      out += fmt::format("{} is not waiting in the queue (merged, refused, or never submitted)\n", t);
    }
    // Printed whichever case was chosen above, so a waiting card also shows its earlier outcomes,
    // in the order the script lists them.
    if (const base::Json* hist = status.find("history"); hist != nullptr && hist->is_array()) {
      for (const base::Json& h : hist->as_array())
        if (h.value("key", "") == t)
          out += fmt::format("  {} {} {}\n", h.value("at", ""), h.value("outcome", ""), h.value("reason", ""));
    }
  }
  // An unknown id adds nothing here, while a known one without messages is told so.
  if (!id.empty() && id_known) {
    if (answers.empty()) {
      out += "no answer from the lane queue to " + std::string(id) + " yet\n";
    } else {
      // Keeps the end of the list. With 7 answers `from` is 2 and the last five are shown; with 3
      // it is 0. The comparison also keeps the unsigned subtraction from wrapping below zero.
      const size_t from = answers.size() > kAnswersShown ? answers.size() - kAnswersShown : 0;
      out += "the lane queue to " + std::string(id) + ":\n" +
             base::Join(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(from), answers.end()),
                        "\n") +
             "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The handler checks everything that needs no command first: claim, card key, lane, test commands
// and script. Only then does it create a folder or start node, so a wrong argument costs no test
// run.
mcplocal::Tool laneSubmit(const std::string& root, const std::string& hub) {
  mcplocal::Tool t;
  t.Name = "lane_submit";
  t.Description =
      "Put your committed HEAD into the queue of a fast lane (env/fast by default): runs your test commands, writes "
      "the proof for this exact commit and pushes the car to queue/<lane>/<task>. The queue worker reruns tier 0, a "
      "blocking reviewer looks at the diff, and the car is merged into the lane one at a time; a refusal comes back "
      "to your office inbox. Commit first. Then call lane_status to see where your car is.";
  base::Json runs = mcplocal::StringsProp(
      "the test commands that prove the commit, run in the repository root, such as \"pnpm exec vitest run "
      "src/x.test.ts\"");
  runs["minItems"] = int64_t{1};
  t.InputSchema = mcplocal::ObjectSchema({{"id", mcplocal::StringProp("your claim id: the queue answers this session")},
                                          {"task", mcplocal::StringProp("card key, such as QVL-123")},
                                          {"lane", laneProp()},
                                          {"run", std::move(runs)}},
                                         {"id", "task", "run"});
  t.Annotations = mcplocal::withOpenWorld(mcplocal::writeHints());
  t.Remote = true;
  // Captures root and hub by value because the handler is called after this function has returned.
  t.Handle = [root, hub](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
    const std::string id = mcplocal::str(args, "id");
    const std::string task = mcplocal::str(args, "task");
    if (auto room = roomOf(hub, id); !room) return mcplocal::Failed(room.error().Message());
    if (!isCardKey(task)) return mcplocal::Failed(std::string(kNotCard));
    auto lane = laneOf(args);
    if (!lane) return mcplocal::Failed(lane.error().Message());
    const std::vector<std::string> cmds = mcplocal::strs(args, "run");
    // The schema's minItems states the same rule, but the handler does not rely on it.
    if (cmds.empty()) return mcplocal::Failed("run needs at least one test command: the queue takes proven commits only");
    auto script = laneScript(root);
    if (!script) return mcplocal::Failed(script.error().Message());
    if (auto dir = base::MkdirAllBeneath(hub, "lane", 0755); !dir) return mcplocal::Failed(dir.error().Message());
    // One file per card, such as lane/proof-QVL-123.json, so submitting the same card again uses
    // the same path. The folder was created just above, and the checked key cannot add a path
    // separator.
    const std::string proof = base::Join(hub, "lane/proof-" + task + ".json");
    const auto started = std::chrono::steady_clock::now();
    // Each test command stays a single word behind its own --run, spaces included: two commands
    // become --run, first, --run, second.
    std::vector<std::string> prove = {"node", *script, "proof", *lane, "--task", task, "--session", id, "--out", proof};
    for (const std::string& c : cmds) {
      prove.push_back("--run");
      prove.push_back(c);
    }
    mcplocal::CommandResult p = laneRun(ctx, root, prove, kSubmitLimit);
    // Returning here keeps the submission from running without a finished proof.
    if (p.Err) return mcplocal::Failed("the proof is red, nothing was queued:\n" + laneTail(p.Output, kSubmitTail));
    // Submitting gets what is left of the same limit.
    const auto spent = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
    // If the proof took 15 of the 20 minutes, the submission gets 5. Once the limit is used up it
    // gets one tick, so the timeout never becomes zero or negative. The steady clock keeps changes
    // of the system time out of the sum.
    const base::Duration left = spent < kSubmitLimit ? kSubmitLimit - spent : base::Duration(1);
    // env.mjs is taken from the folder of the resolved script, so the pair stays together when the
    // script is reached through a link. It is handed the proof path the first command was told to
    // write.
    mcplocal::CommandResult s =
        laneRun(ctx, root,
                {"node", base::Join(base::Dir(*script), "env.mjs"), "submit", *lane, "--task", task, "--proof", proof},
                left);
    if (s.Err) return mcplocal::Failed("submit refused:\n" + laneTail(s.Output, kSubmitTail));
    return mcplocal::Answer{laneTail(s.Output, kSubmitTail) + "\n\nNext: lane_status with id " + id + " and task " +
                            task +
                            ". A refusal (review findings, a conflict, a red smoke) arrives in office_inbox; fix it and "
                            "call lane_submit again within 2 h."};
  };
  return ShieldedTool(std::move(t));
}

// Unlike lane_submit, this needs no argument at all: an empty task skips the key check, and an
// unknown id only leaves out the answers instead of failing the call.
mcplocal::Tool laneStatus(const std::string& root, const std::string& hub) {
  mcplocal::Tool t;
  t.Name = "lane_status";
  t.Description =
      "Where the cars of a fast lane queue stand (env/fast by default): the cars waiting in order, the lane queue's "
      "answers to you (a refusal with its findings, a red smoke, a drop) and, on the worker machine, holds, a stop or "
      "a due deploy of dev. Give your claim id and task to see your own car first.";
  t.InputSchema = mcplocal::ObjectSchema({{"id", mcplocal::StringProp("your claim id, to read the queue's answers to you")},
                                          {"task", mcplocal::StringProp("your card key, to see your car's place")},
                                          {"lane", laneProp()}});
  t.Annotations = mcplocal::withOpenWorld(mcplocal::readOnlyHints());
  t.Remote = true;
  t.Handle = [root, hub](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
    auto lane = laneOf(args);
    if (!lane) return mcplocal::Failed(lane.error().Message());
    const std::string task = mcplocal::str(args, "task");
    if (!task.empty() && !isCardKey(task)) return mcplocal::Failed(std::string(kNotCard));
    auto script = laneScript(root);
    if (!script) return mcplocal::Failed(script.error().Message());
    mcplocal::CommandResult s = laneRun(ctx, root, {"node", *script, "status", *lane, "--json", "--repo", root}, kStatusLimit);
    if (s.Err) return mcplocal::Failed("lane status failed:\n" + laneTail(s.Output, kStatusTail));
    // The whole trimmed output has to be one JSON value, because nothing searches for JSON inside
    // it.
    auto status = base::Unmarshal(base::TrimSpace(s.Output));
    // Valid JSON is not enough: a list such as [] is turned away too, since laneStatusText looks
    // up keys in an object.
    if (!status || !status->is_object())
      return mcplocal::Failed("lane status gave no readable answer:\n" + laneTail(s.Output, kStatusTail));
    const std::string id = mcplocal::str(args, "id");
    // The room is looked up once and the result passed on, so the text can tell an unknown claim
    // from one that has no answers yet. The thread is read only for a known room.
    const bool known = claimKnown(hub, id);
    return mcplocal::Answer{
        laneStatusText(*lane, *status, task, id, known, known ? answersTo(hub, id) : std::vector<std::string>{})};
  };
  return ShieldedTool(std::move(t));
}

}  // namespace qvl::mcptools
