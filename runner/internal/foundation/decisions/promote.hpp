// Promotion: a decision an agent logged in the machine's journal becomes a
// numbered decision file in a repository's `.quorvel/decisions` folder.
//
// A decision is first a journal event (kind "decision") that stays on the
// machine. `FromJournal` looks it up by id and `Promote` writes it as the
// next numbered file and rebuilds the index. The number comes from the
// repository's own number reserve (`scripts/repo/decisions.mjs`, run with
// node) when the repository has one, otherwise from local numbering with
// exclusive claim files (NNNN.num). Promotion is idempotent per journal id:
// promoting the same event again returns the file written the first time.
//
//   auto path = qvl::decisions::FromJournal(ctx, repo_root, journal_path, "dec-42", "",
//                                           qvl::decisions::Origin::kLocal);
//   if (!path && qvl::Is(path.error(), qvl::profile::ErrWorkMachine)) { /* 403 machine_is_work */ }
//   if (!path && qvl::Is(path.error(), qvl::decisions::ErrReserveLocalOnly)) { /* 403 reserve_local_only */ }
//
// On a work machine nothing is written unless git ignores the decisions
// folder. The reserve script is code from the repository itself: it runs
// only for a caller on this machine, with the runner's secrets stripped from
// its environment and a time limit of 120 seconds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/foundation/decisions/records.hpp"

namespace qvl::decisions {

// The repository's number reserve, relative to its root.
inline constexpr std::string_view kReserveScript = "scripts/repo/decisions.mjs";
// How long the reserve may run before its process group is killed.
inline constexpr int kReserveTimeoutSeconds = 120;
// Local numbering gives up after this many spent attempts.
inline constexpr int kMaxLocalAttempts = 66;

// A requested working copy does not exist on this machine; PromoteTarget
// wraps it, so callers can offer the remote command instead.
inline constexpr Sentinel ErrNotOnThisMachine{"working copy is not on this machine"};

// A promotion that would run the repository's reserve script for a caller
// that is not on this machine (a request relayed through the control plane)
// is refused with an error of this kind; nothing is written.
inline constexpr Sentinel ErrReserveLocalOnly{
    "decision number not reserved: the repository's number reserve runs only for a caller on this machine"};
// The error code a route answers ErrReserveLocalOnly with (status 403).
inline constexpr std::string_view kReserveLocalOnlyCode = "reserve_local_only";

// Who asked for a promotion. A relayed request never runs repository code.
enum class Origin {
  kLocal,    // a program or request on this machine
  kRelayed,  // a request that arrived through the relay
};

// One number handed out by the repository's reserve.
struct Seat {
  int Num = 0;               // `num`, above 0
  std::string ID;            // `id`, the reserve's own text; for messages
  bool Provisional = false;  // `provisional`
  std::string Reason;        // `reason`; read and not used
};

// Reads the reserve's answer into `seat`: keys regardless of ASCII case;
// "the reserve's num is not an integer" and the like for a wrong type.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Seat& seat);

// Looks journal event `id` up in the journal at `journal_path` (opening the
// journal creates its folder) and promotes its decision into the repository
// at `root`, with `commit` (may be empty) as the decision's commit. Gives the
// decision file's path. "no decision with id <id> in the journal" when the
// event is missing or is not a decision.
[[nodiscard]] Result<std::string> FromJournal(const Context& ctx, const std::string& root,
                                              const std::string& journal_path, std::string_view id,
                                              std::string_view commit, Origin origin);

// Writes `d` as the next numbered decision of the repository at `root` and
// rebuilds the index; gives the file's path. Refuses a decision without a
// rejected alternative or without a path, and (wrapping
// profile::ErrWorkMachine) a work repository that does not ignore the
// decisions folder. When `d.JournalID` was promoted before (the index or a
// decision file's own front matter names it), gives that file and writes
// nothing. A failed index rebuild after the file was written is returned;
// the file stays, and a retry finds it.
[[nodiscard]] Result<std::string> Promote(const Context& ctx, const std::string& root, Decision d,
                                          Origin origin);

// The root of the working copy a decision should go into. `requested`
// blank: the session's root, unless it is the shared checkout (a main
// checkout that has linked worktrees). Otherwise `requested` must exist here
// (else an error wrapping ErrNotOnThisMachine), lie in a git repository of
// the same clone as `session_root`, and not be the shared checkout.
[[nodiscard]] Result<std::string> PromoteTarget(const std::string& session_root, std::string_view requested);

// Whether two paths are the same folder or lie in working copies of one
// clone (the same common git folder).
[[nodiscard]] bool SameClone(std::string_view a, std::string_view b);

// The POSIX shell command line that promotes journal event `id` into the
// working copy `worktree` on another machine through that repository's
// reserve (`cd <worktree> && node scripts/repo/decisions.mjs new <title>
// --path ... --why ...`), every value single-quoted.
[[nodiscard]] Result<std::string> RemoteCommand(const std::string& journal_path, std::string_view id,
                                                std::string_view worktree);

// ---- Replaceable parts (tests and embedders) ----

// Whether this machine is a work machine; profile::IsWork by default.
using IsWorkFunc = std::function<bool()>;
// Asks the repository's reserve for a seat: none when the repository has no
// reserve. The default runs the script as described above.
using ReserveFunc = std::function<Result<std::optional<Seat>>(const Context& ctx, const std::string& root,
                                                              const std::string& note, Origin origin)>;

// Replace the function (null restores the default); returns the previous one.
IsWorkFunc SetIsWorkFunc(IsWorkFunc fn);
ReserveFunc SetReserveFunc(ReserveFunc fn);

namespace internal {
// The default reserve: runs `node scripts/repo/decisions.mjs seat --note <note>`.
[[nodiscard]] Result<std::optional<Seat>> ReserveSeat(const Context& ctx, const std::string& root,
                                                      const std::string& note, Origin origin);
// One above the largest number among the index ids and the NNNN-*.md,
// NNNN.tmp and NNNN.num files of the folder; at least 1.
[[nodiscard]] Result<int> NextNumber(std::string_view root);
// The reserve's answer: its last output line as a seat with `num` above 0.
[[nodiscard]] Result<Seat> ParseSeat(std::string_view out);
// 50 above the end of the dense run of `nums` that starts at or below 596.
[[nodiscard]] int SeatCeiling(std::vector<int> nums);
// The decision numbers on "origin/dev" (else HEAD, else the working folder).
[[nodiscard]] std::vector<int> DevNumbers(const Context& ctx, const std::string& root);
// "decision seat; journalId=<id> file=NNNN-<slug>.md".
[[nodiscard]] std::string SeatNote(const Decision& d);
// The clone's common git folder of a checkout, or "".
[[nodiscard]] std::string CommonDir(std::string_view checkout);
// A main checkout with linked worktrees.
[[nodiscard]] bool SharedCheckout(std::string_view checkout);
// `s` single-quoted for a POSIX shell.
[[nodiscard]] std::string ShellQuote(std::string_view s);
}  // namespace internal

}  // namespace qvl::decisions
