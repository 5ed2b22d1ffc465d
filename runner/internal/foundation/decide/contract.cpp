/*
 * Decodes contracts and decision results from JSON, gives failures a code that can be read back,
 * and builds the ledger lines that record decisions. Load finds an embedded contract and passes it
 * to ParseContract, which checks its identity and keeps the raw text for the door. FailWith
 * attaches a sentinel from one static table and CodeOf finds it again by address, so both depend
 * on that same table. After a decision, NewLine combines contract, action and result into a Line,
 * and Append writes it to the path that LedgerPath gives.
 */
#include "runner/internal/foundation/decide/contract.hpp"

#include <array>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::embedded {
extern const std::string_view contracts_action_gate_v1_json;
extern const std::string_view contracts_block_pick_v1_json;
extern const std::string_view contracts_crosswork_v1_json;
extern const std::string_view contracts_step_accept_v1_json;
extern const std::string_view contracts_tool_gate_v1_json;
}  // namespace qvl::embedded

namespace qvl::decide {

namespace {

// One kind per failure code, so that the code survives wrapping.
constexpr Sentinel kCodeKinds[] = {
    {kTransport},   {kTimeout},      {kOverloaded},       {kUnavailable},     {kRateLimited},
    {kUnauthorized}, {kBudgetExhausted}, {kContractInvalid}, {kShape},
};

// Pairs a contract's file name with the address of its text. Holding the address rather than the
// view means that building the table does not read the extern views, whatever order they are
// initialised in.
struct Embedded {
  std::string_view name;
  const std::string_view* data;
};

// A contract can be loaded only when it is listed here; a new one needs its extern declaration
// above, an entry in this table and the array size raised.
const std::array<Embedded, 5>& EmbeddedFiles() {
  static const std::array<Embedded, 5> files = {{
      {"contracts/action-gate.v1.json", &embedded::contracts_action_gate_v1_json},
      {"contracts/block-pick.v1.json", &embedded::contracts_block_pick_v1_json},
      {"contracts/crosswork.v1.json", &embedded::contracts_crosswork_v1_json},
      {"contracts/step-accept.v1.json", &embedded::contracts_step_accept_v1_json},
      {"contracts/tool-gate.v1.json", &embedded::contracts_tool_gate_v1_json},
  }};
  return files;
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull: return "null";
    case Json::Type::kBool: return "bool";
    case Json::Type::kString: return "string";
    case Json::Type::kArray: return "array";
    case Json::Type::kObject: return "object";
    // Integers and fractions share one name, so a fraction in an integer field is reported as a
    // number that does not fit int64.
    default: return "number";
  }
}

// A version given as the string "2", for example, reads "json: cannot unmarshal string into field
// version of type int64".
qvl::Error Mismatch(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

// Readers of one member, keys matched ignoring case; absent or null leaves
// the destination unchanged.
qvl::Result<> ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return qvl::Fail(Mismatch(*v, key, "string"));
  out = v->as_string();
  return Ok();
}

qvl::Result<> ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = base::Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  // A fractional value such as 1.5 is a mismatch; it is not rounded.
  if (v->is_integer()) {
    out = v->as_int();
    return Ok();
  }
  return qvl::Fail(Mismatch(*v, key, "int64"));
}

// Takes the value itself rather than its parent object, so that map entries and named members can
// share it. Null succeeds and leaves the destination as it was, which means callers must
// initialise it.
qvl::Result<> ReadNumber(const Json& v, std::string_view key, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return qvl::Fail(Mismatch(v, key, "float64"));
  out = v.as_double();
  return Ok();
}

qvl::Result<> ReadNumberField(const Json& obj, std::string_view key, double& out) {
  const Json* v = base::Field(obj, key);
  if (v == nullptr) return Ok();
  return ReadNumber(*v, key, out);
}

qvl::Result<> ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = base::Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return qvl::Fail(Mismatch(*v, key, "bool"));
  out = v->as_bool();
  return Ok();
}

// An array replaces what the list held before, and an empty array empties it. A null element is a
// mismatch, unlike a null list. On failure the elements before the bad one stay in the
// destination, so callers discard it.
qvl::Result<> ReadStrings(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return qvl::Fail(Mismatch(v, key, "[]string"));
  out.clear();
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return qvl::Fail(Mismatch(e, key, "string"));
    out.push_back(e.as_string());
  }
  return Ok();
}

