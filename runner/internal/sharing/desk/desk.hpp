// Desks: virtual Linux desktops in containers, each a screen that can be
// watched and controlled from afar like the machine's own. The manager
// keeps their names, sizes, folders and containers through a small view of
// the Docker Engine client of its own.
//
//   desk::Manager m(cfg, docker, hooks);
//   auto d = m.Create(ctx, "", "", "1920x1080");   // "desk-1", on the built-in image
//   auto code = desk::deskCode(d.error());                              // {409, "desk_exists"}
//
// A create that names no image uses the built-in one: built once per runner
// build by the engine from the files of the folder `image` carried in the
// runner and the screen host program beside it, tagged by their digest.
//
// Its routes, settings and limits, for the person who runs it: docs/sharing.md.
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
#include "runner/internal/service/docker/client.hpp"

namespace qvl::desk {

inline constexpr Sentinel ErrBadName{"desk name: 1 to 24 lowercase letters, digits or dashes, starting with a letter"};
inline constexpr Sentinel ErrExists{"a desk with this name already exists"};
inline constexpr Sentinel ErrMissing{"no desk with this name on this machine"};
inline constexpr Sentinel ErrLimit{"this machine already runs as many sandboxes as it allows"};
inline constexpr Sentinel ErrNoDocker{"docker is not running on this machine, so it cannot hold desks"};
inline constexpr Sentinel ErrNoImage{"the built-in desk image is not part of this runner: name an image"};

// The progress of a create, in words ("building the desk image ...") and
// the build's output lines.
using Progress = std::function<void(std::string_view line)>;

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

// A container as the manager sees it, and what one is made from.
using Container = docker::LabeledContainer;
using Spec = docker::RunSpec;

// What the manager needs of the container engine. An unreachable engine
// is told by `unavailable`.
class Docker {
 public:
  virtual ~Docker() = default;
  [[nodiscard]] virtual Result<> Build(const Context& ctx, std::string_view tag, const std::string& context_tar,
                                       const Progress& progress) = 0;
  [[nodiscard]] virtual Result<> EnsureNetwork(const Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual Result<bool> HasImage(const Context& ctx, std::string_view ref) = 0;
  [[nodiscard]] virtual Result<std::vector<Container>> ListLabeled(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) = 0;
  [[nodiscard]] virtual Result<std::string> Run(const Context& ctx, const Spec& spec) = 0;
  [[nodiscard]] virtual Result<> Start(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual bool unavailable(const Error& err) const = 0;
};

// The manager's view of the runner's one engine client.
[[nodiscard]] std::shared_ptr<Docker> EngineDocker(std::shared_ptr<const docker::Client> client);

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
  // The screen host program that goes into the built-in image; empty: the
  // built-in image cannot be made, and a create must name an image.
  std::string HostProgram{};
};

// One file of the built-in image's build context.
struct ContextFile {
  std::string path{};  // "image/Dockerfile", ...
  std::string_view data{};
};
// The files of the folder `image` carried in the runner, in walk order
// (each folder's entries by name, folders entered where they sort).
[[nodiscard]] const std::vector<ContextFile>& ImageFiles();
// The name the host program has in the build context.
inline constexpr std::string_view kHostProgram = "image/qvl-desk-host";
// "quorvel/desk:" and the first 12 hexadecimal digits of the SHA-256 over
// `files`: each file's path, a zero byte, its size in decimal, a zero byte
// and its bytes.
[[nodiscard]] std::string ImageTag(const std::vector<ContextFile>& files);
// An uncompressed tar of `files`: their paths without "image/", mode 0755
// for names ending in ".sh" (and the host program) and 0644 otherwise, the
// Unix epoch as their time, no folder entries.
[[nodiscard]] std::string ContextTar(const std::vector<ContextFile>& files);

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
  // Makes a desk; an empty name, image or size is chosen. `progress`
  // (may be empty) hears of an image build.
  [[nodiscard]] Result<Desk> Create(const Context& ctx, std::string_view name, std::string_view image,
                                    std::string_view size, const Progress& progress = {});
  // The container of the desk `name`, or ErrMissing.
  [[nodiscard]] Result<Container> Find(const Context& ctx, std::string_view name);
  [[nodiscard]] Result<> Remove(const Context& ctx, std::string_view name);
  [[nodiscard]] const Config& config() const { return cfg_; }
  // The container request of a desk.
  [[nodiscard]] Spec spec(const std::string& name, const std::string& image, const std::string& size) const;

 private:
  [[nodiscard]] std::string folder(std::string_view name) const;
  [[nodiscard]] Error engine(Error err) const;
  // The built-in image's files: ImageFiles and the host program.
  [[nodiscard]] Result<std::vector<ContextFile>> builtIn();
  // The built-in image, built when the engine does not have it.
  [[nodiscard]] Result<std::string> ensureImage(const Context& ctx, const Progress& progress);

  const Config cfg_;
  std::shared_ptr<Docker> d_;
  const Hooks hooks_;
  std::mutex mu_;
  std::mutex image_mu_;
  std::string host_bytes_{};  // the host program, read once
  std::string tag_{};
};

}  // namespace qvl::desk
