#include "runner/internal/foundation/journal/transcript.hpp"

#include <sys/stat.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/journal/ahead.hpp"
#include "runner/internal/foundation/journal/linejson.hpp"
#include "runner/internal/foundation/journal/lines.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::journal {

namespace {

constinit const base::LazyRegex kCommandName(R"(<command-name>/?([A-Za-z0-9:_-]+)</command-name>)");
constinit const base::LazyRegex kCommandArgs(R"((?s)<command-args>(.*?)</command-args>)");
constinit const base::LazyRegex kCommandStdout(R"((?s)<local-command-stdout>(.*?)</local-command-stdout>)");
constinit const base::LazyRegex kEffortLevel(
    R"((?i)\beffort\b[^\n]*?\b(minimal|low|medium|high|xhigh|max|ultra|auto|default)\b)");
constinit const base::LazyRegex kContextTotal(
    R"((?i)([\d.,]+)\s*([kKmM]?)\s*/\s*([\d.,]+)\s*([kKmM]?)\s*(?:tokens|\())");
constinit const base::LazyRegex kContextColon(R"(^([A-Za-z][A-Za-z ()/._-]*?)\s*:\s*([\d.,]+)\s*([kKmM]?)\s*tokens\b)");
constinit const base::LazyRegex kContextRow(R"(^\|\s*([A-Za-z][A-Za-z ()/._-]*?)\s*\|\s*([\d.,]+)\s*([kKmM]?)\s*\|)");

// A count written with an optional k or M.
int64_t tokenNumber(std::string_view digits, std::string_view suffix) {
  const std::string plain = base::ReplaceAll(digits, ",", "");
  auto v = base::ParseFloat(plain);
  if (!v || !(*v >= 0) || std::isinf(*v)) return 0;
  double x = *v;
  if (suffix == "k" || suffix == "K") x *= 1e3;
  if (suffix == "m" || suffix == "M") x *= 1e6;
  const double r = std::floor(x + 0.5);
  if (r >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(r);
}

// Whether `text` is the literal `lit`: where this is inlined the length is
// known, so the compare is a few loads instead of a call.
template <size_t N>
[[gnu::always_inline]] inline bool is(std::string_view text, const char (&lit)[N]) noexcept {
  return text.size() == N - 1 && __builtin_memcmp(text.data(), lit, N - 1) == 0;
}

// The text of member `key`, or "" when it is not text.
std::string_view textOf(const base::Json& obj, std::string_view key) {
  const base::Json* m = obj.find(key);
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}
[[gnu::always_inline]] inline std::string_view textOf(const linejson::Value& obj, std::string_view key) {
  return obj[key].as_string();
}

// Read over a decoded line (`base::Json`) or a lazily read one
// (`linejson::Value`) alike: both answer the same for the same line.
template <class J>
std::string blockText(const J& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& b : content.as_array()) {
    if (!b.is_object()) continue;
    const std::string_view t = textOf(b, "text");
    if (t.empty()) continue;
    if (!first) out += "\n";
    out += t;
    first = false;
  }
  return out;
}

// Whether `compactJSON` gives any text: every value but null and "" does.
template <class J>
bool hasJSON(const J& v) {
  return !v.is_null() && !(v.is_string() && v.as_string().empty());
}

std::string compactJSON(const base::Json& v) {
  if (!hasJSON(v)) return {};
  return base::Marshal(base::SortKeys(v), base::MarshalOptions{.escape_html = false});
}
std::string compactJSON(const linejson::Value& v) { return hasJSON(v) ? compactJSON(v.decode()) : std::string(); }

std::string modelName(std::string_view name) {
  std::string n = base::TrimSpace(name);
  if (base::HasSuffix(n, "(default)")) n = base::TrimSpace(n.substr(0, n.size() - 9));
  return n;
}

// Token counts come from the file as written: their sums (base::SatAdd)
// and differences (base::SatSub) stop at the ends of the range instead of
// overflowing.

template <class J>
[[gnu::always_inline]] inline int64_t num(const J& obj, std::string_view key) {
  return obj.is_object() ? obj.value(key, int64_t{0}) : 0;
}

class transcriptParser {
 public:
  transcriptParser(std::string_view agent, int64_t after, int limit) : after_(after), limit_(limit) {
    t_.Agent = std::string(agent);
    t_.Next = after;
  }

