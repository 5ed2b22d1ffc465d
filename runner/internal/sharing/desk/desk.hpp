// Desks: virtual Linux desktops in containers, each a screen that can be
// watched and controlled from afar like the machine's own. The manager
// keeps their names, sizes, folders and containers through a small view of
// the Docker Engine client of its own.
//
//   desk::Manager m(cfg, docker, hooks);
//   auto d = m.Create(ctx, "", "quorvel/desk:abc", "1920x1080", nullptr);   // "desk-1"
//   auto code = desk::deskCode(d.error());                              // {409, "desk_exists"}
//
// The built-in desk image and the screen host that runs inside it are not
// part of this runner yet: a create that names no image is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::desk {

inline constexpr Sentinel ErrBadName{"desk name: 1 to 24 lowercase letters, digits or dashes, starting with a letter"};
inline constexpr Sentinel ErrExists{"a desk with this name already exists"};
inline constexpr Sentinel ErrMissing{"no desk with this name on this machine"};
inline constexpr Sentinel ErrLimit{"this machine already runs as many sandboxes as it allows"};
inline constexpr Sentinel ErrNoDocker{"docker is not running on this machine, so it cannot hold desks"};
inline constexpr Sentinel ErrNoImage{"the built-in desk image is not part of this runner: name an image"};

// One desk.
struct Desk {
  std::string name{};
  std::string screen{};
  std::string state{};
  std::string image{};
  std::string size{};
  std::string createdAt{};
};
[[nodiscard]] base::Json ToJSON(const Desk& d);

// A container as the manager sees it.
struct Container {
  std::string id{};
  std::string name{};
  std::string image{};
  std::string state{};
  std::map<std::string, std::string> labels{};
  base::Time created{};
};

// What a desk's container is made from.
struct Spec {
  std::string Name{};
  std::string Image{};
  std::map<std::string, std::string> Env{};
  std::string Network{};
  std::string Restart{};
  std::string MountSource{};
  std::string MountTarget{};
  int64_t MemoryBytes = 0;
  int64_t NanoCPUs = 0;
  std::map<std::string, std::string> Labels{};
  int64_t PidsLimit = 0;
  int64_t ShmBytes = 0;
  std::vector<std::string> CapDrop{};
  std::vector<std::string> SecurityOpt{};
  bool Init = false;
  std::string Hostname{};
};

// What the manager needs of the container engine. An unreachable engine
// is told by `unavailable`.
class Docker {
 public:
  virtual ~Docker() = default;
  [[nodiscard]] virtual Result<> EnsureNetwork(const Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual Result<std::vector<Container>> ListLabeled(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) = 0;
  [[nodiscard]] virtual Result<std::string> Run(const Context& ctx, const Spec& spec) = 0;
  [[nodiscard]] virtual bool unavailable(const Error& err) const = 0;
};

// The desk's door: opened before its container starts, closed after.
struct Hooks {
  std::function<Result<>(std::string_view name, const std::string& socket)> Open{};
  std::function<void(std::string_view name)> Close{};
};

struct Config {
  std::string Home{};
  int Max = 0;
  double CPUs = 0;
  int64_t MemoryBytes = 0;
  std::string Size{};
  int FPS = 0;
};

[[nodiscard]] bool ValidName(std::string_view name);
[[nodiscard]] bool ValidSize(std::string_view size);
// "desk-N" with the smallest N from 1 that no desk has.
[[nodiscard]] std::string FreeName(const std::vector<Desk>& desks);
// The status and code a desk error is answered with.
[[nodiscard]] runnerkit::DoorError deskCode(const Error& err);

class Manager {
 public:
  Manager(Config cfg, std::shared_ptr<Docker> d, Hooks hooks = {});
  [[nodiscard]] std::string Socket(std::string_view name) const;
  [[nodiscard]] Result<std::vector<Desk>> List(const Context& ctx);
  [[nodiscard]] Result<Desk> Create(const Context& ctx, std::string_view name, std::string_view image,
                                    std::string_view size);
  [[nodiscard]] Result<> Remove(const Context& ctx, std::string_view name);
  [[nodiscard]] const Config& config() const { return cfg_; }
  // The container request of a desk.
  [[nodiscard]] Spec spec(const std::string& name, const std::string& image, const std::string& size) const;

 private:
  [[nodiscard]] std::string folder(std::string_view name) const;
  [[nodiscard]] Error engine(Error err) const;

  const Config cfg_;
  std::shared_ptr<Docker> d_;
  const Hooks hooks_;
  std::mutex mu_;
};

}  // namespace qvl::desk
