/*
 * Serves two routes: one reports whether the Cursor agent and editor are there and which models
 * the agent lists, the other opens a workspace folder in the editor. The open route first narrows
 * the requested folder to one inside the workspace, then hands it to the Opener. The Opener starts
 * the editor under a context of its own, so the editor outlives the request but not the Opener,
 * whose destructor cancels that context and waits for the children.
 */
#include "runner/internal/workspaces/cursor/cursor.hpp"

#include <chrono>

#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/lowprio.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::cursor {

namespace {

using namespace std::chrono_literals;
using base::Json;

// What the model listing may print before it is cut.
constexpr size_t kMaxListing = size_t{1} << 20;
// A status request waits for the listing, so this bounds how long a hanging agent can hold it up.
constexpr auto kModelsLimit = 6s;

constexpr std::string_view kOutsideMessage = "cwd must be a directory inside this workspace";

using runnerkit::Refuse;

// Used by both routes, so the status reports on the same binary that the open route starts.
std::string editorBin(const agentprobe::AgentBinaries& bins) {
  return agentprobe::ResolveAgentBin(bins.CursorEditor, {"cursor"});
}

// Answers 200 whatever is found; what is missing shows in the fields. Models are asked for only
// when the agent is signed in, otherwise the list is empty.
void handleCursorStatus(const Host& h, net::ResponseWriter& w, net::Request& r) {
  const std::string agent = agentprobe::ResolveCursorBin(h.bins.Cursor);
  const agentprobe::AgentCapability cap = agentprobe::detectCursor(r.Context(), agent);
  std::vector<CursorModel> models;
  if (cap.Authenticated) models = cursorModels(r.Context(), agent);
  Json body = Json::object();
  body["installed"] = cap.Installed;
  body["authenticated"] = cap.Authenticated;
  body["version"] = cap.Version;
  body["editor"] = !agentprobe::resolveBin(editorBin(h.bins)).empty();
  body["installUrl"] = std::string(kInstallURL);
  body["models"] = runnerkit::Encode(models);
  (void)runnerkit::WriteJSONValue(w, 200, body);
}

// The folder a request's `cwd` names inside the workspace folder (a real
// path), or nothing when it lies outside: first by its letters, as a
// relative path under the folder or an absolute one as it is, then once its
// links are resolved, so that a link cannot lead the editor out.
std::optional<std::string> cwdInside(const std::string& folder, std::string_view cwd) {
  std::string p = base::Clean(cwd);
  if (!base::IsAbs(p)) p = base::Clean(base::Join(folder, p));
  auto rel = base::Rel(base::Clean(folder), p);
  // With folder /w/p, "../q" becomes /w/q, whose relative path "../q" is refused, while "a/../b"
  // becomes "b" and passes. Testing for "../" with its slash keeps a child named "..b" allowed.
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return std::nullopt;
  if (*rel == ".") return folder;
  auto real = workspace::realInside(folder, *rel);
  if (!real) return std::nullopt;
  return base::Join(folder, *real);
}

void handleCursorOpen(const Host& h, net::ResponseWriter& w, net::Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  std::string cwd;
  // A chunked body's length is not known ahead: only an empty one is none.
  if (r.ContentLength() != 0) {
    auto body = runnerkit::DecodeJSONValue(r);
    // Comes before the other checks, so that an oversized body gets its own answer and not the
    // general 400.
    if (runnerkit::WriteTooLarge(w, body)) return;
    const bool none = r.ContentLength() < 0 && !body && Is(body.error(), ErrEOF);
    if (!none) {
      if (!body || !body->is_object()) return Refuse(w, 400, "bad_request", "valid JSON body required");
      runnerkit::Fields f{*body};
      cwd = f.str("cwd");
      if (!f.ok) return Refuse(w, 400, "bad_request", "valid JSON body required");
    }
  }
  // No body, or one without cwd, opens the workspace folder itself.
  std::string open = folder;
  if (!cwd.empty()) {
    auto inside = cwdInside(folder, cwd);
    if (!inside) return Refuse(w, 400, "bad_request", kOutsideMessage);
    open = *inside;
  }
  // The path may name a file or nothing at all, and the editor is started only on a folder that
  // exists.
  auto info = base::Stat(open);
  if (!info || !info->is_dir) return Refuse(w, 400, "bad_request", "that folder does not exist");
  auto opened = h.opener->openInCursor(editorBin(h.bins), open);
  if (!opened) {
    // A missing editor is something the user can mend, so it gets its own code and sentence.
    if (Is(opened.error(), ErrEditorMissing)) {
      return Refuse(w, 503, "cursor_missing", "Install Cursor on this machine to open the project in it.");
    }
    return Refuse(w, 500, "cursor_failed", "Cursor did not start.");
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"opened", true}});
}

}  // namespace

