/*
 * Exposes the runner's browser sessions as MCP tools by turning each call into an HTTP request to
 * the runner and its JSON reply into a few lines of text. Opening, adopting or emulating yields a
 * session id, which the act, read, shot and close tools then require and place in the request
 * path. The handlers share one immutable runner client and remember no session themselves; the
 * state lives in the runner. The id is checked before it becomes part of a path. Screenshots take
 * a route of their own, with a separate HTTP request whose body is written beneath the working
 * copy.
 */
#include "runner/internal/mcp/mcptools/browser_tools.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// The largest screenshot kept.
constexpr size_t kMaxShot = size_t{16} << 20;
// Relative to the working copy's root. It is used both to create the folder and to build the path
// in the answer, so the two cannot drift apart.
constexpr std::string_view kShotFolder = ".quorvel/browser";

// A number argument as the runner takes it: truncated toward zero, only
// when the argument is a number at all.
void putNumber(Json& body, const Json& args, std::string_view key) {
  // A key the caller left out reads as null here and fails the number test, so the runner sees no
  // key at all and applies its own default. As examples, 390.7 is sent as 390 and -3.9 as -3,
  // while the string "390" is not sent.
  const Json& v = args[key];
  if (!v.is_number()) return;
  // Appends without looking for an existing entry, so the body must not hold the key yet; the
  // callers add each key once.
  body.as_object().emplace_back(std::string(key), Json(mcplocal::intArg(args, key)));
}

// Treats an empty string as "not given". As with putNumber, the pair is appended, so each key may
// be put into a body only once.
void putText(Json& body, std::string_view key, const std::string& value) {
  if (!value.empty()) body.as_object().emplace_back(std::string(key), Json(value));
}

std::string idOf(const Json& reply) { return reply["id"].is_string() ? reply["id"].as_string() : ""; }

const char* kMissing =
    "browsers are not installed on this machine yet; a human confirms the download in Quorvel (Browser → Sessions)";

// Opens a session in the shared pool with `body`; the answer gives its id,
// then `detail` (a line, or nothing), then what every later call needs.
Answer openSession(const Context& ctx, const mcplocal::runnerClient& rc, const Json& body, std::string_view detail) {
  mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/browser/sessions", &body);
  if (r.Err) return Failed(r.Err->Message());
  // This state arrives in a reply without an error, so it has to be tested before the id is used;
  // otherwise the answer would announce a session with an empty id.
  if (r.Body["browsersMissing"].as_bool()) return Failed(kMissing);
  // `detail` must bring its own line break when it is not empty, since the closing sentence
  // follows it directly.
  return Answer{"session_id: " + idOf(r.Body) + "\n" + std::string(detail) + std::string(kSessionRequired)};
}

// Escaping keeps a slash or question mark in the id from starting a new path segment or a query.
// It does nothing for "." and "..", so callers run unusableSession first.
std::string sessionPath(std::string_view id) { return "/browser/sessions/" + mcplocal::PathEscape(id); }

// The refusal of a session id that cannot name a session: none, or a dot
// segment, which the request would resolve to another route of the runner
// ("/browser/sessions/../act" is "/browser/act") however it is escaped.
std::optional<Answer> unusableSession(std::string_view id) {
  // An empty id would leave the path at "/browser/sessions/", which names no single session. Only
  // the exact values "." and ".." are refused after that; an id that merely contains dots, such as
  // "a..b", passes.
  if (id.empty()) return Failed(std::string(kSessionRequired));
  if (id == "." || id == "..") return Failed("session_id " + base::Quote(id) + " is not a browser session id");
  return std::nullopt;
}

