/*
 * Builds the two agent tools that read and annotate the atlas of one working copy. Each tool pairs
 * an input schema with a handler that holds its own copy of the root. Both handlers pass the path
 * through the same guard before they call the atlas, and turn an error into a failed answer
 * carrying its message. The finished pair is wrapped once at the end, so the handlers themselves
 * return unfiltered text.
 */
#include "runner/internal/mcp/mcptools/atlas_tools.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/codemap/atlas/atlas.hpp"
#include "runner/internal/mcp/mcplocal/foreign.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

namespace {

constexpr int kBusyShown = 12;

// The path from an agent, cleaned and then held to the working copy by the
// door's guard; "" stays "" (the caller says what that means).
Result<std::string> guarded(const std::string& root, const base::Json& args) {
  // Cleaning comes first so that the guard judges the same spelling the atlas will open:
  // "./internal/atlas/" is handled as "internal/atlas".
  const std::string p = atlas::clean(mcplocal::str(args, "path"));
  if (p.empty()) return p;
  // The guard's result only decides pass or fail; callers get the cleaned path, still relative to
  // the root.
  auto where = mcplocal::insideRepo(root, p);
  if (!where) return Fail(where.error());
  return p;
}

mcplocal::Tool atlasRead(const std::string& root) {
  return mcplocal::MakeTool(
      "atlas_read",
      "What to know about a file or folder BEFORE you touch it, read from git history, the decisions journal and "
      "local notes: which part of the repository it is, how busy it is, WHO ELSE edited it within 48 hours (so you "
      "claim or ask first), whether tasks here stay inside the zone or usually drag another one along, which parts "
      "and files change together with it (history sees what imports do not), why it is the way it is, and any note "
      "left on it. With no `path` it lists where the work is right now. One cached walk of the history: no index, "
      "no runner, no model.",
      mcplocal::ObjectSchema(
          {{"path", mcplocal::StringProp("repo-relative file or folder; omit for the list of busy parts")}}),
      mcplocal::readOnlyHints(), [root](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
        // Looks at the path as sent, before cleaning. A path that was given but cleans to nothing
        // then goes on to atlas::Read instead of being answered with the overview.
        const bool asked = !mcplocal::str(args, "path").empty();
        auto p = guarded(root, args);
        if (!p) return mcplocal::Failed(p.error().Message());
        if (!asked)
          return mcplocal::Answer{atlas::RenderOverview(atlas::Overview(ctx, root, mcplocal::Now(), kBusyShown))};
        auto d = atlas::Read(ctx, root, *p, mcplocal::Now());
        if (!d) return mcplocal::Failed(d.error().Message());
        return mcplocal::Answer{atlas::Render(*d)};
      });
}

mcplocal::Tool atlasNote(const std::string& root) {
  return mcplocal::MakeTool(
      "atlas_note",
      "Leave a short note on the part of the repository a path belongs to, for the next person or agent who reads it "
      "with atlas_read: a trap, a half-finished move, who to ask. The note is local to this machine (inside the git "
      "directory, shared by every worktree, never committed). An empty `text` removes it. A reason for a change "
      "belongs in log_decision, not here.",
      mcplocal::ObjectSchema({{"path", mcplocal::StringProp("repo-relative file or folder the note is about")},
                              {"text", mcplocal::StringProp("the note, at most 2000 characters; empty removes it")}},
                             {"path"}),
      mcplocal::idempotent(mcplocal::writeHints()),
      [root](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
        const std::string text = mcplocal::rawStr(args, "text");
        auto p = guarded(root, args);
        if (!p) return mcplocal::Failed(p.error().Message());
        // An empty path gets through `guarded`, so refusing it is left to SetNote. On success
        // SetNote returns the part the note belongs to, which can be wider than the path:
        // "internal/atlas/a.go" gives "internal/atlas".
        auto part = atlas::SetNote(ctx, root, *p, text);
        if (!part) return mcplocal::Failed(part.error().Message());
        // Only picks the wording of the answer. Text made of blanks counts as empty, so "  " is
        // reported as a removal.
        if (!base::TrimSpace(text).empty())
          return mcplocal::Answer{"Noted on " + *part +
                                  ". atlas_read shows it to whoever opens this part next, on this machine."};
        return mcplocal::Answer{"The note on " + *part + " is removed."};
      });
}

}  // namespace

// A tool added here belongs inside the braced list, or its answers would bypass the wrapper.
std::vector<mcplocal::Tool> AtlasTools(const std::string& root) {
  // Commit subjects, trailers, notes and decision titles are written by
  // others: every answer passes the secret mask and the visible filter.
  return Shielded({atlasRead(root), atlasNote(root)});
}

}  // namespace qvl::mcptools
