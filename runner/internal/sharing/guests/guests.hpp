// Guest turns: a person holding one of the owner's passes asks the owner's
// Claude or Codex agent one question on this machine, and the agent answers
// from inside a cage that hides everything else of the machine.
//
// A turn is planned first, as plain data, from the pass, the agent kind,
// the prompt and the facts of this host: which program runs with which
// arguments, in which folder, with which exact environment, behind which
// cage (`/usr/bin/sandbox-exec` with a generated profile on macOS,
// bubblewrap on Linux). `Turns` then runs the plan under a time limit,
// reads back a bounded amount of output and answers the agent's reply.
//
// Both cages are allow lists. On Linux: the system folders and a few
// entries of /etc read-only, the turn's own folder, an empty home and
// private temporary folders, and a network of its own with nothing in it
// but the credential door, which the runner opens inside (CageDoor). On
// macOS the profile refuses everything it does not name: the system
// read-only, the turn folder and a private scratch folder (the agent's
// home and temporary folder) read-write, and no connection but to the
// credential door on loopback. Either way the agent reaches its provider
// only through that door, and never with the owner's own files.
//
//   guests::Turns turns(deps);
//   auto reply = turns.Ask(r.Context(), body_prefix);   // POST /guest/ask
//   (void)runnerkit::WriteJSONValue(w, reply.Status, reply.Body);
//   auto gone = turns.Cancel(r.Context(), body_prefix);  // POST /guest/cancel
//
// The guest's program never runs outside its cage (the "claude-code" kind
// on macOS runs under Claude Code's own sandbox, switched on and made
// mandatory by the settings it is given), never sees the runner's
// environment, and its reply passes the secret mask and the visible filter
// before it leaves the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::claudeslices {
struct Use;
}  // namespace qvl::claudeslices

