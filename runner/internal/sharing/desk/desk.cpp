#include "runner/internal/sharing/desk/desk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::desk {

namespace {

constexpr std::string_view kLabel = "quorvel.desk";
constexpr std::string_view kSizeLabel = "quorvel.desk.size";
constexpr std::string_view kNetwork = "quorvel-desks";

std::string containerName(std::string_view name) { return "quorvel-desk-" + std::string(name); }

}  // namespace

base::Json ToJSON(const Desk& d) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("name", d.name);
  o.emplace_back("screen", d.screen);
  o.emplace_back("state", d.state);
  o.emplace_back("image", d.image);
  o.emplace_back("size", d.size);
  o.emplace_back("createdAt", d.createdAt);
  return j;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 24) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool ValidSize(std::string_view size) {
  const size_t x = size.find('x');
  if (x == std::string_view::npos) return false;
  const std::string_view w = size.substr(0, x);
  const std::string_view h = size.substr(x + 1);
  auto number = [](std::string_view s, int* out) {
    if (s.size() < 3 || s.size() > 4) return false;
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *out = n;
    return true;
  };
  int wn = 0;
  int hn = 0;
  if (!number(w, &wn) || !number(h, &hn)) return false;
  return wn >= 640 && wn <= 3840 && hn >= 480 && hn <= 2160;
}

std::string FreeName(const std::vector<Desk>& desks) {
  std::set<std::string> taken;
  for (const auto& d : desks) taken.insert(d.name);
  for (int i = 1;; ++i) {
    std::string n = "desk-" + std::to_string(i);
    if (!taken.contains(n)) return n;
  }
}

runnerkit::DoorError deskCode(const Error& err) {
  struct Row {
    const Sentinel* kind;
    int status;
    std::string_view code;
  };
  for (const Row& r : {Row{&ErrBadName, 400, "desk_bad_name"}, Row{&ErrExists, 409, "desk_exists"},
                       Row{&ErrMissing, 404, "desk_missing"}, Row{&ErrLimit, 409, "desk_limit"},
                       Row{&ErrNoDocker, 503, "desk_no_docker"}}) {
    if (Is(err, *r.kind)) return {r.status, std::string(r.code), err.Message()};
  }
  return {500, "desk_failed", err.Message()};
}

Manager::Manager(Config cfg, std::shared_ptr<Docker> d, Hooks hooks)
    : cfg_(std::move(cfg)), d_(std::move(d)), hooks_(std::move(hooks)) {}

std::string Manager::folder(std::string_view name) const { return base::Join(cfg_.Home, "desks", name); }

std::string Manager::Socket(std::string_view name) const { return base::Join(folder(name), "host.sock"); }

Error Manager::engine(Error err) const {
  if (d_->unavailable(err)) return Error(ErrNoDocker);
  return err;
}

Result<std::vector<Desk>> Manager::List(const Context& ctx) {
  auto cs = d_->ListLabeled(ctx, kLabel);
  if (!cs) return Fail(engine(cs.error()));
  std::vector<Desk> out;
  for (const auto& c : *cs) {
    auto it = c.labels.find(std::string(kLabel));
    if (it == c.labels.end() || !ValidName(it->second)) continue;
    auto size = c.labels.find(std::string(kSizeLabel));
    out.push_back(Desk{.name = it->second,
                       .screen = it->second,
                       .state = c.state,
                       .image = c.image,
                       .size = size == c.labels.end() ? "" : size->second,
                       .createdAt = c.created.IsZero() ? "" : base::FormatRFC3339(c.created.UTC())});
  }
  std::sort(out.begin(), out.end(), [](const Desk& a, const Desk& b) {
    if ((a.name == "main") != (b.name == "main")) return a.name == "main";
    return a.name < b.name;
  });
  return out;
}

