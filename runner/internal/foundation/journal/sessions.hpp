// The conversations that other agent programs keep on this machine: Claude
// Code's under ~/.claude/projects/<project>/<id>.jsonl with its registry of
// running processes in ~/.claude/sessions, and Codex's rollout files at any
// depth under ~/.codex/sessions. Everything here only reads those files; it
// never follows a symbolic link out of the folders it searches.
//
//   auto roots = journal::DefaultSessionRoots();
//   if (!roots) return;                                   // no home folder
//   if (auto found = journal::FindSession(*roots, id)) {  // the file and its agent
//     auto pic = journal::ClaudeAttachment(found->Path, 1);
//   }
//   auto live = journal::ClaudeLiveByPID(roots->ClaudeProjects);  // pid -> session
//   auto recent = journal::ListSessions(*roots, "/work/app", 20);  // newest first
//   auto said = journal::SessionSaid(recent[0].Path, 50);
//
// Conversation files are opened only as regular files, never through a
// link in their place and without blocking, so a FIFO named like a
// conversation cannot hang a reader; a summary reads no more than the
// head and tail windows below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::journal {

// Where the two programs keep their conversations; an empty root is not
// searched.
struct SessionRoots {
  std::string ClaudeProjects;
  std::string CodexSessions;
};

// ~/.claude/projects and ~/.codex/sessions; the home lookup's error when
// there is no home folder.
[[nodiscard]] Result<SessionRoots> DefaultSessionRoots();

// A conversation file and the program that wrote it ("claude" or "codex").
struct FoundSession {
  std::string Path;
  std::string Agent;
};

// The file of conversation `id`: first <id>.jsonl in a folder directly under
// the Claude root, else a "rollout-...-<id>.jsonl" anywhere under the Codex
// root (lexical walk). Ids that are empty or hold "/", "\\" or ".." are not
// found, and neither are links: only regular files in real folders count.
[[nodiscard]] std::optional<FoundSession> FindSession(const SessionRoots& roots, std::string_view id);

// One running Claude Code process as its registry file names it.
struct LiveSession {
  int PID = 0;
  std::string SessionID;
  std::string Cwd;
  std::string ProcStart;
};

// The running Claude Code sessions by process id, read from the folder
// "sessions" beside `claude_projects`: files named "<x>.json" with exactly
// one ".", whose `sessionId` is set, `pid` at least 1 and `kind` empty or
// "interactive"; unreadable files are skipped. None when the folder cannot
// be read. Whether the processes still run is not checked.
[[nodiscard]] std::optional<std::map<int, LiveSession>> ClaudeLiveByPID(const std::string& claude_projects);

// A picture pasted into a Claude Code conversation.
struct Attachment {
  // The file it was pasted from, when the conversation recorded one.
  std::string Source;
  // The media type the conversation states.
  std::string MediaType;
  // The decoded picture.
  std::string Bytes;
  // The picture is larger than the caller's limit; `Bytes` is then empty.
  bool TooLarge = false;
};

// The longest conversation line read for a picture; longer ones are passed
// over.
inline constexpr size_t kMaxAttachmentLine = size_t{256} << 20;

// The picture pasted under number `n` (1 for the first) into the Claude
// Code conversation `file`; the last turn that holds it wins, and its source
// path comes from a companion line within the 23 lines that follow. None
// for n below 1, an unreadable file, no such picture, or data that is not
// standard base64 or decodes to nothing. A picture whose data would decode
// to more than `max_bytes` is not decoded: it comes back with `TooLarge`.
[[nodiscard]] std::optional<Attachment> ClaudeAttachment(const std::string& file, int64_t n,
                                                         size_t max_bytes = SIZE_MAX);

// The same, from a conversation's whole text already in memory.
[[nodiscard]] std::optional<Attachment> ClaudeAttachmentIn(std::string_view conversation, int64_t n,
                                                           size_t max_bytes = SIZE_MAX);


// One conversation described from the head and the tail of its file.
struct SessionInfo {
  std::string Agent;
  std::string ID;
  // One line of at most 120 characters, with "…" when it was cut.
  std::string Title;
  std::string Project;
  std::string Branch;
  // The file's modification time.
  base::Time LastActivity;
  // The first valid time stamp among the lines read.
  base::Time Started;
  std::string Path;
  // Tokens in the context window at the last answer.
  int64_t Context = 0;
  // The size of the context window (Codex only).
  int64_t Window = 0;
  // The model of the last answer (Claude Code only).
  std::string Model;
};

// The JSON form: keys in a fixed order, the optional ones only when set.
[[nodiscard]] base::Json SessionJSON(const SessionInfo& s);

// How much of a conversation's head and tail a summary reads.
inline constexpr size_t kSummaryWindow = size_t{512} << 10;
inline constexpr size_t kSummaryHeadLines = 2000;
// The summary cache is emptied when it holds this many entries and another
// is to be stored.
inline constexpr size_t kSummaryCacheMax = 5000;

// Every conversation of both programs, newest first (ties by path), only
// those of `project` when it is not empty, cut to `limit` (50 below 1).
// Unreadable folders and files are passed over. Summaries are cached by
// path for as long as a file keeps its size and modification time.
[[nodiscard]] std::vector<SessionInfo> ListSessions(const SessionRoots& roots, std::string_view project, int limit);

// The summary of one conversation file, built afresh ("codex" or anything
// else for Claude Code). Files that cannot be read give what the name and
// status tell.
[[nodiscard]] SessionInfo SummarizeSession(const std::string& path, std::string_view agent);

// How many summaries were built (not taken from the cache) by this process.
[[nodiscard]] uint64_t SummariesBuilt();

// The project folder the conversation file records, read afresh.
[[nodiscard]] std::string SessionProject(const std::string& path, std::string_view agent);

// Whether some live-session record names conversation `id` and its process
// passes `alive` (given the pid and the recorded start stamp).
[[nodiscard]] bool ClaudeSessionLive(const SessionRoots& roots, std::string_view id,
                                     const std::function<bool(int, const std::string&)>& alive);

// Text the agent programs insert themselves is dropped: trimmed, empty when
// it begins with one of their markers or "# AGENTS.md".
[[nodiscard]] std::string WrappedTextFilter(std::string_view text);
// As WrappedTextFilter, the part of `text` itself.
[[nodiscard]] std::string_view WrappedTextView(std::string_view text);

// Every run of white space becomes one space, the ends are trimmed, the
// secrets are masked, and more than 120 characters are cut to 120 and "…".
[[nodiscard]] std::string SqueezeTitle(std::string_view text);

// One thing the person said.
struct Said {
  base::Time At;
  std::string Text;
};
[[nodiscard]] base::Json SaidJSON(const Said& s);

// The longest line SessionSaid looks at.
inline constexpr size_t kMaxSaidLine = size_t{4} << 20;
// What the person typed, in file order, the last `count` (1..500, else 500).
// The file streams past; only those last entries are held. The error is
// the open's or a read's.
[[nodiscard]] Result<std::vector<Said>> SessionSaid(const std::string& path, int count);

// The last thing said by either side, squeezed to one line; empty when
// nothing was found. `agent` "codex" or "claude" picks the form, any other
// tries Claude Code's and then Codex's.
[[nodiscard]] std::string LastLine(const std::string& path, std::string_view agent);

}  // namespace qvl::journal
