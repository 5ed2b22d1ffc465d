/*
 * Builds prompts from a repository map or a feature document, sends them to a language model and
 * turns the answers back into checked data. Two `Summarizer` implementations share one contract,
 * prompt in and text out: one posts to an HTTP API, the other runs a command-line agent, and
 * `Pick` tries to build them in that order. `Subsystems` and `NameFeatures` follow the same path:
 * collect facts, ask once through `Summarize`, dig the JSON out with `jsonPayload`, parse it
 * strictly, then drop whatever does not match a known package path or feature id. Failures travel
 * back as errors that quote a shortened piece of what was received.
 */
#include "runner/internal/repomap/digest/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <algorithm>
#include <expected>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::digest {
namespace {

constexpr std::string_view kPublicAPI = "https://api.anthropic.com";
// The most of an answer that is read (the API road) or kept (the
// command-line road's output).
constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
// Limits in bytes for what an error message quotes: `kBodyShown` for an HTTP error body,
// `kLogsShown` for the agent's output.
constexpr size_t kBodyShown = 300;
constexpr size_t kLogsShown = 400;
constexpr auto kAPITimeout = std::chrono::seconds(120);
// Covers all runs of one `Summarize` call together, not each run, so a retry with fewer flags gets
// only the time that is left.
constexpr auto kCLITimeout = std::chrono::seconds(300);

// Text of exactly `n` bytes comes back whole; longer text is shortened to the limit and marked.
// The mark is added on top, so a result can be slightly longer than `n` bytes.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::TruncateBytes(s, n)) + "…";
}

// Both roads send the prompt through the secret mask: it carries the
// repository's paths and names, which leave the machine.

// The Anthropic Messages API on the person's own key.
class KeySummarizer : public Summarizer {
 public:
  KeySummarizer(std::string key, std::string model, std::string base)
      : key_(std::move(key)), model_(std::move(model)), base_(std::move(base)) {}

  // The key never leaves in an error's text, even when a server echoes it.
  Result<std::string> Summarize(const Context& ctx, const std::string& prompt) override {
    // `ask` builds its errors without caring about the key; this is the one place where they are
    // scrubbed, so calls to the API have to go through here.
    auto said = ask(ctx, prompt);
    if (said) return said;
    std::string msg = said.error().Message();
    constexpr std::string_view kHidden = "[key]";
    // An empty key has to be ruled out, because searching for an empty string matches at every
    // position and the loop would not end. With the key "k", "bad k" becomes "bad [key]", and the
    // search goes on after the closing bracket.
    for (size_t at = msg.find(key_); !key_.empty() && at != std::string::npos; at = msg.find(key_, at)) {
      msg.replace(at, key_.size(), kHidden);
      at += kHidden.size();  // the mark itself may hold the key's text
    }
    // A new error is made from the scrubbed text alone, so the original error, which may still
    // hold the key, is not passed on.
    return Fail(Error(msg));
  }

 private:
  // Makes one request, without retries. Transport failures, any status but 200, answers that are
  // not a JSON object and answers without text all end as errors.
  Result<std::string> ask(const Context& ctx, const std::string& prompt) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/messages";
    req.header.Set("content-type", "application/json");
    req.header.Set("x-api-key", key_);
    req.header.Set("anthropic-version", "2023-06-01");
    req.body = base::Marshal(base::Json{{"model", model_},
                                        {"max_tokens", 4000},
                                        {"messages", base::Json::array({base::Json{
                                                         {"role", "user"}, {"content", secretmask::Mask(prompt).text}}})}});
    req.timeout = kAPITimeout;
    std::string body;
    // The body arrives through this callback into the local string, so `body` must outlive the
    // `Do` call. It is also filled for error statuses, which is what lets the message below quote
    // it.
    req.on_body = net::KeepUpTo(body, kMaxAnswerBytes);
    auto resp = net::Client().Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) {
      return Failf("the model provider answered {}: {}", resp->status_text, cut(base::TrimSpace(body), kBodyShown));
    }
    auto doc = base::Unmarshal(body);
    // Valid JSON of the wrong shape is turned into a failure here, so that the next line reports
    // it with the same prefix as JSON that does not parse.
    if (doc && !doc->is_object()) doc = Fail(Error("the answer is not an object"));
    if (!doc) return Fail(Wrap(doc.error(), "the model provider's answer did not parse"));
    std::string text;
    // An answer may be split into several blocks. Blocks of type "text" are joined in order with
    // nothing between them, so `{"groups":` followed by `[]}` gives `{"groups":[]}`; other types
    // are skipped.
    for (const auto& c : (*doc)["content"].as_array()) {
      if (c["type"].as_string() == "text") text += c["text"].as_string();
    }
    if (text.empty()) return Fail(Error("the model returned no text"));
    return text;
  }

  std::string key_;
  std::string model_;
  std::string base_;
};

