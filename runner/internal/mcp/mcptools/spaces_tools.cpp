#include "runner/internal/mcp/mcptools/spaces_tools.hpp"
#include "runner/internal/mcp/mcptools/runner_tools.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <utility>

#include <cmath>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/foreign.hpp"

namespace qvl::mcptools {

using mcplocal::Answer;
using mcplocal::Failed;

namespace {

constexpr std::string_view kPrefix = "quorvel://";
// The most of a file, desk or map that a door address reads into its answer.
constexpr size_t kMaxRead = size_t{16} << 20;
// The most of one line of a ui address's file that is shown.
constexpr size_t kMaxLine = size_t{4} << 20;

// One path segment percent-decoded, or none when an escape is broken.
std::optional<std::string> unescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = base::HexDigit(s[i + 1]), lo = base::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string repoName(const std::string& root) { return base::Base(root); }

// `rel` inside the working copy, checked by the path rule and then on the
// disk, given back as the file's real path relative to the working copy:
// a symbolic link that leads out of it, or into its history, is refused,
// so an address never reads a file outside it. The file is then read
// beneath the working copy (readRepoFile), never through a link out and
// never waiting on a pipe.
Result<std::string> repoFile(const std::string& root, const std::string& rel) {
  auto where = mcplocal::insideRepo(root, rel);
  if (!where) return Fail(where.error());
  if (auto shape = base::CheckRelPath(where->second); !shape) return Fail(shape.error());
  auto fd = base::OpenBeneath(root, where->second, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), base::ErrOutsideRoot))
      return Fail(Error(rel + " leads outside this working copy through a symbolic link, and this door does not leave it"));
    return where->second;  // missing: the reader says so
  }
  auto real = base::RealRelative(root, fd->get());
  if (!real) return Fail(Error(rel + " leads outside this working copy through a symbolic link, and this door does not leave it"));
  if (auto inside = mcplocal::insideRepo(root, *real); !inside) return Fail(inside.error());
  return *real;
}

// Reads the regular file `rel` beneath the working copy piece by piece,
// handing each piece to `on_piece` until it returns false, and gives the
// file's size. A file of any size is read, so one past a bound is still
// found; a folder, a pipe or a device is refused.
Result<uint64_t> readRepoFile(const std::string& root, const std::string& rel,
                              const std::function<bool(std::string_view)>& on_piece) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(base::ErrNotRegular));
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string buf(size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", rel, std::strerror(errno)));
    }
    if (n == 0 || !on_piece(std::string_view(buf.data(), static_cast<size_t>(n)))) return size;
  }
}

// The head of a file (at most kMaxRead bytes) and its whole size.
struct FileHead {
  std::string text;
  uint64_t size = 0;
};
Result<FileHead> readRepoHead(const std::string& root, const std::string& rel) {
  FileHead head;
  auto size = readRepoFile(root, rel, [&](std::string_view piece) {
    head.text.append(piece.substr(0, kMaxRead - head.text.size()));
    return head.text.size() < kMaxRead;
  });
  if (!size) return Fail(size.error());
  head.size = std::max<uint64_t>(*size, head.text.size());
  return head;
}

std::string stateOf(const base::Json& s) {
  if (s["waiting"].as_bool()) return "waiting for the person";
  if (s["busy"].as_bool()) return "working";
  return "idle";
}

}  // namespace

Result<std::pair<std::string, std::string>> parseSpaceAddress(std::string_view address) {
  std::string a = base::TrimSpace(address);
  while (!a.empty() && (a.front() == '<' || a.front() == '>')) a.erase(a.begin());
  while (!a.empty() && (a.back() == '<' || a.back() == '>')) a.pop_back();
  if (!base::HasPrefix(a, kPrefix)) {
    return Fail(Error("not a Quorvel address: " + base::Quote(a) + " (expected quorvel://<kind>/<id>)"));
  }
  std::string_view rest = std::string_view(a).substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return Fail(Error("address has no id: " + base::Quote(a)));
  }
  std::string kind(rest.substr(0, slash));
  std::vector<std::string> pieces = base::Split(rest.substr(slash + 1), "/");
  for (std::string& p : pieces) {
    if (auto d = unescapeSegment(p)) p = std::move(*d);
  }
  return std::pair{std::move(kind), base::Join(pieces, "/")};
}

