/*
 * Works out which version is published, then brings the chosen machines to it one after another.
 * Run checks the words, finds the token and hands over to runUpdate, which settles the version
 * before it lists the machines, so a failure there reaches no runner. For each machine it checks
 * the link, reads the build and sends the update only if the build differs. The results gather in
 * rows that are printed as one table at the end. The exit code is 2 for wrong words, 1 for a
 * failure and 0 otherwise.
 */
#include "runner/internal/cli/machineupdate/update.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"
#include "runner/internal/cli/machineupdate/devices.hpp"
#include "runner/internal/core/release/manifest.hpp"

namespace qvl::machineupdate {
namespace {

// Bounds each of the short requests: the manifest, the installer, the machine list and the health
// check. Only the self-update gets the longer limit below.
constexpr base::Duration kListTimeout = std::chrono::seconds(30);
constexpr base::Duration kUpdateTimeout = std::chrono::seconds(300);
// 1 MiB, or 1048576 bytes, the limit passed along with each request made here.
constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr std::string_view kDash = "–";

// The source is printed in brackets after the version: "asked for", a manifest such as
// node/beta.json, or "installer".
struct Published {
  std::string version{}, source{};
};

Result<Published> published(const Context& ctx, const net::Client& client, const Parsed& p, const std::string& base,
                            const std::string& artifacts) {
  // A version given with --to is taken as it is, without asking anyone.
  if (!p.version.empty()) return Published{p.version, "asked for"};
  if (!artifacts.empty()) {
    const std::string name = p.channel.empty() ? "latest" : p.channel;
    auto [limited, cancel] = WithTimeout(ctx, kListTimeout);
    auto m = release::Fetch(limited, &client, artifacts, name);
    cancel();
    if (m) return Published{m->version, fmt::format("node/{}.json", name)};
    // A channel named by the person must exist, so its failure ends the search. Without one the
    // name was only the default "latest", and the installer is asked instead.
    if (!p.channel.empty()) {
      return Fail(Wrap(m.error(), fmt::format("channel {} has nothing published", base::Quote(p.channel))));
    }
  }
  net::ClientRequest req;
  req.url = base + "/install/node";
  req.timeout = kListTimeout;
  auto got = net::DoKeeping(ctx, client, std::move(req), kMaxAnswer);
  if (!got) return Fail(Wrap(got.error(), "cannot ask the cloud which version is published"));
  const std::string v = installerVersion(got->body);
  if (v.empty()) {
    return Fail(Error("the cloud served an installer without a version in it; say the version with --to <version>"));
  }
  return Published{v, "installer"};
}

// The id is escaped so that it stays one segment of the path. `path` brings its own leading slash:
// d-1 and /healthz give /api/nodes/d-1/proxy/healthz after the base.
std::string Proxy(const std::string& base, const Device& d, std::string_view path) {
  return fmt::format("{}/api/nodes/{}/proxy{}", base, net::PathEscape(d.ID), path);
}

// The runner's build as it reports it; empty when it cannot be had.
std::string buildOf(const Context& ctx, const net::Client& client, const std::string& base, const std::string& token,
                    const Device& d) {
  net::ClientRequest req;
  req.url = Proxy(base, d, "/healthz");
  req.header.Set("Authorization", fmt::format("Bearer {}", token));
  req.timeout = kListTimeout;
  auto got = net::DoKeeping(ctx, client, std::move(req), kMaxAnswer);
  // An unreachable runner, a refusal and an unreadable body all end as an empty build. runUpdate
  // then shows a dash and still sends the update, so a failed health check does not hold it back.
  if (!got || got->status < 200 || got->status > 299) return "";
  auto doc = base::Unmarshal(got->body);
  return doc && doc->is_object() ? doc->value("build", std::string()) : "";
}

// Tells the runner to update itself; the failure text, or empty.
std::string selfUpdate(const Context& ctx, const net::Client& client, const std::string& base,
                       const std::string& token, const Device& d, const std::string& version) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = Proxy(base, d, "/runner/self-update");
  req.header.Set("Authorization", fmt::format("Bearer {}", token));
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(base::Json::object({{"version", version}}));
  req.timeout = kUpdateTimeout;
  auto got = net::DoKeeping(ctx, client, std::move(req), kMaxAnswer);
  if (!got) return got.error().Message();
  if (got->status >= 200 && got->status <= 299) return "";
  // refusal first picks the readable text out of the answer, then cure replaces or extends it
  // according to the status.
  return cure(got->status, refusal(got->status, got->body));
}


}  // namespace

Result<Parsed> parse(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The flag is taken only when a word follows it. As the last word, --to falls through to
    // machineArg and is refused as an unknown flag.
    if (a == "--to" && i + 1 < args.size()) {
      p.version = args[++i];
    } else if (a == "--channel" && i + 1 < args.size()) {
      p.channel = args[++i];
    } else if (a == "--all") {
      p.all = true;
    } else if (auto named = machineArg(a, p.machine); !named) {
      return Fail(named.error());
    }
  }
  // The combinations are checked after the loop, so the order in which the flags were typed does
  // not matter.
  if (p.machine.empty() && !p.all) {
    return Fail(Error(
        "name the machine, or --all for every machine that is behind\n  qvl machine update attic-box\n  qvl machine "
        "update --all"));
  }
  if (!p.machine.empty() && p.all) return Fail(Error("--all means every machine: do not name one as well"));
  // The name becomes part of the manifest's file name, node/<name>.json, hence the narrow set of
  // characters.
  if (!p.channel.empty() && !release::ValidName(p.channel)) {
    return Fail(Error(fmt::format("--channel {} is not a channel name (letters, digits, dot, dash, underscore)",
                                  base::Quote(p.channel))));
  }
  if (!p.version.empty() && !p.channel.empty()) {
    return Fail(Error("--to names one version and --channel asks which one is published: say one of them"));
  }
  return p;
}

