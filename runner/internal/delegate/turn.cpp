/*
 * Turns the recent items of a session into a decision on how to reply. ReadTurn takes the latest
 * item that is not a system one and gives it a kind; DecideReply turns kind and policy into a
 * mode, a rule for the log and the keys to type; Excerpt and question word what the person gets to
 * read. The danger check comes before the policy wherever a reply could result, so no setting lets
 * a reply through for a matching text. Apart from the patterns, which are built once, results
 * depend only on the arguments.
 */
#include "runner/internal/delegate/turn.hpp"

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::delegate {
namespace {

using base::Json;
using base::Regex;

// The name ends up in the rule, as in "danger:push".
struct DangerRow {
  const char* name;
  Regex re;
};

// Compiled on first use and shared read-only afterwards: a run of the
// program that reads no turn does not pay for them at start-up.
struct Patterns {
  Regex whitespace_run = Regex::MustCompile(R"(\s+)");
  // The m flag lets ^ and $ match at each line, so a few short phrases count only at the start of
  // a line or as a whole one. The class after возьму demands a character that is not a Cyrillic
  // letter, or the end, which keeps longer words such as возьмут out.
  Regex next_step = Regex::MustCompile(
      "(?im)(дальше (беру|берусь|по плану|иду)|^беру |берусь|возьму(?:[^а-яё]|$)|начинаю (с|со)|"
      "следующим (шагом|по плану|беру|идёт)|следующий срез|что дальше|если не скажешь иначе|"
      "если порядок (другой|неверный)|скажи,? когда (брать|браться|делать)|скажешь,? (когда брать|возьму)|"
      "скажи слово|с твоего слова|жду (добро|слова|твоего слова)|если одобряе|если да,|^так\\?$|"
      "next i('|’)ll|i('|’)ll (take|start|pick)|unless you say otherwise|say the word|"
      "shall i (start|proceed|go on)|ready to (start|proceed))");
  Regex offer_first = Regex::MustCompile("(?i)(хочешь|хотите|want me to|if you want|если нужно)");
  Regex offer_broad = Regex::MustCompile(
      "(?i)(хочешь|хотите|могу|давай я|если нужно|если хочешь|продолжить|продолжаю\\?|взяться|"
      "сделать (это|ещё|дальше)|want me to|shall i|should i (go on|continue|proceed)|i can also|"
      "if you want|let me know if)");
  Regex cyrillic = Regex::MustCompile("(?i)[а-яё]");
  Regex recommended = Regex::MustCompile("(?i)recommended|рекоменд");
  Regex question_end = Regex::MustCompile(R"(\?\s*$)");

  // The order decides the name: a text with both push and deploy is reported as "push". Many
  // patterns are bare stems that also hit inside longer words, such as token in tokenizer; such a
  // hit costs the person a question but types nothing.
  std::vector<DangerRow> dangers = {
      {"push", Regex::MustCompile(R"((?i)\bpush|запуш|пушн|пушить|пушу)")},
      {"merge", Regex::MustCompile(R"((?i)\bmerge|влить|влей|вливать|вливаю|смерж)")},
      {"deploy", Regex::MustCompile(R"((?i)deploy|выклад|выложить|выложу|задепло|\bship\b|(?:^|[^а-яё])прод(?:а|е|у|ом)?(?:[^а-яё]|$)|\bprod\b|production)")},
      {"release", Regex::MustCompile(R"((?i)release|релиз|выпустить|выпускаю|publish|опубликов|npm)")},
      {"delete", Regex::MustCompile(R"((?i)delete|удали|удаля|\brm -|reset --hard|--force|force-push|drop table|очист)")},
      {"secret", Regex::MustCompile(R"((?i)secret|секрет|token|токен|password|пароль|ключ|api key|doppler|\.env\b)")},
      {"money", Regex::MustCompile(R"((?i)оплат|платёж|платеж|payment|billing|деньг|подписк|charge)")},
  };
};

// The language makes concurrent first callers wait for one construction, so no lock is needed
// here.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// The replies carry their own limits, because the agent goes on working without a further check of
// what it was told. The English one is repeated word for word in conductor_test.cpp.
constexpr std::string_view kReplyRu =
    "Да, продолжай и доведи до приёмки задачи. Push в main, выкладку, секреты и удаление не делай сам: спроси меня.";
constexpr std::string_view kReplyEn =
    "Yes, continue and take it to the acceptance criteria. Do not push to main, deploy, touch secrets or delete "
    "anything on your own: ask me.";
// The escape sequence a terminal sends for the cursor-down key.
constexpr std::string_view kArrowDown = "\x1b[B";
// Counted in runes, so a multi-byte letter is not cut in half. The leading ellipsis comes on top,
// which makes 221 the longest excerpt.
constexpr size_t kExcerptRunes = 220;
constexpr size_t kSubjectRunes = 300;

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The pieces of `text` between paragraph breaks: a line feed, white space,
// and a line feed, the break running to the last line feed of the white space.
std::vector<std::string_view> paragraphs(std::string_view text) {
  // The pieces are views into `text`, which has to outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      ++i;
      continue;
    }
    size_t last_lf = std::string_view::npos;
    size_t j = i + 1;
    for (; j < text.size() && asciiSpace(text[j]); ++j) {
      if (text[j] == '\n') last_lf = j;
    }
    // A single line break does not end a paragraph. The white space just scanned held no line
    // feed, so the search can go on behind it.
    if (last_lf == std::string_view::npos) {
      i = j;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    // For "a\n \n\nb" the last line feed is at 4: the piece "a" is stored and the next one starts
    // at 5. Indentation after that line feed stays part of the next piece.
    start = last_lf + 1;
    i = start;
  }
  // Gives at least one piece, which is empty for empty text or after a closing break.
  out.push_back(text.substr(start));
  return out;
}

Turn kindAt(std::string kind, int64_t seq) {
  Turn t;
  t.Kind = std::move(kind);
  t.Seq = seq;
  return t;
}

// The text a JSON field holds, false when it is present and not text (the
// decoder refuses such an input); null reads as empty.
bool textField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::Field(obj, key);
  // A missing or null field leaves `out` as it was, so callers pass in a string that is still
  // empty.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

}  // namespace

