#include "runner/internal/service/relay/identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/relay/node_state.hpp"
#include "runner/internal/service/relay/relay.hpp"

#ifdef __APPLE__
#include "platform/proc/proc.hpp"
#endif

namespace qvl::relay {

namespace {

// Keeps these fingerprints apart from any other hash of the same names.
constexpr std::string_view kFingerprintDomain = "quorvel-node-identity/1";
static_assert(kFingerprintDomain.size() == 23);

constexpr size_t kMaxRecordFile = 64 * 1024;
constexpr auto kClearedPoll = std::chrono::seconds(2);

std::string lowerTrim(std::string_view s) {
  std::string out = base::TrimSpace(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string readSmall(const std::string& path) {
  auto data = base::ReadFileLimit(path, 4096);
  return data ? base::TrimSpace(*data) : std::string();
}

#ifdef __APPLE__
std::optional<std::string> run(std::vector<std::string> argv) {
  proc::Command cmd{.argv = std::move(argv)};
  cmd.timeout = std::chrono::seconds(5);
  cmd.max_output = 1 << 20;
  cmd.fixed_locale = true;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->out;
}
#endif

FingerprintSet computePrints() {
  const std::string host = base::TrimSpace(base::HostName());
#ifdef __APPLE__
  const std::string uuid = betweenQuotes(run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}).value_or(""),
                                         "IOPlatformUUID");
  auto local = run({"scutil", "--get", "LocalHostName"});
  auto full = run({"scutil", "--get", "HostName"});
  return printsFor("darwin", uuid, host, darwinNames(local, full));
#else
  std::string uuid = readSmall("/sys/class/dmi/id/product_uuid");
  if (uuid.empty()) uuid = readSmall("/etc/machine-id");
  return printsFor("linux", uuid, host, {});
#endif
}

constexpr auto kRefusalFields =
    base::JsonFields(base::Key("at", &IdentityRefusal::At), base::Key("deviceId", &IdentityRefusal::DeviceID),
                     base::Key("fingerprint", &IdentityRefusal::Fingerprint),
                     base::Key("reason", &IdentityRefusal::Reason));
Result<> FromJSON(const base::Json& v, IdentityRefusal& r) {
  return base::DecodeFields(v, r, "IdentityRefusal", kRefusalFields);
}

std::string statePathOrDefault(const std::string& state_path) {
  if (!base::TrimSpace(state_path).empty()) return state_path;
  auto def = DefaultStatePath();
  return def ? *def : std::string();
}

}  // namespace

std::string fingerprintFrom(std::string_view a, std::string_view b) {
  const std::string x = lowerTrim(a), y = lowerTrim(b);
  if (x.empty() && y.empty()) return "";
  std::string input(kFingerprintDomain);
  input.push_back('\0');
  input += x;
  input.push_back('\0');
  input += y;
  return base::Sha256Hex(input).substr(0, 32);
}

FingerprintSet printsFor(std::string_view os, std::string_view uuid, std::string_view host,
                         const std::vector<std::string>& names) {
  FingerprintSet set;
  set.Legacy = fingerprintFrom(uuid, host);
  if (os != "darwin") {
    set.Stable = set.Legacy;
    return set;
  }
  if (!blank(uuid)) {
    set.Stable = fingerprintFrom(uuid, "");
  } else if (!names.empty() && !blank(names.front())) {
    set.Stable = fingerprintFrom("", names.front());
  } else {
    set.Stable = fingerprintFrom("", host);
  }
  for (const auto& name : names) {
    if (blank(name)) continue;
    std::string fp = fingerprintFrom(uuid, name);
    if (fp.empty() || fp == set.Legacy) continue;
    if (std::find(set.Alt.begin(), set.Alt.end(), fp) != set.Alt.end()) continue;
    set.Alt.push_back(std::move(fp));
  }
  return set;
}

const FingerprintSet& Fingerprints() {
  static std::once_flag once;
  static FingerprintSet set;
  std::call_once(once, [] { set = computePrints(); });
  return set;
}

std::string betweenQuotes(std::string_view text, std::string_view key) {
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.find(key) == std::string_view::npos) continue;
    auto parts = base::Split(line, "\"");
    if (parts.size() <= 3) continue;
    return base::TrimSpace(parts[parts.size() - 2]);
  }
  return "";
}

