/*
 * Puts a repository's packages or its inferred features to a language model and keeps the parts of
 * the answer that match what was asked. Pick comes first: it chooses between an API key and the
 * local agent, or gives a null summarizer with the reason. The caller then hands the summarizer to
 * Subsystems or NameFeatures, which build a prompt from sorted facts, make one Summarize call, cut
 * the JSON out of the reply and drop packages or ids they don't know. An answer that can't be
 * parsed becomes an error quoting its first words. Nothing is remembered between calls.
 */
#include "runner/internal/codemap/digest/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::digest {
namespace {

// The balanced model of the Anthropic family, without its provider prefix.
constexpr std::string_view kDefaultModel = "claude-sonnet-5";
constexpr std::string_view kPublicAPI = "https://api.anthropic.com";
// 1 MiB (1048576 bytes). One limit serves the HTTP body, the agent's output and the JSON decoder,
// so what a road lets through is not too long to decode.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// In bytes. Bounds how much of the agent's stderr or of a bad grouping answer is copied into an
// error.
constexpr size_t kSaidShown = 300;
constexpr int kMaxPackagesAsked = 2000;

// Both roads send the prompt through the secret mask: it carries the
// repository's paths and names, which leave the machine.

// The Anthropic Messages API on the person's own key.
class KeySummarizer : public Summarizer {
 public:
  KeySummarizer(std::string key, std::string model, std::string base)
      : key_(std::move(key)), model_(std::move(model)), base_(std::move(base)) {}

  // The key never leaves in an error's text, even when a server echoes it.
  Result<std::string> Summarize(const Context& ctx, const std::string& prompt) override {
    // The request itself is in ask, so that each of its failures, from transport to bad JSON,
    // passes through this one place before a caller sees it.
    auto said = ask(ctx, prompt);
    if (said) return said;
    std::string msg = said.error().Message();
    for (size_t at = msg.find(key_); !key_.empty() && at != std::string::npos; at = msg.find(key_, at)) {
      msg.replace(at, key_.size(), "[key]");
    }
    return Fail(Error(msg));
  }

 private:
  Result<std::string> ask(const Context& ctx, const std::string& prompt) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/messages";
    req.header.Set("x-api-key", key_);
    req.header.Set("anthropic-version", "2023-06-01");
    req.header.Set("content-type", "application/json");
    req.body = base::Marshal(base::Json{{"model", model_},
                                        {"max_tokens", 4096},
                                        {"messages", base::Json::array({base::Json{
                                                         {"role", "user"}, {"content", secretmask::Mask(prompt).text}}})}});
    req.timeout = std::chrono::minutes(2);
    // Bounds the reply held in memory, whatever length the server sends.
    req.max_body = kMaxAnswerBytes;
    auto resp = net::Client().Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // Parsed before the status is looked at, because a failed request may explain itself in a JSON
    // body. If that body isn't JSON, the error below carries the status text alone.
    auto doc = base::Unmarshal(resp->body);
    // Integer division leaves the class of the status: 200 and 204 give 2 and pass, 401 gives 4
    // and fails.
    if (resp->status / 100 != 2) {
      std::string why = doc ? (*doc)["error"]["message"].as_string() : "";
      return Failf("the model API answered {}{}", resp->status_text, why.empty() ? "" : ": " + why);
    }
    if (!doc) return Failf("the model API's answer is not JSON: {}", doc.error().Message());
    // The answer may come in several content blocks. Text blocks are joined in order with nothing
    // between them, since a break can fall inside the JSON: `{"groups":` and `[]}` become
    // `{"groups":[]}`. Blocks of other types are passed over, so the result can be empty.
    std::string text;
    for (const auto& c : (*doc)["content"].as_array()) {
      if (c["type"].as_string() == "text") text += c["text"].as_string();
    }
    return text;
  }

  std::string key_;
  std::string model_;
  std::string base_;
};

// The `claude` agent on the person's subscription, asked once in print mode.
class SubscriptionSummarizer : public Summarizer {
 public:
  SubscriptionSummarizer(std::string program, std::string model, std::string tmp)
      : program_(std::move(program)), model_(std::move(model)), tmp_(std::move(tmp)) {}

  Result<std::string> Summarize(const Context& ctx, const std::string& prompt) override {
    proc::Command cmd;
    cmd.argv = {program_, "-p", "--model", model_, "--output-format", "text"};
    // The agent starts in the directory given to Pick, not in whatever directory this process
    // happens to be in.
    cmd.dir = tmp_;
    // The prompt goes in on standard input and not as an argument, so a long package list doesn't
    // run into the system's limit on argument length.
    cmd.stdin_data = secretmask::Mask(prompt).text;
    cmd.timeout = std::chrono::minutes(3);
    cmd.max_output = kMaxAnswerBytes;
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(out.error());
    // A program that ran but failed is an error here even if it printed something; its stdout is
    // dropped and the start of its stderr is quoted.
    if (out->exit_code != 0) {
      return Failf("{} {}: {}", program_, proc::ExitText(*out), base::TrimSpace(out->err.substr(0, kSaidShown)));
    }
    // Given back untrimmed, with the newline a program usually prints last; the parsers further
    // down cope with the space around the JSON.
    return out->out;
  }

