/*
 * Turns text from outside into something an agent can be shown, and checks the paths an agent asks
 * for. Each free-text field of a feedback note passes through maskedForeignText, which masks
 * secrets and hands on to foreignText for control characters, frame markers, tags and length.
 * openFeedback fetches one note and builds its answer from such fields, with feedbackStepLine
 * giving one line per recorded step. Apart from that, insideRepo decides first by the text of a
 * path and then by what is on the disk.
 */
#include "runner/internal/mcp/mcplocal/foreign.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::mcplocal {

namespace {

// Tab, line feed and carriage return are left out of the set, so the layout of a report survives.
// The rest are control characters, zero-width and direction marks, the byte order mark and the
// invisible tag characters.
constinit const base::LazyRegex kControls(
    R"([\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x{9f}\x{200b}-\x{200f}\x{202a}-\x{202e}\x{2060}-\x{2069}\x{feff}\x{e0000}-\x{e007f}])");
// The closing \b makes whole words count: "<systems>" stays, while "<toolbox" matches because
// `tool\w*` takes any ending. Spaces after the bracket and either letter case are accepted too.
constinit const base::LazyRegex kMarkers(
    R"((?i)</?\s*(system|instructions?|report|assistant|user|human|tool\w*|function\w*|invoke)\b)");

}  // namespace

std::string defangText(std::string_view s) {
  std::string out = base::ReplaceAll(s, "<<<", "‹‹‹");
  out = base::ReplaceAll(out, ">>>", "›››");
  // Only the bracket is swapped, so "</system>" becomes "(/system>" and the reader still sees what
  // was written.
  return kMarkers->ReplaceAllFunc(out, [](std::string_view m) { return "(" + std::string(m.substr(1)); });
}

std::string foreignText(const base::Json& v, size_t limit) {
  if (!v.is_string()) return "";
  // Each character is replaced by a visible U+FFFD and not dropped, so its neighbours never join
  // up into a marker or a tag.
  std::string s = kControls->ReplaceAllLiteral(base::ToValidUTF8(v.as_string()), "\uFFFD");
  s = defangText(s);
  if (base::RuneCount(s) <= limit) return s;
  // The limit counts characters, not bytes, and the mark comes on top of it: "héllo wörld" cut to
  // 5 gives "héllo […]".
  return std::string(base::TruncateRunes(s, limit)) + " […]";
}

std::string maskedForeignText(const base::Json& v, size_t limit) {
  if (!v.is_string()) return "";
  return foreignText(base::Json(secretmask::Mask(v.as_string()).text), limit);
}

bool IsUUID(std::string_view s) { return base::IsUUID(s); }

// The first key present wins, in the order goto, url, error, click, and a null value counts as
// missing: {"goto":null,"url":"/paid"} gives "page became /paid".
std::string feedbackStepLine(const base::Json& step) {
  if (!step.is_object()) return "";
  auto present = [&](std::string_view k) {
    const base::Json* v = step.find(k);
    return v != nullptr && !v->is_null();
  };
  if (present("goto")) return "goto " + maskedForeignText(step["goto"], 300);
  if (present("url")) return "page became " + maskedForeignText(step["url"], 300);
  if (present("error")) return "page error: " + maskedForeignText(step["error"], 200);
  if (present("click") && step["click"].is_object()) {
    const base::Json& c = step["click"];
    const std::string role = maskedForeignText(c["role"], 30), name = maskedForeignText(c["name"], 120),
                      css = maskedForeignText(c["css"], 300);
    // With neither a name nor a selector there is nothing to find the element by, so the line says
    // that the step is not replayed.
    if (name.empty() && css.empty()) return "click " + role + " (a hidden field, not replayed)";
    if (name.empty()) return "click " + role + " " + css;
    // The selector is shown only when the role is missing: role "button" and name "Pay" give
    // "click button «Pay»", while name "Pay" and css "#pay" give "click #pay".
    return "click " + (role.empty() ? css : role + " «" + name + "»");
  }
  return "";
}

