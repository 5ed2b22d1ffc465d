#include "runner/internal/mcp/mcpdoor/mcpdoor.hpp"

#include <fcntl.h>

#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace qvl::mcpdoor {

namespace {

using base::Json;

constexpr std::string_view kFile = ".mcp.json";

std::pair<std::string, Json> entryOf(Door which) {
  switch (which) {
    case Door::kLocal:
      return {std::string(kLocalName), Json{{"command", "qvl"}, {"args", Json::array({"mcp", "serve"})}}};
    case Door::kPersonal:
      return {std::string(kPersonalName), Json{{"type", "http"}, {"url", std::string(kPersonalDoor)}}};
    case Door::kOwner:
      break;
  }
  return {std::string(kOwnerName), Json{{"type", "http"}, {"url", std::string(kOwnerDoor)}}};
}

}  // namespace

Result<> writeDoor(const std::string& folder, Door which) {
  Json doc = Json::object();
  auto data = base::ReadFileBeneath(folder, kFile, kMaxConfig);
  if (data) {
    auto parsed = base::Unmarshal(*data);
    if (!parsed || !parsed->is_object()) {
      const std::string why = parsed ? "the file holds no object" : parsed.error().Message();
      return Fail(Errorf("{} is there but could not be read as JSON ({}): fix or move it, then run this again", kFile,
                         why));
    }
    doc = std::move(*parsed);
  } else if (!Is(data.error(), ErrNotExist)) {
    return Fail(Errorf("{} is there but could not be read as JSON ({}): fix or move it, then run this again", kFile,
                       data.error().Message()));
  }
  Json& servers = doc["mcpServers"];
  if (servers.is_null()) servers = Json::object();
  if (!servers.is_object()) return Fail(Errorf("could not build the config: {}", "mcpServers is not an object"));
  auto [name, entry] = entryOf(which);
  servers[name] = std::move(entry);
  const std::string text = base::MarshalIndent(doc) + "\n";
  const std::string path = base::Join(folder, kFile);
  auto dir = base::OpenBeneath(folder, "", O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(Errorf("could not write {}: {}", path, dir.error().Message()));
  if (auto ok = base::WriteFileAt(dir->get(), kFile, text, 0644); !ok) {
    return Fail(Errorf("could not write {}: {}", path, ok.error().Message()));
  }
  return Ok();
}

bool Installed(const std::string& folder, std::string_view name) {
  auto data = base::ReadFileBeneath(folder, kFile, kMaxConfig);
  if (!data) return false;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return false;
  const Json& servers = std::as_const(*doc)["mcpServers"];
  return servers.is_object() && servers.find(name) != nullptr;
}

}  // namespace qvl::mcpdoor