Spec Manager::spec(const std::string& name, const std::string& image, const std::string& size) const {
  return Spec{.Name = containerName(name),
              .Image = image,
              .Env = {{"DESK_SIZE", size}, {"DESK_FPS", std::to_string(cfg_.FPS)}, {"DESK_NAME", name}},
              .Network = std::string(kNetwork),
              .Restart = "unless-stopped",
              .MountSource = folder(name),
              .MountTarget = "/run/quorvel",
              .MemoryBytes = cfg_.MemoryBytes,
              .NanoCPUs = int64_t(cfg_.CPUs * 1e9),
              .Labels = {{std::string(kLabel), name}, {std::string(kSizeLabel), size}},
              .PidsLimit = 1024,
              .ShmBytes = 536870912,
              .CapDrop = {"ALL"},
              .SecurityOpt = {"no-new-privileges"},
              .Init = true,
              .Hostname = name};
}

Result<Desk> Manager::Create(const Context& ctx, std::string_view name_in, std::string_view image_in,
                             std::string_view size_in) {
  std::lock_guard lock(mu_);
  auto desks = List(ctx);
  if (!desks) return Fail(desks.error());
  std::string name = base::TrimSpace(name_in);
  if (name.empty()) name = FreeName(*desks);
  if (!ValidName(name)) return Fail(Error(ErrBadName));
  int others = 0;
  for (const auto& d : *desks) {
    if (d.name == name) return Fail(Error(ErrExists));
    if (d.name != "main") ++others;
  }
  if (name != "main" && others >= cfg_.Max) {
    return Fail(Error(fmt::format("{} ({}); remove one with qvl desk rm <name>", ErrLimit.message, cfg_.Max),
                      ErrLimit));
  }
  std::string size = base::TrimSpace(size_in);
  if (size.empty()) size = cfg_.Size;
  if (!ValidSize(size)) return Failf("desk size {}: use WIDTHxHEIGHT, for example 1920x1080", base::Quote(size));
  const std::string image = base::TrimSpace(image_in);
  if (image.empty()) return Fail(Error(ErrNoImage));
  if (auto r = d_->EnsureNetwork(ctx, kNetwork); !r) return Fail(engine(r.error()));
  const std::string dir = folder(name);
  if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(Wrapf(r.error(), "desk folder"));
  if (auto r = base::Chmod(dir, 0755); !r) return Fail(Wrapf(r.error(), "desk folder"));
  if (hooks_.Open) {
    if (auto r = hooks_.Open(name, Socket(name)); !r) {
      (void)base::RemoveAll(dir);
      return Fail(Wrapf(r.error(), "desk door"));
    }
  }
  if (auto id = d_->Run(ctx, spec(name, image, size)); !id) {
    // The clean-up runs even when the caller's time ran out.
    (void)d_->RemoveContainer(Context::Background(), containerName(name), true);
    if (hooks_.Close) hooks_.Close(name);
    (void)base::RemoveAll(dir);
    return Fail(engine(id.error()));
  }
  return Desk{.name = name,
              .screen = name,
              .state = "running",
              .image = image,
              .size = size,
              .createdAt = base::FormatRFC3339(base::Time::Now().UTC())};
}

Result<> Manager::Remove(const Context& ctx, std::string_view name) {
  if (!ValidName(name)) return Fail(Error(ErrBadName));
  std::lock_guard lock(mu_);
  auto cs = d_->ListLabeled(ctx, kLabel);
  if (!cs) return Fail(engine(cs.error()));
  const Container* found = nullptr;
  for (const auto& c : *cs) {
    auto it = c.labels.find(std::string(kLabel));
    if (it != c.labels.end() && it->second == name) {
      found = &c;
      break;
    }
  }
  const std::string dir = folder(name);
  if (found == nullptr) {
    if (!base::Exists(dir)) return Fail(Error(ErrMissing));
  } else if (auto r = d_->RemoveContainer(ctx, found->id, true); !r) {
    return Fail(engine(r.error()));
  }
  if (hooks_.Close) hooks_.Close(name);
  return base::RemoveAll(dir);
}

}  // namespace qvl::desk
