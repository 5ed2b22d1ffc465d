/*
 * Turns the text values of a tab request into the argument list of one agent program, or into a
 * refusal. agentAccessArgs first checks the resume, model, access and reading values whatever the
 * kind is, then branches by kind. The access aliases are reduced to four words before that, so the
 * branches compare with those words only. For the agents the resume and model arguments come first
 * and any access arguments follow. Nothing is kept between calls.
 */
#include "runner/internal/server/termdoor/agent_args.hpp"

#include <initializer_list>

#include "platform/base/text.hpp"

namespace qvl::termdoor {

namespace {

bool isAgent(std::string_view kind) { return kind == "claude" || kind == "codex" || kind == "grok" || kind == "cursor"; }

// An agent's arguments that resume a session and name a model: `by_id`
// before a session id, `last` for the newest session (empty where the
// agent has none), `model_flag` before a model when there is one.
std::vector<std::string> resumeAndModel(std::string_view resume, std::string_view model, std::string_view by_id,
                                        std::initializer_list<std::string_view> last, std::string_view model_flag) {
  // A resume that is neither an id nor "last" adds nothing and raises no error, so the caller has
  // to refuse it beforehand. For codex, "last" with the model "m" gives resume, --last, --model,
  // m.
  std::vector<std::string> out;
  if (isSessionID(resume)) {
    out = {std::string(by_id), std::string(resume)};
  } else if (resume == "last") {
    // With an empty list, as cursor passes, "last" adds no argument.
    out.assign(last.begin(), last.end());
  }
  if (!model.empty()) {
    out.emplace_back(model_flag);
    out.emplace_back(model);
  }
  return out;
}

}  // namespace

bool isSessionID(std::string_view s) { return base::IsUUID(s); }

bool isModelName(std::string_view s) {
  // The name is passed as an argument of its own, where a leading "-" could be read as an option.
  if (s.empty() || s.size() > 64 || s.front() == '-') return false;
  for (char c : s) {
    // Plain ASCII ranges keep the answer independent of the locale; a byte of a multi-byte UTF-8
    // character fails them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == ':' || c == '/' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> normalizeAccess(std::string_view given) {
  // The match is exact, with no trimming or case folding: "Full" is refused. An empty value is a
  // request that named no mode.
  if (given.empty() || given == "check") return std::string("check");
  if (given == "full" || given == "skip") return std::string("full");
  if (given == "approve" || given == "ask") return std::string("approve");
  if (given == "off") return std::string("off");
  return Fail(Error("approvals must be 'full', 'check', 'approve' or 'off' (aliases: 'skip', 'ask')"));
}

Result<bool> normalizeRead(std::string_view given) {
  if (given.empty() || given == "1" || given == "on" || given == "true") return true;
  if (given == "0" || given == "off" || given == "false") return false;
  return Fail(Error("read must be '1' or '0'"));
}

// Expects a mode already reduced by normalizeAccess, since another word adds no permission
// argument. The reading switch is independent of the mode and adds its arguments after it.
std::vector<std::string> claudeAccessArgs(std::string_view mode, bool reading) {
  std::vector<std::string> out;
  if (mode == "off") {
    out = {"--permission-mode", "plan"};
  } else if (mode == "full") {
    out = {"--dangerously-skip-permissions"};
  } else if (mode == "check") {
    out = {"--permission-mode", "acceptEdits"};
  } else if (mode == "approve") {
    out = {"--permission-mode", "default"};
  }
  if (!reading) {
    out.emplace_back("--disallowedTools");
    // The tool names form one argument, separated by commas.
    out.emplace_back("Read,Glob,Grep,LS,WebFetch,WebSearch");
  }
  return out;
}

Result<std::vector<std::string>> agentAccessArgs(std::string_view kind, std::string_view resume,
                                                 std::string_view model, std::string_view mode_given,
                                                 std::string_view read, std::string_view default_claude_model) {
  // These checks come before the branches, so a malformed value is refused for a shell too, with
  // the message about its form.
  if (!resume.empty() && resume != "last" && !isSessionID(resume)) {
    return Fail(Error("resume must be a session id"));
  }
  if (!model.empty() && !isModelName(model)) return Fail(Error("model must be a model name or alias"));
  auto mode = normalizeAccess(mode_given);
  if (!mode) return Fail(mode.error());
  auto reading = normalizeRead(read);
  if (!reading) return Fail(reading.error());
  // Turning reading off is refused for a kind that has no such switch, instead of being silently
  // ignored.
  if (!*reading && !isAgent(kind)) return Fail(Error("only agent sessions have a reading switch"));

  std::vector<std::string> out;
  if (kind == "shell" || kind == "box") {
    if (!resume.empty()) return Fail(Error("only agent sessions can be resumed"));
    if (!model.empty()) return Fail(Error("only agent sessions have a model"));
    // A shell tab starts as a login shell; a box tab gets an empty list.
    if (kind == "shell") out.emplace_back("-l");
    return out;
  }
  if (kind == "claude") {
    std::string m(model);
    // The default fills in only for a new conversation; a resumed one gets no --model unless the
    // client names one. The default loses what precedes its first slash, so "a/b" becomes "b",
    // while a model the client asked for is passed as written.
    if (m.empty() && resume.empty()) {
      m = std::string(default_claude_model);
      if (auto slash = m.find('/'); slash != std::string::npos) m = m.substr(slash + 1);
    }
    out = resumeAndModel(resume, m, "--resume", {"--continue"}, "--model");
    auto access = claudeAccessArgs(*mode, *reading);
    out.insert(out.end(), access.begin(), access.end());
    return out;
  }
  if (kind == "codex") {
    if (!*reading) return Fail(Error("codex cannot run with reading off: turn Reading on, or open a claude tab"));
    out = resumeAndModel(resume, model, "resume", {"resume", "--last"}, "--model");
    out.emplace_back("-c");
    out.emplace_back("tui.animations=false");
    // Codex takes two settings where the others take one mode: when to ask, and what the sandbox
    // lets a command touch. The last branch is "off", the one word left after normalizeAccess: it
    // never asks and may only read.
    std::string policy, sandbox;
    if (*mode == "full") {
      policy = "never", sandbox = "danger-full-access";
    } else if (*mode == "check") {
      policy = "on-request", sandbox = "workspace-write";
    } else if (*mode == "approve") {
      policy = "untrusted", sandbox = "read-only";
    } else {
      policy = "never", sandbox = "read-only";
    }
    out.emplace_back("-c");
    // The inner quotes belong to the argument, because -c reads the value as TOML and this makes
    // it a string.
    out.push_back("approval_policy=\"" + policy + "\"");
    out.emplace_back("-c");
    out.push_back("sandbox_mode=\"" + sandbox + "\"");
    return out;
  }
  if (kind == "grok") {
    if (!*reading) return Fail(Error("grok cannot run with reading off: turn Reading on, or open a claude tab"));
    out = resumeAndModel(resume, model, "-r", {"-c"}, "-m");
    if (*mode == "full") {
      out.insert(out.end(), {"--permission-mode", "bypassPermissions"});
    } else if (*mode == "check") {
      out.insert(out.end(), {"--permission-mode", "acceptEdits"});
    } else if (*mode == "approve") {
      out.insert(out.end(), {"--permission-mode", "default"});
    } else {
      // Here "off" also narrows the tools to three that read, on top of the plan mode.
      out.insert(out.end(), {"--permission-mode", "plan", "--tools", "read_file,list_dir,grep"});
    }
    return out;
  }
  if (kind == "cursor") return resumeAndModel(resume, model, "--resume", {}, "--model");
  return Fail(Error("cmd must be 'shell', 'box', 'claude', 'codex', 'grok', or 'cursor'"));
}

}  // namespace qvl::termdoor