  // Each kind of line is read by a function of its own: the lookups of
  // named members are inlined, with each key's print worked out where it is
  // written, only while a function stays small enough for the compiler to
  // go on inlining into it.
  template <class J>
  void Claude(const J& line) {
    if (t_.Project.empty()) {
      if (std::string cwd = line.value("cwd", ""); !cwd.empty()) t_.Project = std::move(cwd);
    }
    if (line.value("isSidechain", false)) return;
    const std::string_view type = textOf(line, "type");
    const std::string_view ts = textOf(line, "timestamp");
    if (is(type, "user")) {
      claudeUser(line, ts);
    } else if (is(type, "system")) {
      claudeSystem(line, ts);
    } else if (is(type, "assistant")) {
      claudeAssistant(line["message"], ts);
    } else if (is(type, "attachment")) {
      attachment(line["attachment"], ts);
    }
  }

  template <class J>
  void Codex(const J& line) {
    const std::string_view type = textOf(line, "type");
    const std::string_view ts = textOf(line, "timestamp");
    const auto& p = line["payload"];
    const std::string_view ptype = textOf(p, "type");
    if (type == "compacted") {
      push("system", "Conversation compacted", "", ts, "compact");
    } else if (type == "event_msg" && ptype == "token_count") {
      tokenCount(p["info"], ts);
    } else if (type == "session_meta") {
      if (std::string cwd = p.value("cwd", ""); !cwd.empty()) t_.Project = std::move(cwd);
    } else if (type == "turn_context") {
      if (std::string cwd = p.value("cwd", ""); !cwd.empty() && t_.Project.empty()) t_.Project = std::move(cwd);
      if (std::string model = p.value("model", ""); !model.empty()) {
        t_.Model = model;
        modelEvent(model, ts);
      }
    } else if (type == "response_item") {
      const std::string call = p.value("call_id", "");
      if (ptype == "message") {
        const std::string role = p.value("role", "");
        if (role != "user" && role != "assistant") return;
        std::vector<std::string> texts;
        const auto& content = p["content"];
        if (content.is_array()) {
          for (const auto& b : content.as_array()) {
            if (!b.is_object()) continue;
            const std::string_view bt = textOf(b, "type");
            std::string t;
            if (role == "user" && bt == "input_text") t = WrappedTextFilter(b.value("text", ""));
            if (role == "assistant" && bt == "output_text") t = base::TrimSpace(b.value("text", ""));
            if (!t.empty()) texts.push_back(std::move(t));
          }
        }
        push(role, base::Join(texts, "\n\n"), "", ts, "");
      } else if (ptype == "function_call" || ptype == "custom_tool_call") {
        const std::string name = p.value("name", "");
        if (!call.empty()) tools_[call] = name;
        push("tool", p.value(ptype == "function_call" ? "arguments" : "input", ""), name, ts, "");
      } else if (ptype == "local_shell_call") {
        if (!call.empty()) tools_[call] = "shell";
        const auto& action = p["action"];
        push("tool", wanted() ? compactJSON(action) : nonBlank(hasJSON(action)), "shell", ts, "");
      } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
        push("tool_result", blockText(p["output"]), toolName(call), ts, "");
      }
    }
  }

  Transcript Take() { return std::move(t_); }

  // Begins another page after `after` from the state reached so far.
  void Page(int64_t after, int limit) {
    after_ = after;
    limit_ = limit;
    total_ = 0;
    full_ = false;
    t_.Items.clear();
    t_.Next = after;
    t_.ReadError.reset();
  }
  [[nodiscard]] int64_t Count() const { return count_; }
  [[nodiscard]] bool Full() const { return full_; }
  [[nodiscard]] const Transcript& Peek() const { return t_; }
  // About how many bytes the state holds.
  [[nodiscard]] size_t Bytes() const {
    size_t n = sizeof(*this) + t_.Model.size() + t_.Project.size() + pending_.size();
    for (const auto& [k, v] : tools_) n += k.size() + v.size() + 64;
    for (const auto& p : breakdown_) n += p.Name.size() + 32;
    return n;
  }

 private:
  template <class J>
  void claudeUser(const J& line, std::string_view ts) {
    if (line.value("isMeta", false) || line.value("isCompactSummary", false)) return;
    const auto& content = line["message"]["content"];
    if (content.is_string()) {
      if (!slash(content.as_string(), ts)) push("user", WrappedTextView(content.as_string()), "", ts, "");
    } else if (content.is_array()) {
      for (const auto& b : content.as_array()) {
        if (!b.is_object()) continue;
        const std::string_view bt = textOf(b, "type");
        if (is(bt, "text")) {
          push("user", WrappedTextView(textOf(b, "text")), "", ts, "");
        } else if (is(bt, "tool_result")) {
          push("tool_result", blockText(b["content"]), toolName(b.value("tool_use_id", "")), ts, "");
        }
      }
    }
  }