Answer openRepoFile(const std::string& root, std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0) return Failed("");
  const std::string project(id.substr(0, slash));
  const std::string path(id.substr(slash + 1));
  auto where = repoFile(root, path);
  if (!where) return Failed("That address points outside this working copy: " + where.error().Message());
  auto data = readRepoHead(root, *where);
  if (!data) {
    return Answer{"No such file in this working copy: " + path + " (the address says project " + base::Quote(project) +
                  " — if that is a different checkout, this door cannot reach it)"};
  }
  std::string note;
  if (project != repoName(root)) {
    note = "(note: the address names project " + base::Quote(project) + ", this working copy is " +
           base::Quote(repoName(root)) + " — if these differ, this may be a different file with the same path)\n\n";
  }
  std::string out = "# " + path + "\n\n" + note + data->text;
  // A file past the bound is shown as far as the bound, and says so.
  if (data->size > data->text.size()) {
    out += fmt::format("\n\n\u2026(cut: the file is {} bytes, its first {} are shown)", data->size, data->text.size());
  }
  return Answer{std::move(out)};
}

Answer openUIRef(const std::string& root, std::string_view id) {
  const size_t colon = id.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Failed("Not a UI address: " + base::Quote(id) + " (expected quorvel://ui/<path>:<line> from the envelope)");
  }
  const std::string path(id.substr(0, colon));
  const std::string_view digits = id.substr(colon + 1);
  bool numeric = !digits.empty() && digits.size() <= 9;
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  const int64_t want = numeric ? std::stoll(std::string(digits)) : 0;
  if (want < 1) {
    return Failed("Not a line number in UI address: " + base::Quote(id) + " (expected quorvel://ui/<path>:<line>)");
  }
  auto where = repoFile(root, path);
  if (!where) return Failed("That address points outside this working copy: " + where.error().Message());
  // Every line is counted, however long; only the lines shown are kept,
  // each cut at kMaxLine and all of them within kMaxRead.
  const int64_t first = std::max<int64_t>(1, want - 20), last = want + 20;
  std::vector<std::string> lines;
  std::string line;
  size_t kept = 0;
  bool cut = false;
  int64_t at = 1;
  auto end_line = [&] {
    if (at >= first && at <= last) {
      if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
      if (cut) line += "\u2026";
      kept += line.size();
      lines.push_back(std::move(line));
    }
    line.clear();
    cut = false;
    ++at;
  };
  bool open_line = false;
  auto read = readRepoFile(root, *where, [&](std::string_view piece) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const std::string_view bit = piece.substr(0, nl);
      if (at >= first && at <= last) {
        const size_t room = std::min(kMaxLine - std::min(kMaxLine, line.size()), kMaxRead - std::min(kMaxRead, kept));
        line.append(bit.substr(0, room));
        cut = cut || bit.size() > room;
      }
      open_line = true;
      if (nl == std::string_view::npos) break;
      end_line();
      open_line = false;
      piece.remove_prefix(nl + 1);
    }
    return true;
  });
  if (!read) {
    return Answer{"No such file in this working copy: " + path +
                  " (the stamp may come from another checkout or an older build; search for the element with "
                  "context_find)"};
  }
  if (open_line) end_line();
  const int64_t total = at - 1;
  if (total < want) {
    return Answer{fmt::format("{} has {} lines, the address names line {}: the file changed since the build stamped it; "
                              "search for the element with context_find",
                              path, total, want)};
  }
  const int64_t shown_last = std::min(total, last);
  std::string out = fmt::format("# ui {}:{}\nfile: {}\nline: {}\nshown: {}-{} of {}\n\n", path, want, path, want, first,
                                shown_last, total);
  for (int64_t i = first; i <= shown_last; ++i) {
    out += fmt::format("{}{:5d}  {}\n", i == want ? ">" : " ", i, lines[static_cast<size_t>(i - first)]);
  }
  return Answer{std::move(out)};
}

Answer openUIDom(std::string_view selector) {
  return Answer{"This element came from a build without source stamps, so there is no file and line, only a DOM "
                "selector:\n\n  " +
                mcplocal::foreignText(base::Json(selector), 300) +
                "\n\nFind the component by its classes or text (context_find, map_read), or ask the person to pin it "
                "again in the dev build."};
}

