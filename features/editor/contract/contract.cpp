#include "features/editor/contract/contract.hpp"

namespace qvl::features::editor::contract {

using base::Json;

namespace {

template <class T>
Json listOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(ToJSON(i));
  return out;
}

}  // namespace

Json ToJSON(const SearchHit& v) {
  Json j = Json::object();
  j["path"] = v.path;
  j["line"] = v.line;
  j["text"] = v.text;
  return j;
}

Json ToJSON(const SearchAnswer& v) {
  Json j = Json::object();
  j["hits"] = listOf(v.hits);
  j["truncated"] = v.truncated;
  if (v.scope) j["scope"] = *v.scope;
  if (v.dir) j["dir"] = *v.dir;
  return j;
}

Json ToJSON(const DebugInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["lang"] = v.lang;
  j["program"] = v.program;
  j["state"] = v.state;
  if (v.frame) j["frame"] = *v.frame;
  return j;
}

Json ToJSON(const DebugEvaluated& v) {
  Json j = Json::object();
  j["result"] = v.result;
  j["type"] = v.type;
  return j;
}

Json ToJSON(const DebugStackFrame& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["path"] = v.path;
  j["line"] = v.line;
  j["column"] = v.column;
  return j;
}

Json ToJSON(const DebugVar& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["value"] = v.value;
  if (v.type) j["type"] = *v.type;
  if (!v.children.empty()) {
    Json kids = Json::array();
    for (const auto& c : v.children) kids.push_back(c);
    j["children"] = std::move(kids);
  }
  if (v.truncated) j["truncated"] = *v.truncated;
  return j;
}

Json ToJSON(const DebugScope& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["vars"] = v.vars ? listOf(*v.vars) : Json();
  return j;
}

Json ToJSON(const DebugFrame& v) {
  Json j = Json::object();
  j["n"] = v.n;
  j["threadId"] = v.threadId;
  j["reason"] = v.reason;
  j["stack"] = listOf(v.stack);
  j["scopes"] = v.scopes ? listOf(*v.scopes) : Json();
  j["truncated"] = v.truncated;
  j["masked"] = v.masked;
  return j;
}

runnerkit::Answers Answers() {
  return runnerkit::Answers{
      {"GET /workspaces/{id}/search 200", runnerkit::AnyOf{{ToJSON(SearchAnswer{})}}},
      {"POST /workspaces/{id}/debug/sessions 200", runnerkit::AnyOf{{ToJSON(DebugInfo{})}}},
      {"POST /workspaces/{id}/debug/sessions/{sid}/evaluate 200", runnerkit::AnyOf{{ToJSON(DebugEvaluated{})}}},
      {"GET /workspaces/{id}/debug/sessions/{sid}/frames/{n} 200", runnerkit::AnyOf{{ToJSON(DebugFrame{})}}},
  };
}

}  // namespace qvl::features::editor::contract
