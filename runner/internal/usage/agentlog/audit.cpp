#include "runner/internal/usage/agentlog/audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_string_member.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/journal/lines.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::agentlog {

namespace {

constexpr std::array<std::string_view, 10> kServiceMarkers = {
    "<environment_context>",
    "<user_instructions>",
    "<system-reminder>",
    "<project_instructions>",
    "## My request for Codex:",
    "Base directory for this skill:",
    "<task-notification>",
    "<command-name>",
    "Caveat: The messages below were generated",
    "<local-command-stdout>",
};

bool blank(std::string_view s) { return base::TrimSpaceView(s).empty(); }

// A key that is absent or null reads as empty; one of another type makes
// the whole object unreadable, as a typed decoder would refuse it.
bool stringField(const base::Json& obj, std::string_view key, std::string& out) {
  return base::ReadStringMember(obj.find(key), out);
}

// The outer object of a log line into `doc`: its "type" and "timestamp"
// strings, and the object under `inner` (nullptr when absent or null). False
// when the line is no object or one of these is of another type.
bool readOuter(std::string_view line, std::string_view inner, base::Json& doc, std::string& type, std::string& ts,
               const base::Json*& sub) {
  auto parsed = base::Unmarshal(line);
  if (!parsed || !parsed->is_object()) return false;
  doc = std::move(*parsed);
  if (!stringField(doc, "type", type) || !stringField(doc, "timestamp", ts)) return false;
  sub = doc.find(inner);
  if (sub != nullptr && sub->is_null()) sub = nullptr;
  return sub == nullptr || sub->is_object();
}

}  // namespace

base::Time Stamp(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

bool ServiceText(std::string_view text) {
  std::string_view head = base::TrimSpaceView(text);
  head = head.substr(0, std::min<size_t>(head.size(), 200));
  for (auto m : kServiceMarkers) {
    if (head.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string Say(std::string_view text) {
  // Masked whole before the cut: a token running past it would leave a
  // head too short for the mask to know it where the text is shown.
  std::string one = secretmask::Mask(base::Join(base::Fields(text), " ")).text;
  if (base::RuneCount(one) <= 240) return one;
  return std::string(base::TruncateRunes(one, 240)) + "…";
}

Result<> EachLine(const std::string& path, const std::function<void(std::string_view)>& visit) {
  auto fd = journal::lines::openConversation(path);
  if (!fd) return Fail(fd.error());
  std::string pending;
  pending.reserve(kLineStart);
  std::vector<char> chunk(kLineStart);
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
  };
  for (;;) {
    ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<size_t>(n));
    while (!got.empty()) {
      size_t nl = got.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + got.size() > kLineMax) {
          return Fail(Error(fmt::format("read {}: a line longer than {} bytes", path, kLineMax)));
        }
        pending.append(got);
        break;
      }
      if (pending.empty()) {
        emit(got.substr(0, nl));
      } else {
        if (pending.size() + nl > kLineMax) {
          return Fail(Error(fmt::format("read {}: a line longer than {} bytes", path, kLineMax)));
        }
        pending.append(got.substr(0, nl));
        emit(pending);
        pending.clear();
      }
      got.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) emit(pending);
  return {};
}

std::optional<TurnLine> ReadClaude(std::string_view line) {
  base::Json doc;
  std::string type, ts;
  const base::Json* message = nullptr;
  if (!readOuter(line, "message", doc, type, ts, message)) return std::nullopt;

  TurnLine out;
  out.At = Stamp(ts);
  const bool user = type == "user";
  const bool assistant = type == "assistant";
  out.Message = user || assistant;
  if (!out.Message) {
    if (out.At.IsZero()) return std::nullopt;
    return out;
  }
  const base::Json* content = message != nullptr ? message->find("content") : nullptr;
  if (content == nullptr) return out;
  if (content->is_string()) {
    const std::string& s = content->as_string();
    if (!blank(s) && user && !ServiceText(s)) {
      out.Role = "human";
      out.Text = s;
    }
    return out;
  }
  if (!content->is_array()) return out;
  // The blocks must all read as blocks, or the content carries nothing.
  std::vector<std::string> texts;
  TurnLine blocks = out;
  for (const auto& b : content->as_array()) {
    if (b.is_null()) continue;
    if (!b.is_object()) return out;
    std::string bt, text, id, use;
    if (!stringField(b, "type", bt) || !stringField(b, "text", text) || !stringField(b, "id", id) ||
        !stringField(b, "tool_use_id", use)) {
      return out;
    }
    if (bt == "text" && !blank(text)) texts.push_back(std::move(text));
    if (bt == "tool_use") blocks.Opened.push_back(std::move(id));
    if (bt == "tool_result") blocks.Closed.push_back(std::move(use));
  }
  if (!texts.empty()) {
    std::string joined = base::Join(texts, " ");
    if (!(user && ServiceText(joined))) {
      blocks.Role = user ? "human" : "agent";
      blocks.Text = std::move(joined);
    }
  }
  return blocks;
}

std::optional<TurnLine> ReadCodex(std::string_view line) {
  base::Json doc;
  std::string outer, ts;
  const base::Json* payload = nullptr;
  if (!readOuter(line, "payload", doc, outer, ts, payload)) return std::nullopt;
  std::string type, role, call, msg;
  std::vector<std::string> texts;
  if (payload != nullptr) {
    if (!stringField(*payload, "type", type) || !stringField(*payload, "role", role) ||
        !stringField(*payload, "call_id", call) || !stringField(*payload, "message", msg)) {
      return std::nullopt;
    }
    const base::Json* content = payload->find("content");
    if (content != nullptr && !content->is_null()) {
      if (!content->is_array()) return std::nullopt;
      for (const auto& c : content->as_array()) {
        if (c.is_null()) continue;
        if (!c.is_object()) return std::nullopt;
        std::string text;
        if (!stringField(c, "text", text)) return std::nullopt;
        if (!blank(text)) texts.push_back(std::move(text));
      }
    }
  }
  TurnLine out;
  out.At = Stamp(ts);
  if (type == "message") {
    std::string joined = base::Join(texts, " ");
    if (blank(joined)) return out;
    out.Message = true;
    if (role == "user" && !ServiceText(joined)) {
      out.Role = "human";
      out.Text = std::move(joined);
    } else if (role == "assistant") {
      out.Role = "agent";
      out.Text = std::move(joined);
    }
  } else if (type == "agent_message") {
    if (!blank(msg)) {
      out.Message = true;
      out.Role = "agent";
      out.Text = std::move(msg);
    }
  } else if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call") {
    out.Message = true;
    out.Opened.push_back(std::move(call));
  } else if (type == "function_call_output" || type == "custom_tool_call_output" || type == "local_shell_call_output") {
    out.Closed.push_back(std::move(call));
  }
  return out;
}