  template <class J>
  void claudeSystem(const J& line, std::string_view ts) {
    const std::string_view sub = textOf(line, "subtype");
    if (is(sub, "local_command")) {
      (void)slash(textOf(line, "content"), ts);
    } else if (is(sub, "compact_boundary")) {
      const auto& m = line["compactMetadata"];
      compaction(num(m, "preTokens"), num(m, "postTokens"), m.is_object() ? m.value("trigger", "") : "", ts);
    } else if (is(sub, "api_error")) {
      std::string text = base::TrimSpace(line.value("content", ""));
      push("system", text.empty() ? "API error" : text, "", ts, "");
    }
  }

  template <class J>
  void claudeAssistant(const J& msg, std::string_view ts) {
    const std::string model = msg.is_object() ? msg.value("model", "") : "";
    if (!model.empty() && !is(model, "<synthetic>")) t_.Model = model;
    answer(model, msg["usage"], ts);
    const auto& content = msg["content"];
    if (!content.is_array()) return;
    for (const auto& b : content.as_array()) {
      if (!b.is_object()) continue;
      const std::string_view bt = textOf(b, "type");
      if (is(bt, "text")) {
        push("assistant", base::TrimSpaceView(textOf(b, "text")), "", ts, "");
      } else if (is(bt, "tool_use")) {
        const std::string name = b.value("name", "");
        if (std::string id = b.value("id", ""); !id.empty()) tools_[id] = name;
        const auto& input = b["input"];
        push("tool", wanted() ? compactJSON(input) : nonBlank(hasJSON(input)), name, ts, "");
      }
    }
  }

  static std::optional<std::vector<std::string>> lookFor(std::string_view text, std::string_view tag,
                                                         const base::Regex& re) {
    if (text.find(tag) == std::string_view::npos) return std::nullopt;
    return re.FindSubmatch(text);
  }

