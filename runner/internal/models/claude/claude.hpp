// The Claude Code road: each turn runs the person's own Claude Code program
// in print mode with streamed JSON output, so that their Claude
// subscription answers. The conversation's tools are lent to it through the
// tool bridge; Claude Code runs the turn's whole tool loop and calls back
// for every tool, so the reply carries text and counts but no calls.
//
//   auto road = qvl::claude::NewClaudeModel("default");
//   if (!road) ...                          // ErrNobodyPays: not installed
//   binder->BindTools(root, tools, call);   // before each request loop
//   auto got = (*road)->Stream(ctx, messages, {}, on_delta);
//
// The child gets the environment without the runner's credentials, runs in
// the session's folder and ends with the turn's context; the bridge's
// address (and its token) reach it only through a private file.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::claude {

// Where a person gets Claude Code.
inline constexpr std::string_view kDownloadPage = "https://docs.anthropic.com/en/docs/claude-code";

// The Claude Code program: QVL_CLAUDE_BIN (blanks trimmed), else "claude",
// found on PATH (a name with a slash is a path).
[[nodiscard]] Result<std::string> ClaudeBin();

// The road for the model name after "claude/"; an ErrNobodyPays error
// when Claude Code is not installed. A name that begins with "-" is
// refused: it would reach Claude Code's command line as an option.
[[nodiscard]] Result<std::unique_ptr<message::Model>> NewClaudeModel(std::string_view model_name);

// The road itself.
class ClaudeModel final : public message::Model, public message::ToolBinder, public message::Resumer {
 public:
  ClaudeModel(std::string bin, std::string model);

  [[nodiscard]] message::StreamResult Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                             const std::vector<message::ToolDef>& tools,
                                             const message::DeltaFunc& on_delta) override;
  void BindTools(std::string root, std::vector<message::ToolDef> tools, message::CallFunc call) override;
  [[nodiscard]] std::string ModelMark() const override;
  void ResumeFrom(std::string mark) override;

  [[nodiscard]] const std::string& Bin() const { return bin_; }
  [[nodiscard]] const std::string& ModelName() const { return model_; }

  // The command line of a turn after the program's own name: `config_path`
  // names the file holding the bridge's configuration.
  [[nodiscard]] std::vector<std::string> Args(const std::string& config_path, const std::string& system) const;

 private:
  // One more tool-use block was read from the stream.
  void SawCall();
  // Holds a bridged call until its announcement was read (or 3 seconds).
  void AfterItsAnnouncement(const Context& ctx);

  std::string bin_;
  std::string model_;
  std::string root_;
  std::vector<message::ToolDef> tools_;
  message::CallFunc call_;
  std::string session_;
  bool started_ = false;

  std::mutex order_;
  std::condition_variable turned_;
  int announced_ = 0;
  int asked_ = 0;
};

// The system text: the first message's text when it is a system message,
// then the note that the tools are served over MCP under "mcp__qvl__".
[[nodiscard]] std::string ClaudeSystem(const std::vector<message::Message>& messages);

// The prompt of a turn: the last user text; on a road not yet started,
// earlier messages are carried over as a transcript.
[[nodiscard]] std::string ClaudePrompt(const std::vector<message::Message>& messages, bool started);

// The error for a failure text of Claude Code: ErrNobodyPays for a
// missing sign-in or a spent subscription, else a plain stop.
[[nodiscard]] Error ClaudeRefusal(std::string_view text);

// Reads Claude Code's stream-json output into a reply: text deltas go to
// `on_delta`, each tool-use block start to `saw_call`. Feed it lines.
class ClaudeReader {
 public:
  ClaudeReader(message::DeltaFunc on_delta, std::function<void()> saw_call);
  // One line of output (without its line end). An error ends the reading.
  [[nodiscard]] Result<> Line(std::string_view line);
  [[nodiscard]] message::Reply& reply() { return reply_; }

 private:
  Result<> EndLine();
  message::DeltaFunc on_delta_;
  std::function<void()> saw_call_;
  message::Reply reply_;
};

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string NewUUID();

// Cuts `s` as the coding agent clips text: trailing line breaks removed, at
// most `n` characters, "…" when something was cut.
[[nodiscard]] std::string Clip(std::string_view s, size_t n);

}  // namespace qvl::claude