Result<AuditResult> Audit(std::string_view agent, const std::string& path) {
  AuditResult res;
  std::optional<TurnLine> (*reader)(std::string_view) = nullptr;
  if (agent == "claude") reader = &ReadClaude;
  if (agent == "codex") reader = &ReadCodex;
  if (reader == nullptr) return res;
  std::set<std::string> open;
  bool spoken = false;
  auto done = EachLine(path, [&](std::string_view raw) {
    auto line = reader(raw);
    if (!line) return;
    if (line->Message) ++res.Turns;
    if (!line->At.IsZero()) res.Last = line->At;
    for (auto& id : line->Opened) open.insert(id);
    for (auto& id : line->Closed) open.erase(id);
    if (line->Role == "agent") {
      res.LastRole = "agent";
      res.Said = Say(line->Text);
      spoken = true;
    } else if (line->Role == "human") {
      res.LastRole = "human";
      res.Asked = Say(line->Text);
      spoken = true;
    }
  });
  if (!done) return Fail(done.error());
  res.Open = static_cast<int64_t>(open.size());
  if (!spoken) {
    res.State = "empty";
  } else if (res.Open > 0) {
    res.State = "interrupted";
  } else if (res.LastRole == "human") {
    res.State = "waiting";
  } else {
    res.State = "finished";
  }
  return res;
}

namespace {

// A conversation id that cannot name a file elsewhere or widen a pattern.
bool plainThread(std::string_view thread) {
  if (thread.empty() || thread == "." || thread == "..") return false;
  for (char c : thread) {
    if (c == '/' || c == '\\' || c == '\0' || c == '*' || c == '?' || c == '[' || c == ']') return false;
  }
  return thread.find("..") == std::string_view::npos;
}

}  // namespace

std::string ConversationPath(std::string_view home, std::string_view agent, std::string_view cwd,
                             std::string_view thread) {
  if (home.empty() || !plainThread(thread) || home.find('\0') != std::string_view::npos) return "";
  const std::string root(home);
  if (agent == "codex") {
    auto found = base::Glob(fmt::format("{}/.codex/sessions/*/*/*/rollout-*-{}.jsonl", root, thread));
    if (!found || found->size() != 1) return "";
    return found->front();
  }
  if (agent == "claude" && !cwd.empty() && cwd.find('\0') == std::string_view::npos) {
    std::string slug(cwd);
    for (char& c : slug) {
      if (c == '.' || c == '/' || c == '_') c = '-';
    }
    std::string path = fmt::format("{}/.claude/projects/{}/{}.jsonl", root, slug, thread);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "";
    return path;
  }
  return "";
}

}  // namespace qvl::agentlog