qvl::Result<> ReadNumberMap(const Json& v, std::string_view key, std::map<std::string, double>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return qvl::Fail(Mismatch(v, key, "map[string]float64"));
  for (const auto& [k, e] : v.items()) {
    double d = 0;
    // A null entry still creates its key, with the value 0, whereas a null map adds nothing. For
    // thresholds this means that Contract::Threshold finds the name and returns 0 instead of
    // failing.
    if (e.is_null()) {
      out[k] = 0;
      continue;
    }
    if (auto r = ReadNumber(e, key, d); !r) return r;
    out[k] = d;
  }
  return Ok();
}

// The question's own name stands in for the field name when the value is not an object, so the
// error shows which question is wrong. A null value succeeds and leaves a default question, which
// the caller still stores under its name.
qvl::Result<> ReadQuestion(const Json& v, std::string_view name, Question& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return qvl::Fail(Mismatch(v, name, "Question"));
  if (auto r = ReadString(v, "type", out.Type); !r) return r;
  // Instructions and criteria are kept as raw JSON of whatever type they have; nothing here checks
  // their shape.
  if (const Json* i = base::Field(v, "instructions")) out.Instructions = *i;
  if (const Json* c = base::Field(v, "criteria")) out.Criteria = *c;
  return Ok();
}

// Absent and null members keep the defaults of Contract, members not named here are ignored, and
// the first mismatch ends the decoding. Whether the contract is the expected one and has questions
// is left to ParseContract.
qvl::Result<Contract> DecodeContract(const Json& j) {
  if (!j.is_object()) return qvl::Fail(Mismatch(j, "contract", "Contract"));
  Contract c;
  if (auto r = ReadString(j, "id", c.ID); !r) return qvl::Fail(r.error());
  if (auto r = ReadInt(j, "version", c.Version); !r) return qvl::Fail(r.error());
  if (auto r = ReadString(j, "model", c.Model); !r) return qvl::Fail(r.error());
  if (const Json* m = base::Field(j, "models"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return qvl::Fail(Mismatch(*m, "models", "map[string]string"));
    for (const auto& [k, v] : m->items()) {
      if (!v.is_string()) return qvl::Fail(Mismatch(v, "models", "string"));
      c.Models[k] = v.as_string();
    }
  }
  if (const Json* s = base::Field(j, "state"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return qvl::Fail(Mismatch(*s, "state", "StateSpec"));
    if (auto r = ReadInt(*s, "maxChars", c.State.MaxChars); !r) return qvl::Fail(r.error());
    if (const Json* f = base::Field(*s, "fields")) {
      if (auto r = ReadStrings(*f, "fields", c.State.Fields); !r) return qvl::Fail(r.error());
    }
  }
  if (const Json* q = base::Field(j, "questions"); q != nullptr && !q->is_null()) {
    if (!q->is_object()) return qvl::Fail(Mismatch(*q, "questions", "map[string]Question"));
    for (const auto& [k, v] : q->items()) {
      Question question;
      if (auto r = ReadQuestion(v, k, question); !r) return qvl::Fail(r.error());
      c.Questions[k] = std::move(question);
    }
  }
  if (const Json* t = base::Field(j, "thresholds")) {
    if (auto r = ReadNumberMap(*t, "thresholds", c.Thresholds); !r) return qvl::Fail(r.error());
  }
  if (auto r = ReadString(j, "onFailure", c.OnFailure); !r) return qvl::Fail(r.error());
  if (auto r = ReadString(j, "contractHash", c.ContractHash); !r) return qvl::Fail(r.error());
  if (auto r = ReadString(j, "evalHash", c.EvalHash); !r) return qvl::Fail(r.error());
  return c;
}

}  // namespace

bool KnownFailure(std::string_view code) {
  for (const auto& k : kCodeKinds) {
    if (k.message == code) return true;
  }
  return false;
}

std::string Error::Text() const { return fmt::format("decide: {}: {}", Code, Message); }

// The sentinel is what CodeOf later recognises. A code outside the table still gives an error with
// the code in its text, but CodeOf returns an empty string for it.
qvl::Error Error::ToError() const {
  for (const auto& k : kCodeKinds) {
    if (k.message == Code) return qvl::Error(Text(), k);
  }
  return qvl::Error(Text());
}

std::string CodeOf(const qvl::Error& err) {
  // Walks from the outermost error to its causes, so when two errors in the chain carry a code,
  // the outer one wins.
  for (const qvl::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const auto& k : kCodeKinds) {
      // Compared by address: a sentinel with equal text from elsewhere does not count. The table
      // must therefore keep static storage.
      if (e->Kind() == &k) return std::string(k.message);
    }
  }
  return "";
}

