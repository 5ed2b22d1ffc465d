// What the editor feature's routes answer, as records with their JSON
// form, and the answers table keyed by method, path and status. The
// command-line program reads these answers (its debug tools reach the
// debugger over the same routes), so both sides share this package.
//
//   contract::SearchAnswer a{.hits = {{.path = "a.c", .line = 3, .text = "x"}}, .truncated = false};
//   runnerkit::WriteJSONValue(w, 200, contract::ToJSON(a));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::editor::contract {

// One line found: relative to the working copy, 1-based.
struct SearchHit {
  std::string path;
  int64_t line = 0;
  std::string text;
};

// A search's answer; `scope` ("docs") and `dir` only for a document search.
struct SearchAnswer {
  std::vector<SearchHit> hits;
  bool truncated = false;
  std::optional<std::string> scope;
  std::optional<std::string> dir;
};

// A debug session.
struct DebugInfo {
  std::string id, lang, program, state;
  std::optional<int64_t> frame;
};

// An evaluated expression.
struct DebugEvaluated {
  std::string result, type;
};

struct DebugStackFrame {
  int64_t id = 0;
  std::string name, path;
  int64_t line = 0, column = 0;
};

// One variable; `children` holds raw JSON values.
struct DebugVar {
  std::string name, value;
  std::optional<std::string> type;
  std::vector<base::Json> children;
  std::optional<bool> truncated;
};

// A scope; `vars` may be null (absent), which the contract marks nullable.
struct DebugScope {
  std::string name;
  std::optional<std::vector<DebugVar>> vars;
};

// One recorded stop; `scopes` may be null.
struct DebugFrame {
  int64_t n = 0, threadId = 0;
  std::string reason;
  std::vector<DebugStackFrame> stack;
  std::optional<std::vector<DebugScope>> scopes;
  bool truncated = false, masked = false;
};

[[nodiscard]] base::Json ToJSON(const SearchHit& v);
[[nodiscard]] base::Json ToJSON(const SearchAnswer& v);
[[nodiscard]] base::Json ToJSON(const DebugInfo& v);
[[nodiscard]] base::Json ToJSON(const DebugEvaluated& v);
[[nodiscard]] base::Json ToJSON(const DebugStackFrame& v);
[[nodiscard]] base::Json ToJSON(const DebugVar& v);
[[nodiscard]] base::Json ToJSON(const DebugScope& v);
[[nodiscard]] base::Json ToJSON(const DebugFrame& v);

// The answers table: "GET /workspaces/{id}/search 200" and the three debug
// answers, each to its empty record.
[[nodiscard]] runnerkit::Answers Answers();

}  // namespace qvl::features::editor::contract
