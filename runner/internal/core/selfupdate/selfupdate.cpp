/*
 * Turns an accepted HTTP request into a new executable on disk and then into a new process. The
 * self-update path checks the request, takes the updating_ slot, streams the artifact through
 * Fetcher into a staging file beside the executable, compares its digest, syncs it, renames it
 * over the executable's path and then replies. The upgrade path skips the download and shares the
 * last step: the reply is written and flushed first, and a background task replaces the process or
 * exits after a short delay. The free functions at the end supply the hooks and the supervisor
 * settings that the handlers act on.
 */
#include "runner/internal/core/selfupdate/selfupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/release/manifest.hpp"

namespace qvl::selfupdate {

using base::Json;

namespace {

// The limit for a sum file's body: 64 digits and perhaps a file name fit many times over.
constexpr size_t kMaxSumBytes = 4096;

// An empty string passes, so a caller that needs digits has to check the length itself, as
// FetchSum does.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The version becomes part of URLs, so a slash, a percent sign or a question mark must not get
// through: "../x" is refused for its slash. An empty version passes here; the handler has refused
// it before.
bool ValidVersion(std::string_view v) {
  if (v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Downloads of code must not travel in the clear: https, or a host on this
// machine.
Result<> CheckBase(std::string_view base) {
  std::string lower = base::ToLower(base);
  if (lower.starts_with("https://")) return Ok();
  if (lower.starts_with("http://") && net::IsLoopbackURL(base)) return Ok();
  return Failf("release base {} is not https; a runner is downloaded over plain http only from this machine",
               base::Quote(base));
}

const net::Client& ClientOf(const std::shared_ptr<const net::Client>& c) {
  // Built once, on first use, and never deleted, so no static destructor can take it from a
  // download still running at exit. A reference to a given client is good only as long as the
  // caller's shared_ptr holds it.
  static const net::Client* fallback = new net::Client();
  return c ? *c : *fallback;
}

// One GET whose body goes to `sink`; the reply must be 200.
Result<> Get(const Context& ctx, const net::Client& client, const std::string& url,
             std::function<bool(std::string_view)> sink) {
  // The status is looked at after Do has returned, so a caller must not rely on what the sink
  // received until Get itself has succeeded.
  net::ClientRequest req;
  req.url = url;
  req.timeout = kDownloadLimit;
  req.on_body = std::move(sink);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrapf(resp.error(), "fetch {}", url));
  if (resp->status != 200) return Failf("fetch {}: {}", url, resp->status_text);
  return Ok();
}

// The SHA-256 of the first `size` bytes of `fd`, read back a piece at a
// time.
Result<std::string> DigestBack(int fd, size_t size) {
  // Each read names its own offset, so the descriptor needs no rewind after the writes. The 1 MiB
  // buffer bounds the memory used: 2.5 MiB are read as 1, 1 and 0.5 MiB when the reads come back
  // full.
  base::Sha256Stream h;
  std::string buf(size_t{1} << 20, '\0');
  size_t done = 0;
  while (done < size) {
    int err = 0;
    const size_t n = base::ReadAt(fd, buf.data(), std::min(buf.size(), size - done), static_cast<int64_t>(done), &err);
    if (err != 0) return Fail(ErrnoError("read", err));
    // The file ended before `size` bytes. The digest then covers what was there, and the
    // comparison with the published sum decides.
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), n));
    done += n;
  }
  return h.FinishHex();
}

// Drops the write's result, so that a handler can end with "return WriteErr(...)". A client that
// is already gone changes nothing in the handler's course.
void WriteErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
  (void)runnerkit::WriteErr(w, status, code, msg);
}

}  // namespace

Fetcher::Fetcher(const SelfUpdate& s) : os_(s.OS), arch_(s.Arch), client_(s.Client) {
  std::string_view b = s.ArtifactBase;
  while (b.ends_with('/')) b.remove_suffix(1);
  base_ = std::string(b);
}

std::string Fetcher::ArtifactURL(std::string_view version) const {
  std::string name = fmt::format("qvl-node-{}-{}-{}", version, os_, arch_);
  // The name is compared exactly, so the settings must spell it in lower case for the suffix to be
  // added.
  if (os_ == "windows") name += ".exe";
  return fmt::format("{}/{}", base_, name);
}