std::vector<std::string> darwinNames(const std::optional<std::string>& local_host_name,
                                     const std::optional<std::string>& host_name) {
  std::vector<std::string> names;
  const std::string local = local_host_name ? base::TrimSpace(*local_host_name) : std::string();
  names.push_back(local);
  if (!local.empty()) names.push_back(local + ".local");
  if (host_name) names.push_back(base::TrimSpace(*host_name));
  return names;
}

std::string identityPath(const std::string& state_path) {
  const std::string path = statePathOrDefault(state_path);
  if (path.empty()) return "";
  return base::Join(base::Dir(path), "node-identity.json");
}

Result<> saveRefusal(const std::string& state_path, const IdentityRefusal& rec) {
  const std::string path = identityPath(state_path);
  if (path.empty()) return Failf("no place to record the refusal");
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  return base::WriteFileAtomic(path, base::MarshalIndent(base::EncodeFields(rec, kRefusalFields)) + "\n", 0600);
}

std::optional<IdentityRefusal> loadRefusal(const std::string& state_path) {
  const std::string path = identityPath(state_path);
  if (path.empty()) return std::nullopt;
  auto data = base::ReadFileLimit(path, kMaxRecordFile);
  if (!data) return std::nullopt;
  auto doc = base::Unmarshal(*data);
  if (!doc) return std::nullopt;
  IdentityRefusal rec;
  if (!FromJSON(*doc, rec) || rec.DeviceID.empty()) return std::nullopt;
  return rec;
}

void clearRefusal(const std::string& state_path) {
  const std::string path = identityPath(state_path);
  if (!path.empty()) (void)base::Remove(path);
}

std::optional<IdentityRefusal> IdentityBlocked(const std::string& state_path) {
  auto rec = loadRefusal(state_path);
  if (!rec) return std::nullopt;
  auto creds = loadCredentials(statePathOrDefault(state_path));
  if (creds && creds->DeviceID == rec->DeviceID) return rec;
  clearRefusal(state_path);
  return std::nullopt;
}

bool WaitIdentityCleared(const Context& ctx, const std::string& state_path) {
  for (;;) {
    if (!IdentityBlocked(state_path) || pairDropWaiting(statePathOrDefault(state_path))) return true;
    if (ctx.WaitFor(kClearedPoll)) return false;
  }
}

std::optional<Error> noteIdentityRefusal(int close_code, std::string_view close_reason, const Credentials& used,
                                         const std::string& state_path) {
  if (close_code != kCloseIdentityRefused) return std::nullopt;
  std::string reason = base::TrimSpace(close_reason);
  if (reason.empty()) reason = std::string(kDefaultRefusalReason);
  (void)saveRefusal(state_path, IdentityRefusal{.At = base::Time::Now().UnixMilli(),
                                                .DeviceID = used.DeviceID,
                                                .Fingerprint = Fingerprints().Legacy,
                                                .Reason = reason});
  return Error(fmt::format("{}: {}", ErrIdentityRefused.message, reason), ErrIdentityRefused);
}

std::vector<std::string> StatusLines(const std::string& state_path) {
  const std::string path = statePathOrDefault(state_path);
  std::vector<std::string> lines;
  const std::string& stable = Fingerprints().Stable;
  lines.push_back("fingerprint " +
                  (stable.empty() ? std::string("(none — this build cannot name the machine)") : stable.substr(0, 12)));
  auto creds = loadCredentials(path);
  if (!creds) {
    lines.emplace_back("machine    not paired — run `qvl onboard --node <code>` to connect it");
    return lines;
  }
  lines.push_back("machine    paired as " + creds->DeviceID);
  lines.push_back("control    " + creds->ControlURL);
  if (auto rec = IdentityBlocked(state_path)) {
    // The reason is the hub's text, not ours: a credential in it is hidden.
    lines.push_back("identity   REFUSED: " + secretmask::Mask(rec->Reason).text);
    lines.push_back("identity   recorded " + base::FormatRFC3339(base::Time::FromUnixMilli(rec->At).Local()));
    lines.push_back("identity   this node is NOT reconnecting. The credentials in " + path + " belong to another");
    lines.emplace_back("identity   machine. Pair this one anew (`qvl onboard --node <code>`), or move the old identity");
    lines.emplace_back("identity   here on purpose with `qvl onboard --node <code> --takeover`.");
  } else {
    lines.emplace_back("identity   ok — this machine holds its own credentials");
  }
  return lines;
}

bool StatusRefused(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.find("REFUSED") != std::string::npos; });
}

}  // namespace qvl::relay
