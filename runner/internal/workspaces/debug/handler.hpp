// The debugger's HTTP operations for one workspace: list and start
// sessions, commands, breakpoints, evaluation, stop frames, the timeline
// and its live stream. Successes are JSON; failures are plain text, the
// message and a line end. A session of another workspace answers exactly
// as one that does not exist.
//
//   debug::Handler h{.manager = &m,
//                    .folder = [&](net::ResponseWriter&, net::Request&) { return std::optional(dir); },
//                    .path = checked};
//   h.Sessions(w, r);   // GET: the list; POST: a start
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/debug/session.hpp"

namespace qvl::debug {

// Turns a path of a request (relative to the folder, or absolute) into the
// checked absolute path inside the workspace folder.
using PathFunc = std::function<Result<std::string>(const std::string& folder, const std::string& path)>;
// The request's workspace folder, or none after it replied itself.
using FolderFunc = runnerkit::WorkspaceFolder;

// How long a start over HTTP may take to greet its adapter (kLaunchWait,
// adapters.hpp); the client leaving does not end it.
inline constexpr auto kStartDeadline = kLaunchWait;

struct Handler {
  Manager* manager = nullptr;
  FolderFunc folder;
  PathFunc path;

  // GET: the Info of this workspace's sessions; POST: a start.
  void Sessions(net::ResponseWriter& w, net::Request& r) const;
  void Cmd(net::ResponseWriter& w, net::Request& r) const;
  void Breakpoints(net::ResponseWriter& w, net::Request& r) const;
  void Evaluate(net::ResponseWriter& w, net::Request& r) const;
  void Frame(net::ResponseWriter& w, net::Request& r) const;
  void Timeline(net::ResponseWriter& w, net::Request& r) const;
  void Stream(net::ResponseWriter& w, net::Request& r) const;

 private:
  [[nodiscard]] std::pair<std::shared_ptr<Session>, std::string> session(net::ResponseWriter& w,
                                                                         net::Request& r) const;
};

// "a.py:3, 7", or "a.py: сняты" for an empty list.
[[nodiscard]] std::string BreakpointDetail(const std::string& rel, const std::vector<Breakpoint>& bps);

}  // namespace qvl::debug