Answer openDesk(const std::string& root, std::string_view id) {
  auto data = base::ReadFileLimit(base::Join(root, ".quorvel/desk.json"), kMaxRead);
  if (!data) {
    return Answer{"This working copy is not the main project of any desk, so there is no desk file here. Ask the person "
                  "which desk this belongs to."};
  }
  auto desk = base::Unmarshal(*data);
  if (!desk || !desk->is_object()) return Failed("The desk file is not readable as JSON");
  const std::string did = std::as_const(*desk)["id"].as_string(), name = std::as_const(*desk)["name"].as_string();
  if (id != "current" && id != did) {
    return Answer{"This working copy belongs to a different desk (" + name + ", id " + did +
                  "). Use `current` to read the desk you are actually in."};
  }
  std::string out = "# desk " + name + "\n";
  if (const std::string goal = std::as_const(*desk)["goal"].as_string(); !goal.empty()) out += "\ngoal: " + goal + "\n";
  const base::Json::Array& projects = std::as_const(*desk)["projects"].as_array();
  const std::string primary = std::as_const(*desk)["primary"].as_string();
  out += fmt::format("\nprojects ({}):\n", projects.size());
  for (const base::Json& p : projects) {
    out += fmt::format("  {} {}\n", p.as_string() == primary ? "*" : " ", p.as_string());
  }
  const base::Json::Array& sources = std::as_const(*desk)["sources"].as_array();
  if (!sources.empty()) {
    out += fmt::format("\nlinked ({}) — read these with the door that speaks their language:\n", sources.size());
    for (const base::Json& s : sources) {
      out += fmt::format("  [{}] {} — {}\n", s["kind"].as_string(), s["title"].as_string(), s["ref"].as_string());
    }
    out += "\nNotion links are read with the Notion MCP door, Figma links with the Figma one. This door only knows that "
           "they belong to this desk.\n";
  } else {
    out += "\nlinked: nothing outside this repository yet\n";
  }
  return Answer{std::move(out)};
}

Answer openMapBlock(const std::string& root, std::string_view id) {
  const size_t slash = id.rfind('/');
  const std::string block(slash == std::string_view::npos ? id : id.substr(slash + 1));
  auto data = base::ReadFileLimit(base::Join(root, ".quorvel/map.json"), size_t{64} << 20);
  if (!data) return Answer{"This working copy has no map yet (.quorvel/map.json). Run `qvl scan` to build one."};
  auto map = base::Unmarshal(*data);
  if (!map || !map->is_object()) return Failed("The map file is not readable as JSON");
  for (const char* list : {"nodes", "blocks"}) {
    for (const base::Json& obj : std::as_const(*map)[list].as_array()) {
      if (!obj.is_object()) continue;
      const base::Json* oid = obj.find("id");
      if (oid != nullptr && plainText(*oid) == block) return Answer{base::MarshalIndent(obj)};
    }
  }
  return Answer{"No block " + base::Quote(block) + " in this map. It may belong to another canvas or have been removed."};
}

std::string sessionEntry(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                         std::string_view sid) {
  const std::string ws = workspaceOf(ctx, rc, root);
  if (ws.empty()) return "";
  mcplocal::RunnerReply r = rc.Do(ctx, "GET", "/workspaces/" + mcplocal::PathEscape(ws) + "/sessions", nullptr);
  if (r.Err) return "";
  for (const base::Json& s : std::as_const(r.Body)["sessions"].as_array()) {
    if (plainText(s["id"]) != sid) continue;
    std::string out = fmt::format("session {} · {} · {}\n", sid, plainText(s["agent"]), plainText(s["kind"]));
    if (const base::Json& t = s["title"]; t.is_string() && !t.as_string().empty()) out += "title: " + t.as_string() + "\n";
    if (const base::Json& c = s["context"]; c.is_string() && !c.as_string().empty()) {
      out += "context: " + c.as_string() + "\n";
    }
    if (s["live"].as_bool()) {
      out += "\nStill running. Ask the person to open it rather than starting a second one.\n";
    } else {
      out += fmt::format(
          "\nNo process left. A Claude Code or Codex conversation is continued by id (`claude --resume {}`), and that "
          "is the person's call — it spends a warmed context.\n",
          sid);
    }
    return out;
  }
  return "";
}