namespace qvl::guests {

// The planning refusals; each error's message is its sentinel's text.
inline constexpr Sentinel ErrNoCage{"this agent can be shared from macOS and Linux, where the runner can cage it"};
inline constexpr Sentinel ErrNoBubblewrap{
    "this machine has no bubblewrap, so the runner cannot cage a guest here: install bubblewrap and try again"};
inline constexpr Sentinel ErrClaudeResting{
    "the owner's Claude on this machine is resting right now, please try again a bit later"};
inline constexpr Sentinel ErrCodexResting{
    "the owner's Codex on this machine is resting right now, please try again a bit later"};
inline constexpr Sentinel ErrPromptTooLong{"guest prompt is too long"};
// A malformed ask: a pass id that is not one, an unknown agent kind or an
// empty prompt.
inline constexpr Sentinel ErrMalformedAsk{"guest ask is malformed"};

// The most of a request body that an ask and a revocation read.
inline constexpr size_t kMaxAskBody = 69632;
inline constexpr size_t kMaxCancelBody = 4096;
// The longest prompt, in bytes after trimming.
inline constexpr size_t kMaxPrompt = 65536;
// What is read back of a turn: standard output, standard error and the
// answer file.
inline constexpr size_t kMaxOutput = size_t{256} << 10;
inline constexpr size_t kMaxErrOutput = size_t{16} << 10;
inline constexpr size_t kMaxAnswerFile = size_t{256} << 10;
// How long a turn may take, and how long a revoked pass stays refused.
inline constexpr std::chrono::seconds kTurnLimit{110};
inline constexpr std::chrono::seconds kCancelMemory{110};

// The folder under which the "claude-code" kind works on macOS.
inline constexpr std::string_view kSharedRoot = "/Users/Shared/.quorvel-guests";

// Whether `grant` is a pass id: 8 to 64 letters, digits or "-".
[[nodiscard]] bool validGrant(std::string_view grant);

// The body of POST /guest/ask.
struct guestAsk {
  std::string grant{};
  std::string cli{};
  std::string prompt{};
};
// The first JSON value of `body` as an ask: an object (or null) whose three
// members are strings or null; other members are ignored. An error for
// anything else.
[[nodiscard]] Result<guestAsk> decodeGuestAsk(std::string_view body);
// The `grant` of `body` when it is a JSON object with a string `grant`;
// empty otherwise.
[[nodiscard]] std::string peekGrant(std::string_view body);

// A local door that lends the owner's login to a caged agent: its address,
// its own key and, for Codex, the command-line arguments that point the
// program at it.
struct guestDoor {
  std::string URL{};
  std::string Key{};
  std::vector<std::string> Args{};
};

// What of this machine's own system a Linux cage shows, read-only: the
// system folders (each a folder, or a link that the cage repeats as a link)
// and the entries of /etc that programs need to start and talk TLS, which
// say nothing of the machine's people, workspaces or services.
struct CageLayout {
  struct Entry {
    std::string Path{};
    std::string Link{};  // the link's target; empty for a folder or file
  };
  std::vector<Entry> System{};
  std::vector<std::string> Etc{};
};
// The layout of this machine: the system folders /usr, /bin, /sbin, /lib,
// /lib32, /lib64 and /libx32 and the allowed /etc entries that exist.
[[nodiscard]] CageLayout hostLayout();

// The descriptors a Linux cage is handed, as 3, 4, ...: bubblewrap writes
// its sandbox's pid to the first and waits on the second before it starts
// the program (the runner opens the credential door inside in between);
// /etc/passwd, /etc/group and /etc/hosts inside are copied from the last
// three.
inline constexpr int kCageInfoFd = 3;
inline constexpr int kCageBlockFd = 4;
inline constexpr int kCagePasswdFd = 5;
inline constexpr int kCageGroupFd = 6;
inline constexpr int kCageHostsFd = 7;

// The facts of this host that a plan is made from.
struct HostFacts {
  std::string OS{};          // "darwin", "linux" or another system's name
  std::string Home{};        // the person's home folder
  std::string Tmp{};         // the temporary folder, links resolved
  std::string Program{};     // the agent program, links resolved; may be empty
  std::string GuestsHome{};  // `guests` in the product home
  std::string SharedRoot{};  // kSharedRoot unless a test says otherwise
  std::string BinRoot{};     // `guestBinRoot`; empty for none
  std::string Bwrap{};       // the bubblewrap program; empty on macOS or when absent
  std::optional<guestDoor> ClaudeDoor{};
  std::optional<guestDoor> CodexDoor{};
  std::vector<std::string> Hidden{};  // `guestHiddenLogins`
  // Folders a guest never sees, wherever they lie: the workspaces.
  std::vector<std::string> Private{};
  // On macOS, the turn's private scratch folder (inside Tmp, not yet made):
  // the cage's home and temporary folder.
  std::string Scratch{};
  // The runner's user and group ids, named in the cage's /etc/passwd.
  unsigned Uid = 0;
  unsigned Gid = 0;
  CageLayout Layout{};
};

// One planned turn.
struct Plan {
  std::string Program{};
  std::vector<std::string> Args{};
  std::string Dir{};
  std::vector<std::string> Env{};
  std::string Stdin{};
  std::string AnswerFile{};  // empty: the reply is standard output
  bool JSON = false;         // the output is Claude's JSON
  // A Linux cage: the port of the credential door on this machine's
  // loopback, which the runner opens at the same port inside the cage (the
  // cage has no other network), and the texts of the cage's /etc/passwd,
  // /etc/group and /etc/hosts. 0 and empty elsewhere.
  int DoorPort = 0;
  std::vector<std::string> CageFiles{};
  // A macOS cage: the private folder the runner makes (0700) before the
  // turn, with "home" and "tmp" inside, and removes after it. Empty
  // elsewhere.
  std::string Scratch{};
};

// The plan of one turn, or one of the planning refusals above.
[[nodiscard]] Result<Plan> planGuestTurn(std::string_view grant, std::string_view cli, std::string_view prompt,
                                         const HostFacts& host);

// The bubblewrap arguments (without the program) of a turn in `folder`, an
// allow list: every namespace private (the network too), the system of
// `layout` read-only, /etc/passwd, /etc/group and /etc/hosts from the
// cage's descriptors, a private /dev, /proc and /tmp, the home and the
// temporary folder empty, then the read-only extras, the writable paths
// and the protected paths; a hidden folder that lies inside any of them is
// emptied again. The cage reports and waits on kCageInfoFd and
// kCageBlockFd, and "--" comes last.
[[nodiscard]] std::vector<std::string> bwrapArgv(std::string_view home, std::string_view tmp, std::string_view folder,
                                                 const std::vector<std::string>& hidden,
                                                 const std::vector<std::string>& read_only,
                                                 const std::vector<std::string>& writable,
                                                 const std::vector<std::string>& protect, const CageLayout& layout);
// What a macOS cage lets its agent reach, an allow list (every path
// resolved, as the sandbox sees them); everything else is refused.
struct MacCage {
  std::vector<std::string> System{};  // the system a program needs, read-only
  std::vector<std::string> Read{};    // read-only besides: the program's own folder
  std::vector<std::string> Write{};   // read-write: the turn folder and its private scratch
  std::vector<std::string> Hidden{};  // never reached, even where one lies inside the above
  int DoorPort = 0;                   // the one connection: the credential door on loopback
};
// The system folders and files of macOS that a cage shows read-only: the
// system itself, the parts of /usr a program runs from (not /usr/local),
// the shared library cache, time zones and certificates.
[[nodiscard]] std::vector<std::string> macSystem();
// The sandbox-exec profile of `cage`: everything refused but what it
// names; the system and the read list readable and runnable, the write
// list readable and writable, the folders above them only looked at (not
// listed), the hidden folders that lie inside any of them refused again,
// and no connection but to the door's port on loopback.
[[nodiscard]] std::string guestProfile(const MacCage& cage);
// `p` as a profile string: in double quotes, backslashes and double quotes
// escaped with a backslash.
[[nodiscard]] std::string sbString(std::string_view p);
// The seven entries of a caged program's environment.
[[nodiscard]] std::vector<std::string> guestEnv(std::string_view home, std::string_view tmp, std::string_view program);

// The login folders outside the home that a Linux cage hides: of
// `candidates`, in order, each absolute path that, cleaned, is not the
// home, not inside it, not the root or a folder holding the home, not
// already kept, and a folder that exists.
[[nodiscard]] std::vector<std::string> guestHiddenLogins(std::string_view home,
                                                         const std::vector<std::string>& candidates);
// The candidates of `guestHiddenLogins`: `CLAUDE_CONFIG_DIR`, `CODEX_HOME`,
// `XDG_RUNTIME_DIR`, /run/user/<uid>, the folder of `SSH_AUTH_SOCK`, then
// every stored provider account's home folder.
[[nodiscard]] std::vector<std::string> hiddenLoginCandidates(const std::function<std::string(std::string_view)>& getenv,
                                                             std::optional<unsigned> uid,
                                                             const std::vector<std::string>& account_homes);
// What a cage must let the program read when it lives inside the home: its
// grandparent, else its parent, the first that holds no login; else the
// program file itself. Empty when the program is outside the home.
[[nodiscard]] std::string guestBinRoot(std::string_view home, std::string_view program);
// What a cage that shows `system` must let the program read: nothing for
// a program of the system folders; `guestBinRoot` for one inside the home;
// otherwise its grandparent, else its parent, the first that is below a
// top-level folder, is not a shared prefix of installed programs
// (/usr/local, /opt/homebrew, /opt/local), is no one's home folder and
// holds neither the home nor a private folder; else the program file
// itself. A root inside a private folder gives the program file alone.
// Without `system`, the system folders of a Linux cage.
[[nodiscard]] std::string guestProgramRoot(std::string_view home, std::string_view program,
                                           const std::vector<std::string>& private_folders,
                                           const std::vector<std::string>& system = {});
// The pid of the sandbox that bubblewrap reports on its info descriptor:
// the first JSON value of `info` (at most 4 KiB), an object whose
// "child-pid" is a whole number above 0.
[[nodiscard]] Result<int> cageChildPid(std::string_view info);
// Whether `folder` is the home, one of its login-holding entries, or holds
// one of them.
[[nodiscard]] bool holdsGuestLogin(std::string_view home, std::string_view folder);

// The answer file's text: only a regular file (never through a link),
// checked to be the file opened, at most kMaxAnswerFile bytes; "" on any
// failure.
[[nodiscard]] std::string readGuestAnswer(const std::string& path);

// A Claude turn's token use.
struct guestUsage {
  int64_t input_tokens = 0;  // fresh input plus both cache inputs
  int64_t output_tokens = 0;
  // Not on the wire: the parts of the use record.
  int64_t fresh = 0;
  int64_t cacheWrite = 0;
  int64_t cacheRead = 0;
  std::string model{};
};
[[nodiscard]] base::Json ToJSON(const guestUsage& u);
// Claude's JSON output: the reply and, when it says, the use. Output that
// is not that JSON is the reply itself.
struct parsedReply {
  std::string text{};
  std::optional<guestUsage> usage{};
};
[[nodiscard]] parsedReply parseGuestJSON(std::string_view out);

// Removes `grant`'s folder under `root` (never a folder outside it, never
// through a link); a folder that is not there is no failure.
[[nodiscard]] Result<> removeGuestDir(std::string_view root, std::string_view grant);

// Everything a turn needs of the runner and the machine.
struct Deps {
  std::string OS{};  // the system the runner was built for, by default
  std::function<bool()> IsWork{};
  std::function<Result<std::string>()> Home{};
  // The guests home of a home folder (`guests` in the product home).
  std::function<std::string(std::string_view)> GuestsHome{};
  std::string SharedRoot = std::string(kSharedRoot);
  // The configured Claude and Codex programs (names or paths).
  std::string Claude{};
  std::string Codex{};
  std::function<std::string(std::string_view)> Getenv{};
  // Looks a program up on the search path (links not yet resolved).
  std::function<Result<std::string>(std::string_view)> LookPath{};
  // The bubblewrap program; "" when there is none (always on macOS).
  std::function<std::string()> Bwrap{};
  // Opens a door for one turn from the sign-in file given; `close` of the
  // door is called when the turn ends. Unset: no door.
  struct Opened {
    guestDoor door{};
    std::function<void()> close{};
  };
  std::function<Result<Opened>(const Context&, const std::string&)> OpenClaudeDoor{};
  std::function<Result<Opened>(const Context&, const std::string&)> OpenCodexDoor{};
  // The home folders of the stored provider accounts.
  std::function<std::vector<std::string>()> AccountHomes{};
  // Folders a guest never sees wherever they lie (the workspaces); unset:
  // none besides the home.
  std::function<std::vector<std::string>()> Private{};
  // Records one use against a pass (the account use ledger).
  std::function<Result<>(std::string_view, const claudeslices::Use&)> RecordUse{};
  // The runner's busy meter; may be null.
  runnerkit::busyMeter* Jobs = nullptr;
  std::function<base::Time()> Now{};
  // How long a turn may take, and how long after SIGTERM it is killed.
  base::Duration Limit = kTurnLimit;
  base::Duration KillGrace = std::chrono::seconds(5);
  // How long a revocation waits for the running turn to go.
  base::Duration CancelWait = std::chrono::seconds(7);
};
// Deps with every function set the way the runner uses them; fields of
// `given` that are set win.
[[nodiscard]] Deps DefaultDeps(Deps given);

// An answer of the guest routes.
struct Reply {
  int Status = 200;
  base::Json Body{};
};

// The guest turns of this runner: the running turns and the recently
// revoked passes.
class Turns {
 public:
  explicit Turns(Deps deps);