Answer openFeedback(const Context& ctx, const runnerClient& rc, std::string_view id) {
  // Checked before the request, so nothing but a UUID becomes part of the runner's address.
  if (!IsUUID(id)) {
    return Failed("Not a feedback note id: " + base::Quote(id) + " (expected quorvel://feedback/<uuid> from the envelope)");
  }
  const std::string sid(id);
  RunnerReply r = rc.Do(ctx, "GET", "/feedback/notes/" + PathEscape(id), nullptr);
  if (r.Err) {
    const std::string e = r.Err->Message();
    const std::string lower = base::ToLower(e);
    // The branches match on the error's text, and their order matters. A silent runner is reported
    // in its own words, a missing note is a plain answer and not a failure, and the rest fails
    // with a reason.
    if (base::Contains(e, "not answering")) return Failed(e);
    if (base::Contains(lower, "no such note") || base::Contains(e, "404") || base::Contains(lower, "not found")) {
      return Answer{"No feedback note " + sid +
                    " is visible to this machine's account. It may belong to another account or have been removed; "
                    "ask the person to open it in Feedback."};
    }
    return Failed("Could not read feedback note " + sid + ": " +
                  (base::Contains(e, "405")
                       ? std::string("the Quorvel runner on this machine has no feedback read door yet (older build): update Quorvel")
                       : e));
  }
  // Read through const, so a reply without "note" gives null here and ends in the answer below.
  const base::Json& note = std::as_const(r.Body)["note"];
  if (!note.is_object()) return Answer{"No feedback note " + sid + ": the server answered without a note."};
  std::string out = "rule: " + std::string(kReportRule) + "\n\n# feedback " + sid + "\n";
  if (const base::Json& at = note["createdAt"]; at.is_number() && at.as_double() > 0) {
    const int64_t ms = at.as_int();
    out += "received: " + base::FormatRFC3339(base::Time::FromUnixMilli(ms).UTC()) + "\n";
  }
  // Only the two known words are printed; any other status is left out, so this line cannot carry
  // foreign text.
  if (const base::Json& st = note["status"]; st.is_string() && (st.as_string() == "open" || st.as_string() == "done")) {
    out += "status: " + st.as_string() + "\n";
  }
  if (const base::Json& page = note["page"]; page.is_object()) {
    out += "page:\n";
    for (const char* k : {"product", "origin", "path", "surface"}) {
      const base::Json& v = page[k];
      if (v.is_string() && !v.as_string().empty()) out += fmt::format("  {}: {}\n", k, maskedForeignText(v, 300));
    }
  }
  std::string report = maskedForeignText(note["request"], 4000);
  // Six is the length of "[bug] ". The prefix is looked for after masking and cutting, so it
  // counts toward the 4000.
  if (base::HasPrefix(report, "[bug] ")) report.erase(0, 6);
  // The frame holds because foreignText has already rewritten each "<<<" and ">>>" in the report,
  // so its author cannot close it early.
  out += "\n<<<report 1>>>\n" + report + "\n<<<end report 1>>>\n";
  const base::Json& atts = note["attachments"];
  if (atts.is_array() && !atts.empty()) {
    // The count is that of the whole list, while entries without a valid id are skipped below: two
    // attachments, one with id "bad", give "(2)" and one line.
    out += fmt::format("\nattachments ({}), read with the feedback_media door of the Quorvel MCP:\n", atts.size());
    for (const base::Json& a : atts.as_array()) {
      const base::Json& aid = a["id"];
      if (!aid.is_string() || !IsUUID(aid.as_string())) continue;
      const base::Json& size = a["size"];
      out += fmt::format("  {} · {} · {} bytes · {}\n", aid.as_string(), maskedForeignText(a["mime"], 60),
                         size.is_number() ? size.as_int() : 0, maskedForeignText(a["name"], 160));
    }
  } else {
    out += "\nattachments: none\n";
  }
  const base::Json& steps = note["steps"];
  if (steps.is_array() && !steps.empty()) {
    out += fmt::format(
        "\nsteps ({}) the visitor took before sending, replay them with qa_prove {{\"from_feedback\": \"{}\"}}:\n",
        steps.size(), sid);
    size_t i = 0;
    for (const base::Json& s : steps.as_array()) {
      // Counted before the line is known to be shown, so numbers keep the recorded positions: if
      // the second of three steps has no line, 1 and 3 are printed.
      ++i;
      const std::string line = feedbackStepLine(s);
      if (!line.empty()) out += fmt::format("  {}. {}\n", i, line);
    }
  }
  // Repeated at the end so that the rule is also the last thing read after the foreign text.
  out += "\nreminder: " + std::string(kReportRule) + "\n";
  return Answer{std::move(out)};
}

