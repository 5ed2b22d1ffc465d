// The Google (Antigravity, else Gemini) and Grok drivers.
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::drivers {

namespace {

// The answer's JSON object once a json-tagged opening fence and a closing
// fence are cut away; none when what is left is not an object.
std::optional<base::Json> fencedObject(std::string_view answer) {
  // The text is trimmed first so that both fence tests see its real ends. From
  // "```json\n{\"done\":true}\n```\n" the 7-character opening and the 3-character closing are cut,
  // and the second trim drops the newlines left inside. The two cuts do not depend on each other,
  // so an object without fences parses too, while a "```yaml" opening stays and makes the parse
  // fail.
  std::string s = base::TrimSpace(answer);
  if (s.starts_with("```json")) s.erase(0, 7);
  if (s.ends_with("```")) s.resize(s.size() - 3);
  auto parsed = base::Unmarshal(base::TrimSpace(s));
  // An array, a number or a string is valid JSON but gives none here, so putAnswer keeps it as
  // text.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return std::nullopt;
}

// A parsed object goes under "outputs"; any other answer goes under "output" as it came, fences
// included.
void putAnswer(base::Json& result, const std::string& answer) {
  if (auto obj = fencedObject(answer)) {
    result["outputs"] = std::move(*obj);
  } else {
    result["output"] = answer;
  }
}

}  // namespace

// Gives one element or two, so a caller cannot count on the prompt having its own place: with "-p"
// and "--prompt", "do" gives {"-p", "do"} and "--yolo" gives {"--prompt=--yolo"}.
std::vector<std::string> promptArg(std::string_view flag, std::string_view long_flag, const std::string& prompt) {
  // A prompt that starts with "-" would be read as an option when it stands
  // alone: it is joined to the long form of its flag instead.
  if (prompt.starts_with('-')) return {std::string(long_flag) + "=" + prompt};
  return {std::string(flag), prompt};
}

// The model counts only for a Gemini chat: the Antigravity branch returns before reading it, and a
// Gemini task leaves it out.
std::vector<std::string> googleArgs(bool antigravity, bool chat, const std::string& prompt, std::string_view model) {
  std::vector<std::string> args;
  if (antigravity) {
    args = promptArg("--print", "--print", prompt);
    if (chat) {
      for (const char* a : {"--mode", "plan", "--effort", "low", "--disable-slash-commands"}) args.emplace_back(a);
    } else {
      args.insert(args.end(), {"--mode", "accept-edits"});
    }
    return args;
  }
  args = promptArg("--prompt", "--prompt", prompt);
  args.insert(args.end(), {"--output-format", "text", "--approval-mode", chat ? "default" : "auto_edit"});
  if (chat && !model.empty()) args.insert(args.end(), {"--model", std::string(model)});
  return args;
}

// A chat is held to plan mode and three named tools, while a task approves everything. Unlike
// googleArgs, both take the model.
std::vector<std::string> grokArgs(bool chat, const std::string& prompt, std::string_view model) {
  std::vector<std::string> args = promptArg("-p", "--prompt", prompt);
  args.insert(args.end(), {"--output-format", "streaming-json"});
  if (chat) {
    args.insert(args.end(), {"--permission-mode", "plan", "--tools", "read_file,list_dir,grep"});
  } else {
    args.emplace_back("--always-approve");
  }
  // Without this test an empty model would leave "-m" followed by an empty argument.
  if (!model.empty()) args.insert(args.end(), {"-m", std::string(model)});
  return args;
}

// Failure comes back in two ways. A stream that cannot be run or read gives an error and no
// result; a program that exits with a nonzero code gives a result whose status is "failed".
// Callers must look at both.
Result<base::Json> runGoogleCLI(const Context& ctx, const std::string& program, std::vector<std::string> args,
                                std::string_view runner, const std::string& dir, const LineFunc& on_line) {
  std::vector<std::string> argv{program};
  for (auto& a : args) argv.push_back(std::move(a));
  auto out = agentproc::Stream(ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = AgentEnvOf(ctx)},
                               on_line);
  if (!out) return Fail(out.error());
  if (out->read_error) return Fail(*out->read_error);
  const std::string text = base::TrimSpace(base::Join(out->lines, "\n"));
  base::Json result = succeededResult(runner, text);
  // The answer is stored before the exit code is looked at, so a failed run still carries what the
  // program printed.
  putAnswer(result, text);
  if (out->exit_code != 0) {
    result["status"] = "failed";
    result["error"] = out->AbnormalText();
  }
  return result;
}

namespace {

Result<base::Json> runGoogleWith(const Context& ctx, const std::string& antigravity, const std::string& gemini,
                                 const std::string& dir, const std::string& prompt, const LineFunc& on_line,
                                 bool chat) {
  // An empty path from resolveBin is what selects Gemini. A configured path replaces the "agy"
  // default, so when that path does not resolve, "agy" is not tried in its place.
  const std::string agy = agentprobe::resolveBin(antigravity.empty() ? "agy" : antigravity);
  if (!agy.empty()) {
    // The choice is final once a program is found: if this run fails, its failure is returned and
    // Gemini is not started.
    return runGoogleCLI(ctx, agy, googleArgs(true, chat, prompt, ""),
                        chat ? "google-antigravity-chat" : "google-antigravity", dir, on_line);
  }
  return runGoogleCLI(ctx, gemini.empty() ? "gemini" : gemini, googleArgs(false, chat, prompt, chat ? ModelOf(ctx) : ""),
                      chat ? "google-gemini-cli-chat" : "google-gemini-cli", dir, on_line);
}

}  // namespace