  // Whether `TrimSpace(text)` is empty, without the copy.
  static bool blank(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
      const auto b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        if (b != ' ' && (b < '\t' || b > '\r')) return false;
        ++at;
        continue;
      }
      auto [r, n] = base::DecodeRune(text.substr(at));
      if (!base::IsSpace(r)) return false;
      at += n;
    }
    return true;
  }

  // Whether the next item would be on the page (or find it full): only then
  // is a text that costs its making made; otherwise a stand-in that is as
  // blank as it would be is counted.
  [[nodiscard]] bool wanted() const { return count_ >= after_ && !full_; }
  static std::string_view nonBlank(bool has) { return has ? "x" : ""; }

  std::string toolName(const std::string& id) const {
    auto it = tools_.find(id);
    return it == tools_.end() ? std::string() : it->second;
  }

  void push(std::string_view kind, std::string_view text, std::string_view tool, std::string_view at,
            std::string_view event) {
    if (blank(text)) return;
    ++count_;
    if (count_ <= after_ || full_) return;
    std::string cut = CutText(text, kind == "tool" || kind == "tool_result" ? kMaxToolText : kMaxItemText);
    if (t_.Items.size() >= static_cast<size_t>(limit_) || (!t_.Items.empty() && total_ + cut.size() > kMaxPageText)) {
      full_ = true;
      return;
    }
    total_ += cut.size();
    t_.Items.push_back(TranscriptItem{.Seq = count_,
                                      .Kind = std::string(kind),
                                      .Text = std::move(cut),
                                      .Tool = std::string(tool),
                                      .At = std::string(at),
                                      .Event = std::string(event)});
    t_.Next = count_;
  }

  // A slash command's own lines; answers whether the text was one.
  bool slash(std::string_view raw, std::string_view ts) {
    // Every tag begins with '<': most texts hold none and are passed at once.
    if (raw.find('<') == std::string_view::npos) return false;
    const std::string_view text = base::TrimSpaceView(raw);
    // The patterns are searched only in a text that holds their tags.
    if (auto m = lookFor(text, "<command-name>", *kCommandName)) {
      pending_ = base::ToLower((*m)[1]);
      std::string args;
      if (auto a = kCommandArgs->FindSubmatch(text)) args = base::TrimSpace((*a)[1]);
      if (pending_ == "clear") {
        push("system", "Conversation cleared (/clear)", "", ts, "clear");
        t_.Context.reset();
        breakdown_.clear();
      } else if (pending_ == "effort" && !args.empty()) {
        push("system", "Effort changed to " + args, "", ts, "effort");
        pending_.clear();
      }
      return true;
    }
    if (auto m = lookFor(text, "<local-command-stdout>", *kCommandStdout)) {
      const std::string out = base::TrimSpace((*m)[1]);
      std::string cmd = std::exchange(pending_, std::string());
      constexpr std::string_view kSet = "Set model to `";
      if (base::HasPrefix(out, kSet)) {
        const size_t end = out.find('`', kSet.size());
        if (end != std::string::npos) {
          const std::string name = out.substr(kSet.size(), end - kSet.size());
          one_million_ = base::Contains(name, "1M context") || base::Contains(name, "[1m]");
          modelEvent(name, ts);
          change_reported_ = true;
          change_by_command_ = true;
          cmd = "model";
        }
      }
      if (cmd == "model" || cmd == "effort") {
        if (auto e = kEffortLevel->FindSubmatch(out)) {
          push("system", "Effort changed to " + base::ToLower((*e)[1]), "", ts, "effort");
        }
      }
      if (cmd == "context") contextTable(out, ts);
      return true;
    }
    return base::HasPrefix(text, "<local-command-stderr>") || base::HasPrefix(text, "<command-message>");
  }

  void modelEvent(std::string_view raw, std::string_view ts) {
    const std::string name = modelName(raw);
    if (name.empty() || name == last_model_) return;
    const bool had = !last_model_.empty();
    last_model_ = name;
    if (had) push("system", "Model changed to " + name, "", ts, "model");
  }

  template <class J>
  void answer(const std::string& model, const J& usage_or_null, std::string_view ts) {
    if (is(model, "<synthetic>")) return;
    if (!model.empty()) {
      if (!answer_model_.empty() && answer_model_ != model && !change_reported_) {
        one_million_ = base::Contains(model, "[1m]");
        last_model_.clear();
        const std::string previous = answer_model_;
        modelEvent(previous, ts);
        modelEvent(model, ts);
      }
      // Most answers name the model of the answer before: what is read off
      // its name is kept with it.
      if (answer_model_ != model) {
        answer_model_ = model;
        answer_1m_ = base::Contains(model, "[1m]");
        answer_claude_ = base::HasPrefix(model, "claude");
      }
      change_reported_ = false;
      change_by_command_ = false;
      if (answer_1m_) one_million_ = true;
    }
    if (!usage_or_null.is_object()) return;
    const int64_t in = num(usage_or_null, "input_tokens");
    const int64_t cached = num(usage_or_null, "cache_read_input_tokens");
    const int64_t created = num(usage_or_null, "cache_creation_input_tokens");
    const int64_t out = num(usage_or_null, "output_tokens");
    const int64_t sum = base::SatAdd(base::SatAdd(base::SatAdd(in, cached), created), out);
    if (sum < 1) return;
    int64_t window = 0;
    if (answer_claude_) window = one_million_ || sum > 200000 ? 1000000 : 200000;
    // Written over the one before, which keeps its room: every answer
    // brings one.
    if (!t_.Context) t_.Context.emplace();
    TranscriptContext& c = *t_.Context;
    c.Used = sum;
    c.Window = window;
    setParts(c.Parts, cached, base::SatAdd(in, created), out);
    if (!is(c.Source, "usage")) c.Source = "usage";
    if (!c.Breakdown.empty() || !breakdown_.empty()) c.Breakdown = breakdown_;
    c.At.assign(ts);
  }

  // The three parts of an answer's context, written over those of the
  // answer before when they are the same three.
  static void setParts(std::vector<ContextPart>& parts, int64_t cached, int64_t fresh, int64_t reply) {
    static constexpr std::string_view kNames[] = {"Cached", "New this turn", "Reply"};
    if (parts.size() != 3 || !is(parts[0].Name, "Cached") || !is(parts[1].Name, "New this turn") || !is(parts[2].Name, "Reply")) {
      parts.assign({{std::string(kNames[0]), 0}, {std::string(kNames[1]), 0}, {std::string(kNames[2]), 0}});
    }
    parts[0].Tokens = cached;
    parts[1].Tokens = fresh;
    parts[2].Tokens = reply;
  }

  template <class J>
  void attachment(const J& a, std::string_view ts) {
    if (!a.is_object() || a.empty()) return;
    const std::string type = a.value("type", "");
    if (type == "ultrathink_effort") {
      push("system", "Deeper reasoning for this turn (ultrathink)", "", ts, "effort");
    } else if (type == "ultra_effort_enter") {
      push("system", "Effort changed to ultra", "", ts, "effort");
    } else if (type == "model") {
      const auto& id = a["identity"];
      const std::string model_id = id.is_object() ? id.value("modelId", "") : "";
      std::string name = id.is_object() ? id.value("marketingName", "") : "";
      if (name.empty()) name = model_id;
      one_million_ = base::Contains(model_id, "[1m]") || base::Contains(name, "1M context");
      if (change_by_command_) {
        last_model_ = modelName(name);
      } else {
        modelEvent(name, ts);
      }
      change_reported_ = true;
      change_by_command_ = false;
      if (t_.Context && t_.Context->Window == 200000 && one_million_) t_.Context->Window = 1000000;
    }
  }

  void compaction(int64_t pre, int64_t post, const std::string& trigger, std::string_view ts) {
    std::string text = "Conversation compacted";
    if (trigger == "auto") text += " automatically";
    if (pre > 0 && post > 0) text += fmt::format(": {} to {} tokens", ShortTokens(pre), ShortTokens(post));
    push("system", text, "", ts, "compact");
    breakdown_.clear();
    if (post > 0) {
      const int64_t window = t_.Context ? t_.Context->Window : 0;
      t_.Context = TranscriptContext{.Used = post, .Window = window, .Parts = {}, .Source = "compact", .Breakdown = {}, .At = std::string(ts)};
    } else {
      t_.Context.reset();
    }
  }

  void contextTable(std::string_view text, std::string_view ts) {
    int64_t total = 0;
    int64_t window = 0;
    bool found_total = false;
    std::vector<ContextPart> parts;
    std::set<std::string> seen;
    for (const auto& raw : base::Split(text, "\n")) {
      const std::string line = base::TrimSpace(raw);
      if (!found_total) {
        if (auto m = kContextTotal->FindSubmatch(line)) {
          total = tokenNumber((*m)[1], (*m)[2]);
          window = tokenNumber((*m)[3], (*m)[4]);
          found_total = true;
        }
      }
      size_t start = 0;
      while (start < line.size()) {
        const char c = line[start];
        if (c == '|' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
        ++start;
      }
      const std::string rest = line.substr(start);
      if (rest.empty()) continue;
      auto m = kContextColon->FindSubmatch(rest);
      if (!m) m = kContextRow->FindSubmatch(rest);
      if (!m) continue;
      const std::string name = base::TrimSpace((*m)[1]);
      const std::string key = base::ToLower(name);
      if (seen.contains(key) || key == "category" || key == "tokens" || base::HasPrefix(key, "free") ||
          base::Contains(key, "total") || base::Contains(key, "buffer")) {
        continue;
      }
      const int64_t n = tokenNumber((*m)[2], (*m)[3]);
      if (n <= 0) continue;
      seen.insert(key);
      parts.push_back(ContextPart{.Name = name, .Tokens = n});
    }
    if (parts.empty()) return;
    breakdown_ = parts;
    if (window > 999999) one_million_ = true;
    if (!t_.Context) {
      int64_t used = total;
      if (!found_total || total < 1) {
        used = 0;
        for (const auto& p : parts) used = base::SatAdd(used, p.Tokens);
      }
      t_.Context = TranscriptContext{.Used = used, .Window = window, .Parts = {}, .Source = "context", .Breakdown = parts, .At = std::string(ts)};
    } else {
      if (window > 0) t_.Context->Window = window;
      t_.Context->Breakdown = parts;
    }
  }

  template <class J>
  void tokenCount(const J& info, std::string_view ts) {
    if (!info.is_object()) return;
    const auto& last = info["last_token_usage"];
    if (!last.is_object()) return;
    const int64_t in = num(last, "input_tokens");
    const int64_t cached = num(last, "cached_input_tokens");
    const int64_t out = num(last, "output_tokens");
    if (base::SatAdd(in, out) < 1) return;
    t_.Context = TranscriptContext{.Used = base::SatAdd(in, out),
                                   .Window = num(info, "model_context_window"),
                                   .Parts = {{"Cached", cached}, {"New this turn", std::max<int64_t>(0, base::SatSub(in, cached))}, {"Reply", out}},
                                   .Source = "codex",
                                   .Breakdown = {},
                                   .At = std::string(ts)};
  }

  Transcript t_;
  int64_t after_;
  int limit_;
  int64_t count_ = 0;
  size_t total_ = 0;
  bool full_ = false;
  std::map<std::string, std::string> tools_;
  std::string last_model_;
  std::string answer_model_;
  bool answer_1m_ = false;      // answer_model_ holds "[1m]"
  bool answer_claude_ = false;  // answer_model_ begins with "claude"
  bool change_reported_ = false;
  bool change_by_command_ = false;
  bool one_million_ = false;
  std::string pending_;
  std::vector<ContextPart> breakdown_;
};

}  // namespace