 private:
  std::string program_;
  std::string model_;
  std::string tmp_;
};

// Gives the first value that isn't blank, trimmed. A variable holding just spaces therefore counts
// as unset, and the next one is tried.
std::string firstSet(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Elements that aren't strings are dropped without an error: `["api", 3]` gives `api` alone.
std::vector<std::string> strings(const base::Json& j) {
  std::vector<std::string> out;
  for (const auto& v : j.as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

}  // namespace

// `outward` is left out when empty, while `packages` is written even then, so a reader has to
// treat a missing `outward` as an empty list.
base::Json ToJSON(const Group& g) {
  base::Json j = {{"name", g.name}, {"does", g.does}, {"packages", base::Json(g.packages)}};
  if (!g.outward.empty()) j["outward"] = base::Json(g.outward);
  return j;
}

std::string DefaultModel() { return std::string(kDefaultModel); }

// A key beats the agent, and among keys the argument beats QUORVEL_LLM_KEY, which beats
// ANTHROPIC_API_KEY. The directory `tmp` matters to the agent's road alone, and `api_base` to the
// key's. Callers must check for mode "none" before using the summarizer, which is null then.
Choice Pick(const std::string& key, const std::string& model, const std::string& claude_path, const std::string& tmp,
            const std::string& api_base) {
  const std::string m = model.empty() ? DefaultModel() : model;
  const std::string k = firstSet({key, proc::Getenv("QUORVEL_LLM_KEY"), proc::Getenv("ANTHROPIC_API_KEY")});
  if (!k.empty()) {
    std::string base = api_base.empty() ? base::TrimSpace(proc::Getenv("ANTHROPIC_BASE_URL")) : api_base;
    if (base.empty()) base = kPublicAPI;
    while (base.ends_with('/')) base.pop_back();
    return {std::make_shared<KeySummarizer>(k, m, base), "key", ""};
  }
  const std::string program = base::TrimSpace(claude_path);
  if (program.empty()) {
    return {nullptr, "none",
            "naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own API key "
            "in QUORVEL_LLM_KEY"};
  }
  // A bare name is looked up on the search path, a path taken as it is.
  auto found = proc::LookPath(program);
  if (!found) {
    return {nullptr, "none", fmt::format("naming is off: `{}` cannot be run ({})", program, found.error().Message())};
  }
  // The path that was found is kept, so later runs don't search for the program again.
  return {std::make_shared<SubscriptionSummarizer>(*found, m, tmp), "subscription", ""};
}

// Groups that end up with no known package or no name are dropped, so a successful result may be
// an empty list.
Result<std::vector<Group>> Subsystems(const Context& ctx, Summarizer& s, const importer::Map& map) {
  // Points into map.Nodes, which has to stay unchanged during the call. Being ordered by path, it
  // also gives the same map the same prompt each time. If two nodes share a path, the first one
  // supplies the language.
  std::map<std::string, const importer::Node*> pkgs;  // by path
  std::map<std::string, std::string> pathOf;          // node id -> path
  for (const auto& n : map.Nodes) {
    if (n.Level != "pkg") continue;
    pkgs.emplace(n.Path, &n);
    pathOf[n.ID] = n.Path;
  }
  // With no packages there is nothing to group, and the model isn't asked.
  if (pkgs.empty()) return std::vector<Group>{};
  std::map<std::string, std::set<std::string>> uses;
  for (const auto& e : map.Edges) {
    // Both ends must be known package nodes. Without this check the lookups by `[]` below would
    // add an unknown id with an empty path. Repeated edges between two paths collapse in the set.
    if (e.Kind != "uses" || !pathOf.contains(e.From) || !pathOf.contains(e.To)) continue;
    uses[pathOf[e.From]].insert(pathOf[e.To]);
  }
  std::string prompt =
      "Group the packages of this repository into subsystems: parts a newcomer would name, each a set of packages "
      "that work together. Answer with JSON only, no prose and no code fence, of exactly this shape:\n"
      "{\"groups\": [{\"name\": \"short name\", \"does\": \"one sentence on what it does\", \"packages\": "
      "[\"package path\", ...], \"outward\": [\"network, disk or process doors it reaches\", ...]}]}\n"
      "Use only package paths from the list. Packages (path, language, packages it uses):\n";
  int listed = 0;
  for (const auto& [path, n] : pkgs) {
    // Packages past the first 2000 in path order aren't listed, though one may still appear behind
    // another's `uses:`.
    if (++listed > kMaxPackagesAsked) break;
    prompt += "- " + path + (n->Lang.empty() ? "" : " [" + n->Lang + "]");
    if (auto it = uses.find(path); it != uses.end()) {
      prompt += " uses:";
      for (const auto& u : it->second) prompt += " " + u;
    }
    prompt += "\n";
  }
  auto said = s.Summarize(ctx, prompt);
  if (!said) return Fail(said.error());
  const std::string& text = *said;
  // Decoding starts at the first brace, which skips a greeting in front: in `Here you go:\n{` that
  // is offset 13.
  const size_t brace = text.find('{');
  auto shown = [&] { return std::string(base::TrimSpace(text.substr(0, kSaidShown))); };
  if (brace == std::string::npos) {
    return Fail(Errorf("the model did not answer with the JSON it was asked for ({}); it said: {}",
                       "no JSON object in the answer", shown()));
  }
  auto doc = base::DecodeFirst(std::string_view(text).substr(brace), kMaxAnswerBytes);
  if (!doc || !(*doc)["groups"].is_array()) {
    const std::string cause = doc ? std::string("no \"groups\" list") : doc.error().Message();
    return Fail(Errorf("the model did not answer with the JSON it was asked for ({}); it said: {}", cause, shown()));
  }
  std::vector<Group> out;
  for (const auto& g : (*doc)["groups"].as_array()) {
    // The packages start empty because they are checked one by one below. What the model says
    // under `outward` is taken as it stands.
    Group group{g["name"].as_string(), g["does"].as_string(), {}, strings(g["outward"])};
    for (const auto& p : strings(g["packages"])) {
      // The check is against the whole map, not just the packages listed in the prompt. An
      // invented path is dropped without failing the group.
      if (pkgs.contains(p)) group.packages.push_back(p);
    }
    if (group.packages.empty() || group.name.empty()) continue;
    out.push_back(std::move(group));
  }
  return out;
}

namespace {

constexpr size_t kPathsPerFeature = 10;
constexpr size_t kWordsShown = 160;

bool isDoc(std::string_view path) {
  const std::string lower = base::ToLower(path);
  return lower.ends_with(".md") || lower.ends_with(".mdx");
}

// Takes the text from the first opener to the last closer of the same kind, both included. In
// `Here: [1, [2]] done.` the opener is at 6 and the last `]` at 13, which gives `[1, [2]]`.
// Nesting isn't counted, so text between the JSON and a later closer comes along. Empty if no
// closer follows the opener.
std::string betweenBrackets(std::string_view text) {
  const size_t brace = text.find('{');
  const size_t bracket = text.find('[');
  if (brace == std::string_view::npos && bracket == std::string_view::npos) return "";
  const bool square = bracket != std::string_view::npos && (brace == std::string_view::npos || bracket < brace);
  const size_t open = square ? bracket : brace;
  const size_t close = text.rfind(square ? ']' : '}');
  if (close == std::string_view::npos || close <= open) return "";
  return std::string(text.substr(open, close - open + 1));
}

// Gives the inside of the first code fence. The rest of the fence's line is taken for a language
// tag such as `json` and dropped, unless it holds a brace or bracket: then the JSON began on that
// line and must stay. A fence that is never closed runs to the end of the text.
std::string fencedBlock(std::string_view text) {
  const size_t fence = text.find("```");
  if (fence == std::string_view::npos) return "";
  std::string_view rest = text.substr(fence + 3);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    const std::string first = base::TrimSpace(rest.substr(0, nl));
    if (first.find('{') == std::string::npos && first.find('[') == std::string::npos) {
      rest = rest.substr(nl + 1);
    }
  }
  if (size_t end = rest.find("```"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(base::TrimSpace(rest));
}

// Every feature of the tree, each before its children.
void walkFeatures(std::vector<featuremap::Feature>& list, const std::function<void(featuremap::Feature&)>& fn) {
  for (auto& f : list) {
    fn(f);
    walkFeatures(f.Children, fn);
  }
}

}  // namespace

// Tries the likeliest shapes in turn and falls back to the trimmed text, leaving it to the decoder
// to say what is wrong.
std::string jsonPayload(std::string_view answer) {
  const std::string text(base::TrimSpace(answer));
  if (text.empty()) return text;
  // Checked before fences, because JSON that opens the answer may itself hold backticks in a
  // string. If its closer is missing, the whole text goes on to the decoder.
  if (text.front() == '{' || text.front() == '[') {
    std::string inner = betweenBrackets(text);
    return inner.empty() ? text : inner;
  }
  // A fence comes before loose brackets, so a bracket in the prose ahead of it isn't taken for the
  // start of the JSON.
  if (std::string fenced = fencedBlock(text); !fenced.empty()) return fenced;
  if (std::string inner = betweenBrackets(text); !inner.empty()) return inner;
  return text;
}

// Puts the answer on one line for an error message, with each run of white space turned into one
// space.
std::string firstWords(std::string_view answer) {
  std::string out;
  for (const auto& w : base::Fields(answer)) {
    if (!out.empty()) out += ' ';
    out += w;
    // Stops one word past the limit, so a size above 160 tells the cut below that something was
    // left out.
    if (out.size() > kWordsShown) break;
  }
  if (out.empty()) return "(nothing at all)";
  if (out.size() > kWordsShown) out = std::string(base::TruncateBytes(out, kWordsShown)) + "…";
  return out;
}

// Strict about shape: one element that isn't an object, or one field of another type, fails the
// whole answer. Ids aren't checked here, as this doesn't know which were asked about.
Result<std::vector<Naming>> ParseNaming(std::string_view answer) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("the model did not answer with the JSON it was asked for ({}); it said: {}", why,
                       firstWords(answer)));
  };
  auto doc = base::DecodeFirst(jsonPayload(answer), kMaxAnswerBytes);
  if (!doc) return fail(doc.error().Message());
  if (!doc->is_array()) return fail("the answer is not a JSON array");
  std::vector<Naming> out;
  for (const auto& item : doc->as_array()) {
    if (!item.is_object()) return fail("an element is not an object");
    Naming n;
    for (auto [key, into] : {std::pair{"id", &n.id}, std::pair{"name", &n.name}, std::pair{"does", &n.does}}) {
      const base::Json& v = item[key];
      // A null field is left empty and isn't an error; NameFeatures drops the entries this leaves
      // without an id or a name.
      if (v.is_null()) continue;
      if (!v.is_string()) return fail(fmt::format("{} is not a string", key));
      *into = v.as_string();
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Works on its own copy of the document and walks it twice, first to gather the inferred features
// and then to write the answers back by id. Ids therefore have to be unique over the whole tree.
// On failure no partly named document is returned.
Result<featuremap::Doc> NameFeatures(const Context& ctx, Summarizer& s, featuremap::Doc doc) {
  std::set<std::string> inferred;
  base::Json facts = base::Json::array();
  walkFeatures(doc.Features, [&](featuremap::Feature& f) {
    if (f.Source != featuremap::kInferred) return;
    inferred.insert(f.ID);
    // A copy, so that sorting and cutting don't touch the feature's Members.
    std::vector<std::string> paths = f.Members;
    // Documents go first so that the cut to ten keeps them: a README often says what a part is
    // for. Within each half the order is by path, which keeps the prompt stable.
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      const bool da = isDoc(a), db = isDoc(b);
      return da != db ? da : a < b;
    });
    if (paths.size() > kPathsPerFeature) paths.resize(kPathsPerFeature);
    // `files` counts all members, not just the paths shown, so the model still learns the size of
    // the cluster.
    base::Json j = {{"id", f.ID}, {"files", static_cast<int64_t>(f.Members.size())}, {"paths", base::Json(paths)}};
    if (!f.Outward.empty()) j["outward"] = base::Json(f.Outward);
    facts.push_back(std::move(j));
  });
  if (inferred.empty()) return doc;
  const std::string prompt =
      "You are naming the parts of a software repository for the person who works in it.\n"
      "Each item below is a cluster of files that change together and import each other.\n"
      "For every id, answer with the name a developer on this team would say out loud, not the folder name,\n"
      "and one short line saying what the part is for.\n"
      "\n"
      "Rules:\n"
      "- answer with JSON only: [{\"id\":\"...\",\"name\":\"...\",\"does\":\"...\"}]\n"
      "- use every id exactly once, and invent none\n"
      "- does: one sentence under 90 characters, no marketing\n"
      "- write the names in the language the repository's documents are written in\n"
      "\n" +
      base::MarshalIndent(facts);
  auto said = s.Summarize(ctx, prompt);
  if (!said) return Fail(said.error());
  auto named = ParseNaming(*said);
  if (!named) return Fail(named.error());
  std::map<std::string, Naming> answers;
  for (auto& n : *named) {
    // Blank names are skipped before they are stored, so a blank entry can't displace a good one
    // for the same id.
    if (!inferred.contains(n.id) || base::TrimSpace(n.name).empty()) continue;
    answers[n.id] = std::move(n);  // a later answer for the same id wins
  }
  // Features without an answer keep their name and stay inferred, so a later run would ask about
  // them again.
  walkFeatures(doc.Features, [&](featuremap::Feature& f) {
    auto it = answers.find(f.ID);
    if (it == answers.end()) return;
    f.Name = it->second.name;
    f.Does = it->second.does;
    f.Source = "described";
  });
  return doc;
}

}  // namespace qvl::digest