// With kUnavailable and the message "no door", the text becomes "decide: unavailable: no door".
std::unexpected<qvl::Error> FailWith(std::string_view code, std::string message) {
  return qvl::Fail(Error{std::string(code), std::move(message)}.ToError());
}

// ---- Contracts ----

qvl::Result<double> Contract::Threshold(std::string_view name) const {
  auto it = Thresholds.find(std::string(name));
  // A missing threshold is an error rather than a default, so a misspelt name cannot quietly
  // decide a question.
  if (it == Thresholds.end()) {
    return Failf("decide: contract {} v{} has no threshold {}", ID, Version, base::Quote(name));
  }
  return it->second;
}

// Splits the state into the fields that the contract lists and the names of the rest. Names must
// match exactly, case included, and an empty field list drops everything. MaxChars is not applied
// here; the values are copied whole.
std::pair<State, std::vector<std::string>> Contract::Narrow(const decide::State& state) const {
  // Inside the class, State names the contract's member, so the type needs its namespace.
  std::pair<decide::State, std::vector<std::string>> out;
  for (const auto& [k, v] : state) {
    bool allowed = false;
    for (const auto& f : State.Fields) {
      if (f == k) {
        allowed = true;
        break;
      }
    }
    if (allowed) {
      out.first.emplace(k, v);
    } else {
      out.second.push_back(k);
    }
  }
  return out;
}

qvl::Result<Contract> ParseContract(std::string_view name, std::string_view text, std::string_view id,
                                    int64_t version) {
  auto parsed = base::Unmarshal(text);
  if (!parsed) return qvl::Fail(Wrapf(parsed.error(), "decide: {} does not parse", name));
  auto c = DecodeContract(*parsed);
  if (!c) return qvl::Fail(Wrapf(c.error(), "decide: {} does not parse", name));
  // The text must agree with the name it was requested under. If contracts/tool-gate.v1.json held
  // version 2, the error would end in "says it is tool-gate v2".
  if (c->ID != id || c->Version != version) {
    return Failf("decide: {} says it is {} v{}", name, c->ID, c->Version);
  }
  if (c->Questions.empty()) return Failf("decide: {} has no questions", name);
  // Kept byte for byte, because AskDoor sends the contract from this text.
  c->SetRaw(std::string(text));
  return c;
}

// Builds the exact table name, so tool-gate and 1 look for contracts/tool-gate.v1.json. The text
// is parsed again on each call.
qvl::Result<Contract> Load(std::string_view id, int64_t version) {
  std::string name = fmt::format("contracts/{}.v{}.json", id, version);
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == name) return ParseContract(name, *f.data, id, version);
  }
  // Built on ErrNotExist, to keep an absent contract distinct from one that does not parse.
  qvl::Error missing(fmt::format("open {}: file does not exist", name), ErrNotExist);
  return qvl::Fail(Wrapf(missing, "decide: no embedded contract {}", name));
}

// ---- Answers and results ----

bool Answer::Yes(double threshold) const { return Type == "noul" && Noul > threshold; }

Json ToJSON(const Answer& a) {
  Json j = Json::object();
  j["type"] = a.Type;
  // The number is written according to the type, so a noul or score of 0 still appears, while
  // choice and probabilities are left out when empty. Confidence is always present, as null when
  // unknown. A noul of 0.7 without confidence gives type, noul and a null confidence.
  if (a.Type == "noul") j["noul"] = a.Noul;
  if (!a.Choice.empty()) j["choice"] = a.Choice;
  if (a.Type == "score") j["score"] = a.Score;
  if (!a.Probabilities.empty()) {
    Json p = Json::object();
    for (const auto& [k, v] : a.Probabilities) p[k] = v;
    j["probabilities"] = p;
  }
  j["confidence"] = a.Confidence ? Json(*a.Confidence) : Json(nullptr);
  return j;
}

Json ToJSON(const RailFailure& f) { return Json{{"rail", f.Rail}, {"failure", f.Code}}; }