// The last path element of a screenshot's name, so the file stays in its
// folder; "" when nothing of a name is left.
std::string shotName(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// Sends its own request instead of using runnerClient::Do because it needs the raw image bytes, a
// size cap and the viewport headers. The order is: check the id, settle the file name, fetch, then
// write, so a refused name costs no request and a failed request leaves no file.
Answer shot(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, const Json& args) {
  const std::string id = mcplocal::str(args, "session_id");
  if (auto refused = unusableSession(id)) return *refused;
  std::string name = shotName(mcplocal::str(args, "name"));
  // The id goes through the same reduction as a given name, since it too comes from the caller and
  // may contain slashes.
  if (name.empty()) name = shotName(id);
  // Runs after the fallback, so it covers both sources of the name. Iterating as unsigned char
  // matters: with a signed char, the bytes of non-ASCII letters would be negative, fall below 0x20
  // and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Failed("the shot's name holds a control character: " + base::Quote(name));
  }
  // Added whatever the name looks like: "login" gives "login.jpg" and "login.jpg" gives
  // "login.jpg.jpg". The suffix also turns a name of ".." into "...jpg", an ordinary file name and
  // no longer a parent folder.
  name += ".jpg";

  net::ClientRequest req;
  req.url = rc.base + sessionPath(id) + "/shot";
  // A runner configured without a token gets no Authorization header, not one with an empty
  // credential.
  if (!rc.token.empty()) req.header.Set("Authorization", "Bearer " + rc.token);
  req.timeout = rc.timeout;
  // Bounds what is held in memory, as the whole image is received before it is written. The
  // message for ErrTooLarge below spells this limit out as 16 MiB and has to change along with
  // kMaxShot.
  req.max_body = kMaxShot;
  // The session id is already escaped at this point, but the base address is inserted as
  // configured. A space or control character in it is reported as an invalid URL here, not as a
  // runner that does not answer.
  for (unsigned char c : req.url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return Failed("parse " + base::Quote(req.url) + ": invalid URL");
  }
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    if (qvl::Is(resp.error(), ErrTooLarge)) return Failed("the shot is larger than 16 MiB");
    return Failed("the Quorvel runner is not answering at " + rc.base);
  }
  // Must come before the write: the body of an error reply is not an image and would otherwise be
  // saved as a .jpg and reported as a success.
  if (resp->status >= 400) return Failed("shot failed: " + resp->status_text);
  // Made beneath the working copy and written as a new file renamed into
  // place: a link planted at either folder or at the file's name is never
  // written through.
  auto dir = base::MkdirAllBeneath(root, kShotFolder, 0755);
  if (!dir) return Failed(dir.error().Message());
  // Writes relative to the folder handle opened above rather than by path, so the file lands in
  // the folder that was checked even if the path is changed in between.
  if (auto w = base::WriteFileAt(dir->get(), name, resp->body, 0644); !w) return Failed(w.error().Message());
  // The size comes from the reply's headers, so it is the viewport as the runner reports it, not
  // one measured from the image.
  return Answer{base::Join(root, kShotFolder, name) + " (viewport " + resp->header.Get("X-Viewport-Width") + "x" +
                resp->header.Get("X-Viewport-Height") + ")"};
}

}  // namespace

// Renders a reply's value for a line of text. Strings appear without quotes, and null, which is
// also what a missing key reads as, becomes "<nil>", so a session without a url shows as "<nil>"
// in its place instead of shifting the columns.
std::string valueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  // Tested before the double case so that whole numbers keep their integer form and do not pass
  // through float formatting.
  if (v.is_integer()) return base::Marshal(v);
  if (v.is_double()) return base::FormatJSONFloat(v.as_double());
  // What remains is an array or object, printed as JSON. HTML escaping is off so that characters
  // such as & and < stay readable, for instance in addresses.
  return base::Marshal(v, {.escape_html = false});
}

