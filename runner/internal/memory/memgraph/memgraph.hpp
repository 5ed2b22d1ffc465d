// The memory graph: what agents and people wrote down about their work, as
// a graph of notes. Nodes are the memory notes Claude Code keeps per
// project under the home folder (`.claude/projects/<project>/memory/*.md`)
// and the decision records and task notes of repositories
// (`.quorvel/decisions/*.md`, `.quorvel/tasks/*.md`); edges are wiki links
// between memory notes ("link") and mentions of task keys and decision
// numbers in any note ("mentions"). Nothing is stored: the graph is built
// anew from the files on every call.
//
//   auto g = qvl::memgraph::Scan(home, {"/ws/shop", "/ws/site"});
//   auto tasks = g.Trim({"task"}, 300);        // task notes and the edges among them
//   std::string body = qvl::base::Marshal(qvl::memgraph::ToJson(tasks));
//
// Nothing here fails: missing folders, unreadable, empty or oversized files
// (over 256 KiB) simply give fewer notes. A note file is read beneath its
// folder (memory notes) or its repository (decisions, tasks): a link that
// leads out of it is not followed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::memgraph {

// Note kinds.
inline constexpr std::string_view kMemory = "memory";
inline constexpr std::string_view kDecision = "decision";
inline constexpr std::string_view kTask = "task";

// Edge kinds.
inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kMentions = "mentions";

// The most notes a graph holds; past it only the newest stay.
inline constexpr size_t kMaxNotes = 5000;
// The largest note file read, in bytes.
inline constexpr size_t kMaxNoteBytes = 262144;

// One node.
struct Note {
  std::string ID;       // "memory:<project>/<base>", "decision:<base>" or "task:<key>"
  std::string Kind;     // kMemory, kDecision or kTask
  std::string Title;
  std::string Summary;  // front matter `description` (memory notes)
  std::string Type;     // front matter `type` (memory notes)
  std::string Project;  // the project folder's name (memory notes)
  std::string Path;     // the file
  int64_t At = 0;       // modification time, Unix seconds
  std::string Key;      // what other notes point at this one by
  std::string Text;     // searched for links and mentions; never in JSON
};

// One edge between two notes, by id.
struct Edge {
  std::string From;
  std::string To;
  std::string Kind;  // kLink or kMentions
};

struct Graph {
  std::vector<Note> Nodes;  // by id
  std::vector<Edge> Edges;  // by From, then To
  bool Truncated = false;   // notes were left out for size

  // The nodes of `kinds` (all when none is given; blank kinds are
  // dropped) and the edges among them; with a `limit` above 0 that is
  // below their number, only the `limit` best connected (ties: newest),
  // in id order, and the result is truncated.
  [[nodiscard]] Graph Trim(const std::vector<std::string>& kinds, int limit) const;
};

// The agent memory notes of `home`, then the decision and task notes of
// each repository (cleaned; empty ones and repeats skipped), as a graph.
[[nodiscard]] Graph Scan(const std::string& home, const std::vector<std::string>& repos);
// The notes Scan builds its graph of, all of them: the graph keeps at most
// kMaxNotes, a search of the words in them reads every one.
[[nodiscard]] std::vector<Note> ScanNotes(const std::string& home, const std::vector<std::string>& repos);

// The agent memory notes of `home`, in the order of their folders and
// files (MEMORY.md, in any letter case, is not a note).
[[nodiscard]] std::vector<Note> ScanAgentMemory(const std::string& home);

// The decision notes of a repository, then its task notes.
[[nodiscard]] std::vector<Note> ScanRepo(const std::string& repo);

// Every folder `<home>/.claude/projects/*/memory`, by path; none for an
// empty home.
[[nodiscard]] std::vector<std::string> MemoryDirs(const std::string& home);

// The note a file's text makes, by kind.
[[nodiscard]] Note ParseMemory(const std::string& project, const std::string& path, std::string_view text,
                               int64_t at);
[[nodiscard]] Note ParseDecision(const std::string& path, std::string_view text, int64_t at);
[[nodiscard]] Note ParseTask(const std::string& path, std::string_view text, int64_t at);

// A text's leading front matter ("---\n" ... "\n---" of "key: value"
// lines) and the body after it.
struct FrontMatter {
  std::map<std::string, std::string> fields;
  std::string body;
};
[[nodiscard]] FrontMatter Front(std::string_view text);

// A name's form for matching links: trimmed, lower case, without a final
// ".md", with "_" and spaces read as "-".
[[nodiscard]] std::string Norm(std::string_view name);

// A short label for an agent memory project folder: "home" for a folder
// named after the home folder's path, else the last element of the path.
[[nodiscard]] std::string ProjectLabel(std::string_view project);

// The graph of `notes`: notes by id (the newest kMaxNotes when there are
// more), their links and mentions.
[[nodiscard]] Graph Build(std::vector<Note> notes);

// JSON forms: a note's `id`, `kind`, `title`, `summary`, `type`,
// `project`, `path`, `at`, `key` (empty ones and a zero time left out but
// `id`, `kind`, `title` and `path`); an edge's `from`, `to`, `kind`; a
// graph's `nodes`, `edges` and `truncated`.
[[nodiscard]] base::Json ToJson(const Note& n);
[[nodiscard]] base::Json ToJson(const Edge& e);
[[nodiscard]] base::Json ToJson(const Graph& g);

}  // namespace qvl::memgraph
