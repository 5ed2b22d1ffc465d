// Lane ports: each linked worktree gets a port of its own above its
// repository's base port, stored in `.lane/ports.json` under the root so
// that it stays the same across restarts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using base::Json;
using PortTable = std::map<std::string, int, std::less<>>;

constexpr int kDefaultBase = 5300;
constexpr int kCandidates = 40;
// The file is the runner's own and small; anything larger is not it.
constexpr size_t kMaxPortsFile = 1 << 20;
constexpr size_t kMaxLaneFile = 64 << 10;

// One lock for the runner: every read-modify-write of the file goes
// through it, so two tabs opening at once get different ports.
std::mutex& lanePortMu() {
  static std::mutex mu;
  return mu;
}

std::string portsPath(const std::string& root) { return base::Join(root, ".lane", "ports.json"); }

PortTable readLanePorts(const std::string& root) {
  PortTable table;
  auto text = base::ReadFileLimit(portsPath(root), kMaxPortsFile);
  if (!text) return table;
  auto doc = base::Unmarshal(*text);
  if (!doc || !doc->is_object()) return table;
  const Json* ports = doc->find("ports");
  if (ports == nullptr || !ports->is_object()) return table;
  for (const auto& [key, value] : ports->as_object()) {
    if (value.is_integer() && value.as_int() > 0 && value.as_int() <= 65535) {
      table[key] = static_cast<int>(value.as_int());
    }
  }
  return table;
}

// Written as a new file and renamed over the old one: a crash in the
// middle leaves the previous table, never a half-written one whose next
// reading would drop every port. Failures are ignored: the port handed
// out stays valid for this call.
void writeLanePorts(const std::string& root, const PortTable& table) {
  Json ports = Json::object();
  for (const auto& [key, port] : table) ports[key] = port;
  Json doc = Json::object();
  doc["ports"] = std::move(ports);
  doc["at"] = base::FormatLocal(base::Time::Now(), "2006-01-02T15:04:05Z07:00");
  const std::string path = portsPath(root);
  if (!base::MkdirAll(base::Dir(path), 0755)) return;
  (void)base::WriteFileAtomic(path, base::Marshal(doc), 0644);
}

bool isLinkedWorktree(const std::string& folder) {
  auto info = base::Stat(base::Join(folder, ".git"));
  return info && !info->is_dir;
}

int lanePortBaseOf(const std::string& folder) {
  auto text = base::ReadFileLimit(base::Join(folder, ".quorvel", "lane.json"), kMaxLaneFile);
  if (!text) return kDefaultBase;
  auto doc = base::Unmarshal(*text);
  if (!doc || !doc->is_object()) return kDefaultBase;
  const Json* port = doc->find("port");
  if (port == nullptr || !port->is_integer()) return kDefaultBase;
  const int64_t p = port->as_int();
  return p >= 1024 && p <= 65000 ? static_cast<int>(p) : kDefaultBase;
}

// Free when a listener on 127.0.0.1 can take it; the listener is closed at
// once, so the port is not held.
bool lanePortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a development server would listen: a port left in TIME_WAIT by a
  // server that just stopped is free for it.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int Manager::LanePort(std::string_view folder) const {
  if (folder.empty()) return 0;
  const std::string dir(folder);
  if (!isLinkedWorktree(dir)) return 0;
  const std::string key = realPath(dir);
  std::lock_guard lock(lanePortMu());
  PortTable table = readLanePorts(Root);
  if (auto it = table.find(key); it != table.end() && it->second > 0) return it->second;
  std::map<int, bool> taken;
  for (const auto& [_, port] : table) taken[port] = true;
  const int base_port = lanePortBaseOf(dir);
  for (int port = base_port + 1; port <= base_port + kCandidates; ++port) {
    if (taken.contains(port) || !lanePortFree(port)) continue;
    table[key] = port;
    writeLanePorts(Root, table);
    return port;
  }
  return 0;
}

int Manager::lanePortOf(std::string_view folder) const {
  if (folder.empty()) return 0;
  const std::string key = realPath(folder);
  std::lock_guard lock(lanePortMu());
  const PortTable table = readLanePorts(Root);
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

void Manager::forgetLanePort(std::string_view folder) const {
  if (folder.empty()) return;
  const std::string key = realPath(folder);
  std::lock_guard lock(lanePortMu());
  PortTable table = readLanePorts(Root);
  if (table.erase(key) == 0) return;
  writeLanePorts(Root, table);
}

}  // namespace qvl::workspace