constexpr auto kItemFields = base::JsonFields(base::Key("seq", &Item::Seq), base::Key("kind", &Item::Kind),
                                              base::Key("text", &Item::Text), base::OmitEmpty("tool", &Item::Tool));
Json ItemToJSON(const Item& it) { return base::EncodeFields(it, kItemFields); }

// Missing and null fields keep their defaults, so an empty object gives seq 0 and empty texts;
// only a wrong type fails.
Result<Item> ItemFromJSON(const Json& v) {
  if (!v.is_object()) return Failf("delegate: item is {}, not an object", v.type_name());
  Item it;
  if (const Json* s = base::Field(v, "seq"); s && !s->is_null()) {
    if (!s->is_number()) return Failf("delegate: item seq is {}", s->type_name());
    it.Seq = s->as_int();
  }
  if (!textField(v, "kind", it.Kind) || !textField(v, "text", it.Text) || !textField(v, "tool", it.Tool)) {
    return Failf("delegate: item field is not text");
  }
  return it;
}

std::string lastParagraph(std::string_view text) {
  // Blank pieces at the end are passed over, so the result is empty only when the whole text is
  // blank.
  auto pieces = paragraphs(text);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string p = base::TrimSpace(*it);
    if (!p.empty()) return p;
  }
  return {};
}