// One run of the agent that failed: what went wrong and what it printed.
struct CLIFailure {
  Error err;
  // Kept as printed, neither trimmed nor shortened: `unknownFlag` searches all of it, and
  // `cliError` shortens it only for display.
  std::string logs;
};

// Adds the agent's output to the error, as in "exit status 1: Please run /login". When the output
// is blank the error stands alone, without a dangling colon.
Error cliError(const CLIFailure& f) {
  const std::string logs(base::TrimSpace(f.logs));
  if (logs.empty()) return f.err;
  return Error(fmt::format("{}: {}", f.err.Message(), cut(logs, kLogsShown)));
}

// Decides whether a failed run is worth repeating with fewer flags. The output is lowercased
// first, so "Error: Unrecognized option" matches as well. A phrase counts wherever it stands in
// the output.
bool unknownFlag(const CLIFailure& f) {
  const std::string logs = base::ToLower(f.logs);
  for (std::string_view w : {"unknown option", "unknown argument", "unexpected argument", "unrecognized option"}) {
    if (logs.find(w) != std::string::npos) return true;
  }
  return false;
}

// The `claude` agent on the person's subscription, asked once in print
// mode; an agent too old for the quiet flags is asked again with fewer.
class SubscriptionSummarizer : public Summarizer {
 public:
  SubscriptionSummarizer(std::string program, std::string model, std::string dir, base::Duration timeout)
      : program_(std::move(program)), model_(std::move(model)), dir_(std::move(dir)), timeout_(timeout) {}

  Result<std::string> Summarize(const Context& ctx, const std::string& prompt) override {
    // The deadline is set once, outside the loop, so that all rungs share it. A timeout of zero or
    // less selects `kCLITimeout`.
    auto [call, cancel] = WithTimeout(ctx, timeout_ > base::Duration{0} ? timeout_ : base::Duration(kCLITimeout));
    const std::string masked = secretmask::Mask(prompt).text;
    std::optional<CLIFailure> last;
    for (const auto& rung : ladder()) {
      auto got = once(call, rung, masked);
      if (got) {
        cancel();
        return std::move(*got);
      }
      last = got.error();
      // Another kind of failure, such as not being signed in, would not be cured by fewer flags,
      // so it ends the loop and is the one reported.
      if (!unknownFlag(*last)) break;
    }
    cancel();
    // `last` is set here because the ladder has three rungs and each failed one stores its
    // failure. When all rungs are refused, the caller sees the last refusal.
    return Fail(cliError(*last));
  }

 private:
  std::vector<std::vector<std::string>> ladder() const {
    // Ordered from most flags to fewest; `Summarize` walks it from the front. The order matters,
    // since the first rung that succeeds ends the walk.
    std::vector<std::vector<std::string>> out = {
        {"-p", "--output-format", "text", "--tools", "", "--setting-sources", "", "--strict-mcp-config",
         "--disable-slash-commands", "--effort", "low"},
        {"-p", "--output-format", "text", "--permission-mode", "plan"},
        {"-p"}};
    if (!base::TrimSpace(model_).empty()) {
      // Only the first two rungs name the model. The last one stays a bare `-p`, so an agent that
      // refuses `--model` can still answer, with whichever model it uses by itself.
      for (size_t i = 0; i < 2; ++i) {
        out[i].push_back("--model");
        out[i].push_back(model_);
      }
    }
    return out;
  }

