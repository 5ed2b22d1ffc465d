// The small pure text functions of the session: what a tool line shows of
// a call's arguments and of its result.
//
//   qvl::session::Brief(R"({"path":"a.go","line":3})");   // "a.go · line: 3"
//   qvl::session::Summarise("one\ntwo\nthree");           // "3 lines"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::session {

// A result as one line: "(nothing)", the line clipped to 120 characters, or
// "%d lines".
[[nodiscard]] std::string Summarise(std::string_view result);
// The last `n` lines of `text`, each clipped to 200 characters and indented
// two blanks, under a line saying how many earlier lines were dropped.
[[nodiscard]] std::string ClipFrame(std::string_view text, size_t n);
// The arguments of a call as a short line: "path" first and bare, the other
// keys in byte order as "key: word", joined by " · ", clipped to 110.
[[nodiscard]] std::string Brief(std::string_view args);
// One argument value as a word: a string's words with unprintable
// characters removed and those that reorder text escaped (`term::Visible`),
// else compact JSON.
[[nodiscard]] std::string ArgWord(const base::Json& v);
// The assistant message of `text` and `calls`: a text part when the text is
// not blank, then one call part per call.
[[nodiscard]] message::Message AssistantMessage(std::string_view text, const std::vector<message::ToolCall>& calls);
// "~N" estimated input tokens of a request: a quarter of the bytes of the
// parts' texts, arguments and contents and of the tools' names,
// descriptions and parameter schemas.
[[nodiscard]] int64_t EstimateTokens(const std::vector<message::Message>& messages,
                                     const std::vector<message::ToolDef>& defs);
// The text of the last assistant message with a non-blank text part.
[[nodiscard]] std::string LastAssistantText(const std::vector<message::Message>& messages);

}  // namespace qvl::session
