/*
 * Takes a snapshot through a chain of adapter requests, stackTrace, scopes and variables, each
 * using an id or reference from the answer before it. Variables are walked depth first against a
 * byte budget passed by reference, and a value goes through MaskValue before it is charged or
 * stored. Cuts and hidden values found deep in the walk are reported through flags on the one
 * Frame being filled. A failed variables request only leaves that list empty and does not end the
 * snapshot. The field tables at the end decide what is written as JSON.
 */
#include "runner/internal/workspaces/debug/snapshot.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::debug {

using base::Json;

namespace {

constexpr int64_t kStackLevels = 20;
constexpr size_t kMaxVars = 100;
constexpr int kMaxLevel = 3;
// Charged with names, types and shown values only, so the JSON written from a scope can be larger.
constexpr int64_t kScopeBudget = 262144;

// A member of an adapter's answer, its key matched in any letter case.
const Json& field(const Json& obj, std::string_view name) {
  // One static null stands in for a missing member, so the returned reference stays valid and
  // callers need no pointer check.
  static const Json kNull;
  const Json* f = base::Field(obj, name);
  return f == nullptr ? kNull : *f;
}

std::string str(const Json& obj, std::string_view name) {
  // A member of another type is not converted: a numeric value reads as the empty string.
  const Json& f = field(obj, name);
  return f.is_string() ? f.as_string() : std::string();
}

int64_t num(const Json& obj, std::string_view name) { return field(obj, name).as_int(); }

// The budget belongs to the whole scope, so a large early variable can leave nothing for its later
// siblings. `f` is passed only to raise its flags.
std::vector<Var> readVars(const Context& ctx, Requester& conn, int64_t ref, int level, int64_t& budget, Frame& f) {
  std::vector<Var> out;
  auto answer = conn.Request(ctx, "variables", Json{{"variablesReference", ref}});
  if (!answer) return out;
  const Json& vars = field(*answer, "variables");
  for (size_t i = 0; i < vars.size(); ++i) {
    // Checked before a variable is read, so the last one is taken whole: with 10 bytes left a
    // 50-byte variable still fits, the budget drops to -40 and the next one stops the loop.
    // Exactly 100 variables end the loop without the flag.
    if (i >= kMaxVars || budget < 1) {
      f.truncated = true;
      return out;
    }
    const Json& v = vars[i];
    Var var{.name = str(v, "name"), .value = str(v, "value"), .type = str(v, "type"), .ref = num(v, "variablesReference")};
    // Masking comes before the charge, so a hidden value costs only the length of its marker.
    auto [shown, hidden] = MaskValue(var.name, var.value);
    var.value = std::move(shown);
    if (hidden) f.masked = true;
    budget -= static_cast<int64_t>(var.type.size() + var.name.size() + var.value.size());
    // The children of a hidden value are not requested, since they could show the same secret
    // piece by piece.
    if (var.ref > 0 && !hidden) {
      // Scope variables are level 1, so their grandchildren at level 3 are the last ones read.
      // Prototype links and the global object are not followed either; the flag on the variable
      // itself tells that it has more to show.
      if (level < kMaxLevel && var.name != "[[Prototype]]" && var.name != "__proto__" && var.type != "global") {
        var.children = readVars(ctx, conn, var.ref, level + 1, budget, f);
      } else {
        var.truncated = true;
      }
    }
    out.push_back(std::move(var));
  }
  return out;
}

// Strips every leading and trailing quote of either kind, paired or not. Only the text tested for
// secrets is trimmed; the value shown keeps its quotes.
std::string trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::pair<std::string, bool> MaskValue(std::string_view name, std::string_view value) {
  // Name and value are tested together, so the name can give the secret away: `token` with the
  // value `"abc"` is tested as `token=abc`. On a match the marker replaces the whole value.
  const std::string text = std::string(name) + "=" + trimQuotes(value);
  if (secretmask::Mask(text).changed) return {std::string(secretmask::kMarker), true};
  return {std::string(value), false};
}

std::pair<Frame, std::optional<Error>> Snapshot(const Context& ctx, Requester& conn, int64_t n, int64_t thread_id,
                                                std::string_view reason) {
  Frame f{.n = n, .threadId = thread_id, .reason = std::string(reason)};
  auto stack = conn.Request(ctx, "stackTrace",
                            Json{{"levels", kStackLevels}, {"startFrame", 0}, {"threadId", thread_id}});
  if (!stack) return {std::move(f), stack.error()};
  const Json& frames = field(*stack, "stackFrames");
  for (size_t i = 0; i < frames.size(); ++i) {
    const Json& sf = frames[i];
    f.stack.push_back(StackFrame{.id = num(sf, "id"),
                                 .name = str(sf, "name"),
                                 .path = str(field(sf, "source"), "path"),
                                 .line = num(sf, "line"),
                                 .column = num(sf, "column")});
  }
  // Without a frame there is no id to ask scopes for; an empty stack is a valid snapshot, not an
  // error.
  if (f.stack.empty()) return {std::move(f), std::nullopt};
  auto scopes = conn.Request(ctx, "scopes", Json{{"frameId", f.stack.front().id}});
  if (!scopes) return {std::move(f), scopes.error()};
  const Json& list = field(*scopes, "scopes");
  int64_t cheap = 0;
  for (size_t i = 0; i < list.size(); ++i) cheap += field(list[i], "expensive").as_bool() ? 0 : 1;
  // Four cheap scopes get 65536 bytes each, and what one leaves unused is not passed on. The test
  // for fewer than two also avoids a division by zero when all scopes are expensive.
  const int64_t per_scope = cheap < 2 ? kScopeBudget : kScopeBudget / cheap;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& s = list[i];
    Scope scope{.name = str(s, "name")};
    // An expensive scope keeps its name in the list, but its variables are never requested.
    if (!field(s, "expensive").as_bool()) {
      int64_t budget = per_scope;
      scope.vars = readVars(ctx, conn, num(s, "variablesReference"), 1, budget, f);
    }
    f.scopes.push_back(std::move(scope));
  }
  return {std::move(f), std::nullopt};
}

