// The media index: kinds, plans, the two programs' outputs, the record and
// its files.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/media/media.hpp"

namespace qvl::media {

namespace {

constexpr int64_t kSecond = 1000000000;
// Together with `kFrameSpan` this caps a video's frames: 230 s gives 230 / 10 + 1 = 24, and longer
// videos spread the same 24 further apart.
constexpr int kMaxFrames = 24;
constexpr int64_t kFrameSpan = 10 * kSecond;
constexpr int64_t kCompactWindow = 30 * kSecond;
// A saved index is read up to this size.
constexpr size_t kMaxIndexFile = size_t{16} << 20;

// These tables serve writing only. `segsOf` and `FromJson` read the same keys by hand, so a
// renamed key must change in both places or saved indexes lose that value.
constexpr auto kSegmentFields =
    base::JsonFields(base::Key("at_ns", &Segment::At), base::Key("to_ns", &Segment::To),
                     base::Key("text", &Segment::Text), base::Key("from", &Segment::From),
                     base::OmitEmpty("speaker", &Segment::Speaker));
constexpr auto kMetaFields = base::JsonFields(
    base::Key("path", &Meta::Path), base::Key("kind", &Meta::Kind), base::Key("size", &Meta::Size),
    base::Key("duration_ns", &Meta::Duration), base::Key("has_audio", &Meta::HasAudio),
    base::OmitEmpty("width", &Meta::Width), base::OmitEmpty("height", &Meta::Height),
    base::OmitEmpty("mod_time", &Meta::ModTime));
constexpr auto kIndexFields = base::JsonFields(
    base::Key("id", &Index::ID), base::Key("meta", &Index::Meta), base::OmitEmpty("transcript", &Index::Transcript),
    base::OmitEmpty("frames", &Index::Frames), base::OmitEmpty("summary", &Index::Summary),
    base::Key("indexed_at", &Index::IndexedAt), base::OmitEmpty("missing", &Index::Missing));
constexpr auto kPlanFields = base::JsonFields(base::Key("steps", &Plan::Steps), base::Key("paid", &Plan::Paid),
                                              base::Key("frames", &Plan::Frames));

// Reads an integer that fits `int64_t`; anything else, such as a string, a fraction or 2^63,
// becomes 0 rather than wrapping to a negative number.
int64_t intOf(const base::Json& v) {
  if (v.is_unsigned()) return v.as_uint() > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v.as_uint());
  return v.is_integer() ? v.as_int() : 0;
}

std::vector<Segment> segsOf(const base::Json& a) {
  std::vector<Segment> out;
  for (const auto& s : a.as_array()) {
    out.push_back(Segment{.At = intOf(s["at_ns"]),
                          .To = intOf(s["to_ns"]),
                          .Text = s["text"].as_string(),
                          .From = s["from"].as_string(),
                          .Speaker = s["speaker"].as_string()});
  }
  return out;
}

// Tells recogniser annotations from speech: "[MUSIC]", "(applause)" and "*laughs*" are noise, as
// is a text of a single byte. The size check must come first, since `front` and `back` need a
// non-empty text and a lone "*" would match itself.
bool isNoise(std::string_view t) {
  if (t.size() <= 1) return true;
  auto wrapped = [&](char a, char b) { return t.front() == a && t.back() == b; };
  return wrapped('[', ']') || wrapped('(', ')') || wrapped('*', '*');
}

}  // namespace

// Judges by the extension alone and never opens the file. The last dot of the base name decides,
// in any letter case: "A.MP4" is video, "talk.mp3.png" an image, and a dot in a folder name does
// not count.
Kind KindOf(std::string_view path) {
  const std::string name = base::Base(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "unknown";
  const std::string ext = base::ToLower(std::string_view(name).substr(dot));
  for (const char* e : {".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"}) {
    if (ext == e) return "video";
  }
  for (const char* e : {".mp3", ".m4a", ".wav", ".aac", ".ogg", ".flac", ".opus"}) {
    if (ext == e) return "audio";
  }
  for (const char* e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".bmp"}) {
    if (ext == e) return "image";
  }
  return "unknown";
}

