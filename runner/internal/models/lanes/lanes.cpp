/*
 * Works out which routes to a model can be used from this machine, and prints them as text or
 * JSON. Routes marked direct are tested by a look at the environment, an installed program or a
 * short HTTP request; the others are open when a credential resolves for their provider. Each
 * result becomes a Lane with its prefix, an open flag and a reason to show the user. The full list
 * and the single lookup share one classifier, so they judge a route by the same tests. Nothing is
 * cached: each call tests again.
 */
#include "runner/internal/models/lanes/lanes.hpp"

#include <algorithm>
#include <chrono>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/words.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/models/claude/claude.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::lanes {

namespace {

constexpr std::string_view kUsage =
    "qvl lanes: which roads to a model are open on this machine\n"
    "\n"
    "  qvl lanes                 the list, open ones first\n"
    "  qvl lanes --format json   the same list for a program\n"
    "\n"
    "Nothing is spent to find out: a lane is open when the credential is there.\n"
    "The local lane is checked with one request to this machine.\n";

// A key is named ahead of a bearer token when both sources are set. On failure the lane stays
// closed and only the start of the error is kept as the reason.
Lane FacadeLane(const std::string& prefix, const roads::Route& route) {
  Lane lane{prefix + "/", false, ""};
  auto cred = roads::ResolveFor(route.provider);
  if (!cred) {
    lane.Why = FirstSentence(cred.error().Message());
    return lane;
  }
  lane.Open = true;
  if (!cred->KeySource.empty()) {
    lane.Why = "your own key (" + cred->KeySource + ")";
  } else if (!cred->BearerSource.empty()) {
    lane.Why = "the service token (" + cred->BearerSource + ")";
  } else {
    lane.Why = "a credential this machine already has";
  }
  return lane;
}

Lane LaneOf(const Context& ctx, const std::string& prefix, const roads::Route& route) {
  return route.direct ? DirectLane(ctx, prefix) : FacadeLane(prefix, route);
}

}  // namespace

std::string LocalURL() {
  std::string url = base::TrimSpace(proc::Getenv("LOCAL_LLM_URL"));
  return url.empty() ? std::string("http://127.0.0.1:11434/v1") : url;
}

// Cuts at the first ": " when it falls at index 1 to 79: "no key: set one" gives "no key". Without
// such a cut, the trimmed text goes through Squeeze with a limit of 90.
std::string FirstSentence(std::string_view text) {
  std::string t = base::TrimSpace(text);
  size_t at = t.find(": ");
  if (at != std::string::npos && at >= 1 && at <= 79) return t.substr(0, at);
  return term::Squeeze(t, 90);
}

// Succeeds on any status below 500, so a 401 or 404 still shows that a server is there.
Result<> ProbeLocal(const Context& ctx, std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::Client client;
  net::ClientRequest req;
  req.url = url + "/models";
  req.timeout = std::chrono::milliseconds(1500);
  req.on_body = [](std::string_view) { return false; };  // the answer is enough; the body is not read
  int status = 0;
  // Keeps the status before stopping the exchange, since the check after Do relies on it.
  req.on_response = [&](int s, const net::Header&) {
    status = s;
    return false;
  };
  auto resp = client.Do(ctx, req);
  // An error from Do counts only if no status arrived; stopping early from the callbacks must not
  // read as a dead server.
  if (!resp && status == 0) return Fail(resp.error());
  if (status >= 500) return Failf("answered {}", status);
  return Ok();
}

Lane DirectLane(const Context& ctx, std::string_view name) {
  Lane lane{std::string(name) + "/", false, ""};
  if (name == "claude") {
    lane.Open = claude::ClaudeBin().has_value();
    lane.Why = lane.Open ? "your Claude subscription, through Claude Code (signed in or not is known on the first turn)"
                         : "Claude Code is not installed on this machine";
    return lane;
  }
  if (name == "compatible") {
    lane.Open = !base::TrimSpace(proc::Getenv("OPENAI_COMPAT_BASE_URL")).empty();
    lane.Why = lane.Open ? "your own endpoint (OPENAI_COMPAT_BASE_URL)" : "OPENAI_COMPAT_BASE_URL is not set";
    return lane;
  }
  // Any name other than the two above ends here, at the one branch that sends a request.
  const std::string url = LocalURL();
  lane.Open = ProbeLocal(ctx, url).has_value();
  lane.Why = lane.Open ? url + ", no account needed" : fmt::format("nothing answers at {} (is the server running?)", url);
  return lane;
}

std::vector<Lane> Lanes(const Context& ctx) {
  std::vector<Lane> out;
  const auto& table = roads::RouteTable();
  for (const auto& p : roads::Prefixes()) {
    // Drops the closing slash, as the route table is keyed by the bare name. Each prefix must have
    // a row there, because the lookup is dereferenced unchecked.
    std::string name = p.substr(0, p.size() - 1);
    out.push_back(LaneOf(ctx, name, table.find(name)->second));
  }
  for (const auto& [name, reason] : roads::NotServed()) out.push_back(Lane{name + "/", false, reason});
  std::stable_sort(out.begin(), out.end(), [](const Lane& a, const Lane& b) {
    if (a.Open != b.Open) return a.Open;
    return a.Prefix < b.Prefix;
  });
  return out;
}

// Tests just the one lane: "claude/x/y" looks up "claude". An id with no slash, or with an unknown
// name before it, gives nullopt.
std::optional<Lane> LaneFor(const Context& ctx, std::string_view id) {
  std::string t = base::TrimSpace(id);
  size_t slash = t.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = t.substr(0, slash);
  const auto& table = roads::RouteTable();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return LaneOf(ctx, name, it->second);
}

void PrintLanes(std::ostream& out, const std::vector<Lane>& lanes, std::string_view current, const term::Palette& pal) {
  for (const auto& lane : lanes) {
    // The prefix keeps its slash, so a current model without one marks no lane.
    std::string mark = !current.empty() && current.starts_with(lane.Prefix) ? "  <- this conversation" : "";
    out << "  " << (lane.Open ? pal.Prompt : pal.Dim) << (lane.Open ? "+" : "·") << " "
        << base::PadRight(lane.Prefix, 12) << pal.Reset << " " << lane.Why << mark << "\n";
  }
}

Result<std::string> MarshalLanes(const std::vector<Lane>& lanes) {
  base::Json::Array arr;
  for (const auto& l : lanes) arr.push_back(base::Json{{"prefix", l.Prefix}, {"open", l.Open}, {"why", l.Why}});
  base::MarshalOptions opts;
  opts.indent = 2;
  return base::MarshalChecked(base::Json(std::move(arr)), opts);
}

int RunLanes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flag::IsHelpWord(a)) {
      out << kUsage;
      return 0;
    }
    if (a == "--format=json" || a == "json") {
      json = true;
    } else if (a.starts_with("--format=")) {
      // 9 is the length of "--format=". Later format arguments override earlier ones.
      json = base::EqualFoldASCII(std::string_view(a).substr(9), "json");
    } else if (a == "--format" && i + 1 < args.size()) {
      json = base::EqualFoldASCII(args[i + 1], "json");
    }
  }
  auto lanes = Lanes(Context::Background());
  if (json) {
    auto text = MarshalLanes(lanes);
    if (!text) {
      err << "lanes: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  PrintLanes(out, lanes, qvlauth::ModelName(), term::Palette{});
  // As text, the exit code is 1 when no lane is open; as JSON it is 0 even then, and 1 only if
  // marshalling fails.
  bool any = std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.Open; });
  return any ? 0 : 1;
}

}  // namespace qvl::lanes
