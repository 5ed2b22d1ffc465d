/*
 * Puts a contract's questions to a chat-completions server and reads each answer from the
 * probabilities of the first token, not from written text. `LocalOptions` gives every possible
 * answer a letter, `LocalPrompt` asks for one letter, and `LocalDistribution` and `LocalAnswer`
 * turn the letters' probabilities into an `Answer`. `Local::AskLocal` runs one such request per
 * question in parallel and merges them into one result. The rest chooses server and model, from
 * the environment or from the server's own model list, which `LocalFinder` remembers for a while.
 */
#include "runner/internal/foundation/decide/local.hpp"

#include <cmath>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::decide {

namespace {

const net::Client& DefaultHTTP() {
  static const net::Client client;
  return client;
}

// A null client means the shared default one, which is what the `Local` values built further down
// rely on.
const net::Client& ClientOf(const HTTPClient& h) { return h.client ? *h.client : DefaultHTTP(); }

std::string ProcessEnv(std::string_view name) { return proc::Getenv(name); }

// Sends `req` and keeps at most `max` bytes of the body; the transfer stops
// there, so a longer body arrives cut.
qvl::Result<net::ClientResponse> DoCapped(const Context& ctx, const net::Client& client, net::ClientRequest req,
                                          size_t max) {
  // The callback writes into this local string, so the bytes are moved into the response only
  // after `Do` has returned.
  std::string body;
  req.on_body = net::KeepUpTo(body, max);
  auto resp = client.Do(ctx, req);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

// One MiB, 1,048,576 bytes. A chat reply cut there is no longer complete JSON and fails as kShape
// in `AskOne`.
constexpr size_t kMaxLocalReply = 1 << 20;

// What one question gives.
struct LocalAsked {
  Answer answer;
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// A missing or null count reads as 0, but a value of another type is an error: "12" in quotes
// fails.
qvl::Result<int64_t> IntField(const Json& obj, std::string_view key) {
  const Json* v = base::Field(obj, key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_integer()) return Failf("json: cannot unmarshal {} into field {} of type int", v->type_name(), key);
  return v->as_int();
}

qvl::Result<LocalAsked> AskOne(const Local& local, const Context& ctx, const std::string& name, const Question& q,
                               const std::string& state_json) {
  auto options = LocalOptions(name, q);
  if (!options) return qvl::Fail(options.error());
  Json body = Json::object();
  // A single token is generated, since only its alternatives matter. `top_logprobs` asks for as
  // many of them as a question may have options, the same bound that `LocalOptions` enforces.
  body["logprobs"] = true;
  body["max_tokens"] = 1;
  body["messages"] = Json::array({Json{{"content", LocalPrompt(state_json, q, *options)}, {"role", "user"}}});
  body["model"] = local.Model;
  body["reasoning_effort"] = "none";
  body["temperature"] = 0;
  body["top_logprobs"] = kMaxLocalOptions;

  net::ClientRequest req;
  req.method = "POST";
  req.url = local.BaseURL + "/chat/completions";
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(body);
  req.timeout = local.HTTP.timeout.count() > 0 ? local.HTTP.timeout : kLocalRequestTimeout;
  auto resp = DoCapped(ctx, ClientOf(local.HTTP), req, kMaxLocalReply);
  if (!resp) {
    // When the Context has ended, the failure is reported as a timeout and not as a server that
    // does not answer.
    if (ctx.Done()) return FailWith(kTimeout, "local: " + resp.error().Message());
    return FailWith(kUnavailable, fmt::format("local: {} does not answer ({})", req.url, resp.error().Message()));
  }
  if (resp->status != 200) {
    // A 404 counts as unavailable and a 400 as a contract the server does not accept; any other
    // status, such as 500, is a transport failure. At most 300 bytes of the body go into the
    // message.
    std::string_view code = resp->status == 404 ? kUnavailable : resp->status == 400 ? kContractInvalid : kTransport;
    return FailWith(code, fmt::format("local: HTTP {} {}", resp->status, base::TruncateBytes(resp->body, 300)));
  }
  auto reply = base::Unmarshal(resp->body);
  if (!reply) return FailWith(kShape, "local: " + reply.error().Message());
  if (!reply->is_object()) return FailWith(kShape, "local: json: cannot unmarshal the reply: not an object");
  // A reply without logprobs is kUnavailable and not kShape: the server works but cannot serve
  // this way of asking.
  std::string no_logprobs = "local: the answer to " + name + " carries no logprobs, the server does not give them";
  const Json* choices = base::Field(*reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return FailWith(kUnavailable, no_logprobs);
  const Json* logprobs = base::Field((*choices)[0], "logprobs");
  if (logprobs == nullptr || !logprobs->is_object()) return FailWith(kUnavailable, no_logprobs);
  const Json* content = base::Field(*logprobs, "content");
  if (content == nullptr || !content->is_array() || content->empty()) return FailWith(kUnavailable, no_logprobs);

  std::vector<TopLogprob> top;
  // If the list is missing, `top` stays empty and `LocalDistribution` fails with kShape. An entry
  // without a string token matches no label.
  if (const Json* tl = base::Field((*content)[0], "top_logprobs"); tl != nullptr && tl->is_array()) {
    for (const auto& e : tl->as_array()) {
      if (!e.is_object()) return FailWith(kShape, "local: json: a top_logprobs entry is not an object");
      TopLogprob t;
      if (const Json* tok = base::Field(e, "token"); tok != nullptr && tok->is_string()) t.token = tok->as_string();
      if (const Json* lp = base::Field(e, "logprob"); lp != nullptr && lp->is_number()) t.logprob = lp->as_double();
      top.push_back(std::move(t));
    }
  }
  auto probs = LocalDistribution(*options, top);
  if (!probs) return qvl::Fail(probs.error());

  LocalAsked out;
  out.answer = LocalAnswer(q.Type, *options, *probs);
  if (const Json* m = base::Field(*reply, "model"); m != nullptr && m->is_string()) out.model = m->as_string();
  // A reply that names no model is credited to the model that was asked for.
  if (out.model.empty()) out.model = local.Model;
  if (const Json* usage = base::Field(*reply, "usage"); usage != nullptr && usage->is_object()) {
    auto in = IntField(*usage, "prompt_tokens");
    auto outn = IntField(*usage, "completion_tokens");
    if (!in) return FailWith(kShape, "local: " + in.error().Message());
    if (!outn) return FailWith(kShape, "local: " + outn.error().Message());
    out.input_tokens = *in;
    out.output_tokens = *outn;
  }
  return out;
}

}  // namespace

// Null, an empty string and a value that cannot be encoded all give `fallback`, so an option
// without a description still shows its key or position.
std::string Describe(const Json& v, std::string_view fallback) {
  if (v.is_null()) return std::string(fallback);
  if (v.is_string()) {
    const auto& s = v.as_string();
    return s.empty() ? std::string(fallback) : s;
  }
  auto text = CanonicalJSON(v);
  return text ? *text : std::string(fallback);
}

qvl::Result<std::vector<LocalOption>> LocalOptions(std::string_view name, const Question& q) {
  std::vector<LocalOption> opts;
  std::string n(name);
  if (q.Type == "choice") {
    if (!q.Criteria.is_object()) {
      return FailWith(kContractInvalid, "local: question " + n + ": " + "choice criteria is not an object");
    }
    // The key is what `LocalAnswer` later returns as the choice; the model sees only the letter
    // and the description.
    for (const auto& [k, v] : q.Criteria.items()) opts.push_back({"", k, Describe(v, k)});
  } else if (q.Type == "score") {
    if (!q.Criteria.is_array()) return FailWith(kContractInvalid, "local: question " + n + ": score criteria is not a list");
    // Score options are keyed by position, "0", "1" and so on, and the position is also the number
    // of points in `LocalAnswer`.
    for (size_t i = 0; i < q.Criteria.size(); ++i) {
      std::string pos = std::to_string(i);
      opts.push_back({"", pos, Describe(q.Criteria[i], pos)});
    }
  } else if (q.Type == "noul") {
    Json yes, no;
    // Criteria are optional here: without them the texts are "yes" and "no". The true option comes
    // first, so A stands for true and B for false.
    if (q.Criteria.is_object()) {
      if (auto it = q.Criteria.find("true"); it != nullptr) yes = *it;
      if (auto it = q.Criteria.find("false"); it != nullptr) no = *it;
    }
    opts.push_back({"", "true", Describe(yes, "yes")});
    opts.push_back({"", "false", Describe(no, "no")});
  } else {
    return FailWith(kContractInvalid, "local: question " + n + " has an unknown type " + q.Type);
  }
  if (opts.size() > static_cast<size_t>(kMaxLocalOptions)) {
    return FailWith(kUnavailable, fmt::format("local: question {} has {} options, the rail reads at most {}", name,
                                              opts.size(), kMaxLocalOptions));
  }
  // Labels come after the size check and follow the order of the options: the third one, at index
  // 2, becomes "C".
  for (size_t i = 0; i < opts.size(); ++i) opts[i].label = std::string(1, static_cast<char>('A' + i));
  return opts;
}

// For a noul question without criteria the option lines read "A = yes" and "B = no", and the last
// line asks for one letter from "A, B".
std::string LocalPrompt(std::string_view state_json, const Question& q, const std::vector<LocalOption>& options) {
  std::vector<std::string> lines = {"State:", std::string(state_json), "", "Question:", Describe(q.Instructions, ""),
                                    "", "Answer options:"};
  std::vector<std::string> labels;
  for (const auto& o : options) {
    lines.push_back(o.label + " = " + o.text);
    labels.push_back(o.label);
  }
  lines.push_back("");
  lines.push_back("Reply with exactly one capital letter from " + base::Join(labels, ", ") +
                  ". No words, no punctuation.");
  return base::Join(lines, "\n");
}

// Shares are taken among the option labels alone. With "A" at 0.6, " A" at 0.2, "B" at 0.1 and
// "The" at 0.1, A gathers 0.8 of a total of 0.9, which gives about 0.89 for A and 0.11 for B.
qvl::Result<std::vector<double>> LocalDistribution(const std::vector<LocalOption>& options,
                                                   const std::vector<TopLogprob>& top) {
  std::vector<double> mass(options.size(), 0.0);
  double total = 0;
  for (const auto& t : top) {
    // An infinite or NaN logprob would spoil the sums, so the entry is skipped.
    if (!std::isfinite(t.logprob)) continue;
    std::string token = base::TrimSpace(t.token);
    for (size_t i = 0; i < options.size(); ++i) {
      // Spaces are trimmed but case counts: "a" is not taken for "A".
      if (options[i].label == token) {
        double p = std::exp(t.logprob);
        mass[i] += p;
        total += p;
        break;
      }
    }
  }
  // Without a label among the tokens the total is 0, and the division below would have no meaning.
  // The negated form catches NaN as well.
  if (!(total > 0)) {
    return FailWith(kShape, fmt::format("local: no option label in the top-{} of the first token", top.size()));
  }
  for (auto& m : mass) m = std::min(m / total, 1.0);
  return mass;
}

// `probs` must have an entry for each option, in the same order, as `LocalDistribution` returns
// it.
Answer LocalAnswer(std::string_view type, const std::vector<LocalOption>& options, const std::vector<double>& probs) {
  Answer a;
  a.Type = std::string(type);
  if (type == "noul") {
    for (size_t i = 0; i < options.size(); ++i) {
      // A noul answer carries just the probability of true; confidence and the per-option
      // probabilities are not filled in.
      if (options[i].key == "true") a.Noul = probs[i];
    }
    return a;
  }
  size_t best = 0;
  for (size_t i = 1; i < options.size(); ++i) {
    // The strict comparison lets the earlier option win a tie.
    if (probs[i] > probs[best]) best = i;
  }
  a.Confidence = options.empty() ? 0.0 : std::min(probs[best], 1.0);
  for (size_t i = 0; i < options.size(); ++i) a.Probabilities[options[i].key] = probs[i];
  if (type == "choice" && !options.empty()) a.Choice = options[best].key;
  if (type == "score") {
    double sum = 0;
    // The score is the mean position, not the likeliest one: shares of 0.2, 0.5 and 0.3 give 0 +
    // 0.5 + 0.6 = 1.1.
    for (size_t i = 0; i < options.size(); ++i) sum += static_cast<double>(i) * probs[i];
    a.Score = sum;
  }
  return a;
}

qvl::Result<decide::Result> Local::AskLocal(const Context& ctx, const State& state, const Contract& contract) const {
  base::Time start = base::Time::Now();
  // Only the fields the contract keeps are sent; the names of the others are reported in
  // DroppedFields.
  auto [kept, dropped] = contract.Narrow(state);
  auto state_json = CanonicalJSON(kept);
  if (!state_json) return FailWith(kShape, state_json.error().Message());

  std::vector<std::string> names;
  for (const auto& [n, q] : contract.Questions) names.push_back(n);
  // The vector has its full size before the tasks start and each task writes its own element, so
  // no lock is needed. The results are read only after the joins.
  std::vector<std::optional<qvl::Result<LocalAsked>>> slots(names.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      tasks.emplace_back([&, i] {
        // An exception that leaves a thread's function ends the process, so it is turned into a
        // failure of that one question.
        try {
          slots[i] = AskOne(*this, ctx, names[i], contract.Questions.at(names[i]), *state_json);
        } catch (const std::exception& e) {
          slots[i] = FailWith(kTransport, std::string("local: ") + e.what());
        }
      });
    }
  }  // the tasks are joined here
  // One failure fails the whole result. The one reported is the first in the contract's order, not
  // the first to happen, and the other requests have finished by then.
  for (auto& s : slots) {
    if (!*s) return qvl::Fail(s->error());
  }
  decide::Result r;
  r.Contract = contract.ID;
  r.ContractVersion = contract.Version;
  r.ContractHash = contract.ContractHash;
  r.Rail = "local";
  r.ModelRequested = Model;
  // A contract without questions leaves no first slot to read, hence the check.
  r.ModelAnswered = names.empty() ? "" : (*slots[0])->model;
  // Set even when the names agree. `ToolJudge::Judge` takes no verdict in live mode from a result
  // marked like this.
  r.ModelMismatch = true;
  r.Calibrated = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const LocalAsked& a = **slots[i];
    r.Answers[names[i]] = a.answer;
    // Every question sends the whole state again, so the input tokens of one result count it once
    // per question.
    r.Usage.InputTokens += a.input_tokens;
    r.Usage.OutputTokens += a.output_tokens;
  }
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::Now().Sub(start)).count();
  // The hash and the size cover the narrowed JSON exactly as it was sent; the size is in bytes.
  r.StateHash = "sha256:" + base::Sha256Hex(*state_json);
  r.StateChars = static_cast<int64_t>(state_json->size());
  r.StateTruncated = false;
  r.DroppedFields = dropped;
  return r;
}