namespace {

constexpr auto kUsageFields = base::JsonFields(base::Key("inputTokens", &Usage::InputTokens),
                                               base::Key("outputTokens", &Usage::OutputTokens));

// Used for writing only; ResultFromJSON reads the same names by hand. A new field has to be added
// in both places or it is lost on one of the two ways.
constexpr auto kResultFields = base::JsonFields(
    base::Key("contract", &Result::Contract), base::Key("contractVersion", &Result::ContractVersion),
    base::Key("contractHash", &Result::ContractHash), base::Key("rail", &Result::Rail),
    base::Key("modelRequested", &Result::ModelRequested), base::Key("modelAnswered", &Result::ModelAnswered),
    base::Key("modelMismatch", &Result::ModelMismatch), base::Key("railFailures", &Result::RailFailures),
    base::Key("calibrated", &Result::Calibrated), base::Key("answers", &Result::Answers),
    base::Key("usage", &Result::Usage), base::Key("latencyMs", &Result::LatencyMs),
    base::Key("stateHash", &Result::StateHash), base::Key("stateChars", &Result::StateChars),
    base::Key("stateTruncated", &Result::StateTruncated), base::Key("droppedFields", &Result::DroppedFields));

}  // namespace

Json ToJSON(const Usage& u) { return base::EncodeFields(u, kUsageFields); }

Json ToJSON(const Result& r) { return base::EncodeFields(r, kResultFields); }

qvl::Result<Answer> AnswerFromJSON(const Json& j) {
  if (!j.is_object()) return qvl::Fail(Mismatch(j, "answer", "Answer"));
  Answer a;
  if (auto r = ReadString(j, "type", a.Type); !r) return qvl::Fail(r.error());
  if (auto r = ReadNumberField(j, "noul", a.Noul); !r) return qvl::Fail(r.error());
  if (auto r = ReadString(j, "choice", a.Choice); !r) return qvl::Fail(r.error());
  if (auto r = ReadNumberField(j, "score", a.Score); !r) return qvl::Fail(r.error());
  if (const Json* p = base::Field(j, "probabilities")) {
    if (auto r = ReadNumberMap(*p, "probabilities", a.Probabilities); !r) return qvl::Fail(r.error());
  }
  // Absent and null both leave confidence unset, which keeps an unknown confidence apart from a
  // real 0.
  if (const Json* c = base::Field(j, "confidence"); c != nullptr && !c->is_null()) {
    double d = 0;
    if (auto r = ReadNumber(*c, "confidence", d); !r) return qvl::Fail(r.error());
    a.Confidence = d;
  }
  return a;
}

