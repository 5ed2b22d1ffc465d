// The workspace server's editor services for one workspace folder, as the
// editor feature's port needs them: each search answers its HTTP status and
// body, and `Lsp` runs a language-server bridge to its end.
//
//   qvl::editorport::EditorPort port;
//   auto [status, body] = port.Search(ctx, "/abs/ws", "TODO", false, false, 0);   // 200 {hits, truncated}
//   auto docs = port.SearchDocs(ctx, "/abs/ws", "docs", "install", false, false, 0);
//   port.DebugSessions("/abs/ws", w, r);   // the debugger's doors, one Manager per port
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::debug {
class Manager;
}

namespace qvl::editorport {

// The debugger's root: debug in the second root of the home folder, or,
// with the home folder unknown, qvl-debug in this runner process's private
// temporary folder.
[[nodiscard]] Result<std::string> debugRoot();

// A path of a debug request checked against the workspace folder `dir`
// (relative, or absolute inside it; "" and "." are the folder itself).
[[nodiscard]] Result<std::string> debugPath(const std::string& dir, const std::string& path);

// An HTTP status and the reply body.
using Reply = std::pair<int, base::Json>;

class EditorPort {
 public:
  // The lines of the working copy `dir` that match `query` (git's grep of
  // tracked and untracked files, binary ones passed over; a fixed string
  // unless `regex`, case ignored unless `case_sensitive`), at most `max`
  // (1..5000, else 500), each cut at 400 bytes: 200 {hits, truncated}, or
  // 409 "search_failed" when git fails.
  [[nodiscard]] Reply Search(const Context& ctx, const std::string& dir, std::string_view query, bool regex,
                             bool case_sensitive, int max) const;
  // The document lines under `folder` (as the client wrote it) of `dir`,
  // at most `max` (40 when 0 or less, never over 200): 200 {hits,
  // truncated, scope "docs", dir}, 400 "bad_request" for a folder that is
  // refused or leaves the workspace, 409 "search_failed".
  [[nodiscard]] Reply SearchDocs(const Context& ctx, const std::string& dir, std::string_view folder,
                                 std::string_view query, bool regex, bool case_sensitive, int max) const;
  // Bridges the accepted WebSocket to a new server of `lang` in `dir`;
  // returns when the bridge has ended.
  void Lsp(const Context& ctx, net::WebSocket& ws, const std::string& dir, std::string_view lang) const;

  EditorPort();
  // A debugger that keeps `kept_finished` finished sessions.
  explicit EditorPort(size_t kept_finished);
  ~EditorPort();
  EditorPort(const EditorPort&) = delete;
  EditorPort& operator=(const EditorPort&) = delete;

  // The debugger's doors for the workspace folder `dir`: each answers the
  // request itself (JSON on success, plain text on failure).
  void DebugSessions(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugCmd(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugBreakpoints(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugEvaluate(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugFrame(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugTimeline(const std::string& dir, net::ResponseWriter& w, net::Request& r);
  void DebugStream(const std::string& dir, net::ResponseWriter& w, net::Request& r);

 private:
  // The runner's one debugger, made on first use.
  debug::Manager& manager();
  std::once_flag once_;
  size_t kept_finished_;
  std::unique_ptr<debug::Manager> manager_;
};

}  // namespace qvl::editorport