qvl::Result<decide::Result> AskLocal(const std::optional<Local>& local, const Context& ctx, const State& state,
                                     const Contract& contract) {
  if (!local) {
    return FailWith(kUnavailable, "no local decision model named on this machine (QUORVEL_DECIDE_LOCAL_MODEL)");
  }
  return local->AskLocal(ctx, state, contract);
}

std::string LocalURL(const Lookup& lookup) {
  std::string url = base::TrimSpace(lookup("QUORVEL_DECIDE_LOCAL_URL"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A value that was blank or nothing but slashes also ends up here. Trailing slashes have to go
  // because request paths are appended with one of their own.
  if (url.empty()) url = std::string(kDefaultLocalURL);
  return url;
}

std::optional<Local> LocalFromEnv(const Lookup& lookup) {
  std::string model = base::TrimSpace(lookup("QUORVEL_DECIDE_LOCAL_MODEL"));
  if (model.empty()) return std::nullopt;
  return Local{LocalURL(lookup), model, HTTPClient{nullptr, kLocalRequestTimeout}};
}

qvl::Result<std::vector<std::string>> OllamaTags(std::string_view url) {
  // The model list lives beside the "/v1" root and not below it, so that ending is removed first.
  // A URL without it is used as it is.
  std::string root(base::TrimSuffix(url, "/v1"));
  net::ClientRequest req;
  req.url = root + "/api/tags";
  req.timeout = kLocalTagsTimeout;
  auto resp = DoCapped(Context::Background(), DefaultHTTP(), req, kMaxLocalReply);
  if (!resp) return qvl::Fail(resp.error());
  if (resp->status != 200) return Failf("the model server answered {}", resp->status);
  auto j = base::DecodeFirst(resp->body, kMaxLocalReply);
  if (!j) return qvl::Fail(j.error());
  std::vector<std::string> names;
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into the model list", j->type_name());
  // No "models" field, or a null one, means an empty list and not an error.
  if (const Json* models = base::Field(*j, "models"); models != nullptr && !models->is_null()) {
    if (!models->is_array()) return Failf("json: cannot unmarshal {} into field models", models->type_name());
    for (const auto& m : models->as_array()) {
      if (!m.is_object()) return Failf("json: cannot unmarshal {} into a model", m.type_name());
      const Json* n = base::Field(m, "name");
      names.push_back(n != nullptr && n->is_string() ? n->as_string() : "");
    }
  }
  return names;
}

std::string PickLocalModel(const std::vector<std::string>& names) {
  // The preference order decides, not the server's order. A name fits when it is equal or goes on
  // with a dash: a preferred "x:1" takes "x:1-a" but not "x:12".
  for (auto preferred : kPreferredLocalModels) {
    for (const auto& n : names) {
      if (n == preferred || base::HasPrefix(n, std::string(preferred) + "-")) return n;
    }
  }
  return "";
}

LocalFinder::LocalFinder(TagsFunc tags, Clock clock)
    : tags_(tags ? std::move(tags) : TagsFunc(OllamaTags)),
      clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })) {}