std::string ShortTokens(int64_t n) {
  auto trim = [](std::string s) {
    if (base::HasSuffix(s, ".0")) s.resize(s.size() - 2);
    return s;
  };
  if (n > 999999) return trim(fmt::format("{:.1f}", static_cast<double>(n) / 1e6)) + "M";
  if (n < 1000) return std::to_string(n);
  return trim(fmt::format("{:.1f}", static_cast<double>(n) / 1e3)) + "k";
}

std::string CutText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // Masked whole before the cut: the item reaches the relay masked, and a
  // token that ran past the cut would leave a head too short for the mask
  // to know it there.
  const std::string masked = secretmask::Mask(text).text;
  if (masked.size() <= n) return masked;
  const size_t cut = base::CharStart(masked, n);
  return fmt::format("{}… [truncated {} bytes]", std::string_view(masked).substr(0, cut), masked.size() - cut);
}

namespace {

// One line into the parser: read lazily when the lazy reader takes it (or
// never, with `whole`), else decoded whole; a line that is not a JSON
// object is passed over. `read` is the line as the lazy reader has already
// read it, if it has.
void readLine(transcriptParser& p, std::string_view raw, bool codex, bool whole,
              const linejson::Doc* read = nullptr) {
  if (!whole) {
    thread_local linejson::Doc doc;
    if (read != nullptr || doc.Read(raw)) {
      const linejson::Value line = read != nullptr ? read->root() : doc.root();
      if (!line.is_object()) return;
      if (codex) {
        p.Codex(line);
      } else {
        p.Claude(line);
      }
      return;
    }
  }
  if (auto line = base::Unmarshal(raw); line && line->is_object()) {
    if (codex) {
      p.Codex(*line);
    } else {
      p.Claude(*line);
    }
  }
}

// Where reading a conversation again can begin: the parser's state at the
// end of a whole line. Conversation files only grow, so a later read of the
// same file starts at the latest mark at or before what it asks for instead
// of at the first byte; a stream that follows a growing file reads only
// what was added.
struct Mark {
  int64_t offset = 0;
  transcriptParser state;
};

struct Resume {
  std::string agent;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file's first bytes when the marks were taken: a file written anew
  // under the same name no longer begins with them.
  std::string head;
  // The bytes just before `end`, which a file that only grew still holds.
  std::string seam;
  // Marks about `spacing` items apart, in file order.
  std::vector<Mark> marks;
  int64_t spacing = 0;
  // The end of the last whole line read.
  Mark end;
  // Changes whenever the entry is made anew.
  uint64_t generation = 0;
  size_t bytes = 0;
  uint64_t used = 0;
};

// What one read takes from the kept marks: copies of the two it may start
// from, and where the kept ones end.
struct Plan {
  uint64_t generation = 0;  // 0: nothing kept for this file
  std::optional<Mark> start;
  std::optional<Mark> end;
  int64_t marked_to = 0;
  int64_t last_marked = 0;
  int64_t spacing = 0;
};

constexpr size_t kHeadCheck = 512;
constexpr int64_t kSeam = 64;
constexpr size_t kMarksPerFile = 256;
constexpr int64_t kMarkEvery = 1024;  // items between marks at first
constexpr size_t kResumeBudget = size_t{64} << 20;

std::mutex g_resume_mu;
std::map<std::string, Resume> g_resume;
size_t g_resume_bytes = 0;
uint64_t g_resume_tick = 0;
uint64_t g_resume_generation = 0;

// The bytes before `offset` that the seam check compares.
std::string seamAt(int fd, int64_t offset) {
  const int64_t from = std::max<int64_t>(0, offset - kSeam);
  auto got = lines::readAt(fd, from, static_cast<size_t>(offset - from));
  return got ? *got : std::string();
}

size_t bytesOf(const std::string& path, const Resume& r) {
  size_t n = path.size() + r.head.size() + r.seam.size() + r.end.state.Bytes();
  for (const auto& m : r.marks) n += m.state.Bytes();
  return n;
}

// The plan for a read of `path` after `after`, when what is kept still
// describes the open file: the same file, grown or as it was, beginning
// and ending its known part as before.
Plan planFor(const std::string& path, std::string_view agent, int fd, const struct stat& st, std::string_view head,
             int64_t after) {
  std::string seam;
  int64_t end_offset = 0;
  {
    std::lock_guard lock(g_resume_mu);
    auto it = g_resume.find(path);
    if (it == g_resume.end()) return {};
    const Resume& k = it->second;
    if (k.agent != agent || k.dev != st.st_dev || k.ino != st.st_ino || k.end.offset > st.st_size ||
        !head.starts_with(k.head)) {
      return {};
    }
    seam = k.seam;
    end_offset = k.end.offset;
  }
  // The seam is read without the lock; the entry is looked up again after.
  if (seamAt(fd, end_offset) != seam) return {};
  std::lock_guard lock(g_resume_mu);
  auto it = g_resume.find(path);
  if (it == g_resume.end() || it->second.end.offset != end_offset || it->second.seam != seam) return {};
  Resume& k = it->second;
  k.used = ++g_resume_tick;
  Plan p{.generation = k.generation,
         .start = std::nullopt,
         .end = k.end,
         .marked_to = k.marks.empty() ? 0 : k.marks.back().offset,
         .last_marked = k.marks.empty() ? 0 : k.marks.back().state.Count(),
         .spacing = k.spacing};
  if (k.end.state.Count() <= after) {
    p.start = k.end;
  } else {
    for (auto m = k.marks.rbegin(); m != k.marks.rend(); ++m) {
      if (m->state.Count() <= after) {
        p.start = *m;
        break;
      }
    }
  }
  return p;
}

// Keeps what a read learned: its new marks after those kept (or in their
// place when the entry is not the one the read planned from) and the end
// of its last whole line.
void keep(const std::string& path, std::string_view agent, const struct stat& st, std::string head,
          std::string seam, uint64_t generation, std::vector<Mark> fresh, Mark end) {
  std::lock_guard lock(g_resume_mu);
  auto it = g_resume.find(path);
  if (it == g_resume.end() || generation == 0 || it->second.generation != generation) {
    if (it != g_resume.end()) {
      g_resume_bytes -= it->second.bytes;
      g_resume.erase(it);
    }
    Resume r{.agent = std::string(agent),
             .dev = st.st_dev,
             .ino = st.st_ino,
             .head = {},
             .seam = {},
             .marks = {},
             .spacing = kMarkEvery,
             .end = Mark{0, end.state},
             .generation = ++g_resume_generation,
             .bytes = 0,
             .used = 0};
    it = g_resume.emplace(path, std::move(r)).first;
  }
  Resume& r = it->second;
  g_resume_bytes -= r.bytes;
  for (auto& m : fresh) {
    if (r.marks.empty() || m.offset > r.marks.back().offset) r.marks.push_back(std::move(m));
  }
  r.end = std::move(end);
  r.head = std::move(head);
  r.seam = std::move(seam);
  r.bytes = bytesOf(path, r);
  // Past its budget every other mark goes and the spacing doubles.
  while (!r.marks.empty() && (r.marks.size() > kMarksPerFile || r.bytes > kResumeBudget / 4)) {
    std::vector<Mark> kept;
    for (size_t i = 1; i < r.marks.size(); i += 2) kept.push_back(std::move(r.marks[i]));
    r.marks = std::move(kept);
    r.spacing *= 2;
    r.bytes = bytesOf(path, r);
  }
  if (r.bytes > kResumeBudget / 4) {  // a state this large is rebuilt rather than held
    g_resume.erase(it);
    return;
  }
  r.used = ++g_resume_tick;
  g_resume_bytes += r.bytes;
  // The files read least lately go first.
  while (g_resume_bytes > kResumeBudget && g_resume.size() > 1) {
    auto oldest = std::min_element(g_resume.begin(), g_resume.end(),
                                   [](const auto& x, const auto& y) { return x.second.used < y.second.used; });
    g_resume_bytes -= oldest->second.bytes;
    g_resume.erase(oldest);
  }
}

}  // namespace

