#include "runner/internal/service/relay/envelope.hpp"

#include "platform/base/json_fields.hpp"

namespace qvl::relay {

namespace {

constexpr auto kProbeFields = base::JsonFields(
    base::Key("seq", &probeStamps::Seq), base::OmitEmpty("sentAt", &probeStamps::SentAt),
    base::OmitEmpty("hubIn", &probeStamps::HubIn), base::OmitEmpty("runnerAt", &probeStamps::RunnerAt),
    base::OmitEmpty("hubOut", &probeStamps::HubOut));

constexpr auto kEnvelopeFields = base::JsonFields(
    base::Key("type", &envelope::Type), base::OmitEmpty("id", &envelope::ID),
    base::OmitEmpty("hubId", &envelope::HubID), base::OmitEmpty("deviceId", &envelope::DeviceID),
    base::OmitEmpty("deviceToken", &envelope::DeviceToken), base::OmitEmpty("method", &envelope::Method),
    base::OmitEmpty("path", &envelope::Path), base::OmitEmpty("status", &envelope::Status),
    base::OmitEmpty("headers", &envelope::Headers), base::OmitEmpty("body", &envelope::Body),
    base::OmitEmpty("name", &envelope::Name), base::OmitEmpty("os", &envelope::OS),
    base::OmitEmpty("arch", &envelope::Arch), base::OmitEmpty("providers", &envelope::Providers),
    base::OmitEmpty("binary", &envelope::Binary), base::OmitEmpty("every", &envelope::Every),
    base::OmitEmpty("version", &envelope::Version), base::OmitEmpty("host", &envelope::Host),
    base::OmitEmpty("net", &envelope::Net), base::OmitEmpty("privacy", &envelope::Privacy),
    base::OmitEmpty("caps", &envelope::Caps), base::OmitEmpty("facts", &envelope::Facts),
    base::OmitEmpty("snapshot", &envelope::Snapshot), base::OmitEmpty("fingerprint", &envelope::Fingerprint),
    base::OmitEmpty("fingerprintStable", &envelope::FingerprintStable),
    base::OmitEmpty("fingerprintAlt", &envelope::FingerprintAlt), base::OmitEmpty("roles", &envelope::Roles),
    base::OmitEmpty("guest", &envelope::Guest), base::OmitEmpty("access", &envelope::Access),
    base::OmitEmpty("screenOwner", &envelope::ScreenOwner), base::OmitEmpty("probe", &envelope::Probe));

}  // namespace

base::Json ToJSON(const probeStamps& p) { return base::EncodeFields(p, kProbeFields); }
Result<> FromJSON(const base::Json& v, probeStamps& p) { return base::DecodeFields(v, p, "probeStamps", kProbeFields); }

base::Json ToJSON(const envelope& e) { return base::EncodeFields(e, kEnvelopeFields); }

std::string MarshalEnvelope(const envelope& e) { return base::Marshal(ToJSON(e)) + "\n"; }

Result<envelope> ParseEnvelope(std::string_view data) {
  if (data.size() > kMaxEnvelopeBytes) return Fail(Error("json: input too large", ErrTooLarge));
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  envelope e;
  if (auto r = base::DecodeFields(*doc, e, "envelope", kEnvelopeFields); !r) return Fail(r.error());
  return e;
}

}  // namespace qvl::relay
