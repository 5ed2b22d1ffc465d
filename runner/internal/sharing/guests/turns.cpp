// Running guest turns: the ask and the revocation, the registry of running
// turns and of revoked passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/sharing/guests/cage.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::guests {

namespace {

using base::Json;
using namespace std::chrono_literals;

// One message for the host-side failures that a caller can do nothing about; the cause itself goes
// to the log and stays on the machine.
constexpr std::string_view kStartFailed = "the machine could not start the agent";

Reply refuse(int status, std::string_view code, std::string_view message) {
  return {.Status = status, .Body = Json::object({{"error", code}, {"message", message}})};
}

// Text that leaves the machine or reaches a log: secrets masked, controls
// made visible.
std::string shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

// Taken from a text already masked: cut from a raw one, it could begin
// inside a secret and keep an end the mask does not know.
std::string lastBytes(std::string_view s, size_t n) {
  // Counts bytes, not characters. A text of n bytes or fewer comes back whole; one of 1000 bytes
  // with n = 600 loses its first 400.
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

}  // namespace

// Fills in just what the caller left unset, so a test can replace any one of these alone. The
// order matters: OS and LookPath must be settled before Bwrap, whose default is built from both.
Deps DefaultDeps(Deps d) {
  if (d.OS.empty()) d.OS = std::string(base::BuildOS());
  if (!d.IsWork) d.IsWork = [] { return profile::IsWork(); };
  if (!d.Home) d.Home = [] { return base::UserHomeDir(); };
  if (!d.GuestsHome) {
    d.GuestsHome = [](std::string_view home) { return base::Join(homedir::ProductHome(home), "guests"); };
  }
  if (!d.Getenv) d.Getenv = [](std::string_view k) { return proc::Getenv(k); };
  if (!d.LookPath) d.LookPath = [](std::string_view name) { return proc::LookPath(name); };
  if (!d.Bwrap) {
    const bool mac = d.OS == "darwin";
    // LookPath is copied into the closure because `d` itself is moved out on return; a reference
    // to it would dangle. The system is fixed here too, so changing OS afterwards does not change
    // this answer.
    d.Bwrap = [mac, look = d.LookPath]() -> std::string {
      if (mac) return {};
      auto found = look("bwrap");
      return found ? *found : std::string();
    };
  }
  if (!d.AccountHomes) {
    // The account file is read on each call, not once at start, so an account added while the
    // runner is up is included in the next turn's list.
    d.AccountHomes = [] {
      std::vector<std::string> homes;
      for (const auto& a : accounts::loadAccountFile().Accounts) {
        if (!a.Home.empty()) homes.push_back(a.Home);
      }
      return homes;
    };
  }
  if (!d.RecordUse) {
    d.RecordUse = [](std::string_view home, const claudeslices::Use& u) { return claudeslices::RecordUse(home, u); };
  }
  if (!d.Now) d.Now = [] { return base::Time::Now(); };
  return d;
}

Turns::Turns(Deps deps) : d_(DefaultDeps(std::move(deps))) {}

// Records how to stop one running turn and returns the function that takes it off again. Several
// turns may run under one grant, so the list holds a handle for each, and the returned function
// removes its own and leaves the others. Calling it twice does no harm. It uses `this`, so the
// Turns object must outlive it.
std::function<void()> Turns::beginGuestTurn(const std::string& grant, std::function<void()> stop) {
  auto handle = std::make_shared<guestTurnHandle>(guestTurnHandle{.stop = std::move(stop)});
  {
    std::lock_guard lock(guestMu_);
    guestTurns_[grant].push_back(handle);
  }
  // The registry's list is the handle's one lasting owner. A strong pointer here would keep the
  // handle and its stop function alive for as long as somebody kept the returned function.
  return [this, grant, weak = std::weak_ptr<guestTurnHandle>(handle)] {
    std::lock_guard lock(guestMu_);
    auto it = guestTurns_.find(grant);
    if (it == guestTurns_.end()) return;
    const auto mine = weak.lock();
    std::erase(it->second, mine);
    // An empty list must not stay behind: waitGuestTurnGone takes the mere presence of the grant's
    // key as a sign that a turn is still running.
    if (it->second.empty()) guestTurns_.erase(it);
  };
}

// Copies the stop functions out under the lock and calls them after letting it go, so a stop that
// leads back into the registry does not meet a lock held by its own thread. The turns unregister
// themselves later, as they unwind.
void Turns::stopGuestTurn(const std::string& grant) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(guestMu_);
    if (auto it = guestTurns_.find(grant); it != guestTurns_.end()) {
      for (const auto& turn : it->second) {
        if (turn->stop) stops.push_back(turn->stop);
      }
    }
  }
  for (const auto& stop : stops) stop();
}

