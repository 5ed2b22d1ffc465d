/*
 * Turns the text of a folder's `.mcp.json` into a sorted listing, and runs short exchanges with
 * one server named in it. The listing of tools and the single call share one path: `specFor` finds
 * the start recipe by name, `StartMCP` yields a client together with the tool descriptions, and a
 * `Closing` on the stack ends that client at return. An error from either step is handed on
 * unchanged, so its message is what the caller sees. The file is read again for each request.
 */
#include "runner/internal/agent/borrowed/repo_mcp.hpp"

#include <algorithm>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::borrowed {

namespace {

using base::Json;

// Bounds both the read from disk and text handed straight to the parser: 1048576 bytes are still
// parsed, one more gives an empty listing.
constexpr size_t kMaxList = size_t{1} << 20;
constexpr std::string_view kFile = ".mcp.json";

// Closes the server however the exchange ends.
struct Closing {
  // Shares ownership, so the client still exists when the destructor closes it.
  std::shared_ptr<Client> client;
  ~Closing() {
    if (client) client->Close();
  }
};

}  // namespace

Json ToJSON(const MCPServerInfo& s) { return Json{{"name", s.Name}, {"kind", s.Kind}, {"callable", s.Callable}}; }

constexpr auto kMCPToolInfoFields =
    base::JsonFields(base::Key("name", &MCPToolInfo::Name), base::Key("description", &MCPToolInfo::Description),
                     base::Key("readOnly", &MCPToolInfo::ReadOnly));
Json ToJSON(const MCPToolInfo& t) { return base::EncodeFields(t, kMCPToolInfoFields); }

std::vector<MCPServerInfo> ParseMCPServerList(std::string_view data) {
  std::vector<MCPServerInfo> out;
  if (data.size() > kMaxList) return out;
  auto doc = base::Unmarshal(data);
  if (!doc || !doc->is_object()) return out;
  // A missing key reads as a value that is not an object, so `{"other":{}}` ends at the next
  // check.
  const Json& servers = std::as_const(*doc)["mcpServers"];
  if (!servers.is_object()) return out;
  for (const auto& [name, entry] : servers.as_object()) {
    if (!entry.is_object()) continue;
    // The command is tested first, so an entry with both a command and a url counts as "stdio".
    if (!entry.value("command", "").empty()) {
      out.push_back({.Name = name, .Kind = "stdio", .Callable = true});
    } else if (!entry.value("url", "").empty() || base::EqualFoldASCII(entry.value("type", ""), "http")) {
      out.push_back({.Name = name, .Kind = "http", .Callable = false});
    }
  }
  std::sort(out.begin(), out.end(), [](const MCPServerInfo& a, const MCPServerInfo& b) { return a.Name < b.Name; });
  return out;
}

std::vector<MCPServerInfo> ListMCPServers(const std::string& folder) {
  auto data = base::ReadFileBeneath(folder, kFile, kMaxList);
  if (!data) return {};
  return ParseMCPServerList(*data);
}

Result<Spec> specFor(const std::string& folder, std::string_view name) {
  auto data = base::ReadFileBeneath(folder, kFile, kMaxList);
  if (data) {
    for (auto& s : ParseMCPServers(*data).specs) {
      if (s.Name == name) return std::move(s);
    }
    for (const auto& s : ParseMCPServerList(*data)) {
      if (s.Name == name) return Fail(Errorf("the server {} is an http door, which this version cannot call yet", name));
    }
  }
  // Also reached when the file could not be read: a missing file and an unknown name give the same
  // message.
  return Fail(Errorf("no server called {} in {}", name, kFile));
}

Result<std::vector<MCPToolInfo>> MCPServerTools(const Context& ctx, const std::string& folder, std::string_view name) {
  auto spec = specFor(folder, name);
  if (!spec) return Fail(spec.error());
  auto started = StartMCP(ctx, folder, *spec, false);
  if (!started) return Fail(started.error());
  Closing closing{started->first};
  std::vector<MCPToolInfo> out;
  for (const auto& d : started->second) {
    const Json& name_v = d["name"];
    // Tools are addressed by name, so a description without a usable one is dropped and the rest
    // are kept.
    if (!name_v.is_string() || name_v.as_string().empty()) continue;
    const Json& desc = d["description"];
    out.push_back({.Name = name_v.as_string(),
                   .Description = desc.is_string() ? desc.as_string() : std::string(),
                   .ReadOnly = d["annotations"]["readOnlyHint"].as_bool()});
  }
  return out;
}

Result<std::string> MCPCallOnce(const Context& ctx, const std::string& folder, std::string_view server,
                                std::string_view tool, std::string_view args) {
  auto spec = specFor(folder, server);
  if (!spec) return Fail(spec.error());
  auto started = StartMCP(ctx, folder, *spec, false);
  if (!started) return Fail(started.error());
  Closing closing{started->first};
  bool listed = false;
  // Checked against the listing that came with the start, so an unknown name fails here and no
  // call is sent.
  for (const auto& d : started->second) listed = listed || (d["name"].is_string() && d["name"].as_string() == tool);
  if (!listed) return Fail(Errorf("the server {} has no tool called {}", server, tool));
  Tool t;
  t.client = started->first;
  t.server = std::string(server);
  t.toolName = std::string(tool);
  // The result is complete before `closing` is destroyed, so the server stays up for the whole
  // call.
  return t.Call(ctx, args);
}

}  // namespace qvl::borrowed
