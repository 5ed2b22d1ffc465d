// The one-step setup that turns the local model on: the managed install of
// a pinned Ollama build (downloaded, checked against its SHA-256, and only
// then unpacked inside its own folder), the start of the host server, the
// download of a model that suits the machine and its warm-up, with every
// effect on the machine written to local-receipts.jsonl.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/portable_name.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/models/engines/engines.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::localai {

namespace {

using base::Json;

constexpr int64_t kSetupGiB = int64_t{1} << 30;
constexpr int64_t kSetupMiB = int64_t{1} << 20;
constexpr int64_t kSetupSlack = 2 * kSetupGiB;
// The most file bytes an Ollama archive may unpack to.
constexpr int64_t kMaxUnpacked = 2 * kSetupGiB;
constexpr auto kWarmLimit = std::chrono::seconds(120);
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

bool PlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '.') return false;
  return base::AllPortableNameBytes(v);
}

int64_t WeightBytes(double gb) {
  const double b = gb * static_cast<double>(kSetupGiB);
  if (!(b > 0)) return 0;
  if (b >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(b);
}

}  // namespace

bool Installable(const RuntimePackage& p) {
  if (!PlainVersion(p.Version)) return false;
  if (!p.URL.starts_with("https://") && !p.URL.starts_with("http://")) return false;
  if (p.URL.find_first_of(" \t\r\n") != std::string::npos || p.URL.find('\0') != std::string::npos) return false;
  if (p.SHA256.size() != 64) return false;
  for (char c : p.SHA256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Json ToJSON(const Setup& s) {
  Json j{{"step", s.step}, {"status", s.status}, {"completed", s.completed}, {"total", s.total}};
  auto& o = j.as_object();
  if (!s.model.empty()) o.emplace_back("model", s.model);
  if (!s.error.empty()) o.emplace_back("error", s.error);
  o.emplace_back("done", s.done);
  return j;
}

Json ToJSON(const Receipt& r) {
  Json j{{"at", r.at}, {"action", r.action}, {"what", r.what}};
  auto& o = j.as_object();
  if (!r.version.empty()) o.emplace_back("version", r.version);
  if (r.bytes != 0) o.emplace_back("bytes", r.bytes);
  if (!r.path.empty()) o.emplace_back("path", r.path);
  if (!r.by.empty()) o.emplace_back("by", r.by);
  return j;
}

Result<> UnpackTgz(const std::string& archive, const std::string& folder) {
  // The gzip magic first, so that a plain tar or anything else is named
  // for what it is rather than read by another decoder.
  {
    base::Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!in) return Fail(Wrap(ErrnoError("open", archive, errno), "the Ollama archive is not a gzip archive"));
    unsigned char magic[2] = {};
    if (::read(in.get(), magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Failf("the Ollama archive is not a gzip archive: gzip: invalid header");
    }
  }
  auto r = engines::Unpack(archive, folder, {.Strict = true, .MaxBytes = kMaxUnpacked, .Private = true});
  if (r) return Ok();
  const Error& e = r.error();
  if (Is(e, engines::ErrUnsafeEntry)) return Fail(Error(errUnsafeArchivePath));
  if (Is(e, engines::ErrUnpackTooLarge)) {
    return Failf("the Ollama archive unpacks to more than Quorvel allows; nothing was installed");
  }
  if (Is(e, engines::ErrUnreadableArchive)) return Fail(Wrap(e, "the Ollama archive is damaged"));
  return Fail(e);
}

Result<> Runtime::Up(const Context& ctx, std::string_view by) {
  const localai::Status st = Status(ctx);
  if (!st.plan) {
    if (st.situation == "running" && !st.models.empty()) return Fail(Error(ErrAlreadyOn));
    return Fail(Error(ErrNoHostBinary));
  }
  const SetupPlan& p = *st.plan;
  // Downloaded code is run only when it was checked: an install needs a
  // package with a pinned digest for this system, else nothing starts. That
  // comes first: no amount of free disk would make such an install happen.
  if (p.install && !Installable(*p.install)) {
    return Fail(Error(fmt::format("{} ({}); name one in LOCAL_AI_OLLAMA_URL with its digest in "
                                  "LOCAL_AI_OLLAMA_SHA256, or install Ollama and name it in OLLAMA_BIN",
                                  ErrNoPackage.message, engines::BuildKey()),
                      ErrNoPackage));
  }
  if (!p.enough) {
    return Fail(Error(fmt::format("{}: it needs {} GB and this disk has {} GB free", ErrNoSpace.message,
                                  (p.needBytes > INT64_MAX - kSetupSlack ? INT64_MAX : p.needBytes + kSetupSlack) / kSetupGiB,
                                  p.freeBytes / kSetupGiB),
                      ErrNoSpace));
  }
  {
    std::lock_guard lock(mu_);
    if (setup_ && !setup_->done && setup_->error.empty()) return Fail(Error(ErrBeingTurnedOn));
    setup_ = localai::Setup{.step = "install", .status = "getting ready"};
  }
  tasks_.Go(life_.first, "local-ai/setup", [this, who = std::string(by)](const Context& c) {
    runSetup(c, who);
    return Result<>(Ok());
  });
  return Ok();
}

void Runtime::setSetup(localai::Setup s) {
  std::lock_guard lock(mu_);
  setup_ = std::move(s);
}

void Runtime::runSetup(const Context& ctx, const std::string& by) {
  const std::string base = hostBase();
  auto failed = [this](std::string step, const Error& e, std::string model = "") {
    setSetup({.step = std::move(step), .status = "failed", .model = std::move(model), .error = e.Message()});
  };

  // 1. Install, when nothing answers and no program is found.
  const bool up = alive(ctx, base);
  if (!up && findHostBinary().empty()) {
    const RuntimePackage pkg = cfg_.Package.value_or(DefaultPackage());
    auto bin = installPackage(ctx, pkg, [this](const localai::Setup& s) { setSetup(s); });
    if (!bin) return failed("install", bin.error());
    receipt({.action = "install", .what = "ollama", .version = pkg.Version, .bytes = pkg.UnpackedBytes, .path = *bin,
             .by = by});
  }

  // 2. Start the host server, when it does not answer.
  if (!up) {
    setSetup({.step = "start", .status = "starting the model server"});
    if (auto r = StartHost(ctx); !r) return failed("start", r.error());
    receipt({.action = "start", .what = "ollama", .path = findHostBinary(), .by = by});
  }

  // 3. The model: one installed that suits the machine, else the light
  //    pick downloaded.
  auto listed = tags(ctx, base);
  if (!listed) {
    return failed("model", Error(fmt::format("the model server is up but did not list its models: {}",
                                             listed.error().Message())));
  }
  const Suggestion sug = Suggest(hardware(), *listed);
  std::string model;
  if (listed->empty()) {
    model = sug.Light.Tag;
    if (model.empty()) return failed("model", Error("no model fits this machine"));
    setSetup({.step = "model", .status = "downloading the model", .model = model});
    auto pulled = pullSync(ctx, base, model, [this, &model](const Progress& p) {
      setSetup({.step = "model", .status = p.status, .completed = p.completed, .total = p.total, .model = model});
    });
    if (!pulled) return failed("model", pulled.error(), model);
    receipt({.action = "pull", .what = model, .bytes = WeightBytes(sug.Light.WeightsGb), .by = by});
    std::lock_guard lock(mu_);
    if (settings_.model.empty()) {
      settings_.model = model;
      (void)save();  // the choice holds in memory when the file cannot be written
    }
  } else if (sug.Heavy.Present && !sug.Heavy.Tag.empty()) {
    model = sug.Heavy.Tag;
  } else if (sug.Light.Present && !sug.Light.Tag.empty()) {
    model = sug.Light.Tag;
  } else {
    model = PreferredModel(*listed);
  }

  // 4. Warm it into memory; a failure is only a slower first answer.
  if (!model.empty()) {
    setSetup({.step = "warm", .status = "loading the model into memory", .model = model});
    warm(ctx, base, model);
  }
  forgetEndpoint();
  setSetup({.step = "ready", .status = "ready", .model = model, .done = true});
}

Result<std::string> Runtime::installPackage(const Context& ctx, const RuntimePackage& pkg,
                                            const std::function<void(const localai::Setup&)>& progress) {
  const std::string root = managedRoot();
  if (root.empty()) return Failf("this runner keeps no state on disk, so there is nowhere to install Ollama");
  // Checked again here: nothing reaches the disk for a package that the
  // setup could not verify.
  if (!Installable(pkg)) {
    return Fail(Error(fmt::format("{} ({})", ErrNoPackage.message, engines::BuildKey()), ErrNoPackage));
  }
  if (auto r = base::MkdirAll(root, 0700); !r) return Fail(r.error());
  const std::string version_dir = base::Join(root, pkg.Version);
  if (std::string bin = base::Join(version_dir, "ollama"); base::IsExecutable(bin)) return bin;

  // The download lands in "<version>.tgz.part" and is resumed from there
  // by a later attempt; once whole it is "<version>.tgz" until unpacked.
  const std::string archive = base::Join(root, pkg.Version + ".tgz");
  auto last = std::chrono::steady_clock::now() - kProgressEvery;
  auto got = modelstore::Download(ctx, *http_, pkg.URL, archive, "", pkg.Bytes,
                                  [&](int64_t so_far, int64_t total, bool) {
                                    const auto now = std::chrono::steady_clock::now();
                                    if (now - last < kProgressEvery && so_far != total) return;
                                    last = now;
                                    progress({.step = "install",
                                              .status = "downloading Ollama",
                                              .completed = so_far,
                                              .total = total > 0 ? total : pkg.Bytes});
                                  });
  if (!got) {
    const int64_t have = [&] {
      auto st = base::Stat(archive + ".part");
      return st ? st->size : int64_t{0};
    }();
    // What is on disk stays for the next attempt to resume.
    if (have == 0) return Fail(Wrap(got.error(), "could not fetch the Ollama download"));
    return Fail(Wrap(got.error(), fmt::format("the Ollama download stopped at {} of {} MB", have / kSetupMiB,
                                              pkg.Bytes / kSetupMiB)));
  }
  progress({.step = "install", .status = "checking the download", .completed = pkg.Bytes, .total = pkg.Bytes});
  if (!base::EqualFoldASCII(*got, pkg.SHA256)) {
    (void)base::Remove(archive);
    return Failf("the downloaded Ollama build does not match the checksum Quorvel expects; nothing was installed");
  }

  progress({.step = "install", .status = "unpacking"});
  const std::string staging = base::Join(root, pkg.Version + ".staging");
  (void)base::RemoveAll(staging);
  if (auto r = UnpackTgz(archive, staging); !r) {
    (void)base::RemoveAll(staging);
    // A refused archive is gone; a damaged one is too, since it matched
    // its digest and would unpack no better next time.
    (void)base::Remove(archive);
    return Fail(r.error());
  }
  (void)base::Remove(archive);
  if (!base::IsExecutable(base::Join(staging, "ollama"))) {
    (void)base::RemoveAll(staging);
    return Failf("the Ollama archive was unpacked but holds no ollama program");
  }
  (void)base::RemoveAll(version_dir);
  if (auto r = base::Rename(staging, version_dir); !r) {
    (void)base::RemoveAll(staging);
    return Fail(r.error());
  }
  return base::Join(version_dir, "ollama");
}

std::string Runtime::receiptsPath() const {
  if (cfg_.StatePath.empty()) return "";
  return base::Join(base::Dir(cfg_.StatePath), "local-receipts.jsonl");
}

void Runtime::receipt(Receipt r) const {
  const std::string path = receiptsPath();
  if (path.empty()) return;
  if (r.at.empty()) r.at = base::FormatRFC3339(base::Time::Now().UTC());
  // A receipt never fails the setup.
  (void)base::AppendLine(path, base::Marshal(ToJSON(r)), 0600);
}

void Runtime::warm(const Context& ctx, const std::string& base, const std::string& tag) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/generate";
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(Json{{"model", tag},
                                {"prompt", ""},
                                {"keep_alive", "1m"},
                                {"stream", false},
                                {"options", Json{{"num_ctx", LogContext().first}}}});
  req.timeout = kWarmLimit;
  req.max_body = size_t{1} << 20;
  (void)http_->Do(ctx, req);
}

}  // namespace qvl::localai