Result<std::pair<std::string, std::string>> Fetcher::Locate(const Context& ctx, std::string_view version) const {
  // Comes before any request, so a refused host is asked for neither the manifest nor the sum.
  if (auto ok = CheckBase(base_); !ok) return Fail(ok.error());
  // A manifest that is missing, refused or malformed is not reported: the
  // fixed name is the fallback.
  if (auto m = release::Fetch(ctx, client_.get(), base_, version)) {
    if (auto [art, ok] = m->For(os_, arch_); ok) {
      return std::pair{fmt::format("{}/{}", base_, art.file), art.sha256};
    }
  }
  std::string url = ArtifactURL(version);
  // A failure is final here, as no other source of the sum is left and nothing is installed
  // without one.
  auto sum = FetchSum(ctx, url + ".sha256");
  if (!sum) return Fail(sum.error());
  return std::pair{url, *sum};
}

Result<std::string> Fetcher::FetchSum(const Context& ctx, const std::string& url) const {
  std::string body;
  auto got = Get(ctx, ClientOf(client_), url, net::KeepUpTo(body, kMaxSumBytes));
  if (!got) return Fail(got.error());
  // Trimming comes first, since a leading blank would otherwise make the first word empty. "ABC...
  // qvl-node-0.3.8" is cut at the first blank, and a text without blanks is kept whole because
  // substr accepts npos as the length. A line break is no separator here, so a second line
  // straight after the digest makes the text too long and it is refused.
  std::string text = base::ToLower(base::TrimSpace(body));
  text = text.substr(0, text.find_first_of(" \t"));
  if (text.size() != 64 || !IsHex(text)) {
    return Failf("{} does not look like a sha256 sum: {}", url, base::Quote(text));
  }
  return text;
}

Result<> Fetcher::FetchArtifact(const Context& ctx, std::string_view version, int fd) const {
  auto where = Locate(ctx, version);
  if (!where) return Fail(where.error());
  const auto& [url, want] = *where;
  // Grows only after a chunk is wholly written, so it never passes kMaxArtifactBytes and the
  // subtraction in the limit check cannot wrap. A body of exactly 1 GiB is accepted. DigestBack
  // later reads back this many bytes.
  size_t written = 0;
  bool too_long = false;
  std::optional<Error> write_err;
  auto got = Get(ctx, ClientOf(client_), url, [&](std::string_view chunk) {
    // A body longer than the limit ends the download there.
    if (chunk.size() > kMaxArtifactBytes - written) {
      too_long = true;
      return false;
    }
    if (const int err = base::WriteAllOrErrno(fd, chunk); err != 0) {
      write_err = ErrnoError("write", err);
      return false;
    }
    written += chunk.size();
    return true;
  });
  // The sink's own reasons are reported before Get's result: returning false also ends the
  // request, and an error that only says so would hide why it ended.
  if (write_err) return Fail(Wrapf(*write_err, "download {}", url));
  if (too_long) {
    return Failf("download {}: the artifact is larger than {} GiB; the binary was left alone", url,
                 kMaxArtifactBytes >> 30);
  }
  if (!got) return Fail(got.error());
  // The digest is taken of what was written, so the file that is swapped in
  // is exactly the one that was checked.
  auto have = DigestBack(fd, written);
  if (!have) return Fail(Wrapf(have.error(), "download {}", url));
  // The sums are compared as text, so letter case matters; FetchSum lowers its side for this.
  if (*have != want) {
    return Failf("checksum mismatch for {}: published {}, downloaded {}; the binary was left alone", url, want, *have);
  }
  return Ok();
}

Door::Door(Options options) : opts_(std::move(options)) {}

Door::~Door() { Wait(); }

// The group's result carries no news: a task from `later` returns Ok whatever its function did.
void Door::Wait() { (void)tasks_.Wait(); }

net::Handler Door::SelfUpdateHandler() {
  return [this](net::ResponseWriter& w, net::Request& r) { HandleSelfUpdate(w, r); };
}

net::Handler Door::UpgradeHandler() {
  return [this](net::ResponseWriter& w, net::Request& r) { HandleUpgrade(w, r); };
}

// The task gets a background context, because the request is over by the time it wakes. For the
// same reason `fn` must own what it uses; both callers capture by value.
void Door::later(std::function<void()> fn) {
  // The delay is not cut short when the door goes: the reply already
  // promised the replacement, so the door waits for it instead.
  tasks_.Go(Context::Background(), "runner/upgrade", [fn = std::move(fn)](const Context&) -> Result<> {
    std::this_thread::sleep_for(kReplaceDelay);  // the reply leaves first
    fn();
    return Ok();
  });
}