Result<base::Json> runGoogle(const Context& ctx, const std::string& antigravity, const std::string& gemini,
                             const std::string& dir, const std::string& prompt, const LineFunc& on_line) {
  return runGoogleWith(ctx, antigravity, gemini, dir, prompt, on_line, false);
}

Result<base::Json> runGoogleChat(const Context& ctx, const std::string& antigravity, const std::string& gemini,
                                 const std::string& dir, const std::string& prompt, const LineFunc& on_line) {
  return runGoogleWith(ctx, antigravity, gemini, dir, prompt, on_line, true);
}

// ---- Grok ----

std::string grokErrorWords(std::string_view message) {
  // The message is lowered once, so the words searched for must be lower case: "User NOT
  // Authenticated" matches "not authenticated". Sign-in words are tried first and win over limit
  // words in the same message.
  const std::string m = base::ToLower(message);
  for (std::string_view s : {"not signed in", "not authenticated", "grok login"}) {
    if (base::Contains(m, s)) return "Grok is not signed in on this computer: connect it in the AI window";
  }
  for (std::string_view s : {"rate limit", "quota", "usage limit", "429"}) {
    if (base::Contains(m, s)) return "Grok says its limit is used up for now; try again later or pick another model";
  }
  return std::string(kGrokUnfinished);
}

// Gathers text, error and stop reason over all the lines, and settles the status only after the
// last one.
base::Json reduceGrok(const std::vector<std::string>& lines, std::string_view runner) {
  base::Json result = succeededResult(runner, base::Join(lines, "\n"));
  std::vector<std::string> plain;
  std::string answer;
  std::string error;
  std::string stop;
  bool ended = false;
  for (const auto& line : lines) {
    auto j = base::Unmarshal(line);
    // Lines that are not typed JSON objects are set aside as plain text, and blank ones are
    // dropped. They matter only if no answer, end or error turns up.
    if (!j || !j->is_object() || j->value("type", "").empty()) {
      if (!base::TrimSpace(line).empty()) plain.push_back(line);
      continue;
    }
    const std::string type = j->value("type", "");
    if (type == "text") {
      // Pieces are joined with nothing between them: "hel" and "lo" make "hello".
      if (const base::Json* d = j->find("data"); d != nullptr && d->is_string()) answer += d->as_string();
    } else if (type == "error") {
      // A later error replaces an earlier one. The words are never empty, so a non-empty error
      // also records that such an event came.
      error = grokErrorWords(j->value("message", ""));
    } else if (type == "end") {
      stop = j->value("stopReason", "");
      if (std::string sid = j->value("sessionId", ""); !sid.empty()) result["sessionId"] = sid;
      ended = true;
    }
  }
  answer = base::TrimSpace(answer);
  // Covers output with no events: "plain answer", "  ", "second line" becomes "plain
  // answer\nsecond line". Setting ended is needed, or the last branch below would call the turn
  // unfinished.
  if (answer.empty() && !ended && error.empty() && !plain.empty()) {
    answer = base::Join(plain, "\n");
    ended = true;
  }
  // The order decides: an error beats a cancelled stop, and both beat any text gathered so far.
  // Text without an end event falls to the last branch and fails.
  if (!error.empty()) {
    result["status"] = "failed";
    result["error"] = error;
  } else if (stop == "cancelled") {
    result["status"] = "failed";
    result["error"] = "The Grok turn was stopped";
  } else if (ended && !answer.empty()) {
    putAnswer(result, answer);
  } else if (ended) {
    result["output"] = "Grok finished without an answer";
  } else {
    result["status"] = "failed";
    result["error"] = std::string(kGrokUnfinished);
  }
  return result;
}

Result<base::Json> runGrokStream(const Context& ctx, const std::string& program, std::vector<std::string> args,
                                 std::string_view runner, const std::string& dir, const LineFunc& on_line) {
  std::vector<std::string> argv{program.empty() ? "grok" : program};
  for (auto& a : args) argv.push_back(std::move(a));
  auto out = agentproc::Stream(ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = AgentEnvOf(ctx)},
                               on_line);
  if (!out) return Fail(out.error());
  base::Json result = reduceGrok(out->lines, runner);
  // A nonzero exit replaces the error only when the reducer saw success, so a clearer message such
  // as the sign-in one survives. A read error replaces it in either case, because the lines may be
  // incomplete.
  if (out->read_error || (out->exit_code != 0 && result.value("status", "") == "succeeded")) {
    result["status"] = "failed";
    result["error"] = std::string(kGrokUnfinished);
  }
  return result;
}

Result<base::Json> runGrok(const Context& ctx, const std::string& program, const std::string& dir,
                           const std::string& prompt, const LineFunc& on_line) {
  return runGrokStream(ctx, program, grokArgs(false, prompt, ModelOf(ctx)), "xai-grok-cli", dir, on_line);
}

Result<base::Json> runGrokChat(const Context& ctx, const std::string& program, const std::string& dir,
                               const std::string& prompt, const LineFunc& on_line) {
  return runGrokStream(ctx, program, grokArgs(true, prompt, ModelOf(ctx)), "xai-grok-chat", dir, on_line);
}

}  // namespace qvl::drivers