std::string RelTo(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || !base::IsAbs(path)) return path;
  auto rel = base::Rel(root, path);
  // The slash in the prefix matters: a directory named `..data` inside the root stays relative.
  // With root `/ws`, `/ws/a.js` becomes `a.js`, while `/x/b.js` gives `../x/b.js` and is returned
  // as it came.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return path;
  return *rel;
}

Frame Frame::Relative(const std::string& root) const {
  Frame c = *this;
  for (auto& s : c.stack) s.path = RelTo(root, s.path);
  return c;
}

constexpr auto kStackFrameFields =
    base::JsonFields(base::Key("id", &StackFrame::id), base::Key("name", &StackFrame::name),
                     base::Key("path", &StackFrame::path), base::Key("line", &StackFrame::line),
                     base::Key("column", &StackFrame::column));
Json ToJSON(const StackFrame& f) { return base::EncodeFields(f, kStackFrameFields); }

// A plain leaf is written with just its name and value, plus its type when there is one.
constexpr auto kVarFields = base::JsonFields(base::Key("name", &Var::name), base::Key("value", &Var::value),
                                             base::OmitEmpty("type", &Var::type),
                                             base::OmitEmpty("children", &Var::children),
                                             base::OmitEmpty("truncated", &Var::truncated));
Json ToJSON(const Var& v) { return base::EncodeFields(v, kVarFields); }

constexpr auto kScopeFields = base::JsonFields(base::Key("name", &Scope::name), base::Key("vars", &Scope::vars));
Json ToJSON(const Scope& s) { return base::EncodeFields(s, kScopeFields); }

constexpr auto kFrameFields = base::JsonFields(
    base::Key("n", &Frame::n), base::Key("threadId", &Frame::threadId), base::Key("reason", &Frame::reason),
    base::Key("stack", &Frame::stack), base::Key("scopes", &Frame::scopes), base::Key("truncated", &Frame::truncated),
    base::Key("masked", &Frame::masked));
Json ToJSON(const Frame& f) { return base::EncodeFields(f, kFrameFields); }

}  // namespace qvl::debug