// A missing Ready hook counts as ready. The reason Ready gives is dropped here, as the self-update
// only needs to choose a way; HandleUpgrade is the one that reports it.
bool Door::canReplace() const {
  if (!opts_.upgrade.Replace) return false;
  if (!opts_.upgrade.Ready) return true;
  return opts_.upgrade.Ready().has_value();
}

// The checks that need no download come first and leave nothing behind. Once the slot is taken,
// each failing return has to free it, and once the staging file exists it has to be removed too.
// The reply is sent after the swap, so the client waits through the download.
void Door::HandleSelfUpdate(net::ResponseWriter& w, net::Request& r) {
  if (!opts_.self_update) {
    return WriteErr(w, 409, "not_a_node",
                    "this runner is not a node: on a desktop the app updates it (Settings → Updates), and a second "
                    "updater on the same binary would fight the first");
  }
  const SelfUpdate& su = *opts_.self_update;

  std::string version;
  // Only a length of zero skips the decoding. The version then stays empty and is refused below as
  // version_required.
  if (r.ContentLength() != 0) {
    Json body;
    auto decoded = runnerkit::DecodeJSON(r, body);
    // The reply has already been sent when this returns true, so nothing more may be written.
    if (runnerkit::WriteTooLarge(w, decoded)) return;
    // Gathers whatever is wrong with the body's shape, so that one reply covers it. A null body or
    // a null version is not an error of shape: it ends as version_required.
    std::optional<std::string> bad;
    if (!decoded) {
      bad = decoded.error().Message();
    } else if (body.is_null()) {
      // null decodes to nothing, as an empty object does
    } else if (!body.is_object()) {
      bad = fmt::format("cannot decode a JSON {} into the request", body.type_name());
    } else if (const Json* v = base::Field(body, "version"); v != nullptr && !v->is_null()) {
      if (v->is_string()) {
        version = v->as_string();
      } else {
        bad = fmt::format("cannot decode a JSON {} into version, a string", v->type_name());
      }
    }
    if (bad) return WriteErr(w, 400, "bad_request", "body must be {\"version\":\"0.3.7\"}: " + *bad);
  }
  // Trimmed before the checks, so " 0.3.8 " is accepted as "0.3.8" and a version of blanks is
  // reported as missing, not as malformed.
  version = base::TrimSpace(version);
  if (version.empty()) {
    return WriteErr(w, 400, "version_required",
                    "say which version to install: {\"version\":\"0.3.7\"}. The node has no release feed; the "
                    "published version is what the cloud knows");
  }
  if (!ValidVersion(version)) {
    return WriteErr(w, 400, "bad_version",
                    "version may contain only letters, digits, dot, dash and underscore: " + version);
  }
  // Compared as text only: a different version goes on, whether older or newer.
  if (version == base::TrimSpace(su.Version)) {
    Json reply = {{"updated", false}, {"version", su.Version}, {"message", "already on this version; nothing to do"}};
    (void)runnerkit::WriteJSON(w, 200, reply);
    return;
  }
  // Calling an empty std::function throws, so the hook is tested first.
  if (!su.BinaryPath) {
    return WriteErr(w, 503, "no_binary", "this build was wired without a path to its own binary; it cannot replace itself");
  }
  auto exe_r = su.BinaryPath();
  if (!exe_r) return WriteErr(w, 503, "no_binary", exe_r.error().Message());
  std::string exe = *exe_r;

  // Asked once, before the download; the refusal below, the reply and the background task all
  // follow this one answer.
  bool in_place = canReplace();
  std::string supervisor = base::TrimSpace(su.Supervisor);
  // Either way of bringing the new build up is enough. With neither, the refusal comes before
  // anything is downloaded.
  if (!in_place && supervisor.empty()) {
    return WriteErr(w, 409, "no_supervisor",
                    "nothing would start this node again: it is running in the foreground (or without a service), "
                    "and this system cannot replace a running image in place. Install it as a service first (the "
                    "installer does this by default; --foreground does not), then ask again");
  }
  // Of several requests at once exactly one changes false to true; the others get the 409. The
  // strong form does not fail without cause, which would refuse a request while the slot is free.
  bool expected = false;
  if (!updating_.compare_exchange_strong(expected, true)) {
    return WriteErr(w, 409, "already_updating", "this node is already downloading an update; wait for it to come back");
  }

  // Staged in the executable's own folder so that the later rename stays within one file system,
  // where it is atomic. The random part keeps the name apart from a file left by an earlier run.
  std::string dir = base::Dir(exe);
  std::string staging = base::Join(dir, fmt::format(".qvl-node-{}.new", base::RandomHex(8)));
  // Readable as well as writable because the digest is read back through it. O_EXCL and O_NOFOLLOW
  // refuse a name or link that already exists, O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile, and mode 0600 keeps the file from being run before it is verified.
  int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved before other calls can overwrite errno. No file was created, so the slot is freed by
    // hand here and not through abandon.
    int err = errno;
    updating_ = false;
    Error e = ErrnoError("open", staging, err);
    if (err == EACCES || err == EPERM) {
      return WriteErr(w, 403, "no_write_access", fmt::format("cannot write next to the runner binary in {}: {}", dir, e));
    }
    return WriteErr(w, 500, "no_write_access", fmt::format("cannot stage the new binary in {}: {}", dir, e));
  }
  // Undoes the staging and frees the slot for another try. After ::close has been called the
  // descriptor must not be closed again, as its number may already belong to a file opened by
  // another thread; those paths pass false.
  auto abandon = [&](bool close_fd) {
    updating_ = false;
    if (close_fd) ::close(fd);
    ::unlink(staging.c_str());
  };

  // A client that hangs up does not stop the download.
  auto [dctx, cancel] = WithTimeout(WithoutCancel(r.Context()), kDownloadLimit);
  // The context's limit spans the manifest, the sum and the artifact together, while the timeout
  // inside Get applies to each request on its own.
  auto fetched = Fetcher(su).FetchArtifact(dctx, version, fd);
  cancel();
  if (!fetched) {
    abandon(true);
    return WriteErr(w, 502, "artifact", fetched.error().Message());
  }
  // Runs only after the checksum matched. Unlike the mode given to open, this one is not reduced
  // by the umask.
  if (::fchmod(fd, 0755) != 0) {
    // The error is built before abandon, whose close and unlink may change errno.
    Error e = ErrnoError("chmod", staging, errno);
    abandon(true);
    return WriteErr(w, 500, "artifact", "make the new binary executable: " + e.Message());
  }
  // On disk before the rename: after a power loss the executable's path
  // must hold the old build or the whole new one, never a torn file.
  if (::fsync(fd) != 0) {
    Error e = ErrnoError("fsync", staging, errno);
    abandon(true);
    return WriteErr(w, 500, "artifact", "finish writing the new binary: " + e.Message());
  }
  // close can be the first call to report a failed write, so it must succeed before the rename.
  if (::close(fd) != 0) {
    Error e = ErrnoError("close", staging, errno);
    abandon(false);
    return WriteErr(w, 500, "artifact", "finish writing the new binary: " + e.Message());
  }

  // Keep the previous build reachable; failing to is not a reason to stop.
  std::string previous = exe + ".prev";
  ::unlink(previous.c_str());
  // A hard link needs no copy and leaves the executable's path in place throughout. It fails if
  // its name exists, hence the unlink before it.
  int rc;
  do {
    rc = ::link(exe.c_str(), previous.c_str());
  } while (rc != 0 && errno == EINTR);
  // The reply then carries an empty "previous" instead of a path that does not exist.
  if (rc != 0) previous.clear();

  // Replaces the path in one step, while the running process keeps its old image. The returns
  // after a successful rename leave the slot taken.
  if (::rename(staging.c_str(), exe.c_str()) != 0) {
    Error e = ErrnoError("rename", staging + " " + exe, errno);
    abandon(false);
    return WriteErr(w, 500, "swap_failed", fmt::format("the new binary is fine but {} could not be replaced: {}", exe, e));
  }

  // Replacing in place wins over a supervisor. When it is not possible, the supervisor is known to
  // be named, since the handler refused the other case above.
  std::string how = in_place ? "exec-in-place" : (su.SupervisorRestarts ? "restart" : "on the next start of this machine");
  // Sessions are counted only for a restart; the other two ways report 0, however many are live.
  int shells = how == "restart" && opts_.live_count ? opts_.live_count() : 0;
  Json reply = {{"updating", true}, {"from", su.Version}, {"version", version}, {"path", exe},
                {"previous", previous}, {"how", how}, {"supervisor", su.Supervisor}, {"shells", shells}};
  (void)runnerkit::WriteJSON(w, 202, reply);
  (void)w.Flush();

  // Nothing is scheduled: an exit now would leave the node down until that next start.
  if (how == "on the next start of this machine") return;
  Upgrader up = opts_.upgrade;
  std::function<void()> exit_fn = su.Exit;
  later([how, up, exit_fn, supervisor] {
    if (how == "exec-in-place") {
      auto replaced = up.Replace();
      // Without a supervisor a failed replacement leaves this build running,
      // with the new executable in place for the next start.
      if (replaced || supervisor.empty()) return;
    }
    // Reached on a restart, and after a failed replacement when a supervisor is there to start the
    // new executable.
    if (exit_fn) exit_fn();
  });
}

