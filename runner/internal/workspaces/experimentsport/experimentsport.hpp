// The runner's side of the experiments feature: each experiment is a new
// project made by the project creation, its scripts run through the script
// runs, and what it wants to do is asked of the person through the
// approvals book.
//
//   experimentsport::ExperimentsPort port{.manager = m, .runs = &registry, .book = book};
//   auto made = port.Create(ctx, "/home/me/exp", "try-1", {});
//   if (!made) port.WriteErr(w, made.error());   // 409 "folder_exists" ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/fwd.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::effects {
class Book;
}

namespace qvl::experimentsport {

// The kind of an error that carries its HTTP answer (`runnerkit::DoorError`
// in the error's detail).
inline constexpr Sentinel ErrDoor{"door error"};

// What the approvals book answered.
struct Verdict {
  std::string outcome, rule, reason;
  std::string ask_id, question;
  int64_t expires_at = 0;  // Unix milliseconds; 0 without an ask
};

// The approval step shared with the other features that ask the person
// before they act: raises {who: plugin `feature` in `session`; what:
// `action` on `target`; where: this machine and `project`; `risk`} in
// `book`. The ask fields are empty when the book asked no question.
// Without an open book (null) it fails with "the approvals book is not
// open on this runner"; a book that asked but could not keep its question
// fails with the book's error.
[[nodiscard]] Result<Verdict> raisePlugin(effects::Book* book, std::string_view feature, std::string_view action,
                                          std::string_view target, std::string_view project, std::string_view risk,
                                          std::string_view session);

struct Made {
  std::string id, path, branch, commit;
};

struct ExperimentsPort {
  workspace::Manager manager;
  scriptruns::Registry* runs = nullptr;
  // The runner's approvals book; without one every approval fails.
  std::shared_ptr<effects::Book> book{};

  // CreateLocal, its refusals made door errors: input 400 "bad_request",
  // not found 404 "not_found", a taken folder 409 "folder_exists".
  [[nodiscard]] Result<Made> Create(const Context& ctx, std::string_view parent, std::string_view name,
                                    const std::map<std::string, std::string>& files) const;
  [[nodiscard]] Result<Verdict> Gate(std::string_view action, std::string_view target, std::string_view project,
                                     std::string_view risk, std::string_view session) const;
  [[nodiscard]] std::variant<scriptruns::ScriptRun, runnerkit::DoorError> RunStart(
      const std::string& folder, std::string_view name, std::string_view cmd,
      const std::map<std::string, std::string>& env, bool unbounded) const;
  // An unknown run is no error: it is already gone.
  [[nodiscard]] std::optional<runnerkit::DoorError> RunCancel(std::string_view id) const;
  std::pair<std::string, bool> RunFollow(const Context& ctx, std::string_view id,
                                         const std::function<void(const std::vector<std::string>&)>& on_lines) const;
  // A door error with its own answer; anything else 500 "internal".
  void WriteErr(net::ResponseWriter& w, const Error& err) const;
};

// An error that carries `d` as its answer.
[[nodiscard]] Error doorErrorFrom(const runnerkit::DoorError& d);

// The door error an error carries, if any.
[[nodiscard]] std::optional<runnerkit::DoorError> doorErrorOf(const Error& err);

}  // namespace qvl::experimentsport
