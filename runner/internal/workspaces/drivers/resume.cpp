// The `claude-resume` driver: one turn of a Claude Code conversation run in
// print mode, the reply streaming into the run's log.
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::drivers {

// Starts or continues a Claude Code conversation for one turn and checks that the reply belongs to
// the session asked for. The turn travels in the context: `WithResumeTurn` must have put it there
// before `runClaudeResume` runs. That function picks the folder and arguments, lets `reduceStream`
// run the process, and watches the passing lines for a session id. A turn refused before launch is
// an ordinary result with status "failed", whereas an error from `reduceStream` is returned as an
// error.
Result<base::Json> reduceStream(const Context& ctx, const agentproc::Command& cmd, const LineFunc& on_line);

namespace {

constexpr std::string_view kResumeKey = "fleet.resumeTurn";
constexpr std::string_view kRunner = "claude-code-resume";

// Starting and resuming differ only in `flag`, so every other option is shared here. In print mode
// the stream-json format needs --verbose, and partial messages need that format. An empty model
// adds no --model and leaves the choice to the CLI.
std::vector<std::string> turnArgs(std::string_view flag, std::string_view sid, std::string_view model) {
  std::vector<std::string> args{"-p",        std::string(flag), std::string(sid), "--output-format",     "stream-json",
                                "--verbose", "--include-partial-messages",         "--permission-mode", "acceptEdits"};
  if (!model.empty()) {
    args.emplace_back("--model");
    args.emplace_back(model);
  }
  return args;
}

base::Json failed(std::string error) {
  return base::Json{{"status", "failed"}, {"error", std::move(error)}, {"runner", std::string(kRunner)}};
}

}  // namespace

Context WithResumeTurn(const Context& ctx, ResumeTurn turn) {
  return WithValue(ctx, std::string(kResumeKey), std::move(turn));
}

// Key and type must match those in `WithResumeTurn`. The pointer refers to the value held by the
// context, so it is not for use beyond the context's life.
const ResumeTurn* ResumeTurnOf(const Context& ctx) { return ctx.Value<ResumeTurn>(kResumeKey); }

bool isSessionID(std::string_view s) { return base::IsUUID(s); }

std::vector<std::string> resumeArgs(std::string_view sid, std::string_view model) {
  return turnArgs("--resume", sid, model);
}

std::vector<std::string> startArgs(std::string_view sid, std::string_view model) {
  return turnArgs("--session-id", sid, model);
}

std::string streamSessionID(std::string_view line) {
  // A plain text search spares the JSON parse for lines that cannot hold the key. A hit is still
  // parsed, because the words may sit inside a message; only a string at the top level counts.
  if (line.find("\"session_id\"") == std::string_view::npos) return "";
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object()) return "";
  const base::Json* id = doc->find("session_id");
  return id != nullptr && id->is_string() ? id->as_string() : "";
}

Result<base::Json> runClaudeResume(const Context& ctx, const std::string& bin, const std::string& dir,
                                   const std::string& prompt, const LineFunc& on_line) {
  const ResumeTurn* turn = ResumeTurnOf(ctx);
  if (turn == nullptr || !isSessionID(turn->SID)) {
    return failed("claude-resume runs only through POST /workspaces/{id}/sessions/{sid}/turn");
  }
  std::string cwd = dir;
  // The turn's own folder wins if it exists and is a directory; otherwise the run falls back to
  // `dir` without an error.
  if (auto info = base::Stat(turn->Dir); !turn->Dir.empty() && info && info->is_dir) cwd = turn->Dir;
  const std::string model = ModelOf(ctx);
  std::vector<std::string> argv{bin};
  for (auto& a : turn->Start ? startArgs(turn->SID, model) : resumeArgs(turn->SID, model)) argv.push_back(std::move(a));
  auto env = ClaudeRunEnv(ctx);
  if (!env) return failed(env.error().Message());
  std::string seen;
  auto result = reduceStream(ctx, agentproc::Command{.argv = std::move(argv), .dir = cwd, .env = *env, .stdin_data = prompt},
                             [&](std::string_view line) {
                               // The first id found is kept and later lines are not searched. The
                               // caller's callback is optional and gets each line either way.
                               if (seen.empty()) seen = streamSessionID(line);
                               if (on_line) on_line(line);
                             });
  if (!result) return result;
  base::Json res = result->is_object() ? *result : base::Json::object();
  res["runner"] = std::string(kRunner);
  // A different id means the reply went into another conversation, so the turn fails even if the
  // process succeeded. Asked for A and answered by B, the result carries `sessionId` B for the
  // caller to find it. A stream that named no id is not judged.
  if (!seen.empty() && seen != turn->SID) {
    res["sessionId"] = seen;
    res["status"] = "failed";
    res["error"] = "claude continued this conversation as a new session " + seen + " instead of " + turn->SID;
  }
  return res;
}

}  // namespace qvl::drivers