  // Runs the program once and sorts the outcome: trimmed output on success, otherwise the error
  // together with the output that `unknownFlag` and `cliError` read.
  std::expected<std::string, CLIFailure> once(const Context& ctx, const std::vector<std::string>& args,
                                              const std::string& prompt) const {
    proc::Command cmd;
    // `FromCLI` passes a resolved path, but `CLIRoad` passes its argument unchecked, so an empty
    // name can arrive here and falls back to `claude`.
    cmd.argv = {program_.empty() ? std::string("claude") : program_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir_;
    // The prompt goes through standard input, not as an argument, so a long package list does not
    // run into the system's limit on argument length, and the text does not show in process
    // listings.
    cmd.stdin_data = prompt;
    cmd.max_output = kMaxAnswerBytes;
    auto out = proc::Run(ctx, cmd);
    // Without a result there is no output to keep. The empty log makes `unknownFlag` say no, so
    // the ladder stops here.
    if (!out) return std::unexpected(CLIFailure{out.error(), ""});
    if (out->exit_code != 0 || out->timed_out || out->canceled) {
      // Error output comes first, so that it survives when `cliError` cuts the text to
      // `kLogsShown` bytes.
      return std::unexpected(CLIFailure{Error(proc::ExitText(*out)), out->err + out->out});
    }
    std::string answer(base::TrimSpace(out->out));
    // A clean exit with blank output still counts as a failure. Only the error output is kept, as
    // the other stream holds nothing but blanks.
    if (answer.empty()) return std::unexpected(CLIFailure{Error("the agent answered with nothing"), out->err});
    return answer;
  }

  std::string program_;
  std::string model_;
  std::string dir_;
  base::Duration timeout_;
};

// The order of the names is their precedence. A variable that holds only blanks counts as unset,
// and the value comes back trimmed.
std::string firstSetEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string t(base::TrimSpace(proc::Getenv(n)));
    if (!t.empty()) return t;
  }
  return "";
}

// One package as the grouping prompt tells it.
struct PkgFacts {
  std::string Path, Lang;
  int64_t Files = 0;
  std::vector<std::string> Uses, Doors;
};

// Turns the map's nodes and edges into one record per node of level "pkg", sorted by path, so the
// prompt does not depend on the order in which packages with different paths stand in the map.
std::vector<PkgFacts> describe(const importer::Map& map) {
  std::map<std::string, const importer::Node*> byID;
  // Holds pointers into `map.Nodes`, valid because the map is not changed here. When an id occurs
  // twice, the first node is the one found by lookups.
  for (const auto& n : map.Nodes) byID.emplace(n.ID, &n);
  std::map<std::string, std::vector<std::string>> uses, children;
  for (const auto& e : map.Edges) {
    if (e.Kind == "uses") uses[e.From].push_back(e.To);
    if (e.Kind == "contains") children[e.From].push_back(e.To);
  }
  // Edges may name ids that have no node, so each lookup can give null and callers check for it.
  auto node = [&](const std::string& id) -> const importer::Node* {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second;
  };
  // The doors of a node and of everything it contains, at any depth; a
  // node is walked once, whatever loops the edges make.
  auto doorsUnder = [&](const std::string& id) {
    // The start id is marked as seen at once, so an edge leading back to it does not queue it
    // again. Using a set for `doors` merges duplicates and gives them sorted.
    std::set<std::string> doors, seen{id};
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      // Moved out before `pop_back`, since a reference to the last element would dangle after it.
      const std::string at = std::move(todo.back());
      todo.pop_back();
      if (const importer::Node* n = node(at)) doors.insert(n->Doors.begin(), n->Doors.end());
      for (const auto& c : children[at]) {
        if (seen.insert(c).second) todo.push_back(c);
      }
    }
    return std::vector<std::string>(doors.begin(), doors.end());
  };
  std::vector<PkgFacts> out;
  for (const auto& n : map.Nodes) {
    if (n.Level != "pkg") continue;
    PkgFacts f{.Path = n.Path, .Lang = n.Lang, .Files = 0, .Uses = {}, .Doors = doorsUnder(n.ID)};
    // Counts only files directly contained in the package, while its doors come from any depth. A
    // file inside a nested node is therefore not part of this number.
    for (const auto& c : children[n.ID]) {
      if (const importer::Node* k = node(c); k != nullptr && k->Level == "file") ++f.Files;
    }
    for (const auto& u : uses[n.ID]) {
      // A "uses" edge that leads to a file or to an id without a node is left out, so the
      // dependencies in the prompt are all package paths.
      if (const importer::Node* k = node(u); k != nullptr && k->Level == "pkg") f.Uses.push_back(k->Path);
    }
    std::sort(f.Uses.begin(), f.Uses.end());
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const PkgFacts& a, const PkgFacts& b) { return a.Path < b.Path; });
  return out;
}