Transcript ReadTranscript(const std::string& path, std::string_view agent, int64_t after, int limit) {
  if (after < 0) after = 0;
  if (limit < 1 || limit > kMaxPageItems) limit = kMaxPageItems;
  const bool codex = agent == "codex";
  auto fd = lines::openConversation(path);
  if (!fd) {
    transcriptParser empty(agent, after, limit);
    Transcript t = empty.Take();
    t.ReadError = fd.error();
    return t;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) st = {};
  const size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  auto head_read = lines::readAt(fd->get(), 0, std::min(kHeadCheck, size));
  const std::string head = head_read ? *head_read : std::string();
  Plan plan = planFor(path, agent, fd->get(), st, head, after);
  if (plan.spacing == 0) plan.spacing = kMarkEvery;

  // The page starts at the latest mark at or before its first item.
  transcriptParser page(agent, after, limit);
  int64_t from = 0;
  if (plan.start) {
    page = std::move(plan.start->state);
    page.Page(after, limit);
    from = plan.start->offset;
  }

  // Reading: marks are taken past the last one kept, and the state before
  // a last line without its line feed is what the next read starts from.
  int64_t last_marked = plan.last_marked;
  std::vector<Mark> fresh;
  std::optional<Mark> torn;
  int64_t whole_end = from;
  const auto visitor = [&](transcriptParser& p, bool stop_when_full) {
    return [&, stop_when_full](std::string_view raw, int64_t end, const linejson::Doc* doc) {
      if (end < 0) torn = Mark{whole_end, p};
      if (!raw.empty()) readLine(p, raw, codex, false, doc);
      if (end >= 0) {
        whole_end = end;
        if (end > plan.marked_to && p.Count() - last_marked >= plan.spacing) {
          fresh.push_back(Mark{end, p});
          fresh.back().state.Page(0, 1);
          last_marked = p.Count();
        }
      }
      return !(stop_when_full && p.Full());
    };
  };
  const auto end_of_file = static_cast<int64_t>(size);
  auto read = lines::eachLineAhead(fd->get(), path, from, end_of_file, kMaxTranscriptLine, visitor(page, true));
  // The model and the context are those at the file's end: a page that
  // ended early reads on, from the last whole line known when that lies
  // further.
  transcriptParser* at_end = &page;
  std::optional<transcriptParser> rest;
  if (read && page.Full()) {
    int64_t rest_from = whole_end;
    if (plan.end && plan.end->offset > whole_end) {
      rest.emplace(std::move(plan.end->state));
      rest_from = plan.end->offset;
      whole_end = plan.end->offset;
    } else {
      rest.emplace(page);
    }
    rest->Page(INT64_MAX, 1);
    read = lines::eachLineAhead(fd->get(), path, rest_from, end_of_file, kMaxTranscriptLine, visitor(*rest, false));
    at_end = &*rest;
  }
  if (read) {
    Mark end = torn ? std::move(*torn) : Mark{whole_end, *at_end};
    end.state.Page(0, 1);
    const int64_t end_offset = end.offset;
    keep(path, agent, st, head.substr(0, std::min(head.size(), static_cast<size_t>(end_offset))),
         seamAt(fd->get(), end_offset), plan.generation, std::move(fresh), std::move(end));
  }
  Transcript t = page.Take();
  if (rest) {
    const Transcript& whole = rest->Peek();
    t.Model = whole.Model;
    t.Context = whole.Context;
    if (t.Project.empty()) t.Project = whole.Project;
  }
  if (!read) t.ReadError = read.error();
  return t;
}