std::string artifactBase() {
  const char* env = std::getenv("QUORVEL_NODE_BASE_URL");
  // getenv returns null for an unset variable, and a string must not be built from null. Unset,
  // blank and nothing but slashes all end at the default address.
  std::string v = base::TrimSpace(env != nullptr ? env : "");
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(release::kDefaultNodeBase) : v;
}

std::string refusal(int status, std::string_view answer) {
  // The message is used only from an object that also has an "error" key. A blank message falls
  // through to the raw answer with its status.
  if (auto doc = base::Unmarshal(answer); doc && doc->is_object() && doc->contains("error")) {
    const std::string message = doc->value("message", std::string());
    if (!base::TrimSpace(message).empty()) return shown(message);
  }
  std::string text = base::TrimSpace(answer);
  // The cut at byte 200 is moved to the start of a character, so a multi-byte letter is not split.
  text.resize(base::CharStart(text, 200));
  if (text.empty()) return fmt::format("HTTP {} with no explanation", status);
  return fmt::format("HTTP {}: {}", status, shown(text));
}

std::string cure(int status, std::string_view text) {
  // The status alone decides here, and the runner's own text is dropped.
  if (status == 404) {
    return "this runner predates the update door (its build is older than 29.09), so it cannot be told to update. "
           "Run the installer once on the machine itself, and every update after that is one command from here";
  }
  // The match ignores case and keeps the original text, with the advice added behind it.
  if (base::ToLower(text).find("permission denied") != std::string::npos) {
    return std::string(text) +
           " — the service runs as a user that cannot write there. Reinstall it into a path that user owns, or "
           "update that binary as root once";
  }
  return std::string(text);
}

std::string installerVersion(std::string_view text) {
  // A match that is not three plain numbers, such as version="$V", is skipped and the search goes
  // on one character later.
  for (size_t at = text.find("version=\""); at != std::string_view::npos; at = text.find("version=\"", at + 1)) {
    // The marker version=" is 9 characters long. With the marker at 0 and 1.2.3 behind it, i runs
    // from 9 to 15, one past the closing quote, and 15 - 0 - 10 gives the 5 characters of the
    // version.
    size_t i = at + 9;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      const size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      // Each part needs at least one digit and then its own end mark: a dot after the first two,
      // the quote after the third. So 1.2 and 1.2.3-beta are both passed over, and text that stops
      // midway fails the size test.
      ok = i > start && i < text.size() && text[i] == (part < 2 ? '.' : '"');
      ++i;
    }
    if (ok) return std::string(text.substr(at + 9, i - at - 10));
  }
  return "";
}

int runUpdate(const Parsed& p, const std::string& base, const std::string& token, const std::string& artifacts,
              std::ostream& out, std::ostream& err) {
  const Context ctx = SignalContext();
  const net::Client client;
  auto version = published(ctx, client, p, base, artifacts);
  if (!version) {
    err << fmt::format("machine update: {}\n", shown(version.error().Message()));
    return 1;
  }
  auto devices = Devices(ctx, client, base, token, kListTimeout);
  if (!devices) {
    err << fmt::format("machine update: {}\n", shown(devices.error().Message()));
    return 1;
  }
  std::vector<Device> targets;
  if (p.all) {
    targets = *devices;
  } else {
    auto d = pick(*devices, p.machine);
    if (!d) {
      err << fmt::format("machine update: {}\n", shown(d.error().Message()));
      return 1;
    }
    targets.push_back(std::move(*d));
  }
  out << fmt::format("Published version: {} ({})\n\n", shown(version->version), version->source);
  std::vector<std::vector<std::string>> rows = {{"MACHINE", "WAS", "RESULT"}};
  bool failed = false;
  for (const Device& d : targets) {
    const std::string name = shown(d.Name);
    if (const std::string why = offlineReason(d); !why.empty()) {
      // With one machine named, being unreachable is the failure of the whole command. With --all
      // it becomes a row, and it does not change the exit code.
      if (!p.all) {
        err << fmt::format("machine update: {} {}\n", name, why);
        return 1;
      }
      rows.push_back({name, std::string(kDash), why});
      continue;
    }
    const std::string build = buildOf(ctx, client, base, token, d);
    const std::string was = base::TrimSpace(build).empty() ? std::string(kDash) : shown(build);
    // The raw build is compared, not the masked text made for the table. Only an exact match
    // counts as current, as no order of versions is worked out.
    if (build == version->version) {
      rows.push_back({name, was, "already current"});
      continue;
    }
    if (const std::string why = selfUpdate(ctx, client, base, token, d, version->version); !why.empty()) {
      rows.push_back({name, was, why});
      // A refusal is remembered and the loop goes on, so one machine does not keep the others from
      // their update.
      failed = true;
    } else {
      rows.push_back({name, was, "→ " + shown(version->version)});
    }
  }
  out << base::Columns(rows)
      << "\nA machine keeps its open shells through this: it replaces its own image, it does not restart.\n";
  return failed ? 1 : 0;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto p = parse(args);
  if (!p) {
    err << fmt::format("machine update: {}\n", shown(p.error().Message()));
    // Wrong words are reported before the token is looked up, so a usage error reads the same with
    // or without a token.
    return 2;
  }
  auto token = serviceToken();
  if (!token) {
    err << fmt::format("machine update: {}\n", token.error().Message());
    return 1;
  }
  return runUpdate(*p, controlBase(), *token, artifactBase(), out, err);
}

}  // namespace qvl::machineupdate
