/*
 * Turns the image-gen records into JSON and back through one field table per record, so wire names
 * and omission rules are written once for both directions. ToJSON hands a record and its table to
 * EncodeFields. The FromJSON functions go through readFields, which walks the same table with a
 * Reader, tries each field and reports one failure at the end. Answers builds its sample bodies
 * with the same encoders, so the shapes follow the tables.
 */
#include "features/image-gen/contract/contract.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/base/json_fields.hpp"

namespace qvl::features::image_gen::contract {

using base::Json;

namespace {

using base::Key;
using base::OmitEmpty;

// Reads the members of one object, remembering the first of a wrong kind.
struct Reader {
  // Held by reference, so a Reader must not outlive the JSON value it reads; readFields keeps it
  // as a local.
  const Json& j;
  // Empty means that no member has failed yet.
  std::string bad{};
  // The failure of a nested record, answered when no member of this one
  // was of a wrong kind.
  std::optional<Error> nested{};

  // A missing member and an explicit null look the same to the callers: both give a null pointer,
  // and the field keeps the value it had.
  const Json* at(std::string_view key) {
    const Json* m = j.find(key);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  // Keeps the first key. Fields are read in table order, so for a request whose "width" and
  // "prompt" are both wrong the error names "prompt", wherever they stand in the body.
  void fail(std::string_view key) {
    if (bad.empty()) bad = std::string(key);
  }
  // Refuses unsigned values above the int64_t range before as_int is called: 9223372036854775807
  // passes, 18446744073709551615 does not. A fraction such as 5.5 is no integer and fails too.
  static bool whole(const Json& m) {
    return m.is_integer() && !(m.is_unsigned() && m.as_uint() > uint64_t(std::numeric_limits<int64_t>::max()));
  }
  // The assignment stands behind the kind test, so a mismatch leaves `out` untouched; the trailing
  // `true` makes the result independent of the value assigned.
  static bool put(const Json& m, std::string& out) { return m.is_string() && (out = m.as_string(), true); }
  static bool put(const Json& m, int64_t& out) { return whole(m) && (out = m.as_int(), true); }
  // Accepts integers as well, so "cfg":2 is read as 2.0.
  static bool put(const Json& m, double& out) { return m.is_number() && (out = m.as_double(), true); }
  template <class T>
  static bool put(const Json& m, std::optional<T>& out) {
    // Reads into a temporary with the overload for T and engages the optional only on success, so
    // a wrong kind never leaves a default value that looks like one the client sent.
    T v{};
    if (!put(m, v)) return false;
    out = std::move(v);
    return true;
  }
  template <class T>
  void read(std::string_view key, T& out) {
    // Only a present member of the wrong kind fails. Presence itself is not checked: an empty
    // object reads successfully and leaves each field as it was.
    if (const Json* m = at(key); m != nullptr && !put(*m, out)) fail(key);
  }
  // Overload resolution prefers this non-template over the template above, so a nested result is
  // read as a record of its own. Its failure is kept apart from `bad`, and its message names the
  // inner member, such as "width", not "result".
  void read(std::string_view key, ImageGenResult& out) {
    const Json* m = at(key);
    if (m == nullptr || nested) return;
    if (auto r = FromJSON(*m, out); !r) nested = r.error();
  }
  Result<> done() const {
    if (!bad.empty()) return Failf("json: the member {} has the wrong kind", bad);
    if (nested) return Fail(*nested);
    return Ok();
  }
};

// Reads every field of the list from the object `j`.
template <class R, class... F>
Result<> readFields(const Json& j, R& out, const std::tuple<F...>& fields) {
  // Rejects arrays and scalars before any member lookup. From here on `out` is filled as the
  // reading goes, so after a failure it can hold a mix of new and old values and should be
  // dropped.
  if (!j.is_object()) return Failf("json: cannot read {} as an object", j.type_name());
  Reader rd{j};
  // The comma fold reads the fields left to right and does not stop at a failure; done() gives the
  // verdict afterwards.
  std::apply([&](const auto&... f) { (rd.read(f.key, out.*f.field), ...); }, fields);
  return rd.done();
}

// The order of entries is the order of members on the wire, which the tests compare as text.
// OmitEmpty drops an optional without a value, so a request with just a prompt becomes
// {"prompt":"p"}.
constexpr auto kRequestFields = base::JsonFields(
    Key("prompt", &ImageGenRequest::Prompt), OmitEmpty("negativePrompt", &ImageGenRequest::NegativePrompt),
    OmitEmpty("width", &ImageGenRequest::Width), OmitEmpty("height", &ImageGenRequest::Height),
    OmitEmpty("seed", &ImageGenRequest::Seed), OmitEmpty("cfg", &ImageGenRequest::Cfg),
    OmitEmpty("tau", &ImageGenRequest::Tau), OmitEmpty("actor", &ImageGenRequest::Actor));

constexpr auto kResultFields =
    base::JsonFields(Key("assetRef", &ImageGenResult::AssetRef), Key("width", &ImageGenResult::Width),
                     Key("height", &ImageGenResult::Height), Key("seed", &ImageGenResult::Seed),
                     Key("providerId", &ImageGenResult::ProviderID), Key("modelId", &ImageGenResult::ModelID),
                     Key("durationMs", &ImageGenResult::DurationMs));

// NegativePrompt is a plain string in this record, not an optional as in the request, so here an
// empty string is what gets left out.
constexpr auto kAssetFields = base::JsonFields(
    Key("assetRef", &ImageGenAsset::AssetRef), Key("mime", &ImageGenAsset::Mime), Key("bytes", &ImageGenAsset::Bytes),
    Key("createdAt", &ImageGenAsset::CreatedAt), Key("prompt", &ImageGenAsset::Prompt),
    OmitEmpty("negativePrompt", &ImageGenAsset::NegativePrompt), Key("result", &ImageGenAsset::Result));

constexpr auto kErrorFields =
    base::JsonFields(Key("code", &ImageGenError::Code), Key("message", &ImageGenError::Message));

constexpr auto kJobFields =
    base::JsonFields(Key("id", &ImageGenJob::ID), Key("state", &ImageGenJob::State),
                     Key("request", &ImageGenJob::Request), Key("createdAt", &ImageGenJob::CreatedAt),
                     OmitEmpty("startedAt", &ImageGenJob::StartedAt), OmitEmpty("finishedAt", &ImageGenJob::FinishedAt),
                     OmitEmpty("scale", &ImageGenJob::Scale), OmitEmpty("scales", &ImageGenJob::Scales),
                     OmitEmpty("result", &ImageGenJob::Result), OmitEmpty("error", &ImageGenJob::Error));

constexpr auto kEventFields = base::JsonFields(
    Key("seq", &ImageGenEvent::Seq), Key("jobId", &ImageGenEvent::JobID), Key("kind", &ImageGenEvent::Kind),
    Key("at", &ImageGenEvent::At), OmitEmpty("scale", &ImageGenEvent::Scale),
    OmitEmpty("scales", &ImageGenEvent::Scales), OmitEmpty("previewRef", &ImageGenEvent::PreviewRef),
    OmitEmpty("result", &ImageGenEvent::Result), OmitEmpty("error", &ImageGenEvent::Error));

constexpr auto kPrepareFields = base::JsonFields(
    Key("state", &ImageGenPrepare::State), OmitEmpty("doneBytes", &ImageGenPrepare::DoneBytes),
    OmitEmpty("totalBytes", &ImageGenPrepare::TotalBytes), OmitEmpty("detail", &ImageGenPrepare::Detail));

constexpr auto kProviderFields = base::JsonFields(
    Key("id", &ImageGenProvider::ID), Key("kind", &ImageGenProvider::Kind), Key("modelId", &ImageGenProvider::ModelID),
    Key("title", &ImageGenProvider::Title), Key("licence", &ImageGenProvider::Licence),
    Key("ready", &ImageGenProvider::Ready), OmitEmpty("unready", &ImageGenProvider::Unready),
    OmitEmpty("detail", &ImageGenProvider::Detail), OmitEmpty("needsVramMb", &ImageGenProvider::NeedsVramMb),
    OmitEmpty("hasVramMb", &ImageGenProvider::HasVramMb), Key("warm", &ImageGenProvider::Warm),
    OmitEmpty("prepare", &ImageGenProvider::Prepare));

constexpr auto kStatusFields =
    base::JsonFields(Key("port", &ImageGenStatus::Port), Key("available", &ImageGenStatus::Available),
                     Key("providers", &ImageGenStatus::Providers), Key("queued", &ImageGenStatus::Queued));

constexpr auto kJobListFields = base::JsonFields(Key("items", &ImageGenJobList::Items));

constexpr auto kPrepareRequestFields = base::JsonFields(Key("providerId", &ImageGenPrepareRequest::ProviderID));

}  // namespace

Json ToJSON(const ImageGenRequest& v) { return base::EncodeFields(v, kRequestFields); }
Json ToJSON(const ImageGenResult& v) { return base::EncodeFields(v, kResultFields); }
Json ToJSON(const ImageGenAsset& v) { return base::EncodeFields(v, kAssetFields); }
Json ToJSON(const ImageGenError& v) { return base::EncodeFields(v, kErrorFields); }
Json ToJSON(const ImageGenJob& v) { return base::EncodeFields(v, kJobFields); }
Json ToJSON(const ImageGenEvent& v) { return base::EncodeFields(v, kEventFields); }
Json ToJSON(const ImageGenPrepare& v) { return base::EncodeFields(v, kPrepareFields); }
Json ToJSON(const ImageGenProvider& v) { return base::EncodeFields(v, kProviderFields); }
Json ToJSON(const ImageGenStatus& v) { return base::EncodeFields(v, kStatusFields); }
Json ToJSON(const ImageGenJobList& v) { return base::EncodeFields(v, kJobListFields); }
Json ToJSON(const ImageGenPrepareRequest& v) { return base::EncodeFields(v, kPrepareRequestFields); }

Result<> FromJSON(const Json& j, ImageGenRequest& out) { return readFields(j, out, kRequestFields); }
// Also called by Reader for the result nested in an asset.
Result<> FromJSON(const Json& j, ImageGenResult& out) { return readFields(j, out, kResultFields); }
Result<> FromJSON(const Json& j, ImageGenAsset& out) { return readFields(j, out, kAssetFields); }
Result<> FromJSON(const Json& j, ImageGenPrepareRequest& out) { return readFields(j, out, kPrepareRequestFields); }

// Builds one blank sample per record and files it under "METHOD pattern status". Members matter
// here, not values, so optional fields are filled to make them show up.
runnerkit::Answers Answers() {
  const ImageGenProvider provider{.ID = "",
                                  .Kind = "",
                                  .ModelID = "",
                                  .Title = "",
                                  .Licence = "",
                                  .Ready = false,
                                  .Unready = "",
                                  .Detail = "",
                                  .NeedsVramMb = 0,
                                  .HasVramMb = 0,
                                  .Warm = false,
                                  .Prepare = ImageGenPrepare{.State = "", .DoneBytes = 0, .TotalBytes = 0, .Detail = ""}};
  const Json status = ToJSON(ImageGenStatus{.Port = "", .Available = false, .Providers = {provider}, .Queued = 0});
  ImageGenJob job;
  // Left unset, these optionals would be dropped by OmitEmpty and the job's sample would lack the
  // members.
  job.StartedAt = job.FinishedAt = "";
  job.Scale = job.Scales = 0;
  job.Result = ImageGenResult{};
  job.Error = ImageGenError{};
  const Json one = ToJSON(job);
  ImageGenAsset asset;
  // An empty string would be omitted from the card, so a space carries the member through the
  // encoder and is replaced by the empty string afterwards.
  asset.NegativePrompt = " ";
  Json card = ToJSON(asset);
  card["negativePrompt"] = "";
  // Routes that answer the same record share a sample: the status serves two entries, the single
  // job serves the list and three job routes.
  return {
      {"GET /image-gen 200", {{status}}},
      {"POST /image-gen/prepare 200", {{status}}},
      {"GET /image-gen/jobs 200", {{Json::object({{"items", Json::array({one})}})}}},
      {"POST /image-gen/jobs 200", {{one}}},
      {"GET /image-gen/jobs/{id} 200", {{one}}},
      {"DELETE /image-gen/jobs/{id} 200", {{one}}},
      {"GET /image-gen/assets/{hex}/meta 200", {{card}}},
  };
}

}  // namespace qvl::features::image_gen::contract