void Door::HandleUpgrade(net::ResponseWriter& w, net::Request&) {
  // Takes no slot: each accepted request schedules a replacement of its own. A missing hook is a
  // lasting 501, while a failing Ready is a 503 that may pass.
  if (!opts_.upgrade.Replace) {
    return WriteErr(w, 501, "no_upgrade", "this build cannot replace itself in place — stop and start the runner instead");
  }
  if (opts_.upgrade.Ready) {
    if (auto ready = opts_.upgrade.Ready(); !ready) {
      return WriteErr(w, 503, "upgrade_not_ready", ready.error().Message());
    }
  }
  int shells = opts_.live_count ? opts_.live_count() : 0;
  (void)runnerkit::WriteJSON(w, 202, Json{{"replacing", true}, {"shells", shells}});
  (void)w.Flush();
  auto replace = opts_.upgrade.Replace;
  // The result is dropped because the reply has already gone out; the hook made by InPlaceUpgrader
  // logs its failure itself.
  later([replace] { (void)replace(); });
}

Upgrader InPlaceUpgrader(std::string state_path, handover::ListenerRef listener, handover::HandoverFunc sessions,
                         std::function<void(std::string_view)> log) {
  Upgrader up;
  // Looks the executable up anew on each call, so the answer follows the disk and not the state at
  // start-up.
  up.Ready = [] {
    auto exe = handover::RunnerExe("");
    if (!exe) return Result<>(Fail(exe.error()));
    return Ok();
  };
  up.Replace = [state_path = std::move(state_path), listener = std::move(listener), sessions = std::move(sessions),
                log = std::move(log)]() -> Result<> {
    // Control comes back here only when this process is still the old build, so there is always an
    // error to report.
    Error err = handover::ReplaceInPlace("", state_path, listener, sessions);
    std::string line = fmt::format("upgrade: staying on this build — {}", err.Message());
    if (log) {
      log(line);
    } else {
      base::LogLine(line);
    }
    return Fail(err);
  };
  return up;
}