// Eight bytes of the digest make 16 hex digits. A file whose size or modification time changes
// gets a new id, so its new record does not overwrite the old one.
std::string IDFor(std::string_view path, int64_t size, int64_t mod_time) {
  return base::HexEncode(base::Sha256(fmt::format("{}|{}|{}", path, size, mod_time)).substr(0, 8));
}

// The order of the steps matters, because `IndexFile` runs them as listed and later ones use what
// earlier ones left behind. `Paid` names the steps that go to the vision model.
Plan PlanFor(const Meta& m, bool ffmpeg, bool speech, bool vision) {
  Plan p;
  if (m.Kind == "audio") {
    if (speech) p.Steps.emplace_back("transcribe");
  } else if (m.Kind == "image") {
    if (!vision) return p;
    return Plan{.Steps = {"describe"}, .Paid = {"describe"}, .Frames = 1};
  } else if (m.Kind == "video") {
    if (!ffmpeg) return p;
    p.Steps.emplace_back("probe");
    // `HasAudio` is only known from a probe, so a video whose probe failed is not transcribed.
    if (speech && m.HasAudio) p.Steps.emplace_back("transcribe");
    if (vision) {
      p.Steps.emplace_back("frames");
      p.Steps.emplace_back("describe");
      p.Paid.emplace_back("describe");
      // One frame per ten seconds begun: 95 s gives 95 / 10 + 1 = 10. An unknown length gives a
      // single frame.
      p.Frames = m.Duration == 0 ? 1 : static_cast<int>(std::min<int64_t>(m.Duration / kFrameSpan + 1, kMaxFrames));
    }
  } else {
    return p;
  }
  // A summary needs something to sum up: audio without a speech program has no steps and so gets
  // none.
  if (vision && !p.Steps.empty()) {
    p.Steps.emplace_back("summarize");
    p.Paid.emplace_back("summarize");
  }
  return p;
}