std::vector<mcplocal::Tool> BrowserTools(std::optional<mcplocal::runnerClient> given, const std::string& root) {
  // One client shared by all the handlers below, and const because calls may overlap. Ownership is
  // shared since the tools outlive this function; runnerOr supplies a client when none is given.
  auto rc = std::make_shared<const mcplocal::runnerClient>(mcplocal::runnerOr(std::move(given)));
  const std::string R(kSessionRequired);
  const Json session_id = mcplocal::StringProp("the id browser_open gave you");
  // Both sets of hints are marked open-world because a session can reach pages outside this
  // machine, unlike the block tools, which stay within the working copy.
  const mcplocal::Annotations acting = mcplocal::withOpenWorld(mcplocal::writeHints());
  const mcplocal::Annotations reading = mcplocal::withOpenWorld(mcplocal::readOnlyHints());

  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "browser_open",
      "Open your own browser session on this machine and get its session_id. Sessions are independent (own "
      "profile, own cookies), so ten agents can check ten features at once. Pass profile to work signed in as the "
      "owner: browser_profiles lists the profiles the owner shared with agents; a profile that is not shared is "
      "refused with words. If the pool is full the answer says how many are in use; if browsers are not installed "
      "the answer says so instead of failing, and a human confirms the download.",
      mcplocal::ObjectSchema(
          {{"purpose", mcplocal::StringProp("what you are checking, in one line")},
           {"owner", mcplocal::StringProp("who you are, e.g. 'claude:auth-flow'")},
           {"profile",
            mcplocal::StringProp("optional name or id of a browser profile the owner shared with agents (see "
                                 "browser_profiles); omit for a throwaway identity")},
           {"device",
            mcplocal::EnumProp({"desktop", "iphone-15", "pixel-8", "ipad-11"}, "optional responsive device preset")},
           {"width", mcplocal::NumberProp("optional custom viewport width")},
           {"height", mcplocal::NumberProp("optional custom viewport height")}},
          {"purpose"}),
      acting, [rc](const Context& ctx, const Json& args) {
        // The runner always receives an owner: "agent" takes the place of a missing or empty one.
        // The remaining options are added only when given, so the runner can tell an omitted
        // device or width from a chosen one.
        const std::string owner = mcplocal::str(args, "owner");
        Json body =
            Json::object({{"owner", owner.empty() ? "agent" : owner}, {"purpose", mcplocal::str(args, "purpose")}});
        putText(body, "device", mcplocal::str(args, "device"));
        putText(body, "profile", mcplocal::str(args, "profile"));
        putNumber(body, args, "width");
        putNumber(body, args, "height");
        return openSession(ctx, *rc, body, "");
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_adopt",
      "Adopt a Chromium that is ALREADY running on this machine (e.g. a trial copy of the Quorvel desktop started "
      "with --remote-debugging-port) as your browser session, visible in the agents row with kind 'desktop'. "
      "Returns a session_id for browser_act/read/shot and qa_shot. Only loopback cdp addresses (127.0.0.1, "
      "localhost, [::1]). browser_close on it only disconnects; the app keeps running.",
      mcplocal::ObjectSchema(
          {{"cdp", mcplocal::StringProp("debugging address, e.g. http://127.0.0.1:9333")},
           {"label", mcplocal::StringProp("what this window is, e.g. 'desktop 0.9.30 trial'")},
           {"kind", mcplocal::StringProp("default 'desktop'")},
           {"agent", mcplocal::StringProp("who you are, e.g. 'claude:ABC-71'")},
           {"match",
            mcplocal::StringProp("substring of the window url to pick; default the first non-devtools window")}},
          {"cdp"}),
      acting, [rc](const Context& ctx, const Json& args) {
        const std::string agent = mcplocal::str(args, "agent");
        // Unlike browser_open, this body always carries all five keys. An omitted label, kind or
        // match is sent as an empty string.
        Json body = Json::object({{"cdp", mcplocal::str(args, "cdp")},
                                  {"label", mcplocal::str(args, "label")},
                                  {"kind", mcplocal::str(args, "kind")},
                                  {"agent", agent.empty() ? "agent" : agent},
                                  {"match", mcplocal::str(args, "match")}});
        mcplocal::RunnerReply r = rc->Do(ctx, "POST", "/browser/sessions/adopt", &body);
        if (r.Err) return Failed(r.Err->Message());
        const Json& b = std::as_const(r.Body);
        // The reply is printed through valueText, so a field the runner did not send is visible as
        // "<nil>" and the answer keeps its lines.
        return Answer{"session_id: " + valueText(b["id"]) + "\nkind: " + valueText(b["kind"]) + " · " +
                      valueText(b["label"]) + "\nwindow: " + valueText(b["url"]) + "\n" +
                      std::string(kSessionRequired)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "emulator_open",
      "Open a responsive device emulator in the shared Quorvel browser pool. It emulates viewport, touch, mobile "
      "mode and device scale, and returns a browser session_id for browser_act/read/shot.",
      mcplocal::ObjectSchema({{"purpose", mcplocal::StringProp("what responsive behaviour you are checking")},
                              {"owner", mcplocal::StringProp("who you are")},
                              {"device", mcplocal::EnumProp({"iphone-15", "pixel-8", "ipad-11"}, "device preset")}},
                             {"purpose", "device"}),
      acting, [rc](const Context& ctx, const Json& args) {
        const std::string owner = mcplocal::str(args, "owner");
        const std::string device = mcplocal::str(args, "device");
        Json body = Json::object({{"owner", owner.empty() ? "agent" : owner},
                                  {"purpose", mcplocal::str(args, "purpose")},
                                  {"device", device}});
        // The line break ends the device line, so the reminder about the session id starts on a
        // line of its own.
        return openSession(ctx, *rc, body, "device: " + device + "\n");
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_profiles",
      "List the owner's browser profiles on this machine (signed-in accounts) and which of them are shared with "
      "agents. Pass a shared profile's name to browser_open to work signed in as the owner. Profiles that are not "
      "shared can only be shared by the owner in Quorvel (Browser: QOR tabs).",
      mcplocal::ObjectSchema({}), reading, [rc](const Context& ctx, const Json&) {
        mcplocal::RunnerReply r = rc->Do(ctx, "GET", "/browser/profiles", nullptr);
        if (r.Err) return Failed(r.Err->Message());
        const Json& list = std::as_const(r.Body)["profiles"];
        // A reply without the list is treated like an empty one, so the loop below can rely on an
        // array with at least one profile.
        if (!list.is_array() || list.empty()) {
          return Answer{"the owner has no browser profiles yet; they add one in Quorvel (Browser: QOR tabs, Profiles)"};
        }
        std::string out;
        bool any_shared = false;
        for (const Json& p : list.as_array()) {
          const bool shared = p["shared"].as_bool();
          any_shared = any_shared || shared;
          // An absent, non-string or empty time all read as "never signed in"; a real value is
          // shown as the runner wrote it.
          const Json& signed_in = p["signedInAt"];
          out += valueText(p["name"]) + " (" + valueText(p["id"]) + ") · " + valueText(p["kind"]) + " · " +
                 (shared ? "shared with agents" : "not shared with agents") + " · " +
                 (signed_in.is_string() && !signed_in.as_string().empty() ? "signed in " + signed_in.as_string()
                                                                          : std::string("never signed in")) +
                 "\n";
        }
        // Added only when the whole list has been seen without a shared profile. Each entry ends
        // in a line break, so this sentence gets its own line; when it is not added, TrimSpace
        // removes that last break.
        if (!any_shared)
          out += "none of these is shared with agents yet; ask the owner to share one in Browser: QOR tabs";
        return Answer{base::TrimSpace(out)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_sessions",
      "List the browser sessions open on this machine: who holds each one, where it is and what it is doing.",
      mcplocal::ObjectSchema({}), reading, [rc](const Context& ctx, const Json&) {
        mcplocal::RunnerReply r = rc->Do(ctx, "GET", "/browser/sessions", nullptr);
        if (r.Err) return Failed(r.Err->Message());
        const Json& list = std::as_const(r.Body)["sessions"];
        if (!list.is_array() || list.empty()) return Answer{"no browser sessions are open"};
        std::string out;
        for (const Json& s : list.as_array()) {
          std::string tail;
          // The kind and label form an optional fifth column. A session of kind "desktop" labelled
          // "trial" ends in " · desktop: trial", one without a kind ends after its step.
          if (s["kind"].is_string() && !s["kind"].as_string().empty()) {
            tail = " · " + s["kind"].as_string() + ": " + valueText(s["label"]);
          }
          out += valueText(s["id"]) + " · " + valueText(s["owner"]) + " · " + valueText(s["url"]) + " · " +
                 valueText(s["step"]) + tail + "\n";
        }
        return Answer{base::TrimSpace(out)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_act", "Do one step in YOUR session: goto, click, type, press, scroll, wait. " + R,
      mcplocal::ObjectSchema({{"session_id", session_id},
                              {"kind", mcplocal::StringProp("goto | click | type | press | scroll | wait")},
                              {"url", mcplocal::TypeProp("string")},
                              {"selector", mcplocal::TypeProp("string")},
                              {"text", mcplocal::TypeProp("string")},
                              {"key", mcplocal::TypeProp("string")},
                              {"ms", mcplocal::TypeProp("number")}},
                             {"session_id", "kind"}),
      acting, [rc](const Context& ctx, const Json& args) {
        const std::string id = mcplocal::str(args, "session_id");
        if (auto refused = unusableSession(id)) return *refused;
        Json body = Json::object({{"kind", mcplocal::str(args, "kind")}});
        // Only the texts that were filled in are sent. Which of them a given kind needs is not
        // checked here; that is left to the runner, whose error becomes the answer.
        for (std::string_view k : {"url", "selector", "text", "key"}) putText(body, k, mcplocal::str(args, k));
        putNumber(body, args, "ms");
        mcplocal::RunnerReply r = rc->Do(ctx, "POST", sessionPath(id) + "/act", &body);
        if (r.Err) return Failed(r.Err->Message());
        return Answer{valueText(std::as_const(r.Body)["url"]) + " · " + valueText(std::as_const(r.Body)["step"])};
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_read",
      "Read the open page of YOUR session: text (default), html or links. This is the point of the whole thing: "
      "you opened it, so you can say what is there. " +
          R,
      mcplocal::ObjectSchema(
          {{"session_id", mcplocal::TypeProp("string")}, {"kind", mcplocal::StringProp("text | html | links")}},
          {"session_id"}),
      reading, [rc](const Context& ctx, const Json& args) {
        const std::string id = mcplocal::str(args, "session_id");
        if (auto refused = unusableSession(id)) return *refused;
        std::string kind = mcplocal::str(args, "kind");
        // The default is set here, so the request always names a kind. It is then escaped, which
        // keeps an "&" in the argument from adding further query parameters.
        if (kind.empty()) kind = "text";
        mcplocal::RunnerReply r =
            rc->Do(ctx, "GET", sessionPath(id) + "/read?kind=" + mcplocal::QueryEscape(kind), nullptr);
        if (r.Err) return Failed(r.Err->Message());
        const Json& text = std::as_const(r.Body)["text"];
        // Masked before the cut, so a cut never leaves half a secret behind
        // that the mask no longer knows.
        std::string page = text.is_string() ? secretmask::Mask(text.as_string()).text : std::string();
        // The limit applies to the page's own text; the marker is added after the cut, so a
        // shortened answer is slightly longer than kMaxPageRead. A reply whose text is missing or
        // not a string gives an empty answer, not an error.
        if (page.size() > kMaxPageRead) page = std::string(base::TruncateBytes(page, kMaxPageRead)) + "\n…(truncated)";
        return Answer{std::move(page)};
      }));
  tools.push_back(mcplocal::MakeTool(
      "browser_shot",
      "Save a screenshot of YOUR session under .quorvel/browser and return its path, for your own look. To prove "
      "something or show it to the human, use qa_shot with the same session_id instead: the frame lands in a QA "
      "proof and Quorvel shows it. " +
          R,
      mcplocal::ObjectSchema(
          {{"session_id", mcplocal::TypeProp("string")}, {"name", mcplocal::StringProp("file name without extension")}},
          {"session_id"}),
      reading, [rc, root](const Context& ctx, const Json& args) { return shot(ctx, *rc, root, args); }));
  tools.push_back(mcplocal::MakeTool(
      "browser_close",
      "Close YOUR session and free its slot in the pool. Leaving sessions open is how ten agents end up waiting on "
      "a full pool. " +
          R,
      mcplocal::ObjectSchema({{"session_id", mcplocal::TypeProp("string")}}, {"session_id"}),
      mcplocal::withOpenWorld(mcplocal::idempotent(mcplocal::destructiveHints())),
      [rc](const Context& ctx, const Json& args) {
        const std::string id = mcplocal::str(args, "session_id");
        // Without this check an empty id would send the DELETE to the path of the session
        // collection instead of to one session.
        if (auto refused = unusableSession(id)) return *refused;
        mcplocal::RunnerReply r = rc->Do(ctx, "DELETE", sessionPath(id), nullptr);
        if (r.Err) return Failed(r.Err->Message());
        return Answer{"closed " + id};
      }));
  // Page texts, window titles and labels come from outside, so the whole list goes through
  // Shielded. browser_read masks its text earlier as well, because the cut there has to happen on
  // masked text.
  return Shielded(std::move(tools));
}

}  // namespace qvl::mcptools