Json ToJSON(const CursorModel& m) { return Json{{"id", m.ID}, {"label", m.Label}}; }

std::vector<CursorModel> parseCursorModels(std::string_view text) {
  // An id holds no spaces, so it ends at the first " - ": "m-1 - Fast - New (default)" gives the
  // id "m-1" and the label "Fast - New (default)". Lines of another shape, such as headings, are
  // skipped.
  static const base::Regex kLine = base::Regex::MustCompile(R"(^([A-Za-z0-9][A-Za-z0-9._:/-]*) - (.+)$)");
  std::vector<CursorModel> out;
  for (const auto& raw : base::Split(text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    auto m = kLine.FindSubmatch(line);
    if (!m) continue;
    std::string label = base::TrimSpace((*m)[2]);
    // Cuts only the last bracketed note: "Fast (v2) (default)" becomes "Fast (v2)".
    const size_t cut = label.rfind(" (");
    if (cut != std::string::npos && cut > 0 && base::HasSuffix(label, ")")) {
      label = base::TrimSpace(std::string_view(label).substr(0, cut));
    }
    out.push_back(CursorModel{.ID = (*m)[1], .Label = std::move(label)});
  }
  return out;
}

std::vector<CursorModel> cursorModels(const Context& ctx, const std::string& bin) {
  const std::string path = agentprobe::resolveBin(bin);
  if (path.empty()) return {};
  proc::Command cmd;
  cmd.argv = {path, "models"};
  cmd.timeout = kModelsLimit;
  cmd.max_output = kMaxListing;
  auto out = proc::Run(ctx, sys::lowprio::Lower(std::move(cmd)));
  // Output of a run that failed or was cut short is dropped whole, so a partial list is not taken
  // for the full one.
  if (!out || out->exit_code != 0 || out->timed_out || out->canceled) return {};
  return parseCursorModels(out->out);
}

Opener::Opener() : waiters_(std::make_unique<safego::Group>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  life_ = std::move(ctx);
  end_ = std::move(cancel);
}

Opener::~Opener() {
  // Must come before the wait: the waiters return when their editors exit, so the other order
  // would block until the user closed them.
  end_();
  (void)waiters_->Wait();
}

// Returns once the editor has started, not when it exits; ErrEditorMissing tells a missing binary
// from a failed start.
Result<> Opener::openInCursor(const std::string& editor, const std::string& folder) {
  const std::string path = agentprobe::resolveBin(editor);
  if (path.empty()) return Fail(Error(ErrEditorMissing));
  proc::Command cmd;
  cmd.argv = {path, folder};
  cmd.dir = folder;
  // Not tied to the thread that starts it: that is the request's, which
  // the server may retire long before the person closes the editor. The
  // editor ends with the opener's life.
  auto child = proc::Start(life_, sys::lowprio::Lower(std::move(cmd)));
  if (!child) return Fail(child.error());
  // Shared with the waiter below, which keeps the child alive after this method returns and
  // collects its exit.
  auto held = std::make_shared<proc::Child>(std::move(*child));
  waiters_->Go(life_, "cursor/open", [held](const Context&) -> Result<> {
    (void)held->Wait();
    return Ok();
  });
  return Ok();
}

Result<> Register(net::Mux& mux, const Host& host) {
  // One row for each path, with the methods it takes and their handlers.
  const runnerkit::MemberRoute<const Host> rows[] = {
      {"/cursor/status", {{"GET", handleCursorStatus}}},
      {"/workspaces/{id}/cursor/open", {{"POST", handleCursorOpen}}},
  };
  return workspace::registerGuarded(mux, host, rows);
}

}  // namespace qvl::cursor
