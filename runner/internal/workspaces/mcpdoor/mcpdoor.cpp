#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"

namespace qvl::mcpdoor {

namespace {

using base::Json;

constexpr std::string_view kFile = ".mcp.json";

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

namespace {

// The mode of a file the door writes anew.
constexpr mode_t kNewFileMode = 0644;

// The file as it stands, what it holds and the permission bits it has; a
// missing or blank file is an empty object with no text.
struct Config {
  std::string text;
  Json doc;
  mode_t mode;
};

// The permission bits of the file as it stands. The person's servers may
// carry keys in their environment, so a file kept private stays private
// when the door's entry is added.
mode_t modeOf(const std::string& folder) {
  auto fd = base::OpenBeneath(folder, kFile, O_PATH);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return kNewFileMode;
  return st.st_mode & 07777;
}

Result<Config> readConfig(const std::string& folder) {
  auto data = base::ReadFileBeneath(folder, kFile, kMaxConfig);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Config{.text = "", .doc = Json::object(), .mode = kNewFileMode};
    return Fail(data.error());
  }
  const mode_t mode = modeOf(folder);
  if (base::TrimSpace(*data).empty()) return Config{.text = "", .doc = Json::object(), .mode = mode};
  auto parsed = base::Unmarshal(*data);
  if (!parsed) return Fail(parsed.error());
  // A file that holds null, a list or a word has no servers to keep, and
  // writing an object over it would lose what the person put there.
  if (!parsed->is_object()) return Fail(Error("the file holds no object"));
  return Config{.text = std::move(*data), .doc = std::move(*parsed), .mode = mode};
}

// One member of an object: its key decoded, and where its value stands, in
// text that is known to be valid (it decoded).
using Member = base::JSONItem;

// The members of the object that opens at `open`, and the offset of its
// closing brace.
std::pair<std::vector<Member>, size_t> membersOf(std::string_view t, size_t open) {
  auto c = base::ScanJSONContainer(t, open);
  return {std::move(c.items), c.close};
}

const Member* last(const std::vector<Member>& ms, std::string_view key) { return base::LastJSONMember(ms, key); }

// `v` indented by two spaces, every line after the first shifted by `indent`.
std::string indented(const Json& v, size_t indent) {
  std::string out;
  for (char c : base::MarshalIndent(v)) {
    out += c;
    if (c == '\n') out += std::string(indent, ' ');
  }
  return out;
}

// The text with the door's entry set and every other byte as it stood.
std::string splice(const std::string& text, const std::string& name, const Json& entry) {
  std::string_view t = text;
  const size_t open = base::SkipJSONSpace(t, 0);
  auto [top, top_close] = membersOf(t, open);
  std::string quoted;
  base::AppendJSONString(quoted, name);
  const Member* servers = last(top, "mcpServers");
  if (servers == nullptr) {
    const std::string member = "\"mcpServers\": {\n    " + quoted + ": " + indented(entry, 4) + "\n  }";
    if (top.empty()) return text.substr(0, open) + "{\n  " + member + "\n}" + text.substr(top_close + 1);
    return text.substr(0, top.back().value_end) + ",\n  " + member + text.substr(top.back().value_end);
  }
  if (t[servers->value_begin] != '{') {  // null: an object takes its place
    return text.substr(0, servers->value_begin) + "{\n    " + quoted + ": " + indented(entry, 4) + "\n  }" +
           text.substr(servers->value_end);
  }
  auto [doors, doors_close] = membersOf(t, servers->value_begin);
  if (const Member* same = last(doors, name)) {
    return text.substr(0, same->value_begin) + indented(entry, 4) + text.substr(same->value_end);
  }
  if (doors.empty()) {
    return text.substr(0, servers->value_begin) + "{\n    " + quoted + ": " + indented(entry, 4) + "\n  }" +
           text.substr(doors_close + 1);
  }
  return text.substr(0, doors.back().value_end) + ",\n    " + quoted + ": " + indented(entry, 4) +
         text.substr(doors.back().value_end);
}

}  // namespace

Result<Json> load(const std::string& folder) {
  auto c = readConfig(folder);
  if (!c) return Fail(c.error());
  return std::move(c->doc);
}

Result<> writeDoor(const std::string& folder, Door which) {
  auto loaded = readConfig(folder);
  if (!loaded && Is(loaded.error(), base::ErrOutsideRoot)) {
    return Fail(Errorf("could not write {}: it is a link that leads out of {}, and nothing is written through it",
                       base::Join(folder, kFile), folder));
  }
  if (!loaded) {
    return Fail(Errorf("{} is there but could not be read as JSON ({}): fix or move it, then run this again", kFile,
                       loaded.error().Message()));
  }
  Json& doc = loaded->doc;
  const Json& servers = std::as_const(doc)["mcpServers"];
  if (!servers.is_null() && !servers.is_object()) {
    return Fail(Errorf("could not build the config: {}", "mcpServers is not an object"));
  }
  auto [name, entry] = entryOf(which);
  // The door's entry goes into the text as it stands: every other server
  // and key keeps its bytes, so a person's layout and numbers survive.
  std::string text;
  if (loaded->text.empty()) {
    doc["mcpServers"] = Json::object();
    doc["mcpServers"][name] = entry;
    text = base::MarshalIndent(doc) + "\n";
  } else {
    // The lines the entry adds end as the person's own lines do.
    text = base::WithLineEndsOf(loaded->text, splice(loaded->text, name, entry));
  }
  if (auto check = base::Unmarshal(text); !check || !check->is_object() ||
                                          base::Marshal(std::as_const(*check)["mcpServers"][name]) != base::Marshal(entry)) {
    return Fail(Errorf("could not build the config: {}", "the edited file does not read back"));
  }
  const std::string path = base::Join(folder, kFile);
  // The person's link, permission bits and owner stay as they made them.
  if (auto ok = base::WriteKeptFileBeneath(folder, kFile, text, loaded->mode, pathrule::hasGitSegment); !ok) {
    return Fail(Errorf("could not write {}: {}", path, ok.error().Message()));
  }
  return Ok();
}

bool Installed(const std::string& folder, std::string_view name) {
  auto doc = load(folder);
  if (!doc) return false;
  const Json& servers = std::as_const(*doc)["mcpServers"];
  return servers.is_object() && servers.find(name) != nullptr;
}

}  // namespace qvl::mcpdoor