void ForgetTranscriptReads() {
  std::lock_guard lock(g_resume_mu);
  g_resume.clear();
  g_resume_bytes = 0;
}

Transcript ReadTranscriptWhole(const std::string& path, std::string_view agent, int64_t after, int limit) {
  if (after < 0) after = 0;
  if (limit < 1 || limit > kMaxPageItems) limit = kMaxPageItems;
  const bool codex = agent == "codex";
  transcriptParser p(agent, after, limit);
  auto fd = lines::openConversation(path);
  if (!fd) {
    Transcript t = p.Take();
    t.ReadError = fd.error();
    return t;
  }
  auto read = lines::eachLineFrom(fd->get(), path, 0, kMaxTranscriptLine, [&](std::string_view raw, int64_t) {
    if (!raw.empty()) readLine(p, raw, codex, true);
    return true;
  });
  Transcript t = p.Take();
  if (!read) t.ReadError = read.error();
  return t;
}

namespace {

constexpr auto kItemFields = base::JsonFields(
    base::Key("seq", &TranscriptItem::Seq), base::Key("kind", &TranscriptItem::Kind),
    base::Key("text", &TranscriptItem::Text), base::OmitEmpty("tool", &TranscriptItem::Tool),
    base::OmitEmpty("at", &TranscriptItem::At), base::OmitEmpty("event", &TranscriptItem::Event));
constexpr auto kPartFields =
    base::JsonFields(base::Key("name", &ContextPart::Name), base::Key("tokens", &ContextPart::Tokens));
constexpr auto kContextFields = base::JsonFields(
    base::Key("used", &TranscriptContext::Used), base::OmitEmpty("window", &TranscriptContext::Window),
    base::OmitEmpty("parts", &TranscriptContext::Parts), base::Key("source", &TranscriptContext::Source),
    base::OmitEmpty("breakdown", &TranscriptContext::Breakdown), base::OmitEmpty("at", &TranscriptContext::At));

}  // namespace

base::Json ToJSON(const ContextPart& p) { return base::EncodeFields(p, kPartFields); }

base::Json TranscriptItemJSON(const TranscriptItem& item) { return base::EncodeFields(item, kItemFields); }

base::Json TranscriptContextJSON(const TranscriptContext& ctx) {
  return base::EncodeFields(ctx, kContextFields);
}

}  // namespace qvl::journal
