/*
 * Serves tool calls on the documents of one working copy with file system work and plain-text
 * answers. A call first sends its path through docsGuard, or docsFilePath when it must name a
 * document, and then works with the second half of the returned pair, the repository-relative
 * path. Listing gathers rows level by level, reading stops at a byte ceiling, and searching hands
 * the checked folder to doctree. Writing looks at claims, links and existing files before it
 * creates anything. The tools share no mutable state, and the claims are loaded anew for each
 * write.
 */
#include "runner/internal/mcp/mcptools/docs_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/doctree/doctree.hpp"
#include "runner/internal/mcp/mcplocal/foreign.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/office_tools.hpp"

namespace qvl::mcptools {

namespace {

// Limits two things: how many rows docs_list prints, and the total after which collectDocRows
// opens no further levels.
constexpr size_t kRowsShown = 200;
constexpr int kMaxLevels = 4;
constexpr int64_t kReadDefault = 65536;
constexpr int64_t kReadMax = 524288;
constexpr int64_t kHitsDefault = 40;
constexpr int64_t kHitsMax = 200;

// The refusal in docsFilePath and the answer of emptyLevel both take their list from here, so they
// follow kDocExtensions. The tool descriptions spell the extensions out by hand and have to be
// changed separately.
std::string extensions(std::string_view sep) {
  std::string out;
  for (auto e : doctree::kDocExtensions) {
    if (!out.empty()) out += sep;
    out += e;
  }
  return out;
}

// The number at `key` when it is a JSON number.
std::optional<double> numArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.is_object() ? args.find(key) : nullptr;
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_double();
}

// A whole number from a JSON number above `floor`, cut to `cap`; `fallback` otherwise.
int64_t boundedArg(const base::Json& args, std::string_view key, double floor, int64_t cap, int64_t fallback) {
  const auto d = numArg(args, key);
  // Written as a negated "greater than" so that NaN, for which every comparison is false, also
  // ends in the fallback.
  if (!d || !(*d > floor)) return fallback;
  // Has to come before the cast, because converting a double too large for int64_t is undefined.
  // For depth, with floor 1 and cap 4, 2.9 gives 2, 1e300 gives 4 and 0 gives the fallback 1.
  if (*d >= static_cast<double>(cap)) return cap;
  return static_cast<int64_t>(*d);  // bounded above by cap and below by floor
}

// An empty folder stands for the root. Without that case a root entry would become "/notes.md",
// which is no longer a relative path.
std::string joinRel(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

bool isDirEntry(int dir, const base::TypedEntry& e) {
  if (e.type == DT_DIR) return true;
  // Some file systems don't report an entry's type and leave DT_UNKNOWN, so only then is a stat
  // paid for. It doesn't follow links, which matches the first test: a link to a folder is not a
  // folder on either route. An entry that can't be examined counts as a file.
  if (e.type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Tells only the two document kinds apart. The caller has already dropped names without a document
// extension, so everything else may be called "doc".
std::string kindOf(std::string_view name) { return name.ends_with(".canvas.json") ? "canvas" : "doc"; }

// For requests this door turns down. A folder or document that isn't there is reported as an
// ordinary Answer instead, not as a failure.
mcplocal::Answer refused(const Error& e) { return mcplocal::Failed("refused: " + e.Message()); }

// Whether `rel` names anything beneath `root`, a link included.
bool existsBeneath(const std::string& root, const std::string& rel) {
  // O_PATH needs no read permission on the file itself, and O_NOFOLLOW opens a final link as the
  // link, so a dangling link still occupies its name.
  return base::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW).has_value();
}

}  // namespace

namespace {

// The refusal of the first segment of `rel` that names the records folder
// or a credential file.
std::optional<Error> notADocumentPlace(std::string_view rel) {
  // Each segment is judged, not just the last, so a document deep inside a refused folder is
  // refused as well.
  for (const std::string& seg : base::Split(rel, "/")) {
    if (seg == ".quorvel") {
      return Error(".quorvel holds Quorvel's own records, not documents. Decisions are written with log_decision "
                   "and promote_decision, the repository map with map_declare and map_apply.");
    }
    // The first test is a prefix match and the second an exact one: .env and .env.local are both
    // caught, while docs/env.md passes because its segment has no leading dot.
    if ((seg.size() > 3 && seg.starts_with(".env")) || seg == ".npmrc") {
      return Error(seg + " holds credentials. Secrets live in Doppler, and this door neither reads nor writes them.");
    }
  }
  return std::nullopt;
}

}  // namespace

// Judges the path twice, first as written and then as resolved, so a refused name is caught
// whether it appears in the request or only behind a link. An error from insideRepo is handed on
// unchanged.
Result<std::pair<std::string, std::string>> docsGuard(const std::string& root, std::string_view path) {
  auto where = mcplocal::insideRepo(root, path);
  if (!where) return Fail(where.error());
  if (auto refusal = notADocumentPlace(where->second)) return Fail(*refusal);
  // The tools open the path with the links inside the working copy
  // followed, so what it leads to is judged too: docs/cfg.md linked to
  // .env, or a folder linked to .quorvel, is the place it reaches.
  if (!where->second.empty()) {
    // Only a path that resolves to something different needs the second look. If it can't be
    // resolved, the verdict on the written path stands.
    if (auto real = base::ResolveBeneath(root, where->second); real && *real != where->second) {
      if (auto refusal = notADocumentPlace(*real)) return Fail(*refusal);
    }
  }
  // The pair still carries the path as written, not the resolved one. Answers therefore show the
  // name the caller used, and docsWrite has to resolve again when it compares claims.
  return where;
}

Result<std::pair<std::string, std::string>> docsFilePath(const std::string& root, std::string_view path) {
  auto where = docsGuard(root, path);
  if (!where) return Fail(where.error());
  // The root has no file name and is refused along with paths lacking a document extension. The
  // extension is read from the path as written, not from the place a link leads to.
  if (where->second.empty() || doctree::ExtOf(where->second).empty()) {
    return Fail(Error(std::string(path) + " is not a document. This door handles " + extensions(", ") +
                      "; source files belong to your editor tools, not here."));
  }
  return where;
}

std::string display(std::string_view rel) {
  return rel.empty() ? std::string("the root of this working copy") : std::string(rel);
}

std::string emptyLevel(std::string_view rel) {
  // The example sits in the level that was asked for: docs/plans suggests docs/plans/notes.md. The
  // root is the exception and suggests a file inside docs/.
  const std::string example = rel.empty() ? std::string("docs/notes.md") : std::string(rel) + "/notes.md";
  return "No documents in " + display(rel) + ". Nothing is hidden: this level has no " + extensions(" / ") +
         " file, and no folder that could hold one.\nCreate the first one with docs_write, for example path " +
         base::Quote(example) + ". In this repository written work lives in docs/ and pages/.";
}

std::string docSize(const docRow& r) {
  // Depends on the exact word that collectDocRows stores in kind. Only folder rows have entries
  // filled in, and only document rows have size and children.
  if (r.kind == "folder") return fmt::format("{} inside", r.entries);
  return humanSize(r.size) + (r.children ? " · has children" : "");
}

// Looks one level deep and counts files of any type, so the number can exceed the rows docs_list
// shows for that folder. A folder with a.md, main.cpp and one skipped folder counts 2.
int64_t countInside(const std::string& root, const std::string& rel) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return 0;
  auto entries = base::EntriesAt(fd->get());
  if (!entries) return 0;
  int64_t n = 0;
  for (const auto& e : *entries) {
    if (!isDirEntry(fd->get(), e) || !doctree::SkippedFolder(e.name)) ++n;
  }
  return n;
}

void sortDocRows(std::vector<docRow>& rows, bool at_root) {
  // Lower ranks come first. A pinned folder takes its index in kPinnedFolders, which must stay
  // below 100 to precede the other folders. Pins are compared with the whole path, which equals
  // the bare name only at the root.
  auto rank = [at_root](const docRow& r) {
    if (at_root) {
      size_t i = 0;
      for (auto p : doctree::kPinnedFolders) {
        if (r.path == p) return static_cast<int>(i);
        ++i;
      }
    }
    return r.kind == "folder" ? 100 : 200;
  };
  // Stable, because paths that differ only in case, such as Notes.md and notes.md, compare equal
  // here and keep the order in which they were collected.
  std::stable_sort(rows.begin(), rows.end(), [&](const docRow& a, const docRow& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return base::ToLower(a.path) < base::ToLower(b.path);
  });
}

// Lists one level, sorts it, then appends each row followed directly by the rows beneath it. While
// levels counts down to stop the recursion, depth counts up for the indentation: a call with
// levels 2 and depth 0 opens its subfolders with 1 and 1.
Result<> collectDocRows(const std::string& root, const std::string& rel, int levels, int depth,
                        std::vector<docRow>& rows) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  auto entries = base::EntriesAt(fd->get());
  if (!entries) return Fail(entries.error());
  // Folder names are gathered in a pass of their own, since directory order is arbitrary and
  // plan.md may turn up before the folder plan that belongs to it.
  std::vector<std::string> folders;
  for (const auto& e : *entries) {
    if (isDirEntry(fd->get(), e) && !doctree::SkippedFolder(e.name)) folders.push_back(e.name);
  }
  std::vector<bool> taken(folders.size(), false);
  std::vector<docRow> level;
  for (const auto& e : *entries) {
    if (isDirEntry(fd->get(), e) || e.name.starts_with('.')) continue;
    const std::string ext = doctree::ExtOf(e.name);
    if (ext.empty()) continue;
    const std::string stem = e.name.substr(0, e.name.size() - ext.size());
    docRow row{.path = joinRel(rel, e.name), .kind = kindOf(e.name), .depth = depth};
    // A folder named like a document's stem is that document's companion. With plan.md and plan/
    // side by side, the document is marked as having children and the folder gets no row of its
    // own.
    for (size_t i = 0; i < folders.size(); ++i) {
      if (folders[i] == stem) {
        row.children = true;
        taken[i] = true;
      }
    }
    struct stat st{};
    // Doesn't follow links, so a linked document shows the size of the link itself. If the stat
    // fails, the row stays in the list with size 0.
    if (::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) row.size = st.st_size;
    level.push_back(std::move(row));
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    if (taken[i]) continue;
    const std::string path = joinRel(rel, folders[i]);
    level.push_back(docRow{.path = path, .kind = "folder", .entries = countInside(root, path), .depth = depth});
  }
  // Sorting covers this level alone and must happen before the loop below. Sorting the combined
  // rows later would separate children from the parent they are listed under.
  sortDocRows(level, rel.empty());
  for (auto& row : level) {
    // Worked out before the row is moved into the list, as its path can't be relied on afterwards.
    // For the document docs/plan.md with a companion folder, this becomes docs/plan.
    std::string below;
    if (row.kind == "folder") {
      below = row.path;
    } else if (row.children) {
      below = row.path.substr(0, row.path.size() - doctree::ExtOf(row.path).size());
    }
    rows.push_back(std::move(row));
    // The limit halts deeper levels only, and the rest of the current level is still appended. The
    // total can therefore pass 200, and docs_list reports the surplus as "more", counting what was
    // collected and not what lies unopened.
    if (levels > 1 && rows.size() <= kRowsShown && !below.empty()) {
      (void)collectDocRows(root, below, levels - 1, depth + 1, rows);  // a lower level that fails adds nothing
    }
  }
  return {};
}

