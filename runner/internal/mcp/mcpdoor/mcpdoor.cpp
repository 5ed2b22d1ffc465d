/*
 * Adds one server entry to the .mcp.json of a folder and keeps whatever else the file holds.
 * writeDoor loads the document, sets the entry that entryOf builds for the door, and writes the
 * whole document back; Installed uses the same load to ask whether a name is there. A missing or
 * blank file counts as an empty object, while a file that cannot be understood stops writeDoor
 * before it writes.
 */
#include "runner/internal/mcp/mcpdoor/mcpdoor.hpp"

#include <fcntl.h>

#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::mcpdoor {

namespace {

using base::Json;

constexpr std::string_view kFile = ".mcp.json";

// Returns the key under mcpServers and its value. The local door is a command the client starts;
// the other two are addresses reached over HTTP.
std::pair<std::string, Json> entryOf(Door which) {
  switch (which) {
    case Door::kLocal:
      return {std::string(kLocalName), Json{{"args", Json::array({"mcp", "serve"})}, {"command", "qvl"}}};
    case Door::kPersonal:
      return {std::string(kPersonalName), Json{{"type", "http"}, {"url", std::string(kPersonalDoor)}}};
    case Door::kOwner:
      break;
  }
  // The entry names the variable; the agent's client fills in its value, so
  // the token itself is never written to the file.
  return {std::string(kOwnerName), Json{{"headers", Json{{"Authorization", "Bearer ${QUORVEL_MCP_TOKEN}"}}},
                                        {"type", "http"},
                                        {"url", std::string(kOwnerDoor)}}};
}

}  // namespace

Result<Json> load(const std::string& folder) {
  auto data = base::ReadFileBeneath(folder, kFile, kMaxConfig);
  if (!data) {
    // Only absence means "start afresh". Any other read error is passed on, or writeDoor would
    // replace a file it could not read.
    if (Is(data.error(), ErrNotExist)) return Json::object();
    return Fail(data.error());
  }
  if (base::TrimSpace(*data).empty()) return Json::object();
  auto parsed = base::Unmarshal(*data);
  if (!parsed) return Fail(parsed.error());
  // A file that holds null, a list or a word has no servers to keep, and
  // writing an object over it would lose what the person put there.
  if (!parsed->is_object()) return Fail(Error("the file holds no object"));
  return std::move(*parsed);
}

Result<> writeDoor(const std::string& folder, Door which) {
  auto loaded = load(folder);
  if (!loaded) {
    return Fail(Errorf("{} is there but could not be read as JSON ({}): fix or move it, then run this again", kFile,
                       loaded.error().Message()));
  }
  Json doc = std::move(*loaded);
  // A reference into `doc`, so the edits below land in the document. A missing key is created as
  // null here, and the next line turns it into an object; an explicit null is treated alike.
  Json& servers = doc["mcpServers"];
  if (servers.is_null()) servers = Json::object();
  if (!servers.is_object()) return Fail(Errorf("could not build the config: {}", "mcpServers is not an object"));
  auto [name, entry] = entryOf(which);
  // An entry of the same name is replaced, so running this twice leaves one entry, and other
  // servers stay as they are.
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
  auto doc = load(folder);
  if (!doc) return false;
  // Read through const so that asking for a missing key does not add it. Only the name is checked,
  // not what the entry says, and an unreadable file counts as not installed.
  const Json& servers = std::as_const(*doc)["mcpServers"];
  return servers.is_object() && servers.find(name) != nullptr;
}

}  // namespace qvl::mcpdoor
