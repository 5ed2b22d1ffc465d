/*
 * Runs desktop containers through Docker, with the containers' own labels as the record of which
 * desks exist: listing and lookup read the labels back, and no separate table is kept here.
 * Creating a desk checks its name, limit and size, settles the image, prepares a host folder,
 * opens the socket hook and then starts the container. The built-in image is tagged by a hash of
 * its files, so it is built only when that tag is absent. Creation and removal share one mutex,
 * while the cached host program has its own.
 */
#include "runner/internal/sharing/desk/desk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::embedded {
extern const std::string_view image_Dockerfile;
extern const std::string_view image_entry_sh;
extern const std::string_view image_openbox_menu_xml;
}  // namespace qvl::embedded

namespace qvl::desk {

namespace {

// The label's value is the desk name, which List and Find trust over the container's own name.
// Changing the key would make existing desks invisible to both.
constexpr std::string_view kLabel = "quorvel.desk";
constexpr std::string_view kSizeLabel = "quorvel.desk.size";
constexpr std::string_view kNetwork = "quorvel-desks";

// The most the host program may weigh.
constexpr size_t kHostLimit = size_t{256} << 20;

std::string containerName(std::string_view name) { return "quorvel-desk-" + std::string(name); }

// Walk order: component by component, so that a folder's entries follow
// its name where it sorts among its siblings.
bool walkLess(const ContextFile& a, const ContextFile& b) {
  // Plain string order would put "image-x" before "image/a", because '-' sorts before '/'.
  // Comparing components puts "image" first, so the folder's entries come ahead. ImageTag hashes
  // in this order, so changing it changes the tag.
  const auto pa = base::Split(a.path, "/");
  const auto pb = base::Split(b.path, "/");
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

// Writes width - 1 zero-padded octal digits and leaves the field's last byte as it was. With width
// 8, 0644 becomes "0000644" and the NUL already in the header ends it. The value must fit, since a
// longer number would run into the next field.
void tarOctal(std::string& h, size_t at, size_t width, uint64_t v) {
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::copy(digits.begin(), digits.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
}

// Adapter that puts the real engine client behind the Docker interface. Calls are forwarded
// unchanged; only unavailable() adds knowledge, by naming the client error that means the engine
// can't be reached.
class EnginePort final : public Docker {
 public:
  explicit EnginePort(std::shared_ptr<const docker::Client> c) : c_(std::move(c)) {}
  Result<> Build(const Context& ctx, std::string_view tag, const std::string& context_tar,
                 const Progress& progress) override {
    return c_->Build(ctx, tag, context_tar, progress);
  }
  Result<> EnsureNetwork(const Context& ctx, std::string_view name) override { return c_->EnsureNetwork(ctx, name); }
  Result<bool> HasImage(const Context& ctx, std::string_view ref) override { return c_->HasImage(ctx, ref); }
  Result<std::vector<Container>> ListLabeled(const Context& ctx, std::string_view key) override {
    return c_->ListLabeled(ctx, key);
  }
  Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) override {
    return c_->RemoveContainer(ctx, id, force);
  }
  Result<std::string> Run(const Context& ctx, const Spec& spec) override { return c_->Run(ctx, spec); }
  Result<> Start(const Context& ctx, std::string_view id) override { return c_->Start(ctx, id); }
  bool unavailable(const Error& err) const override { return Is(err, docker::ErrEngineUnavailable); }

 private:
  std::shared_ptr<const docker::Client> c_;
};

}  // namespace

std::shared_ptr<Docker> EngineDocker(std::shared_ptr<const docker::Client> client) {
  return std::make_shared<EnginePort>(std::move(client));
}

const std::vector<ContextFile>& ImageFiles() {
  // Built and sorted once, on first use; later calls return a reference to the same list.
  static const std::vector<ContextFile> files = [] {
    std::vector<ContextFile> f = {{"image/Dockerfile", embedded::image_Dockerfile},
                                  {"image/entry.sh", embedded::image_entry_sh},
                                  {"image/openbox-menu.xml", embedded::image_openbox_menu_xml}};
    std::sort(f.begin(), f.end(), walkLess);
    return f;
  }();
  return files;
}

// The hash covers path, length and content, with NUL separators, so moving bytes between a path
// and its data gives a different tag. File order counts too, so callers pass a sorted list. The
// first 12 hex digits, 48 bits, become the tag.
std::string ImageTag(const std::vector<ContextFile>& files) {
  base::Sha256Stream h;
  for (const auto& f : files) {
    h.Update(f.path);
    // The explicit length matters: built from the bare literal, the view would stop at the NUL and
    // add nothing to the hash.
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(f.data.size()));
    h.Update(std::string_view("\0", 1));
    h.Update(f.data);
  }
  return "quorvel/desk:" + h.FinishHex().substr(0, 12);
}

std::string ContextTar(const std::vector<ContextFile>& files) {
  std::string out;
  for (const auto& f : files) {
    std::string_view name = f.path;
    // Dropping the folder puts Dockerfile at the root of the build context.
    if (name.starts_with("image/")) name.remove_prefix(6);
    // Our own names, all short: a longer one would need the ustar prefix.
    if (name.empty() || name.size() > 100) continue;
    std::string h(512, '\0');
    std::copy(name.begin(), name.end(), h.begin());
    const bool exec = name.ends_with(".sh") || f.path == kHostProgram;
    tarOctal(h, 100, 8, exec ? 0755 : 0644);
    // Owner, group and modification time are all zero, so the same files give the same archive
    // bytes.
    tarOctal(h, 108, 8, 0);
    tarOctal(h, 116, 8, 0);
    tarOctal(h, 124, 12, f.data.size());
    tarOctal(h, 136, 12, 0);
    h[156] = '0';
    // The literal is split because "\000" would be read as a single octal escape, losing the
    // version digits.
    std::copy_n("ustar\0" "00", 8, h.begin() + 257);
    // The tar checksum is taken with its own field counted as eight spaces, so the fill must come
    // before the sum, and every other field before both. Six digits then overwrite the first six
    // spaces.
    std::fill_n(h.begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    tarOctal(h, 148, 7, sum);
    out += h;
    out.append(f.data);
    // Data is padded to a 512-byte block: 1000 bytes get 24 more, while 1024 get none thanks to
    // the outer modulo.
    out.append((512 - f.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

constexpr auto kDeskFields = base::JsonFields(
    base::Key("name", &Desk::name), base::Key("screen", &Desk::screen), base::Key("state", &Desk::state),
    base::Key("image", &Desk::image), base::Key("size", &Desk::size), base::Key("createdAt", &Desk::createdAt));
base::Json ToJSON(const Desk& d) { return base::EncodeFields(d, kDeskFields); }

// The name becomes a folder, a host name and part of the container name. With '/' and '.' excluded
// it stays a single path component.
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
    // Four digits at most also keeps n far from int overflow. A second 'x' fails here or in the
    // digit check: "1920x1080x2" leaves "1080x2", which is six characters.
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

// Picks the lowest free number, so gaps are reused: with desk-1 and desk-3 taken, the result is
// desk-2.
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
  // The first matching kind wins; an error with no row falls through to 500 and "desk_failed". The
  // message is passed on in either case.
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

// The same folder is mounted at /run/quorvel, so the container sees this socket as
// /run/quorvel/host.sock.
std::string Manager::Socket(std::string_view name) const { return base::Join(folder(name), "host.sock"); }

// Turns an unreachable engine into ErrNoDocker, which deskCode maps to 503; other errors pass
// through unchanged.
Error Manager::engine(Error err) const {
  if (d_->unavailable(err)) return Error(ErrNoDocker);
  return err;
}

Result<std::vector<Desk>> Manager::List(const Context& ctx) {
  auto cs = d_->ListLabeled(ctx, kLabel);
  if (!cs) return Fail(engine(cs.error()));
  std::vector<Desk> out;
  for (const auto& c : *cs) {
    auto it = c.Labels.find(std::string(kLabel));
    // A labelled container whose value is not a valid desk name is left out of the list.
    if (it == c.Labels.end() || !ValidName(it->second)) continue;
    auto size = c.Labels.find(std::string(kSizeLabel));
    out.push_back(Desk{.name = it->second,
                       .screen = it->second,
                       .state = c.State,
                       .image = c.Image,
                       .size = size == c.Labels.end() ? "" : size->second,
                       .createdAt = base::FormatRFC3339(c.CreatedAt.UTC())});
  }
  std::sort(out.begin(), out.end(), [](const Desk& a, const Desk& b) {
    // When exactly one of the two is "main" it goes first; otherwise names decide.
    if ((a.name == "main") != (b.name == "main")) return a.name == "main";
    return a.name < b.name;
  });
  return out;
}

Spec Manager::spec(const std::string& name, const std::string& image, const std::string& size) const {
  Spec s;
  s.Name = containerName(name);
  s.Image = image;
  s.Env = {{"DESK_SIZE", size}, {"DESK_FPS", std::to_string(cfg_.FPS)}, {"DESK_NAME", name}};
  s.Network = std::string(kNetwork);
  s.Restart = "unless-stopped";
  s.Mounts = {docker::Mount{.HostPath = folder(name), .ContainerPath = "/run/quorvel", .Writable = true}};
  s.MemoryBytes = cfg_.MemoryBytes;
  // Docker counts CPU in billionths, so 1.5 CPUs become 1500000000.
  s.NanoCPUs = static_cast<int64_t>(cfg_.CPUs * 1e9);
  s.Labels = {{std::string(kLabel), name}, {std::string(kSizeLabel), size}};
  s.PidsLimit = 1024;
  // 512 MiB of shared memory.
  s.ShmBytes = 536870912;
  s.CapDrop = {"ALL"};
  s.SecurityOpt = {"no-new-privileges"};
  s.Init = true;
  s.Hostname = name;
  return s;
}

Result<std::vector<ContextFile>> Manager::builtIn() {
  if (cfg_.HostProgram.empty()) return Fail(Error(ErrNoImage));
  std::lock_guard lock(image_mu_);
  // The program is read once and kept, so replacing the file has no effect on this manager
  // afterwards. A failed read leaves the cache empty and the next call tries again. Empty content
  // is refused because empty stands for "not loaded".
  if (host_bytes_.empty()) {
    auto bytes = base::ReadFileLimit(cfg_.HostProgram, kHostLimit);
    if (!bytes) return Fail(Wrapf(bytes.error(), "desk image: the screen host program"));
    if (bytes->empty()) return Failf("desk image: the screen host program {} is empty", cfg_.HostProgram);
    host_bytes_ = std::move(*bytes);
  }
  std::vector<ContextFile> files = ImageFiles();
  files.push_back({std::string(kHostProgram), host_bytes_});
  std::sort(files.begin(), files.end(), walkLess);
  if (tag_.empty()) tag_ = ImageTag(files);
  return files;
}

Result<std::string> Manager::ensureImage(const Context& ctx, const Progress& progress) {
  auto files = builtIn();
  if (!files) return Fail(files.error());
  const std::string tag = ImageTag(*files);
  auto has = d_->HasImage(ctx, tag);
  if (!has) return Fail(engine(has.error()));
  if (*has) return tag;
  if (progress) progress("building the desk image once for this runner build, a few minutes");
  if (auto r = d_->Build(ctx, tag, ContextTar(*files), progress); !r) return Fail(engine(r.error()));
  return tag;
}

Result<Container> Manager::Find(const Context& ctx, std::string_view name) {
  auto cs = d_->ListLabeled(ctx, kLabel);
  if (!cs) return Fail(engine(cs.error()));
  for (auto& c : *cs) {
    auto it = c.Labels.find(std::string(kLabel));
    if (it != c.Labels.end() && it->second == name) return std::move(c);
  }
  return Fail(Error(ErrMissing));
}

Result<Desk> Manager::Create(const Context& ctx, std::string_view name_in, std::string_view image_in,
                             std::string_view size_in, const Progress& progress) {
  // Held through the image build and container start, so no other Create or Remove can slip
  // between the name check and Run; a long build makes them wait. List takes no lock on mu_, so
  // calling it here does not deadlock.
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
  // "main" neither counts towards the limit nor is stopped by it: with Max at 3, three other desks
  // block a fourth, yet "main" can still be added.
  if (name != "main" && others >= cfg_.Max) {
    return Fail(Error(fmt::format("{} ({}); remove one with qvl desk rm <name>", ErrLimit.message, cfg_.Max),
                      ErrLimit));
  }
  std::string size = base::TrimSpace(size_in);
  if (size.empty()) size = cfg_.Size;
  if (!ValidSize(size)) return Failf("desk size {}: use WIDTHxHEIGHT, for example 1920x1080", base::Quote(size));
  std::string image = base::TrimSpace(image_in);
  if (image.empty()) {
    auto built = ensureImage(ctx, progress);
    if (!built) return Fail(built.error());
    image = std::move(*built);
  }
  if (auto r = d_->EnsureNetwork(ctx, kNetwork); !r) return Fail(engine(r.error()));
  const std::string dir = folder(name);
  if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(Wrapf(r.error(), "desk folder"));
  // The umask can trim the mode given to MkdirAll, and a leftover folder keeps its old one, so the
  // mode is set again.
  if (auto r = base::Chmod(dir, 0755); !r) return Fail(Wrapf(r.error(), "desk folder"));
  // The hook runs before the container starts and needs the folder in place for its socket path.
  if (hooks_.Open) {
    if (auto r = hooks_.Open(name, Socket(name)); !r) {
      (void)base::RemoveAll(dir);
      return Fail(Wrapf(r.error(), "desk door"));
    }
  }
  // A failed run may leave a container behind and gives no id, so it is removed by name; then the
  // hook is closed and the folder deleted.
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
  // Checked before the name forms a path, because that path is later deleted recursively.
  if (!ValidName(name)) return Fail(Error(ErrBadName));
  std::lock_guard lock(mu_);
  auto found = Find(ctx, name);
  if (!found && !Is(found.error(), ErrMissing)) return Fail(found.error());
  const std::string dir = folder(name);
  // A folder with no container is still cleaned up, which lets a half-finished removal be
  // repeated. ErrMissing is returned only when both are gone.
  if (!found) {
    if (!base::Exists(dir)) return Fail(Error(ErrMissing));
  } else if (auto r = d_->RemoveContainer(ctx, found->ID, true); !r) {
    return Fail(engine(r.error()));
  }
  // Reached only once the container is gone; if its removal fails, the hook and folder stay as
  // they were.
  if (hooks_.Close) hooks_.Close(name);
  return base::RemoveAll(dir);
}

}  // namespace qvl::desk
