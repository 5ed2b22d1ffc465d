// Media indexing: what is inside audio, video and image files, read so that
// they can be searched beside documents. A file is measured with ffprobe,
// sampled into still pictures with ffmpeg and its speech turned into timed
// text by a local whisper.cpp program; the result is an `Index`, saved as
// JSON in the media folder. Whatever could not be read is said, in words
// for the person, in the index's `missing` lines. Nothing is ever sent to a
// model unless a describer is configured (the runner configures none).
//
//   auto ff = std::make_shared<qvl::media::FFmpeg>(qvl::media::NewFFmpeg());
//   qvl::media::Indexer ix{.Prober = ff, .Transcriber = std::make_shared<qvl::media::Whisper>(
//                              qvl::media::NewWhisper(hints)), .Framer = ff, .Dir = media_dir};
//   auto idx = ix.Index(ctx, "/abs/talk.mp4");   // saved as <Dir>/<id>.json
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::media {

// "video", "audio", "image" or "unknown", from the extension (any case).
using Kind = std::string;
[[nodiscard]] Kind KindOf(std::string_view path);

struct Meta {
  std::string Path{};
  std::string Kind{};
  int64_t Size = 0;
  int64_t Duration = 0;  // nanoseconds; 0 when not measured
  bool HasAudio = false;
  int Width = 0;
  int Height = 0;
  int64_t ModTime = 0;  // Unix seconds
};

// "proven" (read from the file) or "described" (written by a model).
inline constexpr std::string_view kProven = "proven";
inline constexpr std::string_view kDescribed = "described";

struct Segment {
  int64_t At = 0;  // nanoseconds from the start
  int64_t To = 0;
  std::string Text{};
  std::string From{};
  std::string Speaker{};
};

struct Plan {
  std::vector<std::string> Steps{};
  std::vector<std::string> Paid{};
  int Frames = 0;
};

struct Index {
  std::string ID{};
  media::Meta Meta{};
  std::vector<Segment> Transcript{};
  std::vector<Segment> Frames{};
  std::string Summary{};
  int64_t IndexedAt = 0;
  std::vector<std::string> Missing{};
  // The index as one plain text for search.
  [[nodiscard]] std::string Text() const;
};

[[nodiscard]] base::Json ToJSON(const Meta& m);
[[nodiscard]] base::Json ToJSON(const Segment& s);
[[nodiscard]] base::Json ToJson(const Index& x);
[[nodiscard]] base::Json ToJson(const Plan& p);
// Reads an index back; false when the JSON is not one.
[[nodiscard]] bool FromJson(const base::Json& j, Index& out);

struct Capabilities {
  bool FFmpeg = false;
  bool Whisper = false;
  bool Vision = false;
};

// The id: the first 8 bytes of the SHA-256 of "path|size|modtime", in hex.
[[nodiscard]] std::string IDFor(std::string_view path, int64_t size, int64_t mod_time);
[[nodiscard]] Plan PlanFor(const Meta& m, bool ffmpeg, bool speech, bool vision);
// "m:ss", or "h:mm:ss" from an hour on; negative counts as 0.
[[nodiscard]] std::string Stamp(int64_t duration_ns);
// Merges neighbouring segments of one speaker within `window_ns` of the
// group's start.
[[nodiscard]] std::vector<Segment> Compact(const std::vector<Segment>& segs, int64_t window_ns);
// ffprobe's JSON as a Meta of `kind` (no path).
[[nodiscard]] Result<Meta> ParseProbe(const Kind& kind, std::string_view json);
// The speech program's JSON as proven segments, noise left out.
[[nodiscard]] Result<std::vector<Segment>> ParseTranscript(std::string_view json);

class Prober {
 public:
  virtual ~Prober() = default;
  [[nodiscard]] virtual Result<Meta> Probe(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  [[nodiscard]] virtual bool Ready() const = 0;
  [[nodiscard]] virtual Result<std::vector<Segment>> Transcribe(const Context& ctx, const std::string& path) = 0;
};
class Framer {
 public:
  virtual ~Framer() = default;
  // The pictures written, in the order of `times_ns`.
  [[nodiscard]] virtual Result<std::vector<std::string>> Frames(const Context& ctx, const std::string& path,
                                                                const std::vector<int64_t>& times_ns,
                                                                const std::string& dir) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
};
class Describer {
 public:
  virtual ~Describer() = default;
  [[nodiscard]] virtual Result<std::string> Describe(const Context& ctx, const std::string& picture) = 0;
  [[nodiscard]] virtual bool Ready() const = 0;
  [[nodiscard]] virtual Result<std::string> Summarize(const Context& ctx, const std::vector<Segment>& transcript,
                                                      const std::vector<Segment>& frames) = 0;
};

// ffprobe and ffmpeg, by their full paths (empty when not found). Every run
// gets the stripped child environment and an absolute, cleaned input path,
// so a file name that starts with "-" is never read as an option.
struct FFmpeg : Prober, Framer {
  std::string ProbeBin;
  std::string Bin;
  FFmpeg(std::string probe_bin, std::string bin) : ProbeBin(std::move(probe_bin)), Bin(std::move(bin)) {}
  Result<Meta> Probe(const Context& ctx, const std::string& path) override;
  Result<std::vector<std::string>> Frames(const Context& ctx, const std::string& path,
                                          const std::vector<int64_t>& times_ns, const std::string& dir) override;
  bool Ready() const override { return !ProbeBin.empty() && !Bin.empty(); }
};
// The two programs as found on the program search path.
[[nodiscard]] FFmpeg NewFFmpeg();

// A whisper.cpp command-line program with a model file.
struct Whisper : Transcriber {
  std::string Bin;
  std::string Model;
  std::string FFmpegBin;
  std::string Lang = "auto";
  Whisper(std::string bin, std::string model, std::string ffmpeg_bin)
      : Bin(std::move(bin)), Model(std::move(model)), FFmpegBin(std::move(ffmpeg_bin)) {}
  bool Ready() const override { return !Bin.empty() && !Model.empty(); }
  Result<std::vector<Segment>> Transcribe(const Context& ctx, const std::string& path) override;
};
// The speech program is looked up only by its own names ("whisper-cli",
// "whisper-cpp"), never by generic ones; the model is the first candidate
// file, or the first "ggml-*.bin" in a candidate folder.
[[nodiscard]] Whisper NewWhisper(const std::vector<std::string>& model_hints);
// As NewWhisper, the programs looked up with `look` (a name → a full path,
// "" when absent).
[[nodiscard]] Whisper NewWhisperWith(const std::vector<std::string>& model_hints,
                                     const std::function<std::string(std::string_view)>& look);

struct Indexer {
  std::shared_ptr<media::Prober> Prober{};
  std::shared_ptr<media::Transcriber> Transcriber{};
  std::shared_ptr<media::Framer> Framer{};
  std::shared_ptr<media::Describer> Describer{};
  std::string Dir{};                 // "" saves nothing
  std::function<int64_t()> Now{};    // Unix seconds; the system clock when absent

  [[nodiscard]] Capabilities Caps() const;
  // Indexes one file and saves the index; only a file that cannot be read
  // (or is no regular file: a pipe is never handed to a program) and a
  // failed save are errors (the index comes back with the latter).
  [[nodiscard]] Result<Index> IndexFile(const Context& ctx, const std::string& path, Index* partial = nullptr) const;
  // Writes <Dir>/<id>.json through a temporary file and a rename.
  [[nodiscard]] Result<> Save(const Index& x) const;
};

// The saved indexes of a folder, newest first; a missing folder has none.
[[nodiscard]] Result<std::vector<Index>> Load(const std::string& dir);

}  // namespace qvl::media
