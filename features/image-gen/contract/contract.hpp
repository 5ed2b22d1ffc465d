// The image-gen feature's contract: the records its routes answer and
// read, their JSON forms, and the feature's answers table.
//
// An optional field is left out of the JSON when it has no value:
//
//   ImageGenJob job{.ID = "img-0123456789abcdef", .State = "queued"};
//   base::Json j = ToJSON(job);        // no "startedAt", "result" or "error"
//   ImageGenRequest req;
//   if (!FromJSON(body, req)) ...      // a member of the wrong kind
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::image_gen::contract {

// What a client asks to be drawn.
struct ImageGenRequest {
  std::string Prompt{};
  std::optional<std::string> NegativePrompt{};
  std::optional<int64_t> Width{};
  std::optional<int64_t> Height{};
  std::optional<int64_t> Seed{};
  std::optional<double> Cfg{};
  std::optional<double> Tau{};
  // Who asked ("person" in the journal when absent).
  std::optional<std::string> Actor{};
};

// How a finished picture was made.
struct ImageGenResult {
  std::string AssetRef{};
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Seed = 0;
  std::string ProviderID{};
  std::string ModelID{};
  int64_t DurationMs = 0;
};

// The card kept beside a stored picture.
struct ImageGenAsset {
  std::string AssetRef{};
  std::string Mime{};
  int64_t Bytes = 0;
  std::string CreatedAt{};
  std::string Prompt{};
  // Left out of the JSON when empty.
  std::string NegativePrompt{};
  ImageGenResult Result{};
};

// Why a job failed or was cancelled.
struct ImageGenError {
  std::string Code{};
  std::string Message{};
};

// The public view of one job.
struct ImageGenJob {
  std::string ID{};
  std::string State{};
  ImageGenRequest Request{};
  std::string CreatedAt{};
  std::optional<std::string> StartedAt{};
  std::optional<std::string> FinishedAt{};
  std::optional<int64_t> Scale{};
  std::optional<int64_t> Scales{};
  std::optional<ImageGenResult> Result{};
  std::optional<ImageGenError> Error{};
};

// One numbered event of a job.
struct ImageGenEvent {
  int64_t Seq = 0;
  std::string JobID{};
  std::string Kind{};
  std::string At{};
  std::optional<int64_t> Scale{};
  std::optional<int64_t> Scales{};
  std::optional<std::string> PreviewRef{};
  std::optional<ImageGenResult> Result{};
  std::optional<ImageGenError> Error{};
};

// A provider's weights download.
struct ImageGenPrepare {
  std::string State{};
  std::optional<int64_t> DoneBytes{};
  std::optional<int64_t> TotalBytes{};
  std::optional<std::string> Detail{};
};

// One image provider's present state.
struct ImageGenProvider {
  std::string ID{};
  std::string Kind{};
  std::string ModelID{};
  std::string Title{};
  std::string Licence{};
  bool Ready = false;
  std::optional<std::string> Unready{};
  std::optional<std::string> Detail{};
  std::optional<int64_t> NeedsVramMb{};
  std::optional<int64_t> HasVramMb{};
  bool Warm = false;
  std::optional<ImageGenPrepare> Prepare{};
};

// The service's state.
struct ImageGenStatus {
  std::string Port{};
  bool Available = false;
  std::vector<ImageGenProvider> Providers{};
  int64_t Queued = 0;
};

// The job list, newest first.
struct ImageGenJobList {
  std::vector<ImageGenJob> Items{};
};

// The body of the prepare route.
struct ImageGenPrepareRequest {
  std::string ProviderID{};
};

[[nodiscard]] base::Json ToJSON(const ImageGenRequest& v);
[[nodiscard]] base::Json ToJSON(const ImageGenResult& v);
[[nodiscard]] base::Json ToJSON(const ImageGenAsset& v);
[[nodiscard]] base::Json ToJSON(const ImageGenError& v);
[[nodiscard]] base::Json ToJSON(const ImageGenJob& v);
[[nodiscard]] base::Json ToJSON(const ImageGenEvent& v);
[[nodiscard]] base::Json ToJSON(const ImageGenPrepare& v);
[[nodiscard]] base::Json ToJSON(const ImageGenProvider& v);
[[nodiscard]] base::Json ToJSON(const ImageGenStatus& v);
[[nodiscard]] base::Json ToJSON(const ImageGenJobList& v);
[[nodiscard]] base::Json ToJSON(const ImageGenPrepareRequest& v);

// Readers: the body must be an object; a member of another kind than its
// field fails; members the record does not know are ignored.
[[nodiscard]] Result<> FromJSON(const base::Json& j, ImageGenRequest& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, ImageGenResult& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, ImageGenAsset& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, ImageGenPrepareRequest& out);

// The seven entries of the feature's answers table.
[[nodiscard]] runnerkit::Answers Answers();

}  // namespace qvl::features::image_gen::contract
