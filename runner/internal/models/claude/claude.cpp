/*
 * A conversation turn is run here by starting the Claude Code program as a child process and
 * reading the JSON lines it prints. Stream opens a ToolBridge for the tools, writes its
 * configuration to a temporary folder, sends the prompt on standard input and feeds each line to
 * ClaudeReader, which passes text on and gathers the reply. The session id and the started flag
 * last between turns and decide whether a session is begun or resumed. A tool call shows up both
 * in the stream and at the bridge, and a pair of counters keeps the two in step.
 */
#include "runner/internal/models/claude/claude.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/models/claude/bridge.hpp"

namespace qvl::claude {

using base::Json;

namespace {

// The longest line of Claude Code's output that is read.
constexpr size_t kMaxLine = size_t{16} << 20;
// The most answer text one turn gathers: lines are bounded, but a turn may
// send text for ever, and the text is held until the turn ends.
constexpr size_t kMaxAnswer = size_t{64} << 20;
// What is kept of Claude Code's standard error.
constexpr size_t kMaxStderr = size_t{64} << 10;
// How long a bridged call waits for its announcement in the stream.
constexpr auto kAnnounceWait = std::chrono::seconds(3);

std::string FirstNonBlankLine(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) return t;
  }
  return {};
}

// A missing or non-numeric count reads as 0, so incomplete usage data does not fail a turn.
int64_t Int(const Json& v) { return v.is_number() ? v.as_int() : 0; }

// The input a turn used: fresh tokens plus those read from and written to
// the cache. The counts are the program's to write, so a sum past int64
// stops at the limit rather than wrap.
int64_t SumTokens(int64_t fresh, int64_t read, int64_t made) {
  return base::SatAdd(base::SatAdd(fresh, read), made);
}
std::string Str(const Json& v) { return v.is_string() ? v.as_string() : std::string(); }

// A private folder holding the bridge's configuration for one turn; gone
// with the turn.
class ConfigFile {
 public:
  // The folder is handed to dir_ before the file is written, so it goes with this object even when
  // the write fails. Mode 0600 matters because the text holds the bridge's address with its token.
  Result<> Write(const std::string& text) {
    auto dir = base::ScopedTempDir::Make("qvl-claude-");
    if (!dir) return Fail(dir.error());
    path_ = base::Join(dir->path(), "mcp.json");
    dir_ = std::move(*dir);
    return base::WriteFileAtomic(path_, text, 0600);
  }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::optional<base::ScopedTempDir> dir_;
  std::string path_;
};

}  // namespace

Result<std::string> ClaudeBin() {
  std::string bin = base::TrimSpace(proc::Getenv("QVL_CLAUDE_BIN"));
  if (bin.empty()) bin = "claude";
  return proc::LookPath(bin);
}

Result<std::unique_ptr<message::Model>> NewClaudeModel(std::string_view model_name) {
  std::string name = base::TrimSpace(model_name);
  // The name becomes an argument of its own after --model, where a leading dash could be taken for
  // another option. Trimming comes first, so " -x" is refused too.
  if (name.starts_with("-")) {
    return Failf("claude/{} cannot be used: a model name for Claude Code may not begin with \"-\"", name);
  }
  auto bin = ClaudeBin();
  if (!bin) {
    return Fail(message::NoSource(fmt::format(
        "Claude Code is not installed on this machine, so there is no subscription to think with: install it ({}) and "
        "sign in, or pick another road with --model. `qvl lanes` shows which are open",
        kDownloadPage)));
  }
  return std::unique_ptr<message::Model>(new ClaudeModel(*bin, name));
}

ClaudeModel::ClaudeModel(std::string bin, std::string model) : bin_(std::move(bin)), model_(std::move(model)) {}

void ClaudeModel::BindTools(std::string root, std::vector<message::ToolDef> tools, message::CallFunc call) {
  root_ = std::move(root);
  tools_ = std::move(tools);
  call_ = std::move(call);
}

// The id is drawn before the first turn runs, so it is given out only once a turn has succeeded or
// a mark was resumed.
std::string ClaudeModel::ModelMark() const { return started_ ? session_ : std::string(); }

void ClaudeModel::ResumeFrom(std::string mark) {
  // This must be read before the move below empties the mark. An empty mark also clears the
  // session, and the next Stream draws a new id.
  started_ = !mark.empty();
  session_ = std::move(mark);
}

void ClaudeModel::SawCall() {
  std::lock_guard lock(order_);
  ++announced_;
  turned_.notify_all();
}