// Whole seconds, rounded down, with hours only when there are some: 65 s is "1:05", 3725 s is
// "1:02:05", and a negative time is "0:00".
std::string Stamp(int64_t d) {
  const int64_t s = std::max<int64_t>(d, 0) / kSecond;
  const int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

// Joins neighbouring segments of one speaker into groups no longer than `window`. With 30 s,
// segments 0–10, 10–25 and 25–40 become 0–25 and 25–40, since 40 is past 30. The input may be
// unsorted and is left as it is.
std::vector<Segment> Compact(const std::vector<Segment>& segs, int64_t window) {
  std::vector<Segment> out;
  if (segs.empty()) return out;
  std::vector<Segment> v = segs;
  // Stable, so segments that start together keep their spoken order.
  std::stable_sort(v.begin(), v.end(), [](const Segment& a, const Segment& b) { return a.At < b.At; });
  Segment g = v[0];
  g.Text = base::TrimSpace(g.Text);
  auto close = [&] {
    // A group with no words is dropped instead of leaving an empty line in the transcript.
    if (!base::TrimSpace(g.Text).empty()) out.push_back(g);
  };
  for (size_t i = 1; i < v.size(); ++i) {
    const Segment& s = v[i];
    // Measured from the group's start to this segment's end, so the pause between two segments
    // plays no part. A single segment longer than the window still stands as its own group.
    if (s.Speaker == g.Speaker && s.To - g.At <= window) {
      const std::string t = base::TrimSpace(s.Text);
      if (!t.empty()) g.Text += (g.Text.empty() ? "" : " ") + t;
      // The end moves even when the segment had no text.
      g.To = s.To;
    } else {
      close();
      g = s;
      g.Text = base::TrimSpace(s.Text);
    }
  }
  // The last group is still open when the loop ends.
  close();
  return out;
}

Result<Meta> ParseProbe(const Kind& kind, std::string_view json) {
  auto parsed = base::Unmarshal(json);
  if (!parsed) return Fail(Wrap(parsed.error(), "ffprobe"));
  const base::Json& j = *parsed;
  Meta m{.Kind = kind};
  const base::Json& format = j["format"];
  // The duration arrives as text, such as "12.5", which becomes 12,500,000,000 ns. Zero, negative,
  // NaN and infinite values leave it at 0, which the planner treats as unknown.
  if (auto d = base::ParseFloat(base::TrimSpace(format["duration"].as_string())); d && *d > 0 && std::isfinite(*d)) {
    const double ns = *d * 1e9;
    // Converting a double beyond the range of `int64_t` is undefined, so huge values stop at the
    // maximum.
    m.Duration = ns >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(ns);
  }
  if (auto s = base::ParseInt(base::TrimSpace(format["size"].as_string()), 10); s) m.Size = *s;
  for (const auto& st : j["streams"].as_array()) {
    const std::string& type = st["codec_type"].as_string();
    if (type == "audio") m.HasAudio = true;
    if (type == "video") {
      const int64_t w = intOf(st["width"]);
      // The widest video stream wins, so a small embedded cover does not replace the real picture.
      // The upper bound keeps the cast to `int` exact.
      if (w > m.Width && w <= INT32_MAX) {
        m.Width = static_cast<int>(w);
        // Height comes from the same stream as the width, so the two belong together; one out of
        // range becomes 0.
        const int64_t h = intOf(st["height"]);
        m.Height = h >= 0 && h <= INT32_MAX ? static_cast<int>(h) : 0;
      }
    }
  }
  return m;
}

Result<std::vector<Segment>> ParseTranscript(std::string_view json) {
  auto parsed = base::Unmarshal(json);
  if (!parsed) return Fail(Wrap(parsed.error(), "whisper"));
  const base::Json& j = *parsed;
  std::vector<Segment> out;
  for (const auto& item : j["transcription"].as_array()) {
    const std::string text = base::TrimSpace(item["text"].as_string());
    // Tested on the trimmed text, so " [MUSIC] " is recognised as wrapped.
    if (text.empty() || isNoise(text)) continue;
    // Milliseconds to nanoseconds, within what a duration can hold.
    auto ns = [](const base::Json& v) {
      const int64_t ms = intOf(v);
      // The clamp must come before the multiplication, which could otherwise overflow; 1500 ms
      // becomes 1,500,000,000.
      return std::clamp<int64_t>(ms, INT64_MIN / 1000000, INT64_MAX / 1000000) * 1000000;
    };
    out.push_back(Segment{.At = ns(item["offsets"]["from"]),
                          .To = ns(item["offsets"]["to"]),
                          .Text = text,
                          .From = std::string(kProven)});
  }
  return out;
}

// Renders the record as plain text, starting with a line such as "talk.mp4 (video, 1:05)".
// Sections without content are left out, and each heading says whether its words were recognised
// or come from a model.
std::string Index::Text() const {
  std::string out = fmt::format("{} ({}", base::Base(Meta.Path), Meta.Kind);
  if (Meta.Duration > 0) out += ", " + Stamp(Meta.Duration);
  out += ")\n";
  if (!Summary.empty()) out += fmt::format("\nSummary (described by a model, not proven):\n{}\n", Summary);
  if (!Transcript.empty()) {
    out += "\nSpeech (proven — recognised from the file):\n";
    for (const auto& s : Transcript) out += fmt::format("[{}] {}\n", Stamp(s.At), s.Text);
  }
  if (!Frames.empty()) {
    out += "\nOn screen (described by a model):\n";
    for (const auto& f : Frames) {
      // Until it is described, a frame's `Text` is the path of its picture, which does not belong
      // in the text.
      if (f.From == kDescribed) out += fmt::format("[{}] {}\n", Stamp(f.At), f.Text);
    }
  }
  return out;
}

base::Json ToJSON(const Segment& s) { return base::EncodeFields(s, kSegmentFields); }

base::Json ToJSON(const Meta& m) { return base::EncodeFields(m, kMetaFields); }

base::Json ToJson(const Index& x) { return base::EncodeFields(x, kIndexFields); }

base::Json ToJson(const Plan& p) { return base::EncodeFields(p, kPlanFields); }

// Any JSON object is accepted, so `Load` checks for an empty id itself. Widths and heights are
// clamped before the cast, because a saved file may hold any number.
bool FromJson(const base::Json& j, Index& out) {
  if (!j.is_object()) return false;
  const base::Json& m = j["meta"];
  out.ID = j["id"].as_string();
  out.Meta = Meta{.Path = m["path"].as_string(),
                  .Kind = m["kind"].as_string(),
                  .Size = intOf(m["size"]),
                  .Duration = intOf(m["duration_ns"]),
                  .HasAudio = m["has_audio"].as_bool(),
                  .Width = static_cast<int>(std::clamp<int64_t>(intOf(m["width"]), 0, INT32_MAX)),
                  .Height = static_cast<int>(std::clamp<int64_t>(intOf(m["height"]), 0, INT32_MAX)),
                  .ModTime = intOf(m["mod_time"])};
  out.Transcript = segsOf(j["transcript"]);
  out.Frames = segsOf(j["frames"]);
  out.Summary = j["summary"].as_string();
  out.IndexedAt = intOf(j["indexed_at"]);
  // This list is appended to, unlike the others, so what `out` held before must go first.
  out.Missing.clear();
  for (const auto& s : j["missing"].as_array()) out.Missing.push_back(s.as_string());
  return true;
}

Capabilities Indexer::Caps() const {
  // Each pointer is tested before it is used, so an indexer may be built without some of its
  // programs. Both the prober and the framer must be ready to count as ffmpeg.
  return Capabilities{.FFmpeg = Prober && Framer && Prober->Ready() && Framer->Ready(),
                      .Whisper = Transcriber && Transcriber->Ready(),
                      .Vision = Describer && Describer->Ready()};
}

// Stats the file, probes it, plans the steps and runs them in order, then saves the record. A
// failing step adds a note to `Missing` and the rest go on; only an unreadable path, a path that
// is not a regular file, or a failed save fails the call. In that last case `partial`, when given,
// receives the finished record.
Result<Index> Indexer::IndexFile(const Context& ctx, const std::string& path, Index* partial) const {
  auto st = base::Stat(path);
  if (!st) return Fail(st.error());
  // ffprobe, ffmpeg and the speech program would wait on a pipe until the
  // caller's limit, and a socket or folder is no recording either.
  if (!st->is_regular) {
    return Fail(Error(fmt::format("{}: {}", path, base::ErrNotRegular.message), base::ErrNotRegular));
  }
  Meta meta{.Path = path, .Kind = KindOf(path), .Size = st->size, .ModTime = st->mtime.Unix()};
  const Capabilities caps = Caps();
  if (caps.FFmpeg && meta.Kind != "image") {
    // A failed probe is not an error: length stays 0 and audio false, so a video is then planned
    // with one frame and no transcript.
    if (auto probed = Prober->Probe(ctx, path)) {
      meta.Duration = probed->Duration;
      meta.HasAudio = probed->HasAudio;
      meta.Width = probed->Width;
      meta.Height = probed->Height;
      if (probed->Size != 0) meta.Size = probed->Size;
    }
  }
  Index x;
  // Computed after the probe, because the size it reports may have replaced the one from the file
  // system.
  x.ID = IDFor(path, meta.Size, meta.ModTime);
  if (meta.Kind == "video" && !caps.FFmpeg) x.Missing.emplace_back("ffmpeg is not installed — video cannot be opened at all");
  if ((meta.Kind == "audio" || (meta.Kind == "video" && meta.HasAudio)) && !caps.Whisper) {
    x.Missing.emplace_back("no local speech model — speech was not transcribed");
  }
  if (meta.Kind != "audio" && !caps.Vision) x.Missing.emplace_back("frame descriptions are off — nothing was sent to a model");
  x.Meta = meta;
  // A caller-supplied clock takes precedence over the system's.
  x.IndexedAt = Now ? Now() : base::Time::Now().Unix();
  const Plan plan = PlanFor(meta, caps.FFmpeg, caps.Whisper, caps.Vision);
  for (const auto& step : plan.Steps) {
    if (step == "frames") {
      std::string dir;
      if (!Dir.empty()) {
        // One folder per id, so pictures of different recordings do not mix. `Load` passes over it
        // because it is a folder.
        dir = base::Join(Dir, "frames", x.ID);
        if (auto r = base::MkdirAll(dir, 0755); !r) {
          x.Missing.push_back("no place for frames: " + r.error().Message());
          // Goes on to the next step, not out of the loop: the transcript and summary are still
          // tried.
          continue;
        }
      } else {
        auto tmp = base::MakeTempDir("qx-frames-");
        if (!tmp) {
          x.Missing.push_back("no place for frames: " + tmp.error().Message());
          continue;
        }
        dir = *tmp;
      }
      std::vector<int64_t> times;
      if (plan.Frames <= 1 || meta.Duration == 0) {
        times.push_back(0);
      } else {
        const int64_t span = meta.Duration / plan.Frames;
        // Samples sit in the middle of equal slices, away from the very start and end: 95 s in 10
        // frames gives slices of 9.5 s and times 4.75, 14.25, up to 90.25 s.
        for (int i = 0; i < plan.Frames; ++i) times.push_back(span / 2 + i * span);
      }
      auto pics = Framer->Frames(ctx, path, times, dir);
      if (!pics) {
        x.Missing.push_back("frame extraction failed: " + pics.error().Message());
        continue;
      }
      for (const auto& pic : *pics) {
        // The picture's name carries the position of its sample.
        const std::string stem = base::Base(pic).substr(0, 3);
        auto pos = base::ParseInt(stem, 10);
        // A name that gives no valid position falls back to the start instead of indexing past
        // `times`.
        const int64_t at = pos && *pos >= 0 && static_cast<size_t>(*pos) < times.size() ? times[*pos] : 0;
        // `Text` holds the picture's path for now; the "describe" step reads it from there and
        // then replaces it.
        x.Frames.push_back(Segment{.At = at, .To = at, .Text = pic, .From = std::string(kProven)});
      }
    } else if (step == "transcribe") {
      auto segs = Transcriber->Transcribe(ctx, path);
      if (!segs) {
        x.Missing.push_back("speech recognition failed: " + segs.error().Message());
        continue;
      }
      // Stored in compact form, so the summary and the saved file see groups of up to 30 s rather
      // than single phrases.
      x.Transcript = Compact(*segs, kCompactWindow);
    } else if (step == "describe") {
      for (auto& f : x.Frames) {
        auto d = Describer->Describe(ctx, f.Text);
        if (!d) {
          x.Missing.push_back("frame description failed: " + d.error().Message());
          // Stops at the first failure, so a model that is down is not asked once per frame.
          // Frames already described keep their text; the others stay marked as proven and
          // `Index::Text` leaves them out.
          break;
        }
        f.Text = *d;
        f.From = std::string(kDescribed);
      }
    } else if (step == "summarize") {
      // Runs last, since it takes both the transcript and the frames. If one of them failed, it
      // works with what is there.
      auto s = Describer->Summarize(ctx, x.Transcript, x.Frames);
      if (!s) {
        x.Missing.push_back("summary failed: " + s.error().Message());
        continue;
      }
      x.Summary = *s;
    }
  }
  if (auto r = Save(x); !r) {
    if (partial) *partial = x;
    return Fail(r.error());
  }
  return x;
}

// An empty `Dir` means nothing is kept, and that counts as success. The file is named by id, so
// indexing an unchanged recording again replaces its record.
Result<> Indexer::Save(const Index& x) const {
  if (Dir.empty()) return Ok();
  if (auto r = base::MkdirAll(Dir, 0755); !r) return r;
  return base::WriteFileAtomic(base::Join(Dir, x.ID + ".json"), base::MarshalIndent(ToJson(x)) + "\n", 0644);
}

// Reads what `Save` wrote. A file that is unreadable, too large, malformed or without an id is
// skipped, so one bad record does not hide the others; a missing folder gives an empty list.
Result<std::vector<Index>> Load(const std::string& dir) {
  std::vector<Index> out;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    auto body = base::ReadFileLimit(base::Join(dir, e.name), kMaxIndexFile);
    if (!body) continue;
    auto j = base::Unmarshal(*body);
    Index x;
    if (!j || !FromJson(*j, x) || x.ID.empty()) continue;
    out.push_back(std::move(x));
  }
  // Newest first; records of the same second keep the order in which the folder was read.
  std::stable_sort(out.begin(), out.end(), [](const Index& a, const Index& b) { return a.IndexedAt > b.IndexedAt; });
  return out;
}

}  // namespace qvl::media