std::string NodeSupervisor(const handover::EnvLookup& env, std::string_view home) {
  // An empty lookup function reads as an environment with no variables set.
  auto get = [&](std::string_view k) { return env ? env(k).value_or("") : std::string(); };
  std::string named = base::TrimSpace(get("QUORVEL_NODE_SUPERVISOR"));
  // A named supervisor is believed without a check, and "none" ends the search even where a
  // LaunchAgent would be found.
  if (!named.empty()) return base::EqualFold(named, "none") ? "" : named;
  std::string xpc = get("XPC_SERVICE_NAME");
  // Matches a part of the name, so "com.quorvel.node.beta" counts too and is shown in full.
  if (base::Contains(xpc, "com.quorvel.node")) return "a LaunchAgent (" + xpc + ")";
  if (!home.empty() && base::Exists(base::Join(home, "Library", "LaunchAgents", "com.quorvel.node.plist"))) {
    return "a LaunchAgent (com.quorvel.node)";
  }
  return "";
}

// Reads the variable again and does not judge by the name it is given. For a result of
// NodeSupervisor with the same environment, "none" has already become "", so the last test matters
// for a supervisor named in another way.
bool NodeSupervisorRestarts(const handover::EnvLookup& env, std::string_view supervisor) {
  if (supervisor.empty()) return false;
  std::string named = env ? env("QUORVEL_NODE_SUPERVISOR").value_or("") : "";
  return !base::EqualFold(base::TrimSpace(named), "none");
}

}  // namespace qvl::selfupdate
