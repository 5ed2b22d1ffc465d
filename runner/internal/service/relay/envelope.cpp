#include "runner/internal/service/relay/envelope.hpp"

#include "platform/base/json_map.hpp"

namespace qvl::relay {

Result<> FromJSON(const base::Json& v, probeStamps& p) {
  base::ObjectMapper m(v, "probeStamps");
  m.Map("seq", p.Seq).Map("sentAt", p.SentAt).Map("hubIn", p.HubIn).Map("runnerAt", p.RunnerAt);
  m.Map("hubOut", p.HubOut);
  return m.Done();
}

namespace {

void putText(base::Json& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.as_object().emplace_back(std::string(key), base::Json(v));
}
void putInt(base::Json& o, std::string_view key, int64_t v) {
  if (v != 0) o.as_object().emplace_back(std::string(key), base::Json(v));
}
void putList(base::Json& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  base::Json list = base::Json::array();
  for (const auto& s : v) list.as_array().emplace_back(s);
  o.as_object().emplace_back(std::string(key), std::move(list));
}
void putValue(base::Json& o, std::string_view key, const base::Json& v) {
  if (!v.is_null()) o.as_object().emplace_back(std::string(key), v);
}

}  // namespace

base::Json ToJSON(const envelope& e) {
  base::Json o = base::Json::object();
  o.as_object().emplace_back("type", base::Json(e.Type));
  putText(o, "id", e.ID);
  putText(o, "hubId", e.HubID);
  putText(o, "deviceId", e.DeviceID);
  putText(o, "deviceToken", e.DeviceToken);
  putText(o, "method", e.Method);
  putText(o, "path", e.Path);
  putInt(o, "status", e.Status);
  if (!e.Headers.empty()) {
    base::Json h = base::Json::object();
    for (const auto& [k, v] : e.Headers) h.as_object().emplace_back(k, base::Json(v));
    o.as_object().emplace_back("headers", std::move(h));
  }
  putText(o, "body", e.Body);
  putText(o, "name", e.Name);
  putText(o, "os", e.OS);
  putText(o, "arch", e.Arch);
  putValue(o, "providers", e.Providers);
  if (e.Binary) o.as_object().emplace_back("binary", base::Json(true));
  putInt(o, "every", e.Every);
  putText(o, "version", e.Version);
  putText(o, "host", e.Host);
  putValue(o, "net", e.Net);
  putText(o, "privacy", e.Privacy);
  putList(o, "caps", e.Caps);
  putValue(o, "facts", e.Facts);
  putValue(o, "snapshot", e.Snapshot);
  putText(o, "fingerprint", e.Fingerprint);
  putText(o, "fingerprintStable", e.FingerprintStable);
  putList(o, "fingerprintAlt", e.FingerprintAlt);
  putList(o, "roles", e.Roles);
  if (e.Guest) o.as_object().emplace_back("guest", base::Json(true));
  putText(o, "access", e.Access);
  putText(o, "screenOwner", e.ScreenOwner);
  if (e.Probe) {
    base::Json p = base::Json::object();
    p.as_object().emplace_back("seq", base::Json(e.Probe->Seq));
    putInt(p, "sentAt", e.Probe->SentAt);
    putInt(p, "hubIn", e.Probe->HubIn);
    putInt(p, "runnerAt", e.Probe->RunnerAt);
    putInt(p, "hubOut", e.Probe->HubOut);
    o.as_object().emplace_back("probe", std::move(p));
  }
  return o;
}

std::string MarshalEnvelope(const envelope& e) { return base::Marshal(ToJSON(e)) + "\n"; }

Result<envelope> ParseEnvelope(std::string_view data) {
  if (data.size() > kMaxEnvelopeBytes) return Fail(Error("json: input too large", ErrTooLarge));
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  envelope e;
  std::optional<probeStamps> probe;
  base::ObjectMapper m(*doc, "envelope");
  m.Map("type", e.Type).Map("id", e.ID).Map("hubId", e.HubID).Map("deviceId", e.DeviceID);
  m.Map("deviceToken", e.DeviceToken).Map("method", e.Method).Map("path", e.Path).Map("status", e.Status);
  m.Map("headers", e.Headers).Map("body", e.Body).Map("name", e.Name).Map("os", e.OS).Map("arch", e.Arch);
  m.Map("providers", e.Providers).Map("binary", e.Binary).Map("every", e.Every).Map("version", e.Version);
  m.Map("host", e.Host).Map("net", e.Net).Map("privacy", e.Privacy).Map("caps", e.Caps).Map("facts", e.Facts);
  m.Map("snapshot", e.Snapshot).Map("fingerprint", e.Fingerprint).Map("fingerprintStable", e.FingerprintStable);
  m.Map("fingerprintAlt", e.FingerprintAlt).Map("roles", e.Roles).Map("guest", e.Guest).Map("access", e.Access);
  m.Map("screenOwner", e.ScreenOwner).Map("probe", probe);
  if (auto r = m.Done(); !r) return Fail(r.error());
  e.Probe = probe;
  return e;
}

}  // namespace qvl::relay