  // POST /guest/ask with the first kMaxAskBody bytes of the body.
  [[nodiscard]] Reply Ask(const Context& ctx, std::string_view body);
  // POST /guest/cancel with the first kMaxCancelBody bytes of the body.
  [[nodiscard]] Reply Cancel(const Context& ctx, std::string_view body);

  // Registers a running turn of `grant`, beside any other turn of the
  // pass still running; the returned function unregisters this one.
  [[nodiscard]] std::function<void()> beginGuestTurn(const std::string& grant, std::function<void()> stop);
  // Stops every registered turn of `grant`, if any.
  void stopGuestTurn(const std::string& grant);
  // Stops every registered turn (the person pressed stop); how many.
  int stopAllGuestTurns();
  // Whether `grant`'s turns went within `limit` (looked at every 100 ms).
  bool waitGuestTurnGone(const std::string& grant, base::Duration limit);
  // Records the revocation of `grant` now, forgetting those older than the
  // memory.
  void markGuestCancelled(const std::string& grant);
  // Whether `grant` was revoked no more than kCancelMemory ago.
  [[nodiscard]] bool guestWasCancelled(const std::string& grant);

 private:
  struct guestTurnHandle {
    std::function<void()> stop;
  };
  [[nodiscard]] Reply runTurn(const Context& ctx, const guestAsk& ask);

  Deps d_;
  std::mutex guestMu_;
  std::map<std::string, std::vector<std::shared_ptr<guestTurnHandle>>, std::less<>> guestTurns_;
  std::map<std::string, base::Time, std::less<>> guestCancelled_;
};

}  // namespace qvl::guests