// Holds a bridged call back until the stream has announced as many calls as have asked, so the
// text before a call reaches the listener before the tool runs. The second call takes ticket 2 and
// waits for announced_ to reach 2. The wait also ends when the context is done.
void ClaudeModel::AfterItsAnnouncement(const Context& ctx) {
  // Made before the lock is taken, so it is torn down after the lock is released; it is given the
  // same mutex.
  auto reg = WakeOnDone(ctx, order_, turned_);
  std::unique_lock lock(order_);
  const int ticket = ++asked_;
  const auto deadline = std::chrono::steady_clock::now() + kAnnounceWait;
  if (!turned_.wait_until(lock, deadline, [&] { return announced_ >= ticket || ctx.Done(); })) {
    // The announcement never came: let this call and those before it go.
    announced_ = std::max(announced_, ticket);
    turned_.notify_all();
  }
}

// The "qvl" in mcp__qvl is the server key written by ToolBridge::Config and the prefix spelled out
// in ClaudeSystem, so the three must change together.
std::vector<std::string> ClaudeModel::Args(const std::string& config_path, const std::string& system) const {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   config_path,
                                   "--allowedTools",
                                   "mcp__qvl",
                                   "--setting-sources",
                                   "",
                                   "--system-prompt",
                                   system};
  // The first turn names the session with our id, and later turns resume it by the same id.
  args.push_back(started_ ? "--resume" : "--session-id");
  args.push_back(session_);
  if (!model_.empty() && model_ != "default") {
    args.push_back("--model");
    args.push_back(model_);
  }
  return args;
}

// The tools offered are those from BindTools, not the list passed in here. The bridge and its
// configuration file are declared before the child, so they outlive it on every return.
message::StreamResult ClaudeModel::Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDef>&, const message::DeltaFunc& on_delta) {
  message::StreamResult out;
  message::CallFunc bridged;
  if (call_) {
    {
      // The counts start afresh each turn; an announcement left over from the last one would let
      // this turn's first call go too early.
      std::lock_guard lock(order_);
      announced_ = 0;
      asked_ = 0;
    }
    // Runs on the bridge's side while this thread reads the stream, so waiting here does not hold
    // up the announcement it waits for. Without call_ it stays empty, and the bridge refuses
    // tools/call.
    bridged = [this](const Context& c, const message::ToolCall& tc) {
      AfterItsAnnouncement(c);
      return call_(c, tc);
    };
  }
  auto bridge = ToolBridge::Start(tools_, bridged);
  if (!bridge) {
    out.error = Wrap(bridge.error(), "could not open the door Claude Code calls our tools through");
    return out;
  }
  ConfigFile config;
  if (auto r = config.Write((*bridge)->Config()); !r) {
    out.error = Wrap(r.error(), "could not open the door Claude Code calls our tools through");
    return out;
  }
  if (session_.empty()) session_ = NewUUID();

  proc::Command cmd;
  cmd.argv = {bin_};
  for (auto& a : Args(config.Path(), ClaudeSystem(messages))) cmd.argv.push_back(std::move(a));
  cmd.dir = root_;
  cmd.env = proc::SetEnv(proc::SetEnv(proc::ChildEnv(), "MCP_TOOL_TIMEOUT", "86400000"), "MCP_TIMEOUT", "30000");
  // This thread reads Claude Code to its end: it ends with the thread (so
  // with a runner that dies mid-turn), and what it left running in its
  // group (hooks, tool servers) ends with it.
  auto child = proc::Start(ctx, cmd, proc::TalkedTo());
  if (!child) {
    out.error = Wrap(child.error(), fmt::format("could not start Claude Code ({})", bin_));
    return out;
  }

  // Standard input and standard error run beside the reading of the
  // output, so a child that writes before it reads never blocks us.
  std::string prompt = ClaudePrompt(messages, started_);
  // Written by the stderr task alone and read only after side.Wait(), so it needs no lock.
  std::string errtext;
  safego::Group side;
  proc::Child* c = &*child;
  side.Go(ctx, "claude/stdin", [c, &prompt](const Context&) -> Result<> {
    (void)c->WriteStdin(prompt);  // a child that never reads is not our failure
    // The end of input tells the child that the prompt is complete; without it a child reading to
    // the end would wait for ever.
    c->CloseStdin();
    return Ok();
  });
  side.Go(ctx, "claude/stderr", [c, &errtext](const Context&) -> Result<> {
    for (;;) {
      auto chunk = c->ReadStderr();
      if (!chunk || chunk->empty()) return Ok();
      // Beyond the limit the chunks are still read but dropped, so the child never blocks on a
      // full pipe. With 65000 bytes held, 536 of the next 1000 are kept.
      if (errtext.size() < kMaxStderr) errtext.append(chunk->substr(0, kMaxStderr - errtext.size()));
    }
  });

  ClaudeReader reader(on_delta, [this] { SawCall(); });
  std::optional<Error> read_error;
  std::string line;
  for (;;) {
    auto chunk = c->ReadStdout();
    if (!chunk) {
      if (!Is(chunk.error(), ErrEOF)) read_error = Wrap(chunk.error(), "reading Claude Code's output");
      break;
    }
    if (chunk->empty()) break;
    std::string_view rest = *chunk;
    while (!rest.empty() && !read_error) {
      size_t nl = rest.find('\n');
      size_t take = nl == std::string_view::npos ? rest.size() : nl;
      // A line may span several chunks, so its length so far counts too. The check comes before
      // the append, which keeps the buffer within the limit.
      if (line.size() + take > kMaxLine) {
        read_error = Error("reading Claude Code's output: a line longer than 16 MiB", ErrTooLarge);
        break;
      }
      line.append(rest.substr(0, take));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      // Done on the joined line, so a "\r\n" split between two chunks is handled as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto r = reader.Line(line); !r) read_error = r.error();
      line.clear();
    }
    if (read_error) break;
  }
  // The last line may come without a newline and still has to be read.
  if (!read_error && !line.empty()) {
    if (auto r = reader.Line(line); !r) read_error = r.error();
  }
  // Reading stopped early: the child must not stay blocked on a full pipe.
  if (read_error) (void)c->Kill();
  auto status = c->Wait();
  (void)side.Wait();

  // Taken before the checks below, so a turn that fails or is cancelled still returns the text
  // gathered so far.
  out.reply = std::move(reader.reply());
  // Cancelling is looked at first, because it can also show up as a read error or a bad exit,
  // which would hide the real cause.
  if (auto err = ctx.Err()) {
    out.error = *err;
    return out;
  }
  out.reply.Provider = "anthropic";
  if (read_error) {
    out.error = *read_error;
    return out;
  }
  // A result line sets Stop, and then the exit code no longer matters; without one, only exit code
  // 0 is a success. A failed turn leaves started_ as it was.
  if (!out.reply.Stop.empty() || (status && status->exit_code == 0)) {
    started_ = true;
    return out;
  }
  std::string why = FirstNonBlankLine(errtext);
  if (why.empty()) why = status ? proc::ExitText(*status) : status.error().Message();
  out.error = ClaudeRefusal(why);
  return out;
}