// Adds one line per package after the fixed rules, for example "- web (ts, 2 files); depends on:
// auth, db; doors: disk, net". The keys the prompt asks for must match those `parseGroups` reads.
std::string groupingPrompt(const std::vector<PkgFacts>& facts) {
  std::string p =
      "You see the package structure of a repository you have never seen. Group its packages into the subsystems "
      "a new engineer would need to know about.\n"
      "\n"
      "Rules:\n"
      "- `does` is one sentence under 120 characters about what the subsystem is for, not about file counts.\n"
      "- Use only package paths from the list below; never invent one.\n"
      "- Every package belongs to exactly one group; 3 to 8 groups are best.\n"
      "- `outward` lists what the subsystem does that leaves the process, taken from the doors listed; leave it "
      "empty when none were observed.\n"
      "- Answer with a JSON array and nothing else. No prose, no markdown fence.\n"
      "- Each element: {\"name\": string, \"does\": string, \"packages\": [string], \"outward\": [string]}\n"
      "\n"
      "Packages:\n";
  for (const auto& f : facts) {
    p += fmt::format("- {} ({}, {} files)", f.Path, f.Lang.empty() ? "no recognised language" : f.Lang, f.Files);
    if (!f.Uses.empty()) p += "; depends on: " + base::Join(f.Uses, ", ");
    if (!f.Doors.empty()) p += "; doors: " + base::Join(f.Doors, ", ");
    p += "\n";
  }
  return p;
}

// A missing or null list counts as empty, and a null element becomes an empty string, which
// `Subsystems` later drops from the packages. Anything else that is not text fails; `key` serves
// only to name the field in the message.
Result<std::vector<std::string>> stringList(const base::Json& v, std::string_view key) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return Failf("{} is not a list", key);
  std::vector<std::string> out;
  for (const auto& x : v.as_array()) {
    if (!x.is_string() && !x.is_null()) return Failf("{} holds something other than text", key);
    out.push_back(x.is_string() ? x.as_string() : "");
  }
  return out;
}

