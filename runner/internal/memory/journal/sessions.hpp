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
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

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

}  // namespace qvl::journal
