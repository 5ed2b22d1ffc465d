#include "runner/internal/workspaces/kitroutes/kit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/flows/agentdef/agentdef.hpp"
#include "runner/internal/repomap/actions/actions.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::kitroutes {

namespace {

using base::Json;

constexpr std::string_view kDoorTool = "mcp__quorvel-local__";
constexpr auto kActionsFresh = std::chrono::seconds(30);
// The largest agent definition read.
constexpr size_t kMaxAgentFile = size_t{1} << 20;

struct CachedActions {
  std::chrono::steady_clock::time_point at;
  std::vector<kitAction> actions;
};

std::mutex& actionsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CachedActions, std::less<>>& actionsCache() {
  static std::map<std::string, CachedActions, std::less<>> cache;
  return cache;
}

// An integer member, 0 when absent; nothing when it is of another kind.
std::optional<int64_t> count(const Json& usage, std::string_view key) {
  const Json* v = usage.find(key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_integer()) return std::nullopt;
  if (v->is_unsigned()) {
    if (v->as_uint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->as_uint());
  }
  return v->as_int();
}

}  // namespace

Json ToJSON(const kitAction& a) {
  return Json{{"id", a.ID}, {"title", a.Title}, {"cmd", a.Cmd}, {"dir", a.Dir}, {"kind", a.Kind}};
}

constexpr auto kWindowFields = base::JsonFields(
    base::Key("tokens", &kitWindow::Tokens), base::OmitEmpty("model", &kitWindow::Model),
    base::Key("nextTurnUsd", &kitWindow::NextTurnUSD), base::Key("priced", &kitWindow::Priced),
    base::Key("advice", &kitWindow::Advice));
Json ToJSON(const kitWindow& w) { return base::EncodeFields(w, kWindowFields); }

std::optional<std::string> transcriptTail(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out = base::ReadTail(fd.get(), st.st_size, kTailBytes);
  if (out.empty()) return std::nullopt;
  return out;
}

bool tailTouchesDoor(std::string_view tail) {
  if (!base::Contains(tail, kDoorTool)) return false;
  for (const auto& line : base::Split(tail, "\n")) {
    if (!base::Contains(line, kDoorTool)) continue;
    auto doc = base::Unmarshal(line);
    if (!doc || !doc->is_object()) continue;
    const Json& d = *doc;
    if (!d["type"].is_string() || d["type"].as_string() != "assistant") continue;
    const Json& content = d["message"]["content"];
    if (!content.is_array()) continue;
    for (const auto& block : content.as_array()) {
      if (!block.is_object()) continue;
      const Json& type = block["type"];
      const Json& name = block["name"];
      if (type.is_string() && type.as_string() == "tool_use" && name.is_string() &&
          base::HasPrefix(name.as_string(), kDoorTool)) {
        return true;
      }
    }
  }
  return false;
}

bool transcriptTouchesDoor(const std::string& path) {
  auto tail = transcriptTail(path);
  return tail && tailTouchesDoor(*tail);
}

std::optional<kitWindow> windowFromTail(std::string_view tail, const tokens::Table& prices) {
  std::optional<kitWindow> out;
  for (const auto& line : base::Split(tail, "\n")) {
    if (!base::Contains(line, "\"usage\"")) continue;
    auto doc = base::Unmarshal(line);
    if (!doc || !doc->is_object()) continue;
    const Json& d = *doc;
    if (!d["type"].is_string() || d["type"].as_string() != "assistant") continue;
    const Json& message = d["message"];
    const Json& usage = message["usage"];
    if (!usage.is_object()) continue;
    auto input = count(usage, "input_tokens");
    auto write = count(usage, "cache_creation_input_tokens");
    auto read = count(usage, "cache_read_input_tokens");
    if (!input || !write || !read) continue;
    const int64_t sum = tokens::SatAdd(tokens::SatAdd(*input, *write), *read);
    if (sum <= 0) continue;
    kitWindow w;
    w.Tokens = sum;
    w.Model = message["model"].is_string() ? message["model"].as_string() : std::string();
    out = std::move(w);
  }
  if (!out) return out;
  out->Advice = out->Tokens >= 200000 ? "fold" : out->Tokens >= 150000 ? "heavy" : "ok";
  tokens::Event e;
  e.Model = out->Model;
  e.Payer = "subscription";
  e.CacheRead = out->Tokens;
  auto [usd, priced] = prices.Cost(e);
  out->NextTurnUSD = priced ? usd : 0;
  out->Priced = priced;
  return out;
}

std::optional<kitWindow> windowFromTranscript(const std::string& path, const tokens::Table& prices) {
  auto tail = transcriptTail(path);
  if (!tail) return std::nullopt;
  return windowFromTail(*tail, prices);
}

const tokens::Table& windowPrices() {
  static const tokens::Table table = [] {
    auto path = tokens::DefaultTablePath();
    if (!path) return tokens::Table{};
    auto [loaded, err] = tokens::LoadTable(*path);
    if (!err) return tokens::Table{};
    return loaded;
  }();
  return table;
}

bool isHomeDir(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto real = [](const std::string& p) { return base::EvalSymlinks(base::Clean(p)).value_or(base::Clean(p)); };
  return real(a) == real(b);
}

std::vector<kitAction> cachedActionsOf(const std::string& folder) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(actionsMu());
    auto it = actionsCache().find(folder);
    if (it != actionsCache().end() && now - it->second.at < kActionsFresh) return it->second.actions;
  }
  std::vector<kitAction> found;
  for (const auto& a : actions::Find(folder)) {
    found.push_back({.ID = a.Dir + ":" + a.Cmd, .Title = a.Title, .Cmd = a.Cmd, .Dir = a.Dir, .Kind = a.Kind});
  }
  std::lock_guard lock(actionsMu());
  // A runner asks about workspaces and run trees that come and go: when a
  // folder comes that is not held yet, the scans of folders that are gone,
  // and those too old to be answered again, leave first.
  if (!actionsCache().contains(folder)) {
    std::erase_if(actionsCache(), [now](const auto& e) {
      return now - e.second.at >= kActionsFresh || !base::Exists(e.first);
    });
  }
  actionsCache()[folder] = CachedActions{.at = now, .actions = found};
  return found;
}

std::vector<kitAction> kitActionsOf(const std::string& folder, const std::string& home) {
  if (isHomeDir(folder, home)) return {};
  return cachedActionsOf(folder);
}

std::vector<Json> kitAgents(const std::string& folder) {
  const std::string dir = base::Join(folder, ".quorvel/agents");
  auto names = agentdef::List(dir);
  if (!names) return {};
  std::vector<Json> out;
  for (const auto& name : *names) {
    // Read as Load would, but beneath the working copy: a definition that
    // is a link out of it is not read.
    if (!agentdef::ValidName(name)) continue;
    const std::string rel = ".quorvel/agents/" + name + ".yaml";
    auto text = base::ReadFileBeneath(folder, rel, kMaxAgentFile);
    if (!text) continue;
    auto def = agentdef::Parse(name, base::Join(folder, rel), *text);
    if (!def) continue;
    Json tools = Json::array();
    for (const auto& t : def->Tools) tools.push_back(t);
    out.push_back(Json{{"name", def->Name},
                       {"prompt", def->Prompt},
                       {"model", def->Model},
                       {"tools", std::move(tools)},
                       {"readOnly", def->ReadOnly},
                       {"isolation", def->Isolation},
                       {"description", def->Description},
                       {"rail", def->Rail}});
  }
  return out;
}

}  // namespace qvl::kitroutes
