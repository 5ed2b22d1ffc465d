// One-shot answers: `qvl -p "<question>"` answers one question in one turn,
// with no person to ask: the allow gate permits exactly the classes of
// `--allow`, and every decision is reported on the note writer.
#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/code/code.hpp"
#include "runner/internal/agent/code/halt.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/session/text.hpp"

namespace qvl::code {

namespace {

class Discard : public term::Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

std::string ClassOf(std::string_view item) {
  const std::string v = base::ToLower(base::TrimSpace(item));
  if (v == "edit" || v == "write") return "write";
  if (v == "run" || v == "command") return "run";
  return "";
}

void SayWhatWasLeftOut(term::Writer& note, const std::vector<std::string>& values,
                       const std::vector<std::string>& left) {
  const auto prefixes = tools::SplitPrefixes(values);
  if (prefixes.empty()) return;
  const std::string joined = base::Join(prefixes, ", ");
  if (left.empty()) {
    (void)note.Write(fmt::format("without-tools {}: nothing in this turn begins with that, so the turn is unchanged\n", joined));
  } else {
    (void)note.Write(fmt::format("without-tools {}: left out of this turn: {}\n", joined, base::Join(left, ", ")));
  }
}

// The tools of this turn: the standard ones and those it was given, less
// those --without-tools names; says on `note` what that left out.
tools::ToolList TurnTools(const OneShotOptions& o, term::Writer& note) {
  tools::ToolList all = tools::StandardTools();
  for (const auto& t : o.Tools) all.push_back(t);
  auto split = tools::WithoutTools(all, o.Without);
  SayWhatWasLeftOut(note, o.Without, split.second);
  return std::move(split.first);
}

bool IsJSON(std::string_view format) { return base::EqualFold(base::TrimSpace(format), "json"); }

// Writes what it is given through the visible filter. Each write is a
// whole text (an answer, a line), never a piece of one.
class VisibleWriter : public term::Writer {
 public:
  explicit VisibleWriter(term::Writer& inner) : inner_(inner) {}
  Result<size_t> Write(std::string_view data) override {
    auto w = inner_.Write(term::Visible(data));
    if (!w) return w;
    return data.size();
  }

 private:
  term::Writer& inner_;
};

int EstimateOnly(term::Writer& answer, term::Writer& note, const OneShotOptions& o) {
  std::vector<message::Message> msgs = {message::Message::Text(message::kSystem, session::SystemPrompt(o.Root)),
                                        message::Message::Text(message::kUser, o.Question)};
  const tools::ToolList kept = TurnTools(o, note);
  std::vector<message::ToolDef> defs;
  base::Json names = base::Json::array();
  for (const auto& t : kept) {
    defs.push_back(t->Schema());
    names.as_array().push_back(base::Json(t->Name()));
  }
  const int64_t in = session::EstimateTokens(msgs, defs);
  if (IsJSON(o.Format)) {
    base::Json j = {{"model", o.ModelName},
                    {"inputTokensEstimate", in},
                    {"maxOutputTokens", 16000},
                    {"estimated", true},
                    {"tools", names}};
    if (auto w = answer.Write(base::MarshalIndent(j) + "\n"); !w) {
      (void)note.Write(fmt::format("could not write the estimate: {}\n", w.error().Message()));
      return 1;
    }
    return 0;
  }
  if (auto w = answer.Write(fmt::format("~{} tokens in, up to {} out\n", in, 16000)); !w) {
    (void)note.Write(fmt::format("could not write the estimate: {}\n", w.error().Message()));
    return 1;
  }
  return 0;
}

}  // namespace

std::pair<std::string, bool> ValidAllow(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    for (const auto& item : base::Split(v, ",")) {
      if (ClassOf(item).empty()) return {item, false};
    }
  }
  return {"", true};
}

std::set<std::string> ClassSet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const auto& v : values) {
    for (const auto& item : base::Split(v, ",")) {
      if (std::string c = ClassOf(item); !c.empty()) out.insert(c);
    }
  }
  return out;
}

int OneShot(term::Writer& answer_out, term::Writer& note_out, const OneShotOptions& o) {
  if (o.Estimate) return EstimateOnly(answer_out, note_out, o);
  // The answer, the model's error texts and the effects it named reach a
  // terminal or a script's log: each through the visible filter, so a
  // model cannot write to the clipboard or retitle the window. JSON comes
  // out escaped already.
  VisibleWriter visible_answer(answer_out);
  VisibleWriter note(note_out);
  term::Writer& answer = IsJSON(o.Format) ? answer_out : visible_answer;
  gate::AllowGate allow(ClassSet(o.Allow), &note);
  const tools::ToolList kept = TurnTools(o, note);
  Discard discard;
  session::Session s;
  s.Root = o.Root;
  s.Model = o.Model;
  s.Gate = &allow;
  s.Halted = StopSentence;
  s.Tools = kept;
  s.Out = &discard;
  s.ModelName = o.ModelName;
  auto turn = s.Turn(Context::Background(), o.Question);
  const std::string text = session::LastAssistantText(s.Conversation());
  if (!IsJSON(o.Format)) {
    if (!turn) {
      (void)note.Write(turn.error().Message() + "\n");
      return 1;
    }
    // A script reading the answer must not take a failed write for an
    // empty answer.
    if (!text.empty()) {
      if (auto w = answer.Write(text + "\n"); !w) {
        (void)note.Write(fmt::format("could not write the answer: {}\n", w.error().Message()));
        return 1;
      }
    }
    return 0;
  }
  base::Json j = base::Json::object();
  auto& obj = j.as_object();
  obj.emplace_back("answer", base::Json(text));
  obj.emplace_back("effects", base::Json(allow.Seen()));
  obj.emplace_back("inputTokens", base::Json(s.InTokens()));
  obj.emplace_back("outputTokens", base::Json(s.OutTokens()));
  if (s.CacheRead() != 0) obj.emplace_back("cacheReadTokens", base::Json(s.CacheRead()));
  if (s.CacheWrite() != 0) obj.emplace_back("cacheCreationTokens", base::Json(s.CacheWrite()));
  obj.emplace_back("requests", base::Json(s.Rounds()));
  std::string model = o.ModelNow ? o.ModelNow() : o.ModelName;
  if (base::HasPrefix(model, "claude/") && base::HasPrefix(s.ModelName, "claude/")) model = s.ModelName;
  if (!model.empty()) obj.emplace_back("model", base::Json(model));
  if (!turn) obj.emplace_back("error", base::Json(turn.error().Message()));
  if (auto w = answer.Write(base::MarshalIndent(j) + "\n"); !w) {
    (void)note.Write(fmt::format("could not write the answer: {}\n", w.error().Message()));
    return 1;
  }
  return turn ? 0 : 1;
}

}  // namespace qvl::code