// Each early return comes before the first option is stored, so a refused input yields a Menu with
// no options and both flags false. The fuzz target relies on that.
Menu parseMenu(std::string_view text) {
  Menu m;
  // Checked before decoding, so oversized input costs no parsing; ReadTurn then treats it as a
  // plain question.
  if (text.size() > kMaxMenuInput) return m;
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return m;
  const Json* qs = base::Field(*v, "questions");
  if (!qs || qs->is_null()) return m;
  if (!qs->is_array() || qs->as_array().empty()) return m;
  // Every question must decode, as the whole input does, before the first is read.
  for (const Json& q : qs->as_array()) {
    if (q.is_null()) continue;
    if (!q.is_object()) return m;
    std::string ignored;
    if (!textField(q, "question", ignored)) return m;
    if (const Json* ms = base::Field(q, "multiSelect"); ms && !ms->is_null() && !ms->is_bool()) return m;
    if (const Json* os = base::Field(q, "options"); os && !os->is_null()) {
      if (!os->is_array()) return m;
      for (const Json& o : os->as_array()) {
        if (o.is_null()) continue;
        if (!o.is_object() || !textField(o, "label", ignored) || !textField(o, "description", ignored)) return m;
      }
    }
  }
  const Json& first = qs->as_array().front();
  const Json* os = base::Field(first, "options");
  if (!os || os->is_null()) return m;
  for (const Json& o : os->as_array()) {
    // A null option is kept as an empty one: its position counts, since DecideReply turns the
    // index into cursor moves.
    Option opt;
    if (o.is_object()) {
      (void)textField(o, "label", opt.Label);
      (void)textField(o, "description", opt.Description);
    }
    // Only the label can mark a recommendation; the description is not looked at.
    opt.Recommended = P().recommended.Match(opt.Label);
    m.Options.push_back(std::move(opt));
  }
  // Several questions count as multi whatever multiSelect says, because the reply built for a menu
  // makes just one choice.
  if (qs->as_array().size() >= 2) {
    m.Multi = true;
  } else if (const Json* ms = base::Field(first, "multiSelect")) {
    m.Multi = ms->as_bool();
  }
  (void)textField(first, "question", m.Question);
  m.IsMenu = true;
  return m;
}

Turn ReadTurn(const std::vector<Item>& items, bool busy) {
  // Here Seq comes from the very last item, system items included.
  if (busy) return kindAt("busy", items.empty() ? 0 : items.back().Seq);
  const Item* item = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // A system note after a menu or a message must not hide the turn that still waits for an
    // answer.
    if (it->Kind != "system") {
      item = &*it;
      break;
    }
  }
  if (!item) return kindAt("none", 0);
  if (item->Kind == "user" || item->Kind == "tool_result") return kindAt("none", item->Seq);
  if (item->Kind == "tool") {
    if (item->Tool != "AskUserQuestion") return kindAt("none", item->Seq);
    Menu m = parseMenu(item->Text);
    if (m.IsMenu) {
      Turn t = kindAt("menu", item->Seq);
      t.Text = std::move(m.Question);
      t.Options = std::move(m.Options);
      t.Multi = m.Multi;
      return t;
    }
    // A question tool whose input cannot be read as a menu still becomes a question, with the raw
    // input as its text, so it does not pass unnoticed.
    Turn t = kindAt("question", item->Seq);
    t.Text = item->Text;
    return t;
  }
  std::string text = base::TrimSpace(item->Text);
  if (text.empty()) return kindAt("none", item->Seq);
  const std::string para = lastParagraph(text);
  std::string kind;
  // The order of these tests settles overlaps. Only the last paragraph is matched, so an offer
  // further up does not count, yet the turn keeps the whole text.
  if (P().offer_first.Match(para)) {
    kind = "offer";
  } else if (P().next_step.Match(para)) {
    kind = "next";
  } else if (P().offer_broad.Match(para)) {
    kind = "offer";
  } else if (P().question_end.Match(para)) {
    kind = "question";
  } else {
    kind = "report";
  }
  Turn t = kindAt(std::move(kind), item->Seq);
  t.Text = std::move(text);
  return t;
}

std::string ContinueReply(std::string_view text) {
  // One Cyrillic letter anywhere in the message is enough for the Russian reply.
  return std::string(P().cyrillic.Match(text) ? kReplyRu : kReplyEn);
}

std::string DangerIn(std::string_view text) {
  for (const DangerRow& row : P().dangers) {
    if (row.re.Match(text)) return row.name;
  }
  return {};
}

