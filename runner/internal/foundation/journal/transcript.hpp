// One Claude Code or Codex conversation file read as a page of plain items:
// what the person wrote, what the agent answered, tool calls and results,
// and the system events around them, with the model, the project folder and
// how full the context window is. Every call reads the file from its start;
// only the items after `after` are held.
//
//   auto page = journal::ReadTranscript(path, "claude", after, 100);
//   for (const auto& item : page.Items) show(item);
//   after = page.Next;  // ask again from here for what comes later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::journal {

struct TranscriptItem {
  // From 1, in file order.
  int64_t Seq = 0;
  // "user", "assistant", "tool", "tool_result" or "system".
  std::string Kind;
  std::string Text;
  std::string Tool;
  // The line's time stamp as written.
  std::string At;
  // For some system items: "compact", "clear", "effort" or "model".
  std::string Event;
};

struct ContextPart {
  std::string Name;
  int64_t Tokens = 0;
};

// How full the context window is, and where the numbers come from.
struct TranscriptContext {
  int64_t Used = 0;
  int64_t Window = 0;
  std::vector<ContextPart> Parts;
  // "usage", "codex", "context" or "compact".
  std::string Source;
  // The categories of the last /context table.
  std::vector<ContextPart> Breakdown;
  std::string At;
};

struct Transcript {
  std::vector<TranscriptItem> Items;
  // The sequence number to continue from.
  int64_t Next = 0;
  std::string Agent;
  std::string Model;
  std::string Project;
  std::optional<TranscriptContext> Context;
  // Why the file could not be opened or was not read to its end; the items
  // read before a failed read are kept.
  std::optional<Error> ReadError;
};

// The longest line read; longer ones are passed over.
inline constexpr size_t kMaxTranscriptLine = size_t{16} << 20;
// Item texts are cut to these many bytes.
inline constexpr size_t kMaxItemText = 65536;
inline constexpr size_t kMaxToolText = 4096;
// A page holds at most this much text (its first item is always taken).
inline constexpr size_t kMaxPageText = size_t{2} << 20;
inline constexpr int kMaxPageItems = 500;

// The items after sequence number `after` (below 0 counts as 0), at most
// `limit` of them (1..500, any other value 500). `agent` "codex" reads the
// Codex form, anything else Claude Code's.
[[nodiscard]] Transcript ReadTranscript(const std::string& path, std::string_view agent, int64_t after, int limit);

// Drops every reading state kept for later reads (for checks that want a
// first read).
void ForgetTranscriptReads();

// The same page read the plain way, to check the reader against: every
// line decoded whole from the file's start, and nothing kept for a later
// read.
[[nodiscard]] Transcript ReadTranscriptWhole(const std::string& path, std::string_view agent, int64_t after,
                                             int limit);

// The JSON forms, keys in a fixed order and the optional ones only when set.
[[nodiscard]] base::Json ToJSON(const ContextPart& p);
[[nodiscard]] base::Json TranscriptItemJSON(const TranscriptItem& item);
[[nodiscard]] base::Json TranscriptContextJSON(const TranscriptContext& ctx);

// A token count in short form: "950", "1.5k", "200k", "1M", "2.5M".
[[nodiscard]] std::string ShortTokens(int64_t n);

// `text` when it fits in `n` bytes; else its secrets masked, then cut to
// at most `n` bytes at a UTF-8 boundary and followed by
// "… [truncated <removed> bytes]".
[[nodiscard]] std::string CutText(std::string_view text, size_t n);

}  // namespace qvl::journal