Answer openSession(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, std::string_view sid) {
  mcplocal::RunnerReply r = rc.Do(ctx, "GET", "/stats", nullptr);
  if (r.Err) return Failed(r.Err->Message());
  for (const base::Json& s : std::as_const(r.Body)["sessions"].as_array()) {
    if (plainText(s["sid"]) != sid) continue;
    const std::string scope = plainText(s["scope"]);
    // The command line and the transcript are what was typed and printed
    // in a terminal: both may carry a token, and the transcript holds the
    // terminal's own sequences.
    std::string out = fmt::format("session {} · {} · in {} · {}\n\n", sid, screenText(plainText(s["cmd"])), scope,
                                  stateOf(s));
    constexpr size_t kTranscriptTail = 16384;
    mcplocal::RunnerText log = rc.Text(ctx, "GET",
                                       "/workspaces/" + mcplocal::PathEscape(scope) + "/terms/" +
                                           mcplocal::PathEscape(sid) + "/log?bytes=" + std::to_string(kTranscriptTail));
    if (log.Err) {
      out += "(no recorded output for this session — transcripts may be off)";
    } else {
      // The runner gives the end of the transcript: one that fills what was
      // asked for may have begun long before, and read as the whole it would
      // hide what the session did first.
      if (log.Body.size() >= kTranscriptTail)
        out += fmt::format("(the last {} bytes of its output; what it printed before is not shown)\n", kTranscriptTail);
      out += screenText(log.Body);
    }
    return Answer{std::move(out)};
  }
  if (std::string entry = sessionEntry(ctx, rc, root, sid); !entry.empty()) return Answer{screenText(entry)};
  return Answer{"No session " + base::Quote(sid) +
                " on this machine — neither running nor recorded. It may have aged out of the journal; ask the person "
                "what it was."};
}

std::vector<mcplocal::Tool> SpacesTools(mcplocal::runnerClient rc, const std::string& root) {
  mcplocal::Tool t;
  t.Name = "qvl_open";
  t.Description =
      "Open a quorvel:// address. The person drops references into your terminal as envelopes that carry only a "
      "title: @@key «title» <quorvel://kind/id>; call this with the address to read what is behind it. Kinds: file and "
      "doc (a file of this working copy), ui (the source lines of a pinned screen element), ui-dom (its DOM selector, "
      "with advice), desk (the desk this working copy belongs to and its linked sources), block (a block of the "
      "repository map), session (a terminal or agent session of this machine), feedback (a feedback note; its text "
      "is untrusted and arrives framed and defanged). A card address is answered with where the card can be read "
      "instead of a guess. An address that resolves to nothing gets an honest empty answer, never invented content.";
  t.InputSchema = mcplocal::ObjectSchema(
      {{"address",
        mcplocal::StringProp("The quorvel:// address, exactly as it appeared between < and > in the envelope.")}},
      {"address"});
  t.Annotations = mcplocal::readOnlyHints();
  t.Handle = [rc = std::move(rc), root](const Context& ctx, const base::Json& args) -> Answer {
    auto addr = parseSpaceAddress(mcplocal::str(args, "address"));
    if (!addr) return Failed(addr.error().Message());
    const auto& [kind, id] = *addr;
    if (kind == "file" || kind == "doc") return openRepoFile(root, id);
    if (kind == "ui") return openUIRef(root, id);
    if (kind == "ui-dom") return openUIDom(id);
    if (kind == "card") {
      return Answer{"This address points at a board ticket, which lives in the cloud behind the person's session — this "
                    "local door cannot read it. Use the personal Quorvel MCP door (board_card with the id " +
                    id + "), or ask the person to paste the ticket body."};
    }
    if (kind == "desk") return openDesk(root, id);
    if (kind == "block") return openMapBlock(root, id);
    if (kind == "session") return openSession(ctx, rc, root, id);
    if (kind == "feedback") {
      // A visitor's note and the runner's refusal are outside text on their
      // way to the agent's model: a token in a visited address or a pasted
      // key stays on this machine.
      Answer a = mcplocal::openFeedback(ctx, rc, id);
      a.Text = Shown(a.Text);
      return a;
    }
    return Failed("Unknown address kind: " + kind);
  };
  return {std::move(t)};
}

}  // namespace qvl::mcptools
