// The system's own MCP doors as a working copy lists them in its
// `.mcp.json`: the local door (`qvl mcp serve`, started as a command), the
// owner door and the personal door (both reached over HTTP); and writing
// one of them into the file, every other entry and key kept.
//
//   if (auto r = mcpdoor::writeDoor(folder, mcpdoor::Door::kLocal); !r) show(r.error().Message());
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::mcpdoor {

// The address of the personal door (OAuth) and of the owner door (token).
inline constexpr std::string_view kPersonalDoor = "https://personal.quorvel.dev/mcp";
inline constexpr std::string_view kOwnerDoor = "https://mcp.quorvel.dev/mcp";

// The names the doors are listed under in `mcpServers`.
inline constexpr std::string_view kLocalName = "quorvel-local";
inline constexpr std::string_view kOwnerName = "quorvel";
inline constexpr std::string_view kPersonalName = "quorvel-personal";

// The largest `.mcp.json` read.
inline constexpr size_t kMaxConfig = size_t{1} << 20;

enum class Door { kLocal, kPersonal, kOwner };

// The whole `.mcp.json` of `folder`: an empty object when the file is
// missing or blank; an error when it cannot be read, is larger than
// kMaxConfig, does not parse or holds no object (null included).
[[nodiscard]] Result<base::Json> load(const std::string& folder);

// Sets the door's entry under `mcpServers` of `folder`/.mcp.json (made when
// missing), keeping every other entry and key, and writes the file indented
// by two spaces with a final line feed, mode 0644. The file is replaced in
// the folder itself: a link there is replaced, never written through.
[[nodiscard]] Result<> writeDoor(const std::string& folder, Door which);

// Whether `folder`/.mcp.json lists a server called `name` under
// `mcpServers`; a missing, too large or unreadable file lists none.
[[nodiscard]] bool Installed(const std::string& folder, std::string_view name);

}  // namespace qvl::mcpdoor