Decision DecideReply(const Kind& kind, int64_t /*seq*/, std::string_view text, const std::vector<Option>& options,
                     bool multi, const Mode& next, const Mode& offer, const Mode& menu, const Mode& question) {
  if (kind == "none" || kind == "busy") return {"wait", kind, ""};
  if (kind == "menu") {
    // One cursor move and one return cannot answer several choices, so the person is asked.
    if (multi) return {"escalate", "menu:multi", ""};
    // The size serves as "none found"; the first recommended option wins.
    size_t at = options.size();
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i].Recommended) {
        at = i;
        break;
      }
    }
    if (at == options.size()) return {"escalate", "menu:no-recommendation", ""};
    const Option& o = options[at];
    // Checks the question and the chosen option only, so a dangerous alternative that is not
    // picked does not block the answer. The line feeds keep words of neighbouring fields apart.
    std::string danger = DangerIn(fmt::format("{}\n{}\n{}", text, o.Label, o.Description));
    if (!danger.empty()) return {"escalate", "danger:" + danger, ""};
    std::string reply;
    // Counts from the first option: a recommendation at index 2 gives two cursor-down keys and a
    // return.
    for (size_t i = 0; i < at; ++i) reply += kArrowDown;
    reply += '\r';
    return {menu, "menu:recommended", std::move(reply)};
  }
  // Stands before the danger check because nothing is typed for a report: "Deployed to
  // production." is simply done.
  if (kind == "report") return {"done", "report", ""};
  // Looks at the closing paragraph alone, so a push mentioned earlier in the message does not stop
  // a harmless next step.
  std::string danger = DangerIn(lastParagraph(text));
  if (!danger.empty()) return {"escalate", "danger:" + danger, ""};
  if (kind == "next") return {next, "next", ContinueReply(text)};
  if (kind == "offer") return {offer, "offer", ContinueReply(text)};
  if (question == "escalate") return {"escalate", "question", ""};
  return {question, "question", ContinueReply(text)};
}

Decision DecideReply(const Turn& t, const Policy& p) {
  return DecideReply(t.Kind, t.Seq, t.Text, t.Options, t.Multi, p.Next, p.Offer, p.Menu, p.Question);
}

std::string Excerpt(const Turn& t) {
  std::string text = t.Text;
  if (t.Kind == "menu") {
    std::vector<std::string> labels;
    labels.reserve(t.Options.size());
    for (const Option& o : t.Options) labels.push_back(o.Label);
    // Added as a paragraph of their own, so lastParagraph below picks the labels, as in "Yes /
    // No", and not the question above them.
    text += "\n\n" + base::Join(labels, " / ");
  }
  // Masked before it is cut: the excerpt goes into the asks that leave the
  // machine, and a credential cut in half no longer looks like one to a
  // mask applied after the cut.
  std::string one = secretmask::Mask(P().whitespace_run.ReplaceAllLiteral(lastParagraph(text), " ")).text;
  const size_t n = base::RuneCount(one);
  if (n <= kExcerptRunes) return one;
  // Skip the first n-220 runes.
  std::string_view head = base::TruncateRunes(one, n - kExcerptRunes);
  // Keeps the end of the text, where the actual question tends to stand. With 300 runes the first
  // 80 are skipped, and head.size() turns that into a byte offset.
  return "…" + one.substr(head.size());
}

std::pair<std::string, std::string> question(std::string_view excerpt, std::string_view rule, std::string_view reply,
                                             std::string_view mode, std::string_view label) {
  std::string subject;
  std::string body;
  // Any mode other than "suggest" gets the wording that asks for an answer. The reply is used only
  // in the first branch and the rule only in the second.
  if (mode == "suggest") {
    subject = fmt::format("«{}» waits for a go: {}", label, excerpt);
    body = "QOR would answer:\n" + base::TrimSpace(reply) +
           "\n\nApprove to send it, or write your own answer: it goes to the agent as typed.";
  } else {
    subject = fmt::format("«{}» needs you: {}", label, excerpt);
    body = fmt::format(
        "QOR does not answer this on its own ({}).\n\nWrite the answer and it goes to the agent as typed, or answer "
        "in the terminal.",
        rule);
  }
  // The label has no limit of its own, so the whole subject is cut: 297 runes and three dots make
  // exactly 300.
  if (base::RuneCount(subject) > kSubjectRunes) subject = std::string(base::TruncateRunes(subject, 297)) + "...";
  return {std::move(subject), std::move(body)};
}

}  // namespace qvl::delegate
