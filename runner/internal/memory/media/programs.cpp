// The outside programs of the media indexer: ffprobe, ffmpeg and a
// whisper.cpp command-line program, each run through the child-process
// layer with the stripped child environment.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/base/files.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/memory/media/media.hpp"

namespace qvl::media {

namespace {

// A file's path as the programs get it: absolute and cleaned, so that it
// always begins with "/" and no name can pass for an option.
Result<std::string> argPath(const std::string& path) {
  auto abs = base::Abs(path);
  if (!abs) return Fail(abs.error());
  return base::Clean(*abs);
}

// Runs `argv`; a start failure, a time-out or a non-zero status is the
// error, and the output comes back either way.
struct Ran {
  proc::Output out;
  std::optional<Error> err;
};
Ran run(const Context& ctx, std::vector<std::string> argv, base::Duration timeout = {}) {
  proc::Command cmd{.argv = std::move(argv), .timeout = timeout};  // env: the stripped child environment
  auto r = proc::Run(ctx, cmd);
  if (!r) return {proc::Output{}, r.error()};
  if (r->timed_out) return {*r, Error("signal: killed (time limit)")};
  if (r->canceled) return {*r, ctx.Err().value_or(Error(ErrCanceled))};
  if (r->exit_code != 0) {
    return {*r, r->term_signal ? Error(fmt::format("signal: {}", r->term_signal))
                               : Error(fmt::format("exit status {}", r->exit_code))};
  }
  return {*r, std::nullopt};
}

std::string look(std::string_view name) {
  auto p = proc::LookPath(name);
  return p ? *p : std::string();
}

}  // namespace

FFmpeg NewFFmpeg() { return FFmpeg(look("ffprobe"), look("ffmpeg")); }

Result<Meta> FFmpeg::Probe(const Context& ctx, const std::string& path) {
  if (ProbeBin.empty()) return Fail(Error("ffprobe not found"));
  auto arg = argPath(path);
  if (!arg) return Fail(arg.error());
  Ran r = run(ctx, {ProbeBin, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", *arg},
              std::chrono::seconds(20));
  if (r.err) return Fail(Error(fmt::format("ffprobe: {}: {}", r.err->Message(), base::TrimSpace(r.out.err))));
  return ParseProbe(KindOf(path), r.out.out);
}

Result<std::vector<std::string>> FFmpeg::Frames(const Context& ctx, const std::string& path,
                                                const std::vector<int64_t>& times_ns, const std::string& dir) {
  if (Bin.empty()) return Fail(Error("ffmpeg not found"));
  if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(r.error());
  auto arg = argPath(path);
  if (!arg) return Fail(arg.error());
  auto out_dir = argPath(dir);
  if (!out_dir) return Fail(out_dir.error());
  std::vector<std::string> pics;
  for (size_t i = 0; i < times_ns.size(); ++i) {
    const std::string pic = base::Join(*out_dir, fmt::format("{:03}.jpg", i));
    const std::string at = fmt::format("{:.3f}", static_cast<double>(times_ns[i]) / 1e9);
    Ran r = run(ctx, {Bin, "-nostdin", "-y", "-ss", at, "-i", *arg, "-frames:v", "1", "-vf", "scale=960:-2", "-q:v",
                      "4", pic});
    if (!r.err && base::Exists(pic)) pics.push_back(pic);
  }
  if (pics.empty()) return Fail(Error("ffmpeg produced no frames"));
  return pics;
}

Whisper NewWhisperWith(const std::vector<std::string>& hints,
                       const std::function<std::string(std::string_view)>& find) {
  std::string bin;
  // Only the names this program goes by: a generic "main" or "whisper" on
  // the search path could be anything.
  for (const char* name : {"whisper-cli", "whisper-cpp"}) {
    bin = find(name);
    if (!bin.empty()) break;
  }
  std::string model;
  for (const auto& h : hints) {
    if (h.empty()) continue;
    auto st = base::Stat(h);
    if (!st) continue;
    if (!st->is_dir) {
      model = h;
      break;
    }
    auto entries = base::ReadDir(h);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (base::HasPrefix(e.name, "ggml-") && base::HasSuffix(e.name, ".bin")) {
        model = base::Join(h, e.name);
        break;
      }
    }
    if (!model.empty()) break;
  }
  return Whisper(std::move(bin), std::move(model), find("ffmpeg"));
}

Whisper NewWhisper(const std::vector<std::string>& hints) { return NewWhisperWith(hints, look); }

Result<std::vector<Segment>> Whisper::Transcribe(const Context& ctx, const std::string& path) {
  if (!Ready()) return Fail(Error("no local speech model"));
  auto arg = argPath(path);
  if (!arg) return Fail(arg.error());
  std::string audio = *arg;
  std::optional<std::string> temp;
  struct Cleanup {
    std::optional<std::string>& f;
    ~Cleanup() {
      if (f) (void)base::Remove(*f);
    }
  } cleanup{temp};
  if (base::ToLower(base::Ext(path)) != ".wav") {
    if (FFmpegBin.empty()) return Fail(Error("ffmpeg is needed to extract the audio track"));
    auto t = base::MakeTempFile("qx-audio-*.wav");
    if (!t) return Fail(t.error());
    auto abs_t = argPath(*t);
    temp = abs_t ? *abs_t : *t;
    Ran r = run(ctx, {FFmpegBin, "-nostdin", "-y", "-i", audio, "-vn", "-ac", "1", "-ar", "16000", "-f", "wav", *temp});
    if (r.err) {
      return Fail(Error(fmt::format("audio extraction: {}: {}", r.err->Message(), base::TrimSpace(r.out.err))));
    }
    audio = *temp;
  }
  // The transcript goes to a folder of our own: beside the person's file it
  // could overwrite one of theirs with the same name.
  auto out_dir = base::ScopedTempDir::Make("qx-whisper-");
  if (!out_dir) return Fail(out_dir.error());
  const std::string out_base = base::Join(out_dir->path(), "out");
  const std::string lang = Lang.empty() ? "auto" : Lang;
  Ran r = run(ctx, {Bin, "-m", Model, "-f", audio, "-l", lang, "-oj", "-of", out_base, "--no-prints"});
  const std::string json_path = out_base + ".json";
  if (r.err) {
    return Fail(Error(fmt::format("whisper: {}: {}", r.err->Message(), base::TrimSpace(r.out.err))));
  }
  auto body = base::ReadFileLimit(json_path, size_t{64} << 20);
  if (!body) return Fail(Wrap(body.error(), "whisper wrote no json"));
  return ParseTranscript(*body);
}

}  // namespace qvl::media
