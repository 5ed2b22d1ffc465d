/*
 * Turns one finished action into a small JSON event and posts it from a background task. Line()
 * checks the names, asks the enable check, and builds the body and URL on the caller's thread, so
 * the task depends on nothing the caller owns. The two hooks are shared by the whole process and
 * read once per line; an empty hook means the default functions here.
 */
#include "runner/internal/mcp/usageline/usageline.hpp"

#include <cstdlib>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/server/usage/usage.hpp"

namespace qvl::usageline {

namespace {

// The build's usage switch: "1" turns usage lines off in a build.
constexpr std::string_view kBuildUsageOff = "0";
// Bounds the whole task, including an installed poster that heeds its context. The default
// client's own limit is a second shorter, so it normally ends first.
constexpr auto kDeadline = std::chrono::seconds(4);
constexpr auto kClientLimit = std::chrono::seconds(3);

// constinit makes these ready before any code runs, so a hook can be installed during static
// initialisation in any order.
constinit base::Hook<EnableCheck> g_enable;
constinit base::Hook<Poster> g_poster;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Any value other than "0" or "1" counts as not set and leaves the decision to the consent file. A
// home folder that cannot be found counts as no consent.
bool defaultEnabled() {
  if (kBuildUsageOff == "1") return false;
  const std::string learning = env("QUORVEL_LEARNING");
  if (learning == "0") return false;
  if (learning == "1") return usage::ZoneAllows();
  auto home = base::UserHomeDir();
  if (!home || home->empty() || !usage::Allowed(*home)) return false;
  return usage::ZoneAllows();
}

void defaultPost(const Context& ctx, const std::string& url, const std::string& body) {
  // This runs later than the check in Line(), on another task, and also when an installed enable
  // check said yes without looking at the zones.
  if (!usage::ZoneAllows()) return;
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  req.timeout = kClientLimit;
  req.max_body = 64 << 10;
  (void)net::Client().Do(ctx, req);
}

}  // namespace

EnableCheck SetEnableCheck(EnableCheck fn) { return g_enable.Set(std::move(fn)); }

Poster SetPoster(Poster fn) { return g_poster.Set(std::move(fn)); }

bool ValidName(std::string_view s) {
  // Compiled once, on first use. The pattern accepts 1 to 64 characters, and the first one must be
  // a letter or digit.
  static const base::Regex re = base::Regex::MustCompile("^[a-z0-9][a-z0-9_.:-]{0,63}$");
  return re.Match(s);
}

std::string EventBody(std::string_view kind, std::string_view feature, std::string_view code,
                      std::chrono::nanoseconds elapsed) {
  base::Json props = base::Json::object();
  props["code"] = code;
  props["feature"] = feature;
  props["kind"] = kind;
  // The test is on nanoseconds but the value is cut to whole milliseconds, so 400 microseconds is
  // sent as "ms":0 while a zero or negative duration leaves the key out.
  if (elapsed.count() > 0) props["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  base::Json ev = base::Json::object();
  ev["name"] = "action";
  ev["platform"] = "runner";
  ev["props"] = std::move(props);
  return base::Marshal(base::SortKeys(std::move(ev)));
}

void Line(std::string_view kind, std::string_view feature, std::string_view code, std::chrono::nanoseconds elapsed) {
  if (!ValidName(feature) || !ValidName(code)) return;
  // Taken into locals first, so the task uses the poster that was installed at the time of the
  // call even if it is replaced before the task runs.
  const EnableCheck enabled = g_enable.Get();
  const Poster post = g_poster.Get();
  if (!(enabled ? enabled() : defaultEnabled())) return;
  std::string body = EventBody(kind, feature, code, elapsed);
  std::string url = base::TrimSpace(env("QUORVEL_EVENTS_URL"));
  if (url.empty()) url = std::string(kDefaultEventsURL);
  // Starts from the background context, so a request that ends or is cancelled does not take its
  // usage line with it.
  safego::Go(Context::Background(), "usage-line",
             [post = std::move(post), url = std::move(url), body = std::move(body)](const Context& ctx) -> Result<> {
               auto [deadline, cancel] = WithTimeout(ctx, kDeadline);
               if (post) {
                 post(deadline, url, body);
               } else {
                 defaultPost(deadline, url, body);
               }
               cancel();
               return Ok();
             });
}

}  // namespace qvl::usageline