std::optional<Local> LocalFinder::Find(const std::string& url) {
  // The lock is held during the request as well, so callers arriving meanwhile wait and then share
  // its outcome.
  std::lock_guard lock(mu_);
  base::Time now = clock_();
  // Finding nothing is remembered like a find, so a server started just after a failed look is
  // noticed only once kLocalDiscoveryLife has passed. Only the last URL is kept; another one asks
  // anew.
  if (has_ && url_ == url && now.Sub(at_) < kLocalDiscoveryLife) return outcome_;
  has_ = true;
  url_ = url;
  at_ = now;
  outcome_.reset();
  auto names = tags_(url);
  if (!names) return outcome_;
  std::string picked = PickLocalModel(*names);
  if (picked.empty()) return outcome_;
  outcome_ = Local{url, picked, HTTPClient{nullptr, kLocalRequestTimeout}};
  return outcome_;
}

std::optional<Local> LocalFromOS() {
  std::string model = base::TrimSpace(ProcessEnv("QUORVEL_DECIDE_LOCAL_MODEL"));
  // This has to come before the next check, which would take "off" for a model name. A named model
  // skips discovery, and an unset one leads to it.
  if (base::EqualFold(model, "off")) return std::nullopt;
  if (!model.empty()) return LocalFromEnv(ProcessEnv);
  // The finder must outlive the call, or its memory would be lost and each call would ask the
  // server again.
  static LocalFinder finder;
  return finder.Find(LocalURL(ProcessEnv));
}

}  // namespace qvl::decide
