#include "core/approve/request.hpp"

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

// Reads the string member `key` of `j` into `out`; absent or null leaves it.
Result<> Text(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == nullptr || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("approve: {} is not a string", key);
  out = it->as_string();
  return Ok();
}

Result<> Object(const base::Json& j, const char* what) {
  if (!j.is_object()) return Failf("approve: {} is not an object", what);
  return Ok();
}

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
  if (auto r = Object(j, "who"); !r) return r;
  if (auto r = Text(j, "kind", out.kind); !r) return r;
  if (auto r = Text(j, "id", out.id); !r) return r;
  return Text(j, "session", out.session);
}

Result<> FromJSON(const base::Json& j, WhatIsDone& out) {
  if (auto r = Object(j, "what"); !r) return r;
  if (auto r = Text(j, "action", out.action); !r) return r;
  return Text(j, "target", out.target);
}

Result<> FromJSON(const base::Json& j, WhereItRuns& out) {
  if (auto r = Object(j, "where"); !r) return r;
  if (auto r = Text(j, "machine", out.machine); !r) return r;
  return Text(j, "project", out.project);
}

Result<> FromJSON(const base::Json& j, Request& out) {
  if (auto r = Object(j, "request"); !r) return r;
  if (auto it = j.find("who"); it != nullptr && !it->is_null()) {
    if (auto r = FromJSON(*it, out.who); !r) return r;
  }
  if (auto it = j.find("what"); it != nullptr && !it->is_null()) {
    if (auto r = FromJSON(*it, out.what); !r) return r;
  }
  if (auto it = j.find("where"); it != nullptr && !it->is_null()) {
    if (auto r = FromJSON(*it, out.where); !r) return r;
  }
  return Text(j, "risk", out.risk);
}

}  // namespace qvl::approve
