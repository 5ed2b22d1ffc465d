// The conversations of a workspace and of the whole machine as one list:
// the live terminal tabs, the records of tabs that ended and the
// conversation files of Claude Code and Codex, newest first; and the pages
// of one conversation's transcript as its stream sends them.
//
//   auto list = termdoor::mergeSessions(live, records, agents, "proj", 20);
//   base::Json out = termdoor::SessionEntryJSON(list[0], /*with_workspace=*/false);
//   if (termdoor::contextChanged(prev, page.Context)) send(page);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/foundation/journal/transcript.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"

namespace qvl::termdoor {

// One conversation in a list.
struct SessionEntry {
  // "shell" (a live tab), "record" (an ended tab) or "agent" (a file).
  std::string Kind;
  std::string Agent;
  std::string ID;
  std::string Title;
  std::string Project;
  std::string Branch;
  std::string Preview;
  std::string Thread;
  std::string ThreadAgent;
  bool Live = false;
  bool Attached = false;
  bool Busy = false;
  base::Time LastActivity;
  int64_t Context = 0;
  int64_t Window = 0;
  std::string Model;
  std::string Reason;
  int64_t Bytes = 0;
  // The workspace the machine-wide list gives the entry to.
  std::string WorkspaceID;
};

// The JSON form, keys in the declared order, the optional ones only when
// set; `workspaceId` last when `with_workspace`.
[[nodiscard]] base::Json SessionEntryJSON(const SessionEntry& e, bool with_workspace);

// What the title of a conversation reads as to a request that may not see
// titles.
inline constexpr std::string_view kPrivateTitle = "Private conversation";

// The agent a tab runs by its command: "claude", "codex" or "grok" when
// the command is exactly that, else "shell".
[[nodiscard]] std::string tabAgent(std::string_view cmd);

// The live tabs (in the registry's order), then the records that are not
// live tabs (in the store's order), then the conversation files, sorted
// stably with the latest activity first and, at equal times, live entries
// before the others; cut to `limit` when it is above 0. Tabs and records
// without a scope count as `ws_id`'s.
[[nodiscard]] std::vector<SessionEntry> mergeSessions(const std::vector<terminal::LiveInfo>& live,
                                                      const std::vector<terminal::Record>& records,
                                                      const std::vector<journal::SessionInfo>& agents,
                                                      std::string_view ws_id, int limit);

// The stable order of `mergeSessions`, for lists merged in pieces.
void sortSessions(std::vector<SessionEntry>& list);

// Hides the titles (the non-empty ones read "Private conversation") and
// the previews of `e`.
void hideTitle(SessionEntry& e);

// A workspace of the workspaces root whose conversations are listed: a
// folder with `.git` under a valid id, its folder with links resolved.
struct OpenWorkspace {
  std::string ID;
  std::string Folder;
};
// The open workspaces of `root` in name order; ids that begin with "." are
// not workspaces.
[[nodiscard]] std::vector<OpenWorkspace> openWorkspaces(const std::string& root);

// The project folders of `agents` with their links resolved, in order;
// each folder is resolved once.
[[nodiscard]] std::vector<std::string> realProjects(const std::vector<journal::SessionInfo>& agents);

// The conversation files whose project lies in `ws`'s folder and in no
// other open workspace with a longer folder, so that a workspace nested in
// another keeps its own conversations. `real` is `realProjects(agents)`.
[[nodiscard]] std::vector<journal::SessionInfo> agentsOwnedBy(const std::vector<journal::SessionInfo>& agents,
                                                              const std::vector<std::string>& real,
                                                              const OpenWorkspace& ws,
                                                              const std::vector<OpenWorkspace>& all);

// Whether a conversation recorded in `project` lies in `folder`: as
// recorded, or with the links of the recorded path resolved (`real`, or
// resolved here when absent).
[[nodiscard]] bool projectInside(std::string_view folder, std::string_view project,
                                 std::optional<std::string_view> real = std::nullopt);

// "0", "no", "off" or "false", trimmed and in any case.
[[nodiscard]] bool falsy(std::string_view v);

// A file's size and modification time; both zero when it cannot be seen.
struct FileStamp {
  int64_t Size = 0;
  int64_t MtimeNano = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
[[nodiscard]] FileStamp stampOf(const std::string& path);
// Whether the file was written less than 10 s before `now`.
[[nodiscard]] bool recentlyWritten(const std::string& path, base::Time now);

// Whether a new page's context differs from the last one sent: exactly one
// of them is absent, or the tokens used, the window, the source or the
// number of breakdown rows differ.
[[nodiscard]] bool contextChanged(const std::optional<journal::TranscriptContext>& before,
                                  const std::optional<journal::TranscriptContext>& now);

// One page of a transcript as the caller sees it.
struct TranscriptPage {
  std::vector<journal::TranscriptItem> Items;
  int64_t Next = 0;
  bool Live = false;
  bool Busy = false;
  std::string Model;
  std::string Agent;
  std::optional<journal::TranscriptContext> Context;
};
// `items`, `next`, `live`, `busy`, `model`, `agent`, `context` (null when
// absent). With `masked`, the items' texts and tool names go through the
// secret mask.
[[nodiscard]] base::Json TranscriptPageJSON(const TranscriptPage& p, bool masked);

// How often the transcript stream looks at the file, how often an idle
// stream sends a keep-alive comment, and how many items in one page mean
// that more may be waiting at once.
inline constexpr base::Duration kStreamPoll = std::chrono::milliseconds(250);
inline constexpr base::Duration kStreamKeepAlive = std::chrono::seconds(15);
inline constexpr size_t kCatchUpItems = 16;

}  // namespace qvl::termdoor
