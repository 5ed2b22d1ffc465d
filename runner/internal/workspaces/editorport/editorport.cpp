/*
 * Answers the editor's requests for one workspace folder: text search, document search, the
 * language-server bridge and the debugger. The searches turn the outcome of the git or document
 * code into a status and JSON body, passing hits through one filter first. The debugger's doors
 * share a single `debug::Manager`, made on first use and kept as long as the port; each call wraps
 * it in a short-lived handler bound to the request's folder.
 */
#include "runner/internal/workspaces/editorport/editorport.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/workspaces/debug/adapters.hpp"
#include "runner/internal/workspaces/debug/handler.hpp"
#include "runner/internal/workspaces/debug/session.hpp"
#include "runner/internal/codemap/doctree/doctree.hpp"
#include "runner/internal/codemap/lspbridge/lspbridge.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/search.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::editorport {

namespace {

using base::Json;

// The hits in what the file routes serve of the working copy `dir`: one
// that holds the home folder (a dotfiles repository) does not hand out the
// lines of its credential places or of the product's state, as the file
// routes and the project snapshot do not.
Json hitsOf(std::string_view dir, const auto& hits) {
  // An empty function here means nothing has to be held back, so it is tested before each call and
  // all hits then pass.
  const workspace::ServedParts served = workspace::servedParts("", dir, {});
  Json list = Json::array();
  for (const auto& h : hits) {
    if (served && served(h.Path) == workspace::Served::kNone) continue;
    list.push_back(ToJSON(h));
  }
  return list;
}

Reply failure(int status, std::string_view code, std::string message) {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["message"] = std::move(message);
  return {status, std::move(j)};
}

}  // namespace

Reply EditorPort::Search(const Context& ctx, const std::string& dir, std::string_view query, bool regex,
                         bool case_sensitive, int max) const {
  auto found = gitops::grepTree(ctx, dir, query, regex, case_sensitive, max);
  if (!found) return failure(409, "search_failed", found.error().Message());
  Json j = Json::object();
  j["hits"] = hitsOf(dir, found->hits);
  // The flag comes from the search itself, before `hitsOf` drops anything, so the list can be
  // shorter than `max` while this is true.
  j["truncated"] = found->truncated;
  return {200, std::move(j)};
}

Reply EditorPort::SearchDocs(const Context& ctx, const std::string& dir, std::string_view folder,
                             std::string_view query, bool regex, bool case_sensitive, int max) const {
  auto cleaned = doctree::ReadDir(folder);
  if (!cleaned) return failure(400, "bad_request", cleaned.error().Message());
  // An empty folder stands for the workspace itself and needs no path check. A named one is
  // checked before the search reads from it.
  if (!cleaned->empty()) {
    if (auto c = gitops::checkedPath(dir, *cleaned); !c) {
      // A folder that could not be looked up (no descriptor left) is no
      // bad folder.
      if (!gitops::isInputErr(c.error())) return failure(500, "path_lookup_failed", c.error().Message());
      return failure(400, "bad_request", c.error().Message());
    }
  }
  auto found = doctree::Search(ctx, dir, *cleaned, query, regex, case_sensitive, max <= 0 ? 40 : max);
  if (!found) return failure(409, "search_failed", found.error().Message());
  Json j = Json::object();
  j["hits"] = hitsOf(dir, found->hits);
  j["truncated"] = found->truncated;
  j["scope"] = "docs";
  // The cleaned folder is returned, not the client's spelling, so the two may differ.
  j["dir"] = *cleaned;
  return {200, std::move(j)};
}

void EditorPort::Lsp(const Context& ctx, net::WebSocket& ws, const std::string& dir, std::string_view lang) const {
  lspbridge::Serve(ctx, ws, dir, lang);
}

// The private temporary folder is asked for only when the home folder is unknown; the call fails
// only if the chosen way does.
Result<std::string> debugRoot() {
  if (auto home = base::UserHomeDir()) return homedir::Dir(*home, "debug");
  // Never a fixed name in a shared /tmp: the runner's own private folder.
  auto tmp = debug::PrivateTemp();
  if (!tmp) return Fail(tmp.error());
  return base::Join(*tmp, "qvl-debug");
}

// Brings the spellings a debug client may use to one relative path before `checkedPath` decides on
// it. With `dir` "/ws", the inputs "./src/a.c" and "/ws/src/a.c" both become "src/a.c", while "",
// "./" and "/ws" return `dir` at once.
Result<std::string> debugPath(const std::string& dir, const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.starts_with("./")) p = p.substr(2);
  if (p.empty() || p == ".") return dir;
  if (base::IsAbs(p)) {
    auto rel = base::Rel(dir, p);
    if (!rel) return Fail(Error("path must be a relative slash path without empty, '.' or '..' segments or backslashes"));
    if (*rel == ".") return dir;
    p = *rel;
  }
  // One trailing slash is dropped, so "src/" is checked as "src".
  if (p.ends_with("/")) p.pop_back();
  return gitops::checkedPath(dir, p);
}

EditorPort::EditorPort() : EditorPort(debug::kKeptFinished) {}
EditorPort::EditorPort(size_t kept_finished) : kept_finished_(kept_finished) {}
// Defined here because the header only forward-declares `debug::Manager`, and destroying the
// `unique_ptr` needs the complete type.
EditorPort::~EditorPort() = default;

debug::Manager& EditorPort::manager() {
  // Requests may arrive on several threads; `call_once` makes the later ones wait until the
  // manager is ready. The root is worked out only this once, so a later change of the home folder
  // has no effect. If no root can be found, the manager is made with an empty one.
  std::call_once(once_, [this] {
    auto root = debugRoot();
    manager_ = std::make_unique<debug::Manager>(root ? *root : std::string(), debug::Timing{}, debug::AdapterFor,
                                                kept_finished_);
  });
  return *manager_;
}

namespace {

// `dir` is copied into the callback, so the handler does not depend on the caller's string. The
// manager is only borrowed and must outlive the handler. The folder callback yields a value for
// every request, since the workspace was settled by the caller.
debug::Handler handlerFor(debug::Manager& m, const std::string& dir) {
  return debug::Handler{.manager = &m,
                        .folder = [dir](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(dir); },
                        .path = debugPath};
}

}  // namespace

// This and the doors below differ only in the handler method they call. The handler is a temporary
// that lives until that call returns; whatever must last between requests belongs in the shared
// manager.
void EditorPort::DebugSessions(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Sessions(w, r);
}
void EditorPort::DebugCmd(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Cmd(w, r);
}
void EditorPort::DebugBreakpoints(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Breakpoints(w, r);
}
void EditorPort::DebugEvaluate(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Evaluate(w, r);
}
void EditorPort::DebugFrame(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Frame(w, r);
}
void EditorPort::DebugTimeline(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Timeline(w, r);
}
void EditorPort::DebugStream(const std::string& dir, net::ResponseWriter& w, net::Request& r) {
  handlerFor(manager(), dir).Stream(w, r);
}

}  // namespace qvl::editorport
