// The managed Bun: finding the Bun to use, the pinned release, the install
// request with its approval, and the download, check and unpacking.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "features/experiments/runner/doors.hpp"
#include "features/experiments/runner/experiments.hpp"
#include "platform/archive/handles.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::experiments {

using base::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBunVersion = "1.4.4";
constexpr std::string_view kBunRepo = "https://github.com/oven-sh/bun";
constexpr std::string_view kBunSite = "https://bun.sh";
// The largest archive and program taken: no Bun build comes near it.
constexpr int64_t kMaxBunBytes = int64_t{400} << 20;

// The pinned release, one row per platform. A row is offered only with
// the SHA-256 of its exact archive: a download that cannot be checked is
// never unpacked or run. The digests of this release are not pinned in
// this build, so no platform installs the managed Bun yet; a Bun the
// person installed is found and used all the same.
struct Row {
  std::string_view platform, archive;
  int64_t bytes;
  std::string_view sha256;
};
constexpr Row kBunRows[] = {
    {"darwin/arm64", "bun-darwin-aarch64.zip", 40323673, ""},
    {"darwin/amd64", "bun-darwin-x64-baseline.zip", 43442607, ""},
    {"linux/arm64", "bun-linux-aarch64.zip", 51644673, ""},
    {"linux/amd64", "bun-linux-x64-baseline.zip", 51794559, ""},
};

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A version names a folder of the Bun home: one plain component.
bool safeVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || base::Contains(v, "..")) return false;
  return std::ranges::all_of(v, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool busy(std::string_view state) { return state == "downloading" || state == "checking" || state == "unpacking"; }

Result<std::string> fileSha256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  auto sum = base::Sha256ReadToEnd(fd.get(), path);
  if (!sum) return Fail(sum.error());
  return std::move(sum->sha256);
}

// libarchive's word on what went wrong; it may have none.
Error archiveError(struct archive* a) {
  return Error(fmt::format("the Bun archive cannot be read: {}", archives::ErrorText(a, "unknown error")));
}

constexpr std::string_view kTooLargeBun = "the Bun archive is larger than any Bun build";

}  // namespace

std::string_view BuildPlatform() {
#if defined(__APPLE__)
#define QVL_BUN_OS "darwin"
#elif defined(__linux__)
#define QVL_BUN_OS "linux"
#else
#define QVL_BUN_OS "other"
#endif
#if defined(__aarch64__)
  return QVL_BUN_OS "/arm64";
#elif defined(__x86_64__)
  return QVL_BUN_OS "/amd64";
#else
  return QVL_BUN_OS "/other";
#endif
#undef QVL_BUN_OS
}

std::optional<BunPackage> PinnedBun(std::string_view platform) {
  for (const Row& row : kBunRows) {
    if (row.platform != platform) continue;
    if (!isHexDigest(row.sha256)) return std::nullopt;
    return BunPackage{.Version = std::string(kBunVersion),
                      .URL = std::string(kBunRepo) + "/releases/download/bun-v" + std::string(kBunVersion) + "/" +
                             std::string(row.archive),
                      .SHA256 = std::string(row.sha256),
                      .Bytes = row.bytes};
  }
  return std::nullopt;
}

std::string managedBun(const std::string& home) {
  auto entries = base::ReadDir(home);
  if (!entries) return "";
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (base::Contains(e.name, ".staging")) continue;
    names.push_back(e.name);
  }
  std::ranges::sort(names, std::greater<>());
  for (const std::string& name : names) {
    const std::string folder = base::Join(home, name);
    auto dir = base::Lstat(folder);
    if (!dir || !dir->is_dir) continue;
    const std::string bun = base::Join(folder, "bun");
    auto st = base::Lstat(bun);
    if (st && st->is_regular && (st->mode & 0111) != 0) return bun;
  }
  return "";
}

Result<> unpackBun(const std::string& archive, const std::string& target) {
  base::Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return Fail(ErrnoError("open", archive, errno));
  archives::ReadHandle a(archive_read_new());
  if (!a) return Fail(Error("the Bun archive cannot be read on this machine"));
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), in.get(), size_t{64} << 10) != ARCHIVE_OK) {
    return Fail(archiveError(a.get()));
  }
  while (true) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(archiveError(a.get()));
    }
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) continue;
    const std::string_view path(raw);
    if (path.empty() || path.back() == '/' || archive_entry_filetype(e) == AE_IFDIR) continue;
    if (std::ranges::count(path, '/') > 1) continue;
    const size_t slash = path.rfind('/');
    if ((slash == std::string_view::npos ? path : path.substr(slash + 1)) != "bun") continue;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    if (archive_entry_size_is_set(e) != 0 && archive_entry_size(e) > kMaxBunBytes) {
      return Fail(Error(std::string(kTooLargeBun)));
    }
    base::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!out) return Fail(ErrnoError("open", target, errno));
    std::vector<char> buf(size_t{1} << 16);
    int64_t total = 0;
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return Fail(archiveError(a.get()));
      if (n == 0) break;
      total += n;
      if (total > kMaxBunBytes) return Fail(Error(std::string(kTooLargeBun)));
      if (auto r = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target); !r) {
        return r;
      }
    }
    if (::fchmod(out.get(), 0755) != 0) return Fail(ErrnoError("chmod", target, errno));
    if (::close(out.release()) != 0) return Fail(ErrnoError("close", target, errno));
    return Ok();
  }
  return Fail(Error("the Bun archive holds no bun program"));
}

