#include "features/image-gen/contract/contract.hpp"

#include <limits>
#include <string_view>
#include <utility>

namespace qvl::features::image_gen::contract {

using base::Json;

namespace {

template <class T>
void putOpt(Json& j, std::string_view key, const std::optional<T>& v) {
  if (v) j[key] = Json(*v);
}

template <class T>
void putRec(Json& j, std::string_view key, const std::optional<T>& v) {
  if (v) j[key] = ToJSON(*v);
}

// Reads the members of one object, remembering the first of a wrong kind.
struct Reader {
  const Json& j;
  std::string bad{};

  const Json* at(std::string_view key) {
    const Json* m = j.find(key);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  void fail(std::string_view key) {
    if (bad.empty()) bad = std::string(key);
  }
  void text(std::string_view key, std::string& out) {
    if (const Json* m = at(key)) m->is_string() ? void(out = m->as_string()) : fail(key);
  }
  void text(std::string_view key, std::optional<std::string>& out) {
    if (const Json* m = at(key)) m->is_string() ? void(out = m->as_string()) : fail(key);
  }
  static bool whole(const Json& m) {
    return m.is_integer() && !(m.is_unsigned() && m.as_uint() > uint64_t(std::numeric_limits<int64_t>::max()));
  }
  void integer(std::string_view key, int64_t& out) {
    if (const Json* m = at(key)) whole(*m) ? void(out = m->as_int()) : fail(key);
  }
  void integer(std::string_view key, std::optional<int64_t>& out) {
    if (const Json* m = at(key)) whole(*m) ? void(out = m->as_int()) : fail(key);
  }
  void number(std::string_view key, std::optional<double>& out) {
    if (const Json* m = at(key)) m->is_number() ? void(out = m->as_double()) : fail(key);
  }
  Result<> done() const {
    if (!bad.empty()) return Failf("json: the member {} has the wrong kind", bad);
    return Ok();
  }
};

Result<> needObject(const Json& j) {
  if (!j.is_object()) return Failf("json: cannot read {} as an object", j.type_name());
  return Ok();
}

}  // namespace

Json ToJSON(const ImageGenRequest& v) {
  Json j = Json::object({{"prompt", v.Prompt}});
  putOpt(j, "negativePrompt", v.NegativePrompt);
  putOpt(j, "width", v.Width);
  putOpt(j, "height", v.Height);
  putOpt(j, "seed", v.Seed);
  putOpt(j, "cfg", v.Cfg);
  putOpt(j, "tau", v.Tau);
  putOpt(j, "actor", v.Actor);
  return j;
}

Json ToJSON(const ImageGenResult& v) {
  return Json::object({{"assetRef", v.AssetRef},
                       {"width", v.Width},
                       {"height", v.Height},
                       {"seed", v.Seed},
                       {"providerId", v.ProviderID},
                       {"modelId", v.ModelID},
                       {"durationMs", v.DurationMs}});
}

Json ToJSON(const ImageGenAsset& v) {
  Json j = Json::object({{"assetRef", v.AssetRef},
                         {"mime", v.Mime},
                         {"bytes", v.Bytes},
                         {"createdAt", v.CreatedAt},
                         {"prompt", v.Prompt}});
  if (!v.NegativePrompt.empty()) j["negativePrompt"] = v.NegativePrompt;
  j["result"] = ToJSON(v.Result);
  return j;
}

Json ToJSON(const ImageGenError& v) { return Json::object({{"code", v.Code}, {"message", v.Message}}); }

Json ToJSON(const ImageGenJob& v) {
  Json j = Json::object({{"id", v.ID}, {"state", v.State}, {"request", ToJSON(v.Request)}, {"createdAt", v.CreatedAt}});
  putOpt(j, "startedAt", v.StartedAt);
  putOpt(j, "finishedAt", v.FinishedAt);
  putOpt(j, "scale", v.Scale);
  putOpt(j, "scales", v.Scales);
  putRec(j, "result", v.Result);
  putRec(j, "error", v.Error);
  return j;
}

Json ToJSON(const ImageGenEvent& v) {
  Json j = Json::object({{"seq", v.Seq}, {"jobId", v.JobID}, {"kind", v.Kind}, {"at", v.At}});
  putOpt(j, "scale", v.Scale);
  putOpt(j, "scales", v.Scales);
  putOpt(j, "previewRef", v.PreviewRef);
  putRec(j, "result", v.Result);
  putRec(j, "error", v.Error);
  return j;
}

Json ToJSON(const ImageGenPrepare& v) {
  Json j = Json::object({{"state", v.State}});
  putOpt(j, "doneBytes", v.DoneBytes);
  putOpt(j, "totalBytes", v.TotalBytes);
  putOpt(j, "detail", v.Detail);
  return j;
}

Json ToJSON(const ImageGenProvider& v) {
  Json j = Json::object({{"id", v.ID},
                         {"kind", v.Kind},
                         {"modelId", v.ModelID},
                         {"title", v.Title},
                         {"licence", v.Licence},
                         {"ready", v.Ready}});
  putOpt(j, "unready", v.Unready);
  putOpt(j, "detail", v.Detail);
  putOpt(j, "needsVramMb", v.NeedsVramMb);
  putOpt(j, "hasVramMb", v.HasVramMb);
  j["warm"] = v.Warm;
  putRec(j, "prepare", v.Prepare);
  return j;
}

Json ToJSON(const ImageGenStatus& v) {
  Json list = Json::array();
  for (const auto& p : v.Providers) list.push_back(ToJSON(p));
  return Json::object({{"port", v.Port}, {"available", v.Available}, {"providers", list}, {"queued", v.Queued}});
}

Json ToJSON(const ImageGenJobList& v) {
  Json list = Json::array();
  for (const auto& job : v.Items) list.push_back(ToJSON(job));
  return Json::object({{"items", list}});
}

Json ToJSON(const ImageGenPrepareRequest& v) { return Json::object({{"providerId", v.ProviderID}}); }

Result<> FromJSON(const Json& j, ImageGenRequest& out) {
  if (auto r = needObject(j); !r) return r;
  Reader rd{j};
  rd.text("prompt", out.Prompt);
  rd.text("negativePrompt", out.NegativePrompt);
  rd.integer("width", out.Width);
  rd.integer("height", out.Height);
  rd.integer("seed", out.Seed);
  rd.number("cfg", out.Cfg);
  rd.number("tau", out.Tau);
  rd.text("actor", out.Actor);
  return rd.done();
}

Result<> FromJSON(const Json& j, ImageGenResult& out) {
  if (auto r = needObject(j); !r) return r;
  Reader rd{j};
  rd.text("assetRef", out.AssetRef);
  rd.integer("width", out.Width);
  rd.integer("height", out.Height);
  rd.integer("seed", out.Seed);
  rd.text("providerId", out.ProviderID);
  rd.text("modelId", out.ModelID);
  rd.integer("durationMs", out.DurationMs);
  return rd.done();
}

Result<> FromJSON(const Json& j, ImageGenAsset& out) {
  if (auto r = needObject(j); !r) return r;
  Reader rd{j};
  rd.text("assetRef", out.AssetRef);
  rd.text("mime", out.Mime);
  rd.integer("bytes", out.Bytes);
  rd.text("createdAt", out.CreatedAt);
  rd.text("prompt", out.Prompt);
  rd.text("negativePrompt", out.NegativePrompt);
  if (auto r = rd.done(); !r) return r;
  if (const Json* res = j.find("result"); res != nullptr && !res->is_null()) return FromJSON(*res, out.Result);
  return Ok();
}

Result<> FromJSON(const Json& j, ImageGenPrepareRequest& out) {
  if (auto r = needObject(j); !r) return r;
  Reader rd{j};
  rd.text("providerId", out.ProviderID);
  return rd.done();
}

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
  job.StartedAt = job.FinishedAt = "";
  job.Scale = job.Scales = 0;
  job.Result = ImageGenResult{};
  job.Error = ImageGenError{};
  const Json one = ToJSON(job);
  ImageGenAsset asset;
  asset.NegativePrompt = " ";
  Json card = ToJSON(asset);
  card["negativePrompt"] = "";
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