ClaudeReader::ClaudeReader(message::DeltaFunc on_delta, std::function<void()> saw_call)
    : on_delta_(std::move(on_delta)), saw_call_(std::move(saw_call)) {}

// Text after a tool call would otherwise run on from the text before it. The newline goes into
// both the reply and the delta so that they stay equal; with no listener, neither gets it.
Result<> ClaudeReader::EndLine() {
  if (!on_delta_ || reply_.Text.empty() || reply_.Text.back() == '\n') return Ok();
  reply_.Text.push_back('\n');
  message::Delta d;
  d.Text = "\n";
  return on_delta_(d);
}

// Lines that are not JSON objects, and types not handled here, are skipped without error. A
// failure returned from here makes Stream stop reading and kill the child.
Result<> ClaudeReader::Line(std::string_view line) {
  auto parsed = base::Unmarshal(line);
  if (!parsed || !parsed->is_object()) return Ok();
  const Json& l = *parsed;
  const std::string type = Str(l["type"]);
  if (type == "system") {
    if (Str(l["subtype"]) == "init" && !Str(l["model"]).empty()) reply_.Model = Str(l["model"]);
    return Ok();
  }
  if (type == "stream_event") {
    const Json& ev = l["event"];
    const std::string et = Str(ev["type"]);
    // The suffix also matches longer types such as "mcp_tool_use". The line is ended before the
    // call is announced, so the newline is delivered before the waiting tool is let go.
    if (et == "content_block_start" && Str(ev["content_block"]["type"]).ends_with("tool_use")) {
      if (auto r = EndLine(); !r) return r;
      if (saw_call_) saw_call_();
      return Ok();
    }
    if (et == "content_block_delta" && Str(ev["delta"]["type"]) == "text_delta") {
      std::string text = Str(ev["delta"]["text"]);
      if (text.empty()) return Ok();
      // EndLine can push the text one byte past the limit. The min then makes the room left 0,
      // where a plain unsigned subtraction would wrap to a huge number.
      if (text.size() > kMaxAnswer - std::min(kMaxAnswer, reply_.Text.size())) {
        return Fail(Error("reading Claude Code's output: the answer is longer than 64 MiB", ErrTooLarge));
      }
      reply_.Text += text;
      if (on_delta_) {
        message::Delta d;
        d.Text = std::move(text);
        return on_delta_(d);
      }
      return Ok();
    }
    if (et == "message_stop") return EndLine();
    return Ok();
  }
  if (type == "result") {
    const Json& u = l["usage"];
    const int64_t read = Int(u["cache_read_input_tokens"]);
    const int64_t made = Int(u["cache_creation_input_tokens"]);
    reply_.Stop = "stop";
    // The cache counts are included here as well as reported below: 10 fresh, 200 read and 30 made
    // give 240, so adding them again would count them twice.
    reply_.InputTokens = SumTokens(Int(u["input_tokens"]), read, made);
    reply_.OutputTokens = Int(u["output_tokens"]);
    reply_.CacheReadTokens = read;
    reply_.CacheCreationTokens = made;
    // Stop and the token counts are already set, so a refused turn still reports its usage; Stream
    // looks at this error before it looks at Stop.
    if (l["is_error"].as_bool()) {
      std::string why = FirstNonBlankLine(Str(l["result"]));
      if (why.empty()) why = Str(l["subtype"]);
      return Fail(ClaudeRefusal(why));
    }
  }
  return Ok();
}