// ---- the shop ----

Json ToJSON(const BunInstall& b) {
  static constexpr auto kFields =
      base::JsonFields(base::Key("state", &BunInstall::state), base::OmitEmpty("version", &BunInstall::version),
                       base::OmitEmpty("done", &BunInstall::done), base::OmitEmpty("total", &BunInstall::total),
                       base::OmitEmpty("message", &BunInstall::message));
  return base::EncodeFields(b, kFields);
}

std::string unsupportedSentence() {
  return "Bun is not on this machine yet, and installing it from here works on macOS and Linux for now. Install it "
         "from " +
         std::string(kBunSite) + ", then press Run again.";
}

std::string Doors::Tools() const { return cfg.tools.empty() ? host->DataDir("tools") : cfg.tools; }

std::string Doors::BunHome() const { return base::Join(Tools(), "bun"); }

std::string Doors::bunPath() const {
  if (std::string own = host->Tool("bun"); !own.empty()) return own;
  return managedBun(BunHome());
}

std::optional<BunPackage> Doors::bunPkg() const {
  if (cfg.bun_package) return cfg.bun_package;
  return PinnedBun(BuildPlatform());
}

BunInstall Doors::bunState() {
  BunInstall stored;
  {
    std::lock_guard lock(bun.mu);
    stored = bun.install;
  }
  if ((stored.state.empty() || stored.state == "idle" || stored.state == "failed") && !bunPath().empty()) {
    return BunInstall{.state = "ready", .version = "", .done = 0, .total = 0, .message = ""};
  }
  if (stored.state.empty()) stored.state = "idle";
  return stored;
}

void Doors::setBun(BunInstall b) {
  std::lock_guard lock(bun.mu);
  bun.install = std::move(b);
}

Result<std::string> Doors::bunInstall(const Context& ctx, const BunPackage& pkg) {
  if (!safeVersion(pkg.Version)) return Failf("the Bun version {} is not a folder name", base::Quote(pkg.Version));
  const std::string home = BunHome();
  if (auto made = base::MkdirAll(home, 0700); !made) return Fail(made.error());
  const std::string version_dir = base::Join(home, pkg.Version);
  const std::string program = base::Join(version_dir, "bun");
  if (managedBun(home) == program) return program;

  const std::string part = base::Join(home, pkg.Version + ".zip.part");
  (void)base::Remove(part);
  struct RemovePart {
    std::string path;
    ~RemovePart() { (void)base::Remove(path); }
  } remove_part{part};

  // The download, streamed to the part file and counted.
  const int64_t cap = pkg.Bytes > 0 ? pkg.Bytes + 1 : kMaxBunBytes;
  {
    base::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return Fail(ErrnoError("open", part, errno));
    int64_t count = 0;
    auto last = std::chrono::steady_clock::now();
    std::optional<Error> write_err;
    auto report = [&] {
      setBun(BunInstall{.state = "downloading", .version = pkg.Version, .done = count, .total = pkg.Bytes,
                        .message = ""});
      last = std::chrono::steady_clock::now();
    };
    int status = 0;
    net::ClientRequest req;
    req.method = "GET";
    req.url = pkg.URL;
    req.on_response = [&](int s, const net::Header&) {
      status = s;
      return s == 200;
    };
    req.on_body = [&](std::string_view chunk) {
      const int64_t room = cap - count;
      const std::string_view take = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
      if (auto r = base::WriteAll(out.get(), take, part); !r) {
        write_err = r.error();
        return false;
      }
      count += static_cast<int64_t>(take.size());
      if (std::chrono::steady_clock::now() - last > 200ms) report();
      return count < cap;
    };
    auto got = net::Client().Do(ctx, req);
    report();
    if (write_err) return Fail(*write_err);
    if (status != 0 && status != 200) return Failf("download answered {}", status);
    if (!got && count < cap) return Fail(got.error());
    if (::close(out.release()) != 0) return Fail(ErrnoError("close", part, errno));
    if (pkg.Bytes > 0 && count != pkg.Bytes) return Fail(Error(std::string(ErrBunChecksum.message), ErrBunChecksum));
  }

  setBun(BunInstall{.state = "checking", .version = pkg.Version, .done = pkg.Bytes, .total = pkg.Bytes,
                    .message = ""});
  auto sum = fileSha256(part);
  if (!sum) return Fail(sum.error());
  if (base::ToLower(*sum) != base::ToLower(pkg.SHA256)) {
    return Fail(Error(std::string(ErrBunChecksum.message), ErrBunChecksum));
  }

  setBun(BunInstall{.state = "unpacking", .version = pkg.Version, .done = 0, .total = 0, .message = ""});
  const std::string staging = base::Join(home, pkg.Version + ".staging");
  (void)base::RemoveAll(staging);
  if (auto made = base::MkdirAll(staging, 0700); !made) return Fail(made.error());
  if (auto un = unpackBun(part, base::Join(staging, "bun")); !un) {
    (void)base::RemoveAll(staging);
    return Fail(un.error());
  }
  (void)base::RemoveAll(version_dir);
  if (auto moved = base::Rename(staging, version_dir); !moved) {
    (void)base::RemoveAll(staging);
    return Fail(moved.error());
  }
  return program;
}