// Reads tolerantly: unknown members are ignored, and absent or null ones keep their defaults.
// Completeness is not judged here; AskDoor checks afterwards that each question of the contract
// has an answer.
qvl::Result<Result> ResultFromJSON(const Json& j) {
  if (!j.is_object()) return qvl::Fail(Mismatch(j, "result", "Result"));
  Result r;
  auto check = [](qvl::Result<> x) { return x; };
  // All the readers in the braces run, in order, before the loop looks at the first outcome. The
  // error returned is thus the first in list order, and the partly filled result is dropped with
  // it.
  for (auto res : {check(ReadString(j, "contract", r.Contract)), check(ReadInt(j, "contractVersion", r.ContractVersion)),
                   check(ReadString(j, "contractHash", r.ContractHash)), check(ReadString(j, "rail", r.Rail)),
                   check(ReadString(j, "modelRequested", r.ModelRequested)),
                   check(ReadString(j, "modelAnswered", r.ModelAnswered)),
                   check(ReadBool(j, "modelMismatch", r.ModelMismatch)), check(ReadBool(j, "calibrated", r.Calibrated)),
                   check(ReadInt(j, "latencyMs", r.LatencyMs)), check(ReadString(j, "stateHash", r.StateHash)),
                   check(ReadInt(j, "stateChars", r.StateChars)),
                   check(ReadBool(j, "stateTruncated", r.StateTruncated))}) {
    if (!res) return qvl::Fail(res.error());
  }
  if (const Json* f = base::Field(j, "railFailures"); f != nullptr && !f->is_null()) {
    if (!f->is_array()) return qvl::Fail(Mismatch(*f, "railFailures", "[]RailFailure"));
    for (const auto& e : f->as_array()) {
      if (!e.is_object()) return qvl::Fail(Mismatch(e, "railFailures", "RailFailure"));
      RailFailure rf;
      if (auto x = ReadString(e, "rail", rf.Rail); !x) return qvl::Fail(x.error());
      if (auto x = ReadString(e, "failure", rf.Code); !x) return qvl::Fail(x.error());
      r.RailFailures.push_back(std::move(rf));
    }
  }
  if (const Json* a = base::Field(j, "answers"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return qvl::Fail(Mismatch(*a, "answers", "map[string]Answer"));
    for (const auto& [k, v] : a->items()) {
      if (v.is_null()) {
        // A null answer keeps its name in the map, with default values and an empty type.
        r.Answers[k] = Answer{};
        continue;
      }
      auto ans = AnswerFromJSON(v);
      if (!ans) return qvl::Fail(ans.error());
      r.Answers[k] = std::move(*ans);
    }
  }
  if (const Json* u = base::Field(j, "usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return qvl::Fail(Mismatch(*u, "usage", "Usage"));
    if (auto x = ReadInt(*u, "inputTokens", r.Usage.InputTokens); !x) return qvl::Fail(x.error());
    if (auto x = ReadInt(*u, "outputTokens", r.Usage.OutputTokens); !x) return qvl::Fail(x.error());
  }
  // Read through a temporary list so that absence stays visible: absent or null leaves
  // DroppedFields unset, while an empty array sets it to an empty list.
  if (const Json* d = base::Field(j, "droppedFields"); d != nullptr && !d->is_null()) {
    std::vector<std::string> names;
    if (auto x = ReadStrings(*d, "droppedFields", names); !x) return qvl::Fail(x.error());
    r.DroppedFields = std::move(names);
  }
  return r;
}

// ---- Modes ----

Mode ParseMode(std::string_view text) {
  if (text == kLive || text == kShadow) return Mode(text);
  return Mode(kOff);
}

// The general setting comes first: live makes each contract live, and anything but shadow turns it
// off without looking at the list. Under shadow, QUORVEL_DECIDE_LIVE raises single contracts. With
// "tool-gate, block-pick" there, tool-gate is live and crosswork stays in shadow.
Mode ModeFor(std::string_view id, const Lookup& lookup) {
  Mode m = ParseMode(lookup("QUORVEL_DECIDE"));
  if (m == kLive) return m;
  if (m != kShadow) return Mode(kOff);
  // An empty id would otherwise match an empty piece of the list, such as the one in "a,,b", and
  // go live.
  if (!id.empty()) {
    for (const auto& piece : base::Split(lookup("QUORVEL_DECIDE_LIVE"), ",")) {
      if (base::TrimSpace(piece) == id) return Mode(kLive);
    }
  }
  return Mode(kShadow);
}

Mode ModeFor(std::string_view id) {
  return ModeFor(id, [](std::string_view name) { return proc::Getenv(name); });
}

// ---- Ledger lines ----

namespace {

qvl::Error LineMismatch(const base::Mismatch& m) {
  std::string field = m.Path();
  // Without a path, the bare field name is used so that the message still names something.
  if (field.empty()) field = std::string(m.Field());
  return qvl::Error(fmt::format("field {} has the wrong type", field), ErrLineFieldType);
}

// Shared by Line and RailFailure, so a wrong type in either is reported by LineMismatch with the
// kind ErrLineFieldType.
constexpr base::MapRules kLineRules{.strict = true, .mismatch = &LineMismatch};

}  // namespace

// The ledger's reader for a rail failure, under the strict line rules. ResultFromJSON reads the
// same two members with ReadString instead, where null or absence is accepted.
qvl::Result<> FromJSON(const Json& v, RailFailure& f) {
  base::ObjectMapper m(v, "RailFailure", kLineRules);
  m.Map("rail", f.Rail).Map("failure", f.Code);
  return m.Done();
}

namespace {

// The members of a ledger line, in the order the line is written.
constexpr auto kLineFields = base::JsonFields(
    base::Key("at", &Line::At), base::Key("contract", &Line::Contract),
    base::Key("contractVersion", &Line::ContractVersion), base::Key("contractHash", &Line::ContractHash),
    base::Key("mode", &Line::Mode), base::OmitEmpty("rail", &Line::Rail),
    base::OmitEmpty("modelRequested", &Line::ModelRequested), base::OmitEmpty("modelAnswered", &Line::ModelAnswered),
    base::Key("modelMismatch", &Line::ModelMismatch), base::Key("calibrated", &Line::Calibrated),
    base::Key("latencyMs", &Line::LatencyMs), base::Key("inputTokens", &Line::InputTokens),
    base::Key("stateHash", &Line::StateHash), base::Key("stateChars", &Line::StateChars),
    base::Key("droppedFields", &Line::DroppedFields), base::Key("answers", &Line::Answers),
    base::Key("confidence", &Line::Confidence), base::Key("probabilities", &Line::Probabilities),
    base::Key("codeAction", &Line::CodeAction), base::OmitEmpty("decideAction", &Line::DecideAction),
    base::OmitEmpty("decideRule", &Line::DecideRule), base::Key("agreed", &Line::Agreed),
    base::Key("finalAction", &Line::FinalAction), base::OmitEmpty("failure", &Line::Failure),
    base::OmitEmpty("floorRule", &Line::FloorRule), base::OmitEmpty("railFailures", &Line::RailFailures),
    base::OmitEmpty("cached", &Line::Cached));

}  // namespace

// Uses the same table as the writer below, so the names read and the names written cannot drift
// apart.
qvl::Result<Line> LineFromJSONStrict(const Json& v) {
  Line l;
  if (auto r = base::DecodeFields(v, l, "Line", kLineFields, kLineRules); !r) return Fail(r.error());
  return l;
}

Json ToJSON(const Line& l) { return base::EncodeFields(l, kLineFields); }

// Records both what the code chose and what the decision said. With code action "allow" and
// decision "deny", Agreed is false and DecideAction is "deny"; FinalAction is "deny" in live mode
// and "allow" in any other. An empty decision action means no decision, which leaves the code's
// action final and Agreed at its default. The mode is stored as given, without ParseMode.
Line NewLine(const Contract& contract, std::string_view mode, std::string_view code_action, const Decision& decision,
             const decide::Result* result, std::string_view failure) {
  Line l;
  l.At = base::FormatRFC3339Nano(base::Time::Now().UTC());
  l.Contract = contract.ID;
  l.ContractVersion = contract.Version;
  l.ContractHash = contract.ContractHash;
  l.Mode = Mode(mode);
  l.CodeAction = std::string(code_action);
  l.FinalAction = std::string(code_action);
  l.Failure = std::string(failure);
  if (mode == kLive && !decision.Action.empty()) l.FinalAction = decision.Action;
  if (!decision.Action.empty()) {
    l.DecideAction = decision.Action;
    l.DecideRule = decision.Rule;
    l.Agreed = decision.Action == code_action;
  }
  // The result is null when no rail answered; the fields below then keep their defaults and
  // Failure tells why.
  if (result != nullptr) {
    l.Rail = result->Rail;
    l.ModelRequested = result->ModelRequested;
    l.ModelAnswered = result->ModelAnswered;
    l.ModelMismatch = result->ModelMismatch;
    l.RailFailures = result->RailFailures;
    l.Calibrated = result->Calibrated;
    l.LatencyMs = result->LatencyMs;
    l.StateHash = result->StateHash;
    l.StateChars = result->StateChars;
    l.InputTokens = result->Usage.InputTokens;
    if (result->DroppedFields) l.DroppedFields = *result->DroppedFields;
    for (const auto& [name, a] : result->Answers) {
      // Answers holds one plain value for each question, a number for noul and score and a string
      // for choice. An answer of another type gets no value here, but its confidence is still
      // recorded.
      if (a.Type == "noul") {
        l.Answers[name] = a.Noul;
      } else if (a.Type == "score") {
        l.Answers[name] = a.Score;
      } else if (a.Type == "choice") {
        l.Answers[name] = a.Choice;
      }
      l.Confidence[name] = a.Confidence;
      if (!a.Probabilities.empty()) l.Probabilities[name] = a.Probabilities;
    }
  }
  return l;
}

// Only works out the path; Append creates the folder.
qvl::Result<std::string> LedgerPath() {
  auto home = base::UserHomeDir();
  if (!home) return qvl::Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "decide.jsonl");
}

qvl::Result<> Append(const std::string& path, const Line& line) {
  // Serialised before the disk is touched, so a line that cannot be written as JSON creates
  // neither folder nor file.
  auto text = base::MarshalChecked(ToJSON(line));
  if (!text) return qvl::Fail(text.error());
  // The ledger records what agents tried to do on this machine: the folder
  // is private to its owner.
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  return base::AppendLine(path, *text, 0600);
}

// Sorted keys make the text independent of member order: {"b":1,"a":2} and {"a":2,"b":1} come out
// the same. Characters such as < stay as they are, so changing either option would change the
// text, and with it any hash taken over it.
qvl::Result<std::string> CanonicalJSON(const Json& v) {
  return base::MarshalChecked(base::SortKeys(v), base::MarshalOptions{.escape_html = false, .indent = 0});
}

// Goes through the overload above so that members nested inside the values are sorted by the same
// rule.
qvl::Result<std::string> CanonicalJSON(const State& state) {
  Json obj = Json::object();
  for (const auto& [k, v] : state) obj[k] = v;
  return CanonicalJSON(obj);
}

}  // namespace qvl::decide
