/*
 * Finds another machine of the fleet that can run a model, and says why when none can. Find checks
 * the zone rule and credentials, lists and filters the devices, then asks each one for its state
 * through the node proxy. The parsers turn those answers into candidates, and Choose picks a
 * device and model from them without any further requests. A refusal has an empty device and a
 * Reason; a find has an empty Reason.
 */
#include "runner/internal/capacity/pulseroute/pulseroute.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/models/localai/room.hpp"

namespace qvl::pulseroute {
namespace {

// One GET of a machine's answer through the node proxy.
Result<std::string> ask(const Context& ctx, const net::Client& http, const std::string& url,
                        const std::string& token) {
  net::ClientRequest req;
  req.url = url;
  req.header.Set("Authorization", "Bearer " + token);
  req.timeout = kAskTimeout;
  // Another machine writes this body, so its size is capped as well as its time.
  req.max_body = kMaxAnswer;
  auto [c, cancel] = WithTimeout(ctx, kAskTimeout);
  auto resp = http.Do(c, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("{} answered {}", url, resp->status_text);
  return std::move(resp->body);
}

// Shared first step of the three parsers: other valid JSON, such as a list, is an error here, so
// they can look up keys directly.
Result<base::Json> object(std::string_view body) {
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("the answer is not an object"));
  return std::move(*doc);
}

// The loaded flag is passed on because a model already in memory and one still to be loaded are
// judged differently by the room rule.
bool hasRoom(const Candidate& c, bool loaded, int64_t size_kb) {
  return localai::Room(c.Machine, loaded, size_kb, 0).ok;
}

// A plain search with case: "nomic-embed-text" matches, "Embed" does not. Just the any-model
// search uses it, so an embedding model asked for by name can still be chosen.
bool embedding(const Model& m) { return m.Name.find("embed") != std::string::npos; }

}  // namespace

bool sameModel(std::string_view found, std::string_view wanted) { return localai::sameModel(found, wanted); }

Result<stats::Machine> ParseComputes(std::string_view body) {
  auto doc = object(body);
  if (!doc) return Fail(doc.error());
  stats::Machine m;
  // A missing or null machine is no error and gives a default report.
  if (const base::Json* j = doc->find("machine"); j != nullptr && !j->is_null()) {
    if (auto r = stats::FromJSON(*j, m); !r) return Fail(r.error());
  }
  return m;
}

Result<std::string> ParseAccel(std::string_view body) {
  auto doc = object(body);
  if (!doc) return Fail(doc.error());
  const base::Json& kind = (*doc)["hardware"]["accel"]["kind"];
  if (!kind.is_null() && !kind.is_string()) return Fail(Error("the accelerator kind is not text"));
  // A null kind becomes "", which is not the "none" that Choose drops, so a machine that does not
  // name its accelerator stays in the running.
  return kind.is_string() ? kind.as_string() : std::string();
}

Result<std::vector<Model>> ParseModels(std::string_view body) {
  auto doc = object(body);
  if (!doc) return Fail(doc.error());
  const base::Json& list = (*doc)["models"];
  if (!list.is_null() && !list.is_array()) return Fail(Error("the model list is not a list"));
  std::vector<Model> out;
  for (const base::Json& m : list.as_array()) {
    if (!m.is_object()) return Fail(Error("a model is not an object"));
    const base::Json& name = m["name"];
    const base::Json& size = m["size"];
    // Null is allowed for both fields; another wrong type rejects the whole list, not just the one
    // entry.
    if ((!name.is_null() && !name.is_string()) || (!size.is_null() && !size.is_number())) {
      return Fail(Error("a model's name or size is of the wrong type"));
    }
    // Bytes to whole KiB, rounding down: 4096 gives 4 and 1023 gives 0.
    out.push_back({.Name = name.is_string() ? name.as_string() : "", .SizeKb = size.as_int() >> 10});
  }
  return out;
}

// Being loaded outranks being wanted. With some other chat model loaded on one machine and the
// wanted one merely installed on another, the loaded one wins if it has room. Within a step,
// machines are tried in the order given.
std::optional<Found> Choose(const std::vector<Candidate>& all, std::string_view wanted) {
  std::vector<const Candidate*> cands;
  for (const Candidate& c : all) {
    if (c.Accel != "none") cands.push_back(&c);
  }
  auto pick = [](const Candidate& c, const Model& m) {
    return Found{.DeviceID = c.Device.ID, .DeviceName = c.Device.Name, .Model = m.Name, .Reason = ""};
  };
  // The wanted model, loaded or installed: only a machine's first match counts.
  auto wantedOn = [&](bool loaded) -> std::optional<Found> {
    for (const Candidate* c : cands) {
      const auto& models = loaded ? c->Loaded : c->Present;
      for (const Model& m : models) {
        if (!sameModel(m.Name, wanted)) continue;
        if (hasRoom(*c, loaded, m.SizeKb)) return pick(*c, m);
        // Stops at this machine's first match even though it has no room, and goes on to the next
        // machine.
        break;
      }
    }
    return std::nullopt;
  };
  // Any model but an embedding one: a machine's first that has room.
  auto anyOn = [&](bool loaded) -> std::optional<Found> {
    for (const Candidate* c : cands) {
      const auto& models = loaded ? c->Loaded : c->Present;
      for (const Model& m : models) {
        if (!embedding(m) && hasRoom(*c, loaded, m.SizeKb)) return pick(*c, m);
      }
    }
    return std::nullopt;
  };
  if (auto f = wantedOn(true)) return f;
  if (auto f = anyOn(true)) return f;
  if (auto f = wantedOn(false)) return f;
  return anyOn(false);
}

Found Finder::Find(const Context& ctx, std::string_view wanted) const {
  auto refuse = [](std::string reason) { return Found{.DeviceID = "", .DeviceName = "", .Model = "", .Reason = std::move(reason)}; };
  // Runs before any request, so a folder whose zone forbids it causes no traffic. A mode other
  // than "linked" is judged as strict.
  if (egress::Judge(egress::kCode, FolderZone, ZonesMode == "linked" ? "linked" : "strict") != egress::kAllow) {
    return refuse(std::string(kZoneKeeps));
  }
  if (PlaneBase.empty() || ServiceToken.empty()) return refuse(std::string(kNoToken));
  const std::shared_ptr<const net::Client> http = HTTPDoer ? HTTPDoer : std::make_shared<const net::Client>();
  auto listed = Lister ? Lister(ctx, PlaneBase, ServiceToken)
                       : controlplane::Machines(ctx, PlaneBase, ServiceToken, http.get());
  if (!listed) return refuse("fleet unreachable: " + listed.error().Message());
  std::vector<controlplane::Device> kept;
  for (const auto& d : *listed) {
    // Leaves out this machine itself and devices that are unapproved, offline or asleep. An empty
    // privacy value passes the next check like "personal".
    if (d.ID.empty() || d.ID == SelfID || d.Status != "approved" || !d.Online || d.State == "asleep") continue;
    if (!d.Privacy.empty() && d.Privacy != "personal") continue;
    kept.push_back(d);
  }
  if (kept.empty()) return refuse(std::string(kNoneOnline));
  // Cuts the list after filtering, so unusable devices do not take up places. The asks below run
  // one after another, four per machine, which makes this cap the bound on the total wait.
  if (kept.size() > kMaxAsked) kept.resize(kMaxAsked);

  // Trailing slashes go so that the joined path does not start with a double one.
  std::string base = PlaneBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Candidate> cands;
  for (const auto& d : kept) {
    // The ID is escaped so that a slash in it cannot change the path.
    const std::string prefix = base + "/api/nodes/" + net::PathEscape(d.ID) + "/proxy";
    Candidate c;
    c.Device = d;
    // A failed ask only leaves its part empty.
    if (auto b = ask(ctx, *http, prefix + "/computes", ServiceToken)) {
      if (auto m = ParseComputes(*b)) c.Machine = *m;
    }
    if (auto b = ask(ctx, *http, prefix + "/local-ai/runtime", ServiceToken)) {
      if (auto a = ParseAccel(*b)) c.Accel = *a;
    }
    if (auto b = ask(ctx, *http, prefix + "/local-llm/api/ps", ServiceToken)) {
      if (auto m = ParseModels(*b)) c.Loaded = std::move(*m);
    }
    if (auto b = ask(ctx, *http, prefix + "/local-llm/api/tags", ServiceToken)) {
      if (auto m = ParseModels(*b)) c.Present = std::move(*m);
    }
    cands.push_back(std::move(c));
  }
  if (auto f = Choose(cands, wanted)) return *f;
  return refuse(std::string(kNoneFits));
}

}  // namespace qvl::pulseroute