// Checks shape only; whether the packages exist is left to `Subsystems`. One element of the wrong
// type rejects the whole answer, while missing fields stay empty.
Result<std::vector<Group>> parseGroups(std::string_view answer) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("the model did not answer with the JSON it was asked for ({}); it said: {}", why,
                       firstWords(answer)));
  };
  auto doc = base::Unmarshal(jsonPayload(answer));
  if (!doc) return fail(doc.error().Message());
  if (!doc->is_array()) return fail("the answer is not a JSON array");
  std::vector<Group> out;
  for (const auto& item : doc->as_array()) {
    if (item.is_null()) {
      // A null element becomes an empty group instead of an error. Having no packages, it is
      // dropped by `Subsystems`.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return fail("an element is not an object");
    Group g;
    // Pairs each key with the member it fills, so both strings pass through the same type check.
    for (auto [key, into] : {std::pair{"name", &g.name}, std::pair{"does", &g.does}}) {
      const base::Json& v = item[key];
      if (!v.is_null() && !v.is_string()) return fail(fmt::format("{} is not a string", key));
      if (v.is_string()) *into = v.as_string();
    }
    auto packages = stringList(item["packages"], "packages");
    if (!packages) return fail(packages.error().Message());
    auto outward = stringList(item["outward"], "outward");
    if (!outward) return fail(outward.error().Message());
    g.packages = std::move(*packages);
    g.outward = std::move(*outward);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

base::Json ToJSON(const Group& g) {
  base::Json j = {{"name", g.name}, {"does", g.does}, {"packages", base::Json(g.packages)}};
  if (!g.outward.empty()) j["outward"] = base::Json(g.outward);
  return j;
}

std::string DefaultModel() {
  // Computed on the first call and kept for the life of the process, even when the registry could
  // not be read and the result is empty.
  static const std::string model = [] {
    auto reg = ai::Models();
    if (!reg) return std::string();
    auto it = reg->Defaults.Tiers.find("anthropic");
    if (it == reg->Defaults.Tiers.end()) return std::string();
    const std::string& balanced = it->second.Balanced;
    const size_t slash = balanced.find('/');
    // Cuts at the first slash, so "anthropic/some-model" gives "some-model"; a name without a
    // slash is taken whole.
    return slash == std::string::npos ? balanced : balanced.substr(slash + 1);
  }();
  return model;
}

Road FromEnv(const std::string& key, const std::string& model, const std::string& api_base) {
  std::string k = key;
  // The environment is consulted only when the caller gives no key. A given key is used untrimmed,
  // unlike one from the environment.
  if (k.empty()) k = firstSetEnv({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"});
  if (k.empty()) {
    return {nullptr, "grouping is off: no API key (pass --key, or set QUORVEL_LLM_KEY or ANTHROPIC_API_KEY)"};
  }
  std::string base = api_base.empty() ? base::TrimSpace(proc::Getenv("ANTHROPIC_BASE_URL")) : api_base;
  // The loop after this strips trailing slashes, since `ask` appends a path that begins with one:
  // a base ending in "/x/" has to become "/x" to avoid a doubled slash.
  if (base.empty()) base = kPublicAPI;
  while (base.ends_with('/')) base.pop_back();
  return {std::make_shared<KeySummarizer>(k, model.empty() ? DefaultModel() : model, base), ""};
}

Road FromCLI(const std::string& program_in, const std::string& model, const std::string& dir) {
  const std::string program(base::TrimSpace(program_in));
  if (program.empty()) {
    return {nullptr,
            "naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own API key "
            "in QUORVEL_LLM_KEY"};
  }
  // A bare name is looked up on the search path, a path taken as it is.
  auto found = proc::LookPath(program);
  // This settles only whether the program can be run. Whether the agent is signed in shows at the
  // first `Summarize` call.
  if (!found) return {nullptr, fmt::format("naming is off: `{}` cannot be run ({})", program, found.error().Message())};
  return {std::make_shared<SubscriptionSummarizer>(*found, model, dir, base::Duration{0}), ""};
}

Choice Pick(const std::string& key, const std::string& model, const std::string& claude_path, const std::string& tmp,
            const std::string& api_base) {
  // Having a key is enough to win; no request is made here, so a key the server refuses surfaces
  // later as an error from `Summarize`, with no switch to the agent.
  if (Road api = FromEnv(key, model, api_base); api.summarizer) return {api.summarizer, "key", ""};
  Road cli = FromCLI(claude_path, model, tmp);
  if (cli.summarizer) return {cli.summarizer, "subscription", ""};
  return {nullptr, "none", cli.reason.empty() ? "naming is off: nothing on this machine can answer" : cli.reason};
}

std::shared_ptr<Summarizer> CLIRoad(const std::string& program, const std::string& model, const std::string& dir,
                                    base::Duration timeout) {
  return std::make_shared<SubscriptionSummarizer>(program, model, dir, timeout);
}

Result<std::vector<Group>> Subsystems(const Context& ctx, Summarizer& s, const importer::Map& map) {
  const std::vector<PkgFacts> facts = describe(map);
  if (facts.empty()) return std::vector<Group>{};
  auto said = s.Summarize(ctx, groupingPrompt(facts));
  if (!said) return Fail(said.error());
  auto groups = parseGroups(*said);
  if (!groups) return Fail(groups.error());
  // The paths that were put into the prompt are the only ones accepted back.
  std::set<std::string> real;
  for (const auto& f : facts) real.insert(f.Path);
  std::vector<Group> out;
  for (auto& g : *groups) {
    std::vector<std::string> kept;
    for (const auto& p : g.packages) {
      // Blanks around a path are forgiven, so " api " matches "api". Beyond that the comparison is
      // exact, including case.
      std::string t(base::TrimSpace(p));
      if (real.contains(t)) kept.push_back(std::move(t));
    }
    // Tested after the filtering, so a group whose packages were all invented goes the same way as
    // one that listed none.
    if (kept.empty()) continue;
    g.packages = std::move(kept);
    out.push_back(std::move(g));
  }
  return out;
}

namespace {

constexpr size_t kPathsPerFeature = 10;
// Counted in bytes, not words.
constexpr size_t kWordsShown = 160;

bool isDoc(std::string_view path) {
  const std::string lower = base::ToLower(path);
  return lower.ends_with(".md") || lower.ends_with(".mdx");
}

// The opening bracket that comes first decides which closer is looked for, and the last such
// closer ends the cut. In "Here: [1, [2]] done." the opener is at 6 and the closer at 13, so 8
// bytes are taken: "[1, [2]]". A closer that stands before the opener gives an empty string.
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

std::string fencedBlock(std::string_view text) {
  const size_t fence = text.find("```");
  if (fence == std::string_view::npos) return "";
  std::string_view rest = text.substr(fence + 3);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    const std::string first = base::TrimSpace(rest.substr(0, nl));
    // The first line after the fence is normally a language tag such as "json" and is dropped. If
    // it holds a bracket, it is already part of the payload and stays.
    if (first.find('{') == std::string::npos && first.find('[') == std::string::npos) {
      rest = rest.substr(nl + 1);
    }
  }
  // Without a closing fence everything after the opening one is taken, so an answer that broke off
  // still reaches the parser.
  if (size_t end = rest.find("```"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(base::TrimSpace(rest));
}

// Every feature of the tree, each before its children.
void walkFeatures(std::vector<featuremap::Feature>& list, const std::function<void(featuremap::Feature&)>& fn) {
  for (auto& f : list) {
    // Features are passed by reference, so a callback can edit the tree in place, as the second
    // walk in `NameFeatures` does.
    fn(f);
    walkFeatures(f.Children, fn);
  }
}

}  // namespace

std::string jsonPayload(std::string_view answer) {
  const std::string text(base::TrimSpace(answer));
  if (text.empty()) return text;
  // Tested before the fence search, so that three backticks inside a JSON string do not get
  // mistaken for a fenced block.
  if (text.front() == '{' || text.front() == '[') {
    std::string inner = betweenBrackets(text);
    // With no matching closer the text goes on whole, and the parser gets to report what is wrong
    // with it.
    return inner.empty() ? text : inner;
  }
  if (std::string fenced = fencedBlock(text); !fenced.empty()) return fenced;
  if (std::string inner = betweenBrackets(text); !inner.empty()) return inner;
  return text;
}

std::string firstWords(std::string_view answer) {
  std::string out;
  for (const auto& w : base::Fields(answer)) {
    if (!out.empty()) out += ' ';
    out += w;
    // Stops at the first word that passes the limit, as the rest would be cut off anyway. The size
    // is then above `kWordsShown`, which tells the code below to add the mark.
    if (out.size() > kWordsShown) break;
  }
  if (out.empty()) return "(nothing at all)";
  if (out.size() > kWordsShown) out = std::string(base::TruncateBytes(out, kWordsShown)) + "…";
  return out;
}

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
    // Stricter than `parseGroups`: a null element is an error here, not an empty entry.
    if (!item.is_object()) return fail("an element is not an object");
    Naming n;
    for (auto [key, into] : {std::pair{"id", &n.id}, std::pair{"name", &n.name}, std::pair{"does", &n.does}}) {
      const base::Json& v = item[key];
      // A missing or null field stays empty. A blank name is not rejected here; `NameFeatures`
      // skips it later.
      if (v.is_null()) continue;
      if (!v.is_string()) return fail(fmt::format("{} is not a string", key));
      *into = v.as_string();
    }
    out.push_back(std::move(n));
  }
  return out;
}

Result<featuremap::Doc> NameFeatures(const Context& ctx, Summarizer& s, featuremap::Doc doc) {
  std::set<std::string> inferred;
  base::Json facts = base::Json::array();
  walkFeatures(doc.Features, [&](featuremap::Feature& f) {
    if (f.Source != featuremap::kInferred) return;
    inferred.insert(f.ID);
    // Sorted and shortened as a copy, so the document keeps its members complete and in their own
    // order.
    std::vector<std::string> paths = f.Members;
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      const bool da = isDoc(a), db = isDoc(b);
      // Documents come first because only `kPathsPerFeature` paths are sent. The rest sort as
      // text, so "f10.ts" comes before "f2.ts".
      return da != db ? da : a < b;
    });
    if (paths.size() > kPathsPerFeature) paths.resize(kPathsPerFeature);
    // `files` gives the full member count, so the model learns the real size even when `paths` was
    // shortened.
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
    // Filtering before the map is written means that a blank name does not replace a usable one
    // given earlier for the same id.
    if (!inferred.contains(n.id) || base::TrimSpace(n.name).empty()) continue;
    answers[n.id] = std::move(n);  // a later answer for the same id wins
  }
  // A second walk is needed since the answers arrive only after the first has collected all facts.
  // Features are matched by id, so the order of the answers does not matter.
  walkFeatures(doc.Features, [&](featuremap::Feature& f) {
    auto it = answers.find(f.ID);
    if (it == answers.end()) return;
    f.Name = it->second.name;
    f.Does = it->second.does;
    // The changed source also means that a later `NameFeatures` call on this document does not ask
    // about the feature again.
    f.Source = "described";
  });
  return doc;
}

}  // namespace qvl::digest
