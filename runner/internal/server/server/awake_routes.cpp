// The stay-awake handlers: the keeper's status beside the phone door on the
// local network, and the person's policy, with serving phones on this
// network kept to the machine itself.
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server {

namespace {

constexpr std::string_view kNoKeeper = "this runner was built without the stay-awake switch";
constexpr std::string_view kLanLocalOnly =
    "serving phones on this network is turned on at the machine itself: Quorvel desktop settings there";

constexpr auto kPolicyFields =
    base::JsonFields(base::Key("enabled", &AwakePolicy::enabled), base::Key("onBatteryToo", &AwakePolicy::onBatteryToo),
                     base::Key("lidGuard", &AwakePolicy::lidGuard), base::Key("lanServe", &AwakePolicy::lanServe));

// What the keeper holds now, after its policy's members.
constexpr auto kHoldFields = base::JsonFields(
    base::Key("holding", &AwakeStatus::holding), base::Key("onAC", &AwakeStatus::onAC),
    base::Key("supported", &AwakeStatus::supported), base::Key("lidGuardInstalled", &AwakeStatus::lidGuardInstalled),
    base::Key("lidGuardArmed", &AwakeStatus::lidGuardArmed),
    base::OmitEmpty("lidGuardCommand", &AwakeStatus::lidGuardCommand), base::Key("busy", &AwakeStatus::busy),
    base::Key("lowBattery", &AwakeStatus::lowBattery), base::OmitEmpty("lidNote", &AwakeStatus::lidNote));

// A plain reader of the policy: unknown keys are ignored, a key left out or
// null is false, keys match exactly, and a value of another type than a
// flag, or a body that is not an object (null too), is an error.
constexpr base::MapRules kPolicyRules{.fold_case = false, .null_record = false};

Result<AwakePolicy> decodePolicy(const base::Json& v) {
  AwakePolicy p;
  if (auto r = base::DecodeFields(v, p, "AwakePolicy", kPolicyFields, kPolicyRules); !r) return Fail(r.error());
  return p;
}

}  // namespace

base::Json Server::awakeView(const AwakeStatus& st, const net::Request& r) const {
  base::Json j = base::EncodeFields(st.policy, kPolicyFields);
  base::AppendFields(j, st, kHoldFields);
  j["lanListening"] = phoneDoor_ != nullptr && phoneDoor_->Listening();
  // The phone addresses carry the door's token: never to a relayed caller.
  if (phoneDoor_ && !runnerkit::Relayed(r)) {
    std::vector<std::string> urls = phoneDoor_->URLs();
    if (!urls.empty()) j["phoneUrls"] = base::Json(urls);
  }
  return j;
}

void Server::handleAwakeStatus(net::ResponseWriter& w, net::Request& r) {
  if (!awake_) {
    writeErr(w, 503, "awake_unavailable", kNoKeeper);
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, awakeView(awake_->Status(), r));
}

void Server::handleAwakeSet(net::ResponseWriter& w, net::Request& r) {
  if (!awake_) {
    writeErr(w, 503, "awake_unavailable", kNoKeeper);
    return;
  }
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
  auto policy = body ? decodePolicy(*body) : Result<AwakePolicy>(Fail(body.error()));
  if (!policy) {
    writeErr(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  const AwakeStatus now = awake_->Status();
  if (runnerkit::Relayed(r) && policy->lanServe && !now.policy.lanServe) {
    writeErr(w, 403, "machine_setting_local_only", kLanLocalOnly);
    return;
  }
  auto set = awake_->Set(*policy);
  if (runnerkit::WriteFailed(w, set, 500, "awake_failed")) return;
  if (phoneDoor_) phoneDoor_->Follow(set->policy.lanServe);
  (void)runnerkit::WriteJSONValue(w, 200, awakeView(*set, r));
}

}  // namespace qvl::server