// Returns how many stops were called, not how many turns have ended. It marks no pass as revoked,
// so new asks under the same grants are still let in.
int Turns::stopAllGuestTurns() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(guestMu_);
    for (const auto& [_, turns] : guestTurns_) {
      for (const auto& turn : turns) {
        if (turn->stop) stops.push_back(turn->stop);
      }
    }
  }
  for (const auto& stop : stops) stop();
  return static_cast<int>(stops.size());
}

// Polls the registry every 100 ms. The look comes before the deadline check, so even a zero limit
// looks once, and a grant with no turn returns true at once. The last sleep may run past the limit
// by up to one step.
bool Turns::waitGuestTurnGone(const std::string& grant, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(guestMu_);
      if (!guestTurns_.contains(grant)) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void Turns::markGuestCancelled(const std::string& grant) {
  const base::Time now = d_.Now();
  std::lock_guard lock(guestMu_);
  // Old marks are dropped whenever a new one is made, which keeps the map from growing with each
  // pass ever revoked. Revoking the same grant again restarts its time.
  std::erase_if(guestCancelled_, [&](const auto& e) { return now.Sub(e.second) > kCancelMemory; });
  guestCancelled_[grant] = now;
}

bool Turns::guestWasCancelled(const std::string& grant) {
  const base::Time now = d_.Now();
  std::lock_guard lock(guestMu_);
  auto it = guestCancelled_.find(grant);
  // Looking up does not drop old marks, so the age has to be tested here as well. Both tests agree
  // at the edge: a mark exactly kCancelMemory old still counts.
  return it != guestCancelled_.end() && now.Sub(it->second) <= kCancelMemory;
}

Reply Turns::Ask(const Context& ctx, std::string_view body) {
  if (d_.IsWork()) return refuse(403, "machine_is_work", "this is a work machine: guests never run here");
  // The grant is peeked at before the full decoding, so a revoked pass hears that it was revoked
  // even if the rest of its body is bad. When no grant can be read, the decoder below gives the
  // answer.
  if (auto grant = peekGrant(body); !grant.empty() && guestWasCancelled(grant)) {
    return refuse(410, "grant_cancelled", "this pass was revoked on this machine");
  }
  // Lives until runTurn has returned, so it spans the whole turn; the two refusals above come
  // before it exists.
  runnerkit::BusyJob job(d_.Jobs);
  auto ask = decodeGuestAsk(body);
  if (!ask) return refuse(400, "bad_body", "body must be JSON with `grant`, `cli` and `prompt`");
  return runTurn(ctx, *ask);
}

// Gathers the facts about the host, has planGuestTurn turn them into a command, prepares the
// folders and descriptors, runs the agent and turns its output into a reply. Each early return
// relies on the OnExit objects to undo what was set up so far, so anything new that needs undoing
// must be guarded at the point where it is made.
Reply Turns::runTurn(const Context& ctx, const guestAsk& ask) {
  auto home = d_.Home();
  if (!home) {
    base::Logf("guest: no home dir: {}", home.error().Message());
    return refuse(500, "guest_turn_failed", kStartFailed);
  }
  const std::string& grant = ask.grant;
  const bool codex = ask.cli == "codex";
  const bool claude = ask.cli == "claude" || ask.cli == "claude-code";

  HostFacts host;
  host.OS = d_.OS;
  host.Home = *home;
  host.GuestsHome = d_.GuestsHome(*home);
  host.SharedRoot = d_.SharedRoot;
  // An unknown cli sets neither flag above. It is looked up as claude and gets no door, but its
  // own name still goes to planGuestTurn to be judged.
  std::string wanted = codex ? d_.Codex : d_.Claude;
  if (wanted.empty()) wanted = codex ? "codex" : "claude";
  // A program that is not found leaves host.Program empty. That is refused only after planning, so
  // a malformed ask is told about its own mistake first.
  if (auto found = d_.LookPath(wanted)) {
    if (auto real = base::EvalSymlinks(*found)) host.Program = *real;
  }
  std::string tmp = d_.Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  auto real_tmp = base::EvalSymlinks(tmp);
  host.Tmp = real_tmp ? *real_tmp : base::Clean(tmp);

  // The turn ends when the caller's context ends, when the limit runs out or when `cancel` is
  // called. The caller's own `ctx` is kept apart, because the failure branch below compares the
  // two to recognise a timeout.
  auto [turn, cancel] = WithTimeout(ctx, d_.Limit);
  base::OnExit end_turn{cancel};
  // Registered before anything of the turn is made, and the revocations
  // looked at again once it is: a revocation that came after the ask was
  // let in either finds this turn to stop or is seen here.
  auto unregister = beginGuestTurn(grant, cancel);
  // Guards run in reverse order of declaration, so this one fires after the scratch folder is
  // removed and the doors are closed. Cancel waits for the registration to vanish before it
  // deletes folders; moving this guard further down would let Cancel go ahead while the turn was
  // still being taken apart.
  base::OnExit end_registration{unregister};
  if (guestWasCancelled(grant)) return refuse(410, "grant_cancelled", "this pass was revoked on this machine");

  host.Bwrap = d_.Bwrap();
  const std::optional<unsigned> uid = static_cast<unsigned>(::getuid());
  host.Hidden = guestHiddenLogins(*home, hiddenLoginCandidates(d_.Getenv, uid, d_.AccountHomes()));
  if (d_.Private) host.Private = d_.Private();
  host.Uid = static_cast<unsigned>(::getuid());
  host.Gid = static_cast<unsigned>(::getgid());
  // The runner's cages show an allow list of the system, so the program's
  // own folder is shown wherever it lies.
  const bool self_caged = host.OS == "darwin" && ask.cli == "claude-code";
  // Three ways to find the folder that shows the program: on Linux with the system layout, in a
  // runner's cage on macOS with the system folders and a scratch path, and otherwise, as for
  // Claude Code caging itself, from the home and program alone. The scratch path is just a name
  // until the folder is made below.
  if (host.OS == "linux") {
    host.Layout = hostLayout();
    host.BinRoot = guestProgramRoot(*home, host.Program, host.Private);
  } else if (host.OS == "darwin" && !self_caged) {
    host.BinRoot = guestProgramRoot(*home, host.Program, host.Private, macSystem());
    host.Scratch = base::Join(host.Tmp, "qvl-guest-" + base::RandomHex(8));
  } else {
    host.BinRoot = guestBinRoot(*home, host.Program);
  }

  std::vector<std::function<void()>> closers;
  // Declared after `closers`, so it runs while that list still exists. The doors therefore stay
  // open until the turn returns, by whichever path.
  base::OnExit close_doors{[&closers] {
    for (auto& c : closers) {
      if (c) c();
    }
  }};
  // A caged agent reaches its provider only through the door that lends
  // it the owner's sign-in; Claude Code caging itself on macOS uses it as
  // it is.
  if (host.OS == "linux" || (host.OS == "darwin" && !self_caged)) {
    // A door that cannot be opened is logged and left empty rather than refused here;
    // planGuestTurn receives the host facts without it. The opener is given the turn's context,
    // not the caller's, and its close function is queued for the guard above.
    const auto open = [&](const auto& opener, std::string_view which, const std::string& signin)
        -> std::optional<guestDoor> {
      if (!opener) {
        base::Logf("guest {}: no {} door: {}", grant, which, "this runner lends no login");
        return std::nullopt;
      }
      auto door = opener(turn, signin);
      if (!door) {
        base::Logf("guest {}: no {} door: {}", grant, which, shown(door.error().Message()));
        return std::nullopt;
      }
      closers.push_back(door->close);
      return door->door;
    };
    if (claude) host.ClaudeDoor = open(d_.OpenClaudeDoor, "Claude", base::Join(*home, ".claude", ".credentials.json"));
    if (codex) host.CodexDoor = open(d_.OpenCodexDoor, "Codex", base::Join(*home, ".codex", "auth.json"));
  }

  auto plan = planGuestTurn(grant, ask.cli, ask.prompt, host);
  if (!plan) {
    const Error& e = plan.error();
    // The status tells the caller what kind of trouble it is: 501 when this machine cannot isolate
    // a guest, 503 when the provider is resting, 413 for a prompt that is too long. Any other
    // planning error is answered as a bad request.
    if (Is(e, ErrNoCage) || Is(e, ErrNoBubblewrap)) return refuse(501, "guest_isolation_unavailable", e.Message());
    if (Is(e, ErrClaudeResting)) return refuse(503, "guest_claude_resting", e.Message());
    if (Is(e, ErrCodexResting)) return refuse(503, "guest_codex_resting", e.Message());
    if (Is(e, ErrPromptTooLong)) return refuse(413, "prompt_too_long", "the conversation is too long for one turn");
    return refuse(400, "bad_request", "`grant` must be an id, `cli` claude or codex, and `prompt` non-empty");
  }
  if (host.Program.empty()) return refuse(503, "cli_not_installed", ask.cli + " is not installed on this machine");
  // A turn stopped while it was being planned makes no folder and starts
  // nothing.
  if (guestWasCancelled(grant)) return refuse(410, "grant_cancelled", "this pass was revoked on this machine");
  // Catches what the revocation check cannot see: stopAllGuestTurns, the time limit or a caller
  // who left, none of which leaves a mark on the pass.
  if (turn.Done()) return refuse(502, "guest_turn_failed", ask.cli + " on this machine did not answer");

  // The turn's folder: made one component at a time beneath its root, so a
  // link planted in a shared folder cannot send it elsewhere.
  const std::string root = base::Dir(plan->Dir);
  if (auto made = base::MkdirAll(root, 0700); !made) {
    base::Logf("guest {}: guest dir: {}", grant, made.error().Message());
    return refuse(500, "guest_turn_failed", kStartFailed);
  }
  if (auto made = base::MkdirAllBeneath(root, base::Base(plan->Dir), 0700); !made) {
    base::Logf("guest {}: guest dir: {}", grant, made.error().Message());
    return refuse(500, "guest_turn_failed", kStartFailed);
  }
  // The turn's folder outlives the turn, so an answer file from an earlier one may still be there.
  // If this run wrote none, the old text would be taken for its answer.
  if (!plan->AnswerFile.empty()) (void)base::Remove(plan->AnswerFile);
  // The scratch folder of a macOS cage is new and the runner's alone: made
  // 0700 where nothing was, and gone with the turn.
  base::OnExit end_scratch{};
  if (!plan->Scratch.empty()) {
    const std::string parent = base::Dir(plan->Scratch), name = base::Base(plan->Scratch);
    // A plain mkdir fails when the name already exists, so whatever already stands there is
    // refused and never reused.
    if (::mkdir(plan->Scratch.c_str(), 0700) != 0) {
      base::Logf("guest {}: scratch folder: {}", grant, std::strerror(errno));
      return refuse(500, "guest_turn_failed", kStartFailed);
    }
    // Armed only after the mkdir succeeded, so a failure above cannot delete something this turn
    // did not make.
    end_scratch.fn = [grant, parent, name] {
      if (auto gone = removeGuestDir(parent, name); !gone) {
        base::Logf("guest {}: cleanup under {}: {}", grant, parent, gone.error().Message());
      }
    };
    for (std::string_view sub : {"home", "tmp"}) {
      if (auto made = base::MkdirAllBeneath(plan->Scratch, sub, 0700); !made) {
        base::Logf("guest {}: scratch folder: {}", grant, made.error().Message());
        return refuse(500, "guest_turn_failed", kStartFailed);
      }
    }
  }

  proc::Command cmd;
  cmd.argv.reserve(plan->Args.size() + 1);
  cmd.argv.push_back(plan->Program);
  cmd.argv.insert(cmd.argv.end(), plan->Args.begin(), plan->Args.end());
  cmd.dir = plan->Dir;
  cmd.env = plan->Env;
  cmd.stdin_data = plan->Stdin;
  cmd.max_output = kMaxOutput;
  cmd.max_err_output = kMaxErrOutput;
  cmd.kill_grace = d_.KillGrace;
  // A Linux cage is handed its descriptors: its report and its start (the
  // door inside is opened between them), and its /etc files.
  std::vector<base::Fd> cage_fds;
  std::unique_ptr<CageDoor> door;
  if (!plan->CageFiles.empty()) {
    auto pipe = [](base::Fd& r, base::Fd& w) {
      int p[2];
      // O_CLOEXEC is set in the same call that makes the pipe, so a child started at that moment
      // by another thread does not inherit the ends.
      if (::pipe2(p, O_CLOEXEC) != 0) return false;
      r.Reset(p[0]);
      w.Reset(p[1]);
      return true;
    };
    base::Fd info_r, info_w, block_r, block_w;
    bool made = pipe(info_r, info_w) && pipe(block_r, block_w);
    std::vector<base::Fd> data;
    for (const std::string& text : plan->CageFiles) {
      base::Fd r, w;
      // The text is written before anything reads it, so it must fit in the pipe's buffer or the
      // write would block. The write end closes as the loop step ends, which lets the reader see
      // the end of the file. After one failure no further pipe is made.
      made = made && pipe(r, w) && ::write(w.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
      data.push_back(std::move(r));
    }
    if (!made) {
      base::Logf("guest {}: cage descriptors: {}", grant, std::strerror(errno));
      return refuse(500, "guest_turn_failed", kStartFailed);
    }
    // The order is fixed: the report's write end, the start's read end, then the files in the
    // order of CageFiles.
    cmd.extra_fds = {info_w.get(), block_r.get()};
    for (const auto& r : data) cmd.extra_fds.push_back(r.get());
    door = std::make_unique<CageDoor>(turn, std::move(info_r), std::move(block_w),
                                      static_cast<uint16_t>(plan->DoorPort));
    // cmd holds bare descriptor numbers, so their owners must live until Run has returned. The
    // door took the opposite ends of the first two pipes.
    cage_fds.push_back(std::move(info_w));
    cage_fds.push_back(std::move(block_r));
    for (auto& r : data) cage_fds.push_back(std::move(r));
  }
  auto ran = proc::Run(turn, cmd);
  if (door) door->Close();
  cage_fds.clear();

  std::string reply;
  std::optional<guestUsage> usage;
  if (ran) {
    // An answer file takes precedence over what was printed, and JSON parsing applies to whichever
    // was chosen. If the run itself failed, the reply stays empty and takes the failure branch.
    reply = ran->out;
    if (!plan->AnswerFile.empty()) {
      reply = readGuestAnswer(plan->AnswerFile);
      (void)base::Remove(plan->AnswerFile);
    }
    if (plan->JSON) {
      auto parsed = parseGuestJSON(reply);
      reply = std::move(parsed.text);
      usage = std::move(parsed.usage);
    }
  }
  const std::string trimmed = base::TrimSpace(reply);
  // A non-zero exit counts as a failure even when there is text, and an exit of zero with nothing
  // but whitespace fails as an empty answer.
  const bool failed = !ran || ran->exit_code != 0 || ran->canceled || ran->timed_out;
  if (failed || trimmed.empty()) {
    std::string why = !ran ? ran.error().Message() : failed ? proc::ExitText(*ran) : "empty answer";
    const std::string err = ran ? base::TrimSpace(ran->err) : std::string();
    base::Logf("guest {}: {} did not answer: {}: {}", grant, ask.cli, why, lastBytes(shown(err), 600));
    // Only the turn's own deadline is a 504. A revocation also ends the turn, but by cancelling
    // it, so it is answered with 502, as is a caller who has gone.
    const bool expired = turn.Err() && Is(*turn.Err(), ErrDeadlineExceeded) && !ctx.Err();
    if (expired) return refuse(504, "guest_turn_timeout", ask.cli + " took too long to answer");
    return refuse(502, "guest_turn_failed", ask.cli + " on this machine did not answer");
  }

  Json out = Json::object({{"answer", shown(trimmed)}});
  if (usage) {
    claudeslices::Use use{.At = d_.Now(),
                          .Grantee = "person:" + grant,
                          .Profile = "",
                          .Model = usage->model,
                          .Input = usage->fresh,
                          .CacheWrite = usage->cacheWrite,
                          .CacheRead = usage->cacheRead,
                          .Output = usage->output_tokens};
    // The answer is already there, so a use that cannot be recorded is logged and the reply still
    // goes out.
    if (auto recorded = d_.RecordUse(*home, use); !recorded) {
      base::Logf("guest {}: use not recorded: {}", grant, recorded.error().Message());
    }
    out["usage"] = ToJSON(*usage);
  }
  return {.Status = 200, .Body = std::move(out)};
}

Reply Turns::Cancel(const Context&, std::string_view body) {
  const Reply bad = refuse(400, "bad_request", "body must be JSON with a `grant` id");
  auto doc = base::DecodeFirst(body, kMaxCancelBody);
  std::string grant;
  if (!doc) return bad;
  // A missing or null `grant`, or a body that is just null, leaves the id empty and validGrant
  // decides. A grant of another type, or a body that is neither object nor null, is refused at
  // once.
  if (doc->is_object()) {
    const Json* g = doc->find("grant");
    if (g != nullptr && !g->is_null()) {
      if (!g->is_string()) return bad;
      grant = g->as_string();
    }
  } else if (!doc->is_null()) {
    return bad;
  }
  if (!validGrant(grant)) return bad;

  // The mark must come before the stop. A turn that registers just after the stops were collected
  // then finds the mark at its second check; the other way round, it could slip between the two.
  markGuestCancelled(grant);
  stopGuestTurn(grant);
  (void)waitGuestTurnGone(grant, d_.CancelWait);
  // Reached even when the wait ran out with a turn still registered. A grant may have a folder
  // under either root, and without a home directory the shared one is still handled.
  std::vector<std::string> roots = {d_.SharedRoot};
  if (auto home = d_.Home()) roots.push_back(d_.GuestsHome(*home));
  for (const auto& root : roots) {
    if (auto gone = removeGuestDir(root, grant); !gone) {
      base::Logf("guest {}: cleanup under {}: {}", grant, root, gone.error().Message());
    }
  }
  // Says that the pass is revoked. A folder that could not be removed is only logged and does not
  // change the answer.
  return {.Status = 200, .Body = Json::object({{"ok", true}})};
}

}  // namespace qvl::guests