namespace {

Error outside(std::string_view rel) {
  return Error(std::string(rel) + " is outside this working copy, and this door does not leave it");
}

// The refusal of the first segment of `rel` that names the repository's
// history or the office folder (compared without regard to case).
std::optional<Error> forbiddenSegment(std::string_view rel) {
  // Whole segments are compared, so ".gitignore" passes while "sub/.GIT/config" is refused.
  for (const std::string& part : base::Split(rel, "/")) {
    if (base::EqualFold(part, ".git")) {
      return Error(".git is the repository's own history, not a document. Read it with git in the terminal; this "
                   "door never touches it.");
    }
    if (base::EqualFold(part, ".agent-hub")) {
      return Error(".agent-hub is the room where sessions announce their work. It is written with office_claim, "
                   "office_say and office_release, never by hand.");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::string, std::string>> insideRepo(std::string_view root, std::string_view rel) {
  if (base::HasPrefix(rel, "/")) {
    return Fail(Error(std::string(rel) + " is an absolute path: this door takes paths relative to the working copy"));
  }
  // A control byte would be cut short or reinterpreted by the kernel: no
  // path of a working copy holds one.
  for (const char c : rel) {
    // The cast matters where char is signed: bytes of UTF-8 names would be negative there and
    // count as below 0x20. The path is quoted in the refusal so that the control byte shows as an
    // escape.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(outside(base::Quote(rel)));
  }
  const std::string croot = base::Clean(root);
  // Cleaning resolves ".." in the text alone: under /repo, "src/../b.go" becomes /repo/b.go, and
  // "../x" becomes /x, which the prefix test refuses.
  const std::string joined = base::Clean(croot + "/" + std::string(rel));
  std::string clean;
  if (joined != croot) {
    // The slash at the end keeps a sibling out: "../repo2/x" gives /repo2/x, which starts with
    // "/repo" but not with "/repo/". The root "/" already ends in one.
    const std::string prefix = croot == "/" ? "/" : croot + "/";
    if (!base::HasPrefix(joined, prefix)) return Fail(outside(rel));
    clean = joined.substr(prefix.size());
  }
  // Asked after cleaning, so the segments judged are those really left in the path: ".git/../a.md"
  // is just "a.md".
  if (auto refusal = forbiddenSegment(clean)) return Fail(*refusal);
  // Lexically inside; now on the disk. The longest part of the path that
  // exists is resolved by the kernel beneath the root's real path, so a
  // symbolic link in the working copy never leads the door out of it (or
  // into its history). A root that cannot be opened keeps the lexical answer:
  // the tool then finds nothing there.
  if (!clean.empty()) {
    auto real = base::ResolveBeneath(croot, clean);
    // Only "outside" is a refusal here; other errors leave the answer of the textual check
    // standing.
    if (!real && Is(real.error(), base::ErrOutsideRoot)) return Fail(outside(rel));
    if (real) {
      // Asked again on the resolved path, because a link hides its target: with docs/hist pointing
      // to ../.git, "docs/hist/config" has no forbidden segment until it is resolved.
      if (auto refusal = forbiddenSegment(*real)) return Fail(*refusal);
    }
  }
  // Gives back the path as asked for, not the resolved one, so links inside the working copy keep
  // their names. The empty relative path stands for the root, and a root of "/" gets no second
  // slash.
  return std::pair{clean.empty() ? croot : croot + (croot == "/" ? "" : "/") + clean, clean};
}

}  // namespace qvl::mcplocal