// Only the first message can supply the system text. The note on tool names is added even when
// there is none.
std::string ClaudeSystem(const std::vector<message::Message>& messages) {
  std::string out;
  if (!messages.empty() && messages.front().Role == message::kSystem) out = messages.front().JoinedText();
  out +=
      "\n\nOn this road your tools are served over MCP: the tool described above as `read_file` is called "
      "`mcp__qvl__read_file`, and so on for every tool. They are the only tools you have.";
  return out;
}

// A resumed session already holds the earlier talk, so only the last non-blank user message is
// sent. For a new one, the user's "a", a reply "b" and the user's "c" give a transcript of the
// first two, then "c". System messages are left out, as ClaudeSystem carries that text, and with
// no user text the prompt is empty.
std::string ClaudePrompt(const std::vector<message::Message>& messages, bool started) {
  auto text = [](const message::Message& m) { return base::TrimSpace(m.JoinedText()); };
  int last = -1;
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (messages[i].Role == message::kUser && !text(messages[i]).empty()) {
      last = i;
      break;
    }
  }
  if (last < 0) return {};
  std::string now = text(messages[last]);
  if (started) return now;
  std::string transcript;
  for (int i = 0; i < last; ++i) {
    if (messages[i].Role == message::kSystem) continue;
    std::string t = text(messages[i]);
    if (t.empty()) continue;
    transcript += messages[i].Role + ": " + t + "\n\n";
  }
  if (transcript.empty()) return now;
  return "This conversation began before you joined it. What was said so far:\n\n" + transcript +
         "The person now says:\n\n" + now;
}

// Trailing line ends are dropped before counting, and the limit is in runes, so no character is
// cut in half. The mark comes on top of the limit: "abcdef" clipped to 3 gives "abc…".
std::string Clip(std::string_view s, size_t n) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (base::RuneCount(s) <= n) return std::string(s);
  return std::string(base::TruncateRunes(s, n)) + "…";
}

// Matching is by substring on a lower-case copy, while the message quotes the original. Sign-in
// words are tried first, so a text with both "authentication" and "limit" is reported as a sign-in
// problem.
Error ClaudeRefusal(std::string_view text) {
  const std::string t = base::ToLower(text);
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("/login") || has("not logged in") || has("invalid api key") || has("authentication")) {
    return message::NoSource("Claude Code on this machine is not signed in: run `claude` once and log in, or pick "
                             "another road with --model (" +
                             Clip(text, 160) + ")");
  }
  if (has("limit") || has("quota") || has("overloaded")) {
    return message::NoSource("the Claude subscription cannot take this turn right now: " + Clip(text, 200));
  }
  return Error("Claude Code stopped: " + Clip(text, 300));
}

std::string NewUUID() {
  std::string b = base::RandomBytes(16);
  b.resize(16);
  // These two lines set the version and variant bits of a version 4 UUID: 0xff becomes 0x4f in
  // byte 6 and 0xbf in byte 8.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace qvl::claude
