/*
 * Runs the search rounds for one question, with the text helpers they rely on. Ask takes its first
 * queries from firstQueries, sends them to the retriever, gathers the chunks it has not seen, and
 * hands the whole found set to nextQueries until a stop condition is met. TopChunks then narrows
 * that set, and the answerer gets the narrowed chunks with the memory text. ParseQueries turns a
 * model's reply into queries, while FallbackQueries and TermQueries make them without a model. The
 * sets of seen keys and asked queries are local to Ask, so they link the rounds of one call and
 * nothing else.
 */
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/memory/rag/rag.hpp"

namespace qvl::rag {

namespace {

using base::Json;

// The field comments of Options and the usage text in rag.hpp quote these numbers, so they change
// together.
constexpr int kDefaultRounds = 3;
constexpr int kDefaultPerQuery = 8;
constexpr int kDefaultBudget = 16;

int orDefault(int v, int def) { return v > 0 ? v : def; }

constexpr auto kChunkFields = base::JsonFields(
    base::Key("Key", &Chunk::Key), base::Key("Source", &Chunk::Source), base::Key("Title", &Chunk::Title),
    base::Key("Ref", &Chunk::Ref), base::Key("Text", &Chunk::Text), base::Key("Score", &Chunk::Score));
// The member is new_ because new is a C++ keyword; readers of the JSON see plain "new".
constexpr auto kTraceFields = base::JsonFields(
    base::Key("round", &Trace::round), base::Key("queries", &Trace::queries), base::Key("found", &Trace::found),
    base::Key("new", &Trace::new_), base::Key("tokens", &Trace::tokens), base::Key("vector", &Trace::vector),
    base::OmitEmpty("errors", &Trace::errors));
constexpr auto kLoopResultFields = base::JsonFields(
    base::Key("question", &Result::question), base::OmitEmpty("answer", &Result::answer),
    base::Key("chunks", &Result::chunks), base::Key("trace", &Result::trace),
    base::Key("vector_used", &Result::vector_used), base::Key("retrieved_tokens", &Result::retrieved_tokens),
    base::Key("stop_reason", &Result::stop_reason), base::OmitEmpty("memory", &Result::memory));

// A word character of the query cutter: digits, Latin a to z, Cyrillic а to
// я and ё, and the marks that keep paths and identifiers whole.
bool wordRune(char32_t r) {
  if (r >= '0' && r <= '9') return true;
  if (r >= 'a' && r <= 'z') return true;
  if (r >= U'а' && r <= U'я') return true;
  // The letter ё lies outside the а to я range in Unicode, so it needs its own test. Capitals
  // match nothing here, so the text must be lowered first.
  if (r == U'ё') return true;
  return r == '.' || r == '_' || r == '-' || r == '/';
}

// Built on the first call and only read afterwards. The entries are lower case because
// SignificantWords looks up lowered words.
const std::set<std::string, std::less<>>& stopWords() {
  static const std::set<std::string, std::less<>> words = {
      "как", "что", "где", "почему", "зачем", "когда", "это", "для",  "или",  "нет",
      "так", "тут", "the", "and",    "for",   "why",   "how", "what", "where", "when",
      "does", "did", "was", "are",   "this",  "that",  "with", "from", "into"};
  return words;
}

// Drops blank queries and repeats (ignoring letter case), trimming the rest.
std::vector<std::string> clean(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& q : in) {
    std::string t = base::TrimSpace(q);
    if (t.empty()) continue;
    // The lowered form serves only as the key; the first spelling is what stays. From " Reflow",
    // "reflow" and "" only "Reflow" is left.
    if (!seen.insert(base::ToLower(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The text between the first fence and the next one (or the end), without a
// language tag on the fence's own line.
std::string insideFence(std::string_view text) {
  size_t at = text.find("```");
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + 3);
  // The tag line goes before the closing fence is looked for. "```json\n[\"a\"]\n```" gives ["a"],
  // and a one-line "```[\"a\"]```" has no newline, so its content is kept.
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    if (!base::TrimSpace(rest.substr(0, nl)).empty()) rest = rest.substr(nl + 1);
  }
  if (size_t end = rest.find("```"); end != std::string_view::npos) rest = rest.substr(0, end);
  return base::TrimSpace(rest);
}

std::string_view trimLeadingMarks(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    char c = s.front();
    if (c == '-' || c == '*' || c == '.' || c == ' ' || c == '\t' || (c >= '0' && c <= '9')) {
      s.remove_prefix(1);
      continue;
    }
    if (base::HasPrefix(s, "\u2022")) {
      // The bullet U+2022 takes three bytes in UTF-8, so it is removed whole.
      s.remove_prefix(3);
      continue;
    }
    return s;
  }
}

std::string_view trimQuotes(std::string_view s) {
  // The comma counts as a quote so that a line such as "lodLayer", loses both its marks and its
  // separator.
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`' || c == ','; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// The chunks ordered by score, highest first, equal scores in their order.
std::vector<Chunk> byScore(std::vector<Chunk> chunks) {
  // The sort is stable, so chunks with equal scores keep the order of retrieval and the result is
  // repeatable.
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.Score > b.Score; });
  return chunks;
}

}  // namespace

Json ToJSON(const Chunk& c) { return base::EncodeFields(c, kChunkFields); }

Json ToJSON(const Trace& t) { return base::EncodeFields(t, kTraceFields); }

Json ToJSON(const Result& r) { return base::EncodeFields(r, kLoopResultFields); }

std::vector<std::string> SignificantWords(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    // The length is in bytes: "is" is dropped, as is a lone Cyrillic letter of two bytes, while a
    // two-letter Cyrillic word has four and passes.
    if (cur.size() > 2 && !stopWords().contains(cur)) words.push_back(cur);
    cur.clear();
  };
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    // A step of at least one byte guarantees that the loop ends, even if the decoder reports no
    // length.
    if (n == 0) n = 1;
    if (wordRune(r)) {
      cur.append(rest.substr(0, n));
    } else {
      flush();
    }
    rest.remove_prefix(n);
  }
  // The last word has no separator after it, so it must be flushed here or it would be lost.
  flush();
  return words;
}

std::vector<std::string> FallbackQueries(std::string_view question) {
  std::string q = base::TrimSpace(question);
  if (q.empty()) return {};
  std::vector<std::string> out{q};
  std::vector<std::string> words = SignificantWords(q);
  if (words.size() >= 2) {
    std::string joined = base::Join(words, " ");
    // The joined form is added only when it differs from the question. "Why is the map slow" gives
    // itself, then "map slow", then "slow"; "map" has three bytes and is too short to stand alone.
    if (!base::EqualFold(joined, q)) out.push_back(std::move(joined));
  }
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (size_t i = 0; i < words.size() && i < 2; ++i) {
    if (words[i].size() >= 4) out.push_back(words[i]);
  }
  return out;
}

std::vector<std::string> TermQueries(const std::vector<Chunk>& chunks, int n) {
  if (chunks.empty() || n <= 0) return {};
  std::vector<std::string> out;
  for (const auto& c : byScore(chunks)) {
    if (static_cast<int>(out.size()) >= n) break;
    std::string t = base::TrimSpace(c.Title);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<Chunk> TopChunks(std::vector<Chunk> chunks, int budget) {
  std::vector<Chunk> sorted = byScore(std::move(chunks));
  std::set<std::string_view> refs;
  for (const auto& c : sorted) refs.insert(c.Ref);
  // With a single ref the cap equals the budget and so has no effect. With two, at most six chunks
  // come out, even under a budget of 16.
  const int cap = refs.size() >= 2 ? 3 : budget;
  std::map<std::string, int, std::less<>> taken;
  std::vector<Chunk> out;
  for (auto& c : sorted) {
    if (static_cast<int>(out.size()) >= budget) break;
    // The map owns a copy of the ref, so the count survives the move of the chunk below. For
    // budget 4, A scoring 9, 8, 7, 6 and B scoring 5 give A9, A8, A7, B5.
    int& n = taken[c.Ref];
    if (n >= cap) continue;
    ++n;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> ParseQueries(std::string_view text) {
  std::string whole = base::TrimSpace(text);
  if (whole.empty()) return {};
  std::string working = insideFence(whole);
  if (working.empty()) working = whole;
  size_t open = working.find('[');
  // Taking the first '[' and the last ']' lets prose stand around the array, as in: Sure: ["a",
  // "b"] as asked.
  size_t close = working.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto parsed = base::Unmarshal(std::string_view(working).substr(open, close - open + 1));
    if (parsed && parsed->is_array()) {
      std::vector<std::string> list;
      bool all_strings = true;
      for (const auto& e : parsed->as_array()) {
        if (!e.is_string()) {
          all_strings = false;
          break;
        }
        list.push_back(e.as_string());
      }
      // An empty array returns no queries here. Falling through would read "[]" as a line and make
      // it a query. A mixed array such as ["a", 1] does go on to the line reading.
      if (all_strings) return clean(list);
    }
  }
  std::vector<std::string> lines;
  for (const auto& line : base::Split(working, "\n")) {
    std::string t = base::TrimSpace(line);
    // The list marks go first because they hide the quotes: 1. "lodLayer", becomes "lodLayer", and
    // then lodLayer. The view points into t, so it is copied into lines before t goes away.
    std::string_view v = trimQuotes(trimLeadingMarks(t));
    if (!v.empty() && v.size() <= 120) lines.emplace_back(v);
  }
  return clean(lines);
}

std::vector<std::string> Loop::firstQueries(const Context& ctx, std::string_view question) const {
  if (Planner && Planner->Ready()) {
    auto planned = Planner->Plan(ctx, question, {}, 0);
    // A failed or empty first plan falls back to the question's own words, so a planner in trouble
    // does not stop the search before it starts.
    if (planned && !planned->empty()) return *planned;
  }
  return FallbackQueries(question);
}

std::vector<std::string> Loop::nextQueries(const Context& ctx, std::string_view question,
                                           const std::vector<Chunk>& found, int round) const {
  if (Planner && Planner->Ready()) {
    auto planned = Planner->Plan(ctx, question, found, round);
    // Unlike the first round, a failure here is not replaced by other queries; Ask sees an empty
    // list and ends with "planner_done".
    if (!planned) return {};
    return *planned;
  }
  return TermQueries(found, 3);
}

std::string_view Loop::cannotAsk(std::string_view question) const {
  // The views point at string literals, so they stay valid after the call.
  if (question.empty()) return "empty_question";
  if (!Retriever) return "retriever_unavailable";
  return "";
}

Result Loop::Ask(const Context& ctx, std::string_view question_in) const {
  Result res;
  res.question = base::TrimSpace(question_in);
  if (const std::string_view why = cannotAsk(res.question); !why.empty()) {
    res.stop_reason = why;
    return res;
  }
  const int max_rounds = orDefault(Opts.MaxRounds, kDefaultRounds);
  const int per_query = orDefault(Opts.PerQuery, kDefaultPerQuery);
  const int budget = orDefault(Opts.Budget, kDefaultBudget);

  // The found set keeps the first copy of each key, in the order found.
  std::vector<Chunk> found;
  // Both sets span all rounds. A key seen again adds nothing, even with a higher score, and a
  // query differing only in letter case is not sent twice.
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> asked;

  std::vector<std::string> queries = firstQueries(ctx, res.question);
  // The defaults make max_rounds at least 1, so the body runs, and each way out of it sets a stop
  // reason.
  for (int round = 1; round <= max_rounds; ++round) {
    Trace t;
    t.round = round;
    int failures = 0;
    for (const auto& raw : queries) {
      std::string q = base::TrimSpace(raw);
      if (q.empty()) continue;
      if (!asked.insert(base::ToLower(q)).second) continue;
      t.queries.push_back(q);
      auto got = Retriever->Retrieve(ctx, q, per_query);
      if (!got) {
        ++failures;
        t.errors.push_back(q + ": " + got.error().Message());
        // One failed query is recorded and the others in the round still run.
        continue;
      }
      for (auto& c : got->Chunks) {
        if (!keys.insert(c.Key).second) continue;
        found.push_back(std::move(c));
        ++t.new_;
      }
      // Moving chunks out leaves the vector's size unchanged, so repeats still count. Two queries
      // returning 8 each with 3 in common give found 16 and new 13.
      t.found += static_cast<int>(got->Chunks.size());
      t.tokens += got->Tokens;
      t.vector = t.vector || got->Vector;
    }
    res.vector_used = res.vector_used || t.vector;
    res.retrieved_tokens += t.tokens;
    // These values are read before t is moved into the trace.
    const bool ran = !t.queries.empty();
    const int new_chunks = t.new_;
    const int returned = t.found;
    res.trace.push_back(std::move(t));
    // Tested first, because a round without queries also has no new chunks and would otherwise be
    // reported as "no_novelty".
    if (!ran) {
      res.stop_reason = "no_queries";
      break;
    }
    if (new_chunks == 0) {
      // One failure beside an empty reply gives "retrieval_failed"; beside a reply of known chunks
      // it gives "no_novelty".
      res.stop_reason = (returned == 0 && failures > 0) ? "retrieval_failed" : "no_novelty";
      break;
    }
    // Checked before nextQueries, so no planner call is spent on a round that will not run.
    if (round == max_rounds) {
      res.stop_reason = "max_rounds";
      break;
    }
    queries = nextQueries(ctx, res.question, found, round);
    if (queries.empty()) {
      res.stop_reason = "planner_done";
      break;
    }
  }

  res.chunks = TopChunks(std::move(found), budget);
  if (Memory) res.memory = Memory();
  // Without material the answerer is not called. If it fails, the answer stays empty and the
  // chunks are still returned.
  if (Answerer && Answerer->Ready() && !res.chunks.empty()) {
    if (auto a = Answerer->Answer(ctx, res.question, res.chunks, res.memory)) res.answer = base::TrimSpace(*a);
  }
  return res;
}

}  // namespace qvl::rag
