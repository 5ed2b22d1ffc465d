#include "core/approve/request.hpp"

#include "platform/base/json_map.hpp"

namespace qvl::approve {

int Rank(std::string_view risk) {
  for (size_t i = 0; i < kLadder.size(); ++i) {
    if (kLadder[i] == risk) return static_cast<int>(i);
  }
  return -1;
}

namespace {

void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The request's messages name the key: "approve: kind is not a string",
// "approve: who is not an object" (the request itself is "request").
Error Mismatch(const base::Mismatch& m) {
  if (m.Want().kind == base::JsonType::Kind::kRecord) {
    return Errorf("approve: {} is not an object", m.Field().empty() ? m.WantName() : std::string(m.Field()));
  }
  return Errorf("approve: {} is not a string", m.Field());
}

// Keys match exactly and are read in field order; unknown keys are ignored.
constexpr base::MapRules kRules{
    .pick = base::MapRules::Pick::kLast, .fold_case = false, .null_record = false, .mismatch = &Mismatch};

}  // namespace

base::Json ToJSON(const WhoAsks& w) {
  base::Json j = base::Json::object();
  j["kind"] = w.kind;
  PutIf(j, "id", w.id);
  PutIf(j, "session", w.session);
  return j;
}

base::Json ToJSON(const WhatIsDone& w) {
  base::Json j = base::Json::object();
  j["action"] = w.action;
  j["target"] = w.target;
  return j;
}

base::Json ToJSON(const WhereItRuns& w) {
  base::Json j = base::Json::object();
  PutIf(j, "machine", w.machine);
  PutIf(j, "project", w.project);
  return j;
}

base::Json ToJSON(const Request& r) {
  base::Json j = base::Json::object();
  j["who"] = ToJSON(r.who);
  j["what"] = ToJSON(r.what);
  j["where"] = ToJSON(r.where);
  j["risk"] = r.risk;
  return j;
}

Result<> FromJSON(const base::Json& j, WhoAsks& out) {
  base::ObjectMapper m(j, "who", kRules);
  m.Map("kind", out.kind).Map("id", out.id).Map("session", out.session);
  return m.Done();
}

Result<> FromJSON(const base::Json& j, WhatIsDone& out) {
  base::ObjectMapper m(j, "what", kRules);
  m.Map("action", out.action).Map("target", out.target);
  return m.Done();
}

Result<> FromJSON(const base::Json& j, WhereItRuns& out) {
  base::ObjectMapper m(j, "where", kRules);
  m.Map("machine", out.machine).Map("project", out.project);
  return m.Done();
}

Result<> FromJSON(const base::Json& j, Request& out) {
  base::ObjectMapper m(j, "request", kRules);
  m.Map("who", out.who).Map("what", out.what).Map("where", out.where).Map("risk", out.risk);
  return m.Done();
}

}  // namespace qvl::approve