// Meant for text cut at a byte count, which may fall inside a character. It drops one byte at a
// time until the end is ASCII or a complete sequence. For "a" followed by E2 82, the first two of
// three bytes, both are dropped and "a" remains. Bad bytes earlier in the text are left alone.
std::string_view trimToRune(std::string_view b) {
  while (!b.empty()) {
    const auto last = static_cast<unsigned char>(b.back());
    if (last < 0x80) break;
    // The start of the last sequence: at most three continuation bytes back.
    size_t start = b.size() - 1;
    while (start > 0 && b.size() - start < 4 && (static_cast<unsigned char>(b[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(b[start]);
    // Stays 0 for bytes that can't begin a multi-byte sequence, namely stray continuation bytes,
    // C0, C1 and F5 upwards, so such a byte is dropped below.
    size_t need = 0;
    if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      need = 3;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      need = 2;
    }
    // The right length isn't enough: ED A0 80 has three bytes as its lead demands, yet encodes a
    // surrogate, which UTF-8 forbids. Hence the additional validity test.
    if (need != 0 && b.size() - start == need && base::ValidUTF8(b.substr(start))) break;
    b.remove_suffix(1);
  }
  return b;
}

// Reads the claims afresh on each call, so a claim taken or released since the last write is
// noticed. If they can't be loaded, no holder is reported.
std::optional<agenthub::Claim> docHolder(const std::string& root, std::string_view rel, std::string_view claim) {
  auto claims = agenthub::Load(agenthub::Dir(root));
  if (!claims) return std::nullopt;
  for (auto& c : agenthub::Holders(*claims, rel, mcplocal::Now())) {
    // Passing over the caller's own claim doesn't end the search: when it shares the path with
    // another claim, that other one is returned.
    if (c.ID != claim) return c;
  }
  return std::nullopt;
}

// Only suggests a name and reserves nothing, so a later docs_write checks it again. With
// docs/plan.md and docs/plan-2.md present, the result is docs/plan-3.md. The bound of 99 limits
// the lookups, and the "-new" name after it is returned without one.
std::string freeDocName(const std::string& root, std::string_view rel) {
  const std::string ext = doctree::ExtOf(rel);
  const std::string stem(rel.substr(0, rel.size() - ext.size()));
  for (int n = 2; n <= 99; ++n) {
    const std::string cand = fmt::format("{}-{}{}", stem, n, ext);
    auto where = docsFilePath(root, cand);
    if (!where || !existsBeneath(root, where->second)) return cand;
  }
  return stem + "-new" + ext;
}

namespace {

// The lambda captures root by value, so the tool keeps working after the caller's string is gone.
mcplocal::Tool docsList(const std::string& root) {
  return mcplocal::MakeTool(
      "docs_list",
      "What is written in this working copy: one level of the document tree — markdown (.md, .markdown, .mdx) and "
      "canvases (.canvas.json), plus the folders that may hold them. The same tree the person sees in the IDE, with "
      "the same rules: build output, vendored packages and dotted service folders are not documents and are not "
      "shown. Start here instead of walking the file tree by hand.",
      mcplocal::ObjectSchema(
          {{"dir", mcplocal::StringProp("repo-relative folder; empty means the root of the working copy")},
           {"depth", mcplocal::NumberProp("how many levels to open at once; 1 by default, 4 at most")}}),
      mcplocal::readOnlyHints(), [root](const Context&, const base::Json& args) -> mcplocal::Answer {
        auto where = docsGuard(root, mcplocal::str(args, "dir"));
        if (!where) return refused(where.error());
        const std::string& rel = where->second;
        // Probed first so that a missing folder, or a path that names a file, gets a plain answer.
        // Errors that collectDocRows meets afterwards are reported as failures.
        auto probe = base::OpenBeneath(root, rel, O_PATH);
        struct stat st {};
        if (!probe || ::fstat(probe->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return mcplocal::Answer{"No such folder in this working copy: " + display(rel)};
        }
        // Floor and fallback are both 1, so a missing, zero or negative depth opens a single
        // level.
        const int levels = static_cast<int>(boundedArg(args, "depth", 1, kMaxLevels, 1));
        std::vector<docRow> rows;
        if (auto r = collectDocRows(root, rel, levels, 0, rows); !r) return mcplocal::Failed(r.error().Message());
        if (rows.empty()) return mcplocal::Answer{emptyLevel(rel)};
        std::string out = fmt::format("documents in {} ({}):\n", display(rel), rows.size());
        for (size_t i = 0; i < rows.size() && i < kRowsShown; ++i) {
          const docRow& r = rows[i];
          std::string indent;
          // Runs to and including the row's depth, so top rows are set in by two spaces under the
          // heading and rows at depth 2 by six.
          for (int d = 0; d <= r.depth; ++d) indent += "  ";
          out += fmt::format("{}{} · {} · {}\n", indent, r.path, r.kind, docSize(r));
        }
        if (rows.size() > kRowsShown)
          out += fmt::format("  ... {} more, open a narrower dir\n", rows.size() - kRowsShown);
        while (out.ends_with('\n')) out.pop_back();
        return mcplocal::Answer{std::move(out)};
      });
}

mcplocal::Tool docsRead(const std::string& root) {
  return mcplocal::MakeTool(
      "docs_read",
      "Read a document of this working copy: a spec, a plan, a note, a canvas. Returns the body under a `# <path>` "
      "heading. Long files are cut at a byte ceiling and say so out loud, so a truncated read is never mistaken for "
      "the whole document.",
      mcplocal::ObjectSchema(
          {{"path", mcplocal::StringProp("repo-relative path, as docs_list prints it")},
           {"bytes", mcplocal::NumberProp("how much to read at most; 65536 by default, 524288 at most")}},
          {"path"}),
      mcplocal::readOnlyHints(), [root](const Context&, const base::Json& args) -> mcplocal::Answer {
        auto where = docsFilePath(root, mcplocal::str(args, "path"));
        if (!where) return refused(where.error());
        const std::string& rel = where->second;
        const int64_t ceiling = boundedArg(args, "bytes", 0, kReadMax, kReadDefault);
        // Only the ceiling is read: the file's length comes from its descriptor.
        auto fd = base::OpenBeneath(root, rel, O_RDONLY);
        struct stat st {};
        // A folder can also be named notes.md, so the name proves nothing. The type is checked on
        // the descriptor that is then read, not through a second lookup of the path.
        if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          return mcplocal::Answer{"No such document in this working copy: " + rel + " (docs_list shows what is here)"};
        }
        // Allocates the smaller of ceiling and file length, so a small file doesn't cost the whole
        // ceiling and a huge one never exceeds it.
        std::string body(static_cast<size_t>(std::min<int64_t>(ceiling, st.st_size)), '\0');
        // Shrinks the buffer to what was really read. If the file became shorter after fstat, the
        // zero filler would otherwise appear as part of the document.
        body.resize(base::ReadAt(fd->get(), body.data(), body.size(), 0));
        std::string tail;
        // Trimming applies only to a cut body, and a file that fits is returned byte for byte. The
        // size in the notice is taken after trimming, so it may be a few bytes below the ceiling.
        if (st.st_size > ceiling) {
          body = std::string(trimToRune(body));
          tail = fmt::format("\n\n...(truncated: {} of {} shown, call docs_read again with a larger `bytes`)",
                             humanSize(static_cast<int64_t>(body.size())), humanSize(st.st_size));
        }
        return mcplocal::Answer{"# " + rel + "\n\n" + body + tail};
      });
}

}  // namespace

mcplocal::Tool docsSearch(const std::string& root) {
  return mcplocal::MakeTool(
      "docs_search",
      "Find a phrase across the documents of this working copy — every .md, .markdown, .mdx and .canvas.json, "
      "including the ones git does not track yet. Answers with `path:line: text`, so the next call is docs_read on "
      "the path you saw. Plain text by default; pass regex:true for a pattern.",
      mcplocal::ObjectSchema({{"query", mcplocal::StringProp("what to look for")},
                              {"regex", mcplocal::BoolProp("treat the query as an extended regular expression")},
                              {"case", mcplocal::BoolProp("match case; case is ignored by default")},
                              {"max", mcplocal::NumberProp("how many hits to return; 40 by default, 200 at most")},
                              {"dir", mcplocal::StringProp("narrow the search to one folder")}},
                             {"query"}),
      mcplocal::readOnlyHints(), [root](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
        const std::string query = mcplocal::str(args, "query");
        if (query.empty()) return mcplocal::Failed("refused: say what to look for");
        auto where = docsGuard(root, mcplocal::str(args, "dir"));
        if (!where) return refused(where.error());
        const int64_t max = boundedArg(args, "max", 0, kHitsMax, kHitsDefault);
        // A fraction such as 0.5 clears the floor of 0 but is cut to 0 by boundedArg, so the
        // maximum is raised to at least one hit here.
        auto found = doctree::Search(ctx, root, where->second, query, mcplocal::boolArg(args, "regex"),
                                     mcplocal::boolArg(args, "case"), static_cast<int>(std::max<int64_t>(max, 1)));
        if (!found) return mcplocal::Failed(found.error().Message());
        if (found->hits.empty()) {
          return mcplocal::Answer{"nothing matches " + base::Quote(query) + " in the documents of " +
                                  display(where->second)};
        }
        std::string out;
        for (const auto& h : found->hits) {
          if (!out.empty()) out += "\n";
          out += fmt::format("{}:{}: {}", h.Path, h.Line, h.Text);
        }
        // A list cut at the maximum says so: read as whole, it would tell
        // the agent that a phrase is nowhere else.
        if (found->truncated) {
          out += fmt::format("\n...(the first {} matches; there are more: pass a larger `max` ({} at most) or narrow `dir`)",
                             found->hits.size(), kHitsMax);
        }
        return mcplocal::Answer{std::move(out)};
      });
}

// The order of steps matters: path, claims, link and existing file are all checked before folders
// are made, so a refused call leaves no empty folders behind.
mcplocal::Tool docsWrite(const std::string& root) {
  return mcplocal::MakeTool(
      "docs_write",
      "Write a document into this working copy: a spec, a plan, a note, a canvas. Missing folders are created. "
      "Creation NEVER overwrites silently — an existing file is refused and the answer offers a free name; pass "
      "overwrite:true when replacing it is what you mean. A path another session holds in the room is refused too, "
      "and the answer names the holder.",
      mcplocal::ObjectSchema(
          {{"path", mcplocal::StringProp("repo-relative path ending in .md, .markdown, .mdx or .canvas.json")},
           {"content", mcplocal::StringProp("the whole body of the document")},
           {"overwrite", mcplocal::BoolProp("replace an existing file instead of being refused")},
           {"claim", mcplocal::StringProp("your office_claim id, when the path is held by your own claim")}},
          {"path", "content"}),
      mcplocal::destructiveHints(), [root](const Context&, const base::Json& args) -> mcplocal::Answer {
        auto where = docsFilePath(root, mcplocal::str(args, "path"));
        if (!where) return refused(where.error());
        const std::string& rel = where->second;
        const std::string content = mcplocal::rawStr(args, "content");
        const std::string claim = mcplocal::str(args, "claim");
        const bool overwrite = mcplocal::boolArg(args, "overwrite");
        // A folder link inside the working copy writes where it leads:
        // a claim on that place holds the path too.
        auto holder = docHolder(root, rel, claim);
        if (!holder) {
          // Reached only when the written path is free, and it looks again only if resolving gives
          // another path. An ordinary path thus loads the claims once.
          if (auto real = base::ResolveBeneath(root, rel); real && *real != rel) holder = docHolder(root, *real, claim);
        }
        if (holder) {
          return mcplocal::Failed(
              fmt::format("refused: {} is held by [{}] ({}), {}.\nAsk them with office_ask (room={}), or write "
                          "somewhere else. If that "
                          "claim is yours, pass claim={}.",
                          rel, holder->ID, holder->Task, leasePhrase(holder->Lease), base::Quote(holder->RoomName()),
                          base::Quote(holder->ID)));
        }
        // A name without a slash, such as plan.md, lies at the root, which this code writes as an
        // empty string.
        const std::string folder = rel.find('/') == std::string::npos ? "" : base::Dir(rel);
        const std::string name = base::Base(rel);
        // A replaced document keeps its mode, as one written over in place
        // would: a private note stays private.
        mode_t mode = 0644;
        // Opened without following a final link, so fstat describes the link itself and the link
        // test below can work. A path that can't be opened skips the whole block and keeps the
        // default mode.
        if (auto there = base::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW)) {
          struct stat st {};
          const bool seen = ::fstat(there->get(), &st) == 0;
          // The mask removes the file type and keeps the permission and special bits: 0100600
          // becomes 0600.
          if (seen && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
          // Writing through a link would change a file the path does not name.
          if (seen && S_ISLNK(st.st_mode)) {
            return mcplocal::Failed(
                "refused: " + rel +
                " is a symbolic link, and this door writes documents, not the files links point to.");
          }
          // Placed after the link test, so overwrite:true lifts this refusal but not that one.
          if (!overwrite) {
            return mcplocal::Failed(
                "refused: " + rel + " already exists, and writing over it would lose whatever is in it.\nFree name: " +
                freeDocName(root, rel) + ". Pass overwrite:true if replacing the existing document is what you mean.");
          }
        }
        // The write below goes through the descriptor returned here and not through the path
        // again, so it lands in the folder that was just opened or created.
        auto dir = base::MkdirAllBeneath(root, folder, 0755);
        if (!dir) return mcplocal::Failed(dir.error().Message());
        // A temporary beside the target renamed over it: a failed write leaves
        // the old document whole.
        if (auto w = base::WriteFileAt(dir->get(), name, content, mode); !w)
          return mcplocal::Failed(w.error().Message());
        return mcplocal::Answer{fmt::format("{} {} ({})\nRead it back with docs_read, or find it with docs_list.",
                                            overwrite ? "replaced" : "wrote", rel,
                                            humanSize(static_cast<int64_t>(content.size())))};
      });
}

// Each factory copies root into its own tool, so the argument only has to live for the duration of
// this call.
std::vector<mcplocal::Tool> DocsTools(const std::string& root) {
  return {docsList(root), docsRead(root), docsSearch(root), docsWrite(root)};
}

}  // namespace qvl::mcptools