void Doors::bunProgress(net::ResponseWriter& w, net::Request&) {
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(bunState()));
}

void Doors::installBun(net::ResponseWriter& w, net::Request& r) {
  std::string session;
  if (!optionalSession(r, session)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "the install request is not JSON");
    return;
  }
  auto answer = [](std::string_view state, const BunInstall& install) {
    Json o = Json::object();
    o["state"] = std::string(state);
    o["install"] = ToJSON(install);
    return o;
  };
  if (!bunPath().empty()) {
    (void)runnerkit::WriteJSONValue(
        w, 200, answer("ready", BunInstall{.state = "ready", .version = "", .done = 0, .total = 0, .message = ""}));
    return;
  }
  const std::optional<BunPackage> pkg = bunPkg();
  if (!pkg) {
    (void)runnerkit::WriteErr(w, 501, "bun_unsupported", unsupportedSentence());
    return;
  }
  if (BunInstall now = bunState(); busy(now.state)) {
    (void)runnerkit::WriteJSONValue(w, 202, answer("installing", now));
    return;
  }
  const int64_t mib = pkg->Bytes > 0 ? (pkg->Bytes + (int64_t{1} << 20) - 1) >> 20 : 0;
  const std::string target = fmt::format("download Bun {} ({} MB) from {} into the Quorvel tools folder", pkg->Version,
                                         mib, kBunRepo);
  if (!allowed(w,
               featurehost::Effect{
                   .Action = "network", .Target = target, .Project = Tools(), .Risk = "send", .Session = session},
               "Installing", [&](std::string_view state) { return answer(state, bunState()); })) {
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(bun.mu);
    if (!busy(bun.install.state)) {
      bun.install = BunInstall{.state = "downloading", .version = pkg->Version, .done = 0, .total = pkg->Bytes,
                               .message = ""};
      start = true;
    }
  }
  if (start) {
    const BunPackage p = *pkg;
    auto self = shared_from_this();
    host->Go(Context::Background(), "experiments/bun-install", [self, p](const Context& ctx) -> Result<> {
      auto [limited, cancel] = WithTimeout(ctx, std::chrono::minutes(20));
      auto installed = self->bunInstall(limited, p);
      cancel();
      base::Logger log = self->host->Log("experiments");
      if (installed) {
        log.Info("bun installed", {{"path", *installed}, {"version", p.Version}});
        self->setBun(BunInstall{.state = "ready", .version = p.Version, .done = 0, .total = 0, .message = ""});
        return Ok();
      }
      log.Warn("bun install", {{"error", installed.error()}});
      const bool mismatch = Is(installed.error(), ErrBunChecksum);
      self->setBun(BunInstall{.state = "failed",
                        .version = p.Version,
                        .done = 0,
                        .total = 0,
                        .message = mismatch ? "The Bun download did not match what Quorvel expects, so nothing was "
                                              "installed. Try again later."
                                            : "Bun could not be installed. Check the connection and press Install "
                                              "Bun again."});
      return Ok();
    });
  }
  BunInstall stored;
  {
    std::lock_guard lock(bun.mu);
    stored = bun.install;
  }
  (void)runnerkit::WriteJSONValue(w, 202, answer("installing", start ? bunState() : stored));
}

}  // namespace qvl::features::experiments
