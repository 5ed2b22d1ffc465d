#include "runner/internal/sharing/screenshare/screen.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

namespace qvl::screenshare {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kCaptureLimit = 5s;
constexpr base::Duration kLeaseCeiling = 12h;
constexpr int kFrameSide = 1280;
constexpr int kSmallSide = 960;

}  // namespace

// ---- switches ----

Result<std::string> FlagPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  if (home->empty()) return Failf("no home folder is known");
  return base::Join(homedir::ProductHome(*home), "screen-on");
}

Result<std::string> sidePath(std::string_view name) {
  auto flag = FlagPath();
  if (!flag) return Fail(flag.error());
  return base::Join(base::Dir(*flag), name);
}

Result<std::string> WorkOpenPath() { return sidePath("screen-work"); }

bool WorkOpened() {
  auto p = WorkOpenPath();
  if (!p) return false;
  auto st = base::Lstat(*p);
  return st && st->is_regular;
}

bool leaseOffContent(std::string_view content, base::Time mtime, std::string_view kind, base::Time now) {
  if (content.size() > kLeaseMaxBytes) return true;
  auto j = base::Unmarshal(content);
  if (!j || !j->is_object()) return true;
  const base::Json* until = j->find("until");
  const base::Json* screen = j->find("screen");
  const base::Json* input = j->find("input");
  // A member of the wrong kind is a damaged lease: it fails closed.
  if (until != nullptr && !until->is_null() && !until->is_integer()) return true;
  if (screen != nullptr && !screen->is_null() && !screen->is_bool()) return true;
  if (input != nullptr && !input->is_null() && !input->is_bool()) return true;
  const bool governs = kind == "screen" ? (screen != nullptr && screen->as_bool())
                                        : (kind == "input" && input != nullptr && input->as_bool());
  if (!governs) return false;
  int64_t until_ms = until != nullptr && until->is_integer() ? until->as_int() : 0;
  if (until != nullptr && until->is_unsigned() && until->as_uint() > uint64_t(INT64_MAX)) until_ms = INT64_MAX;
  const int64_t ceiling = mtime.Add(kLeaseCeiling).UnixMilli();
  const int64_t end = std::min(until_ms, ceiling);
  return now.UnixMilli() >= end;
}

bool leaseOff(std::string_view kind, base::Time now) {
  auto p = sidePath("screen-once");
  if (!p) return false;
  auto st = base::Stat(*p);
  if (!st) return false;
  if (!st->is_regular) return true;
  auto content = base::ReadFileLimit(*p, kLeaseMaxBytes + 1);
  if (!content) return true;
  return leaseOffContent(*content, st->mtime, kind, now);
}

bool Enabled() {
  auto p = FlagPath();
  if (!p) return false;
  if (!base::Stat(*p)) return false;
  return !leaseOff("screen", base::Time::Now());
}

bool DeclinedSince(base::Time t) {
  auto p = sidePath("screen-declined");
  if (!p) return false;
  auto st = base::Lstat(*p);
  if (!st || !st->is_regular) return false;
  return st->mtime_unix_nano >= t.Add(-100ms).UnixNano();
}

// ---- pictures ----

bool blank(const image::Image& img) {
  if (img.width <= 0 || img.height <= 0) return true;
  const uint8_t* first = img.At(0, 0);
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) {
      const int x = int(int64_t(img.width) * i / 16);
      const int y = int(int64_t(img.height) * j / 16);
      const uint8_t* p = img.At(x, y);
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) return false;
    }
  }
  return true;
}

namespace {

// The new size for a longer side of `limit`, or nullopt when none is due.
std::optional<std::pair<int, int>> scaledSize(int w, int h, int limit) {
  const int m = std::max(w, h);
  if (m == 0 || m <= limit) return std::nullopt;
  const int nw = std::max(1, int(int64_t(w) * limit / m));
  const int nh = std::max(1, int(int64_t(h) * limit / m));
  return std::pair{nw, nh};
}

// The source range [lo, hi) of destination index `d` of `n` over `src`.
std::pair<int, int> span(int d, int n, int src) {
  int lo = int(int64_t(d) * src / n);
  int hi = int(int64_t(d + 1) * src / n);
  if (hi <= lo) hi = std::min(src, lo + 1);
  if (lo >= src) lo = src - 1;
  return {lo, hi};
}

// `img` with its longer side brought down to `limit`, each pixel of the
// result made by `acc` from its box of source pixels; `img` itself when it
// is no larger.
template <class Acc>
image::Image boxShrink(const image::Image& img, int limit, Acc acc) {
  const auto size = scaledSize(img.width, img.height, limit);
  if (!size) return img;
  const auto [nw, nh] = *size;
  image::Image out = image::Image::Blank(nw, nh);
  for (int y = 0; y < nh; ++y) {
    const auto [y0, y1] = span(y, nh, img.height);
    for (int x = 0; x < nw; ++x) {
      const auto [x0, x1] = span(x, nw, img.width);
      acc(img, x0, x1, y0, y1, out.At(x, y));
    }
  }
  return out;
}

}  // namespace

image::Image shrink(const image::Image& img, int limit) {
  return boxShrink(img, limit, [](const image::Image& src, int x0, int x1, int y0, int y1, uint8_t* dst) {
    uint64_t sum[4] = {0, 0, 0, 0};
    uint64_t n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = src.At(x, y);
        for (int c = 0; c < 4; ++c) sum[c] += uint64_t(p[c]) * 257;
        ++n;
      }
    }
    for (int c = 0; c < 4; ++c) dst[c] = uint8_t((sum[c] / n) >> 8);
  });
}

image::Image shrinkFast(const image::Image& img, int limit) {
  return boxShrink(img, limit, [](const image::Image& src, int x0, int x1, int y0, int y1, uint8_t* dst) {
    uint32_t sum[4] = {0, 0, 0, 0};
    uint32_t n = 0;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = src.At(x0, y);
      for (int x = x0; x < x1; ++x, row += 4) {
        sum[0] += row[0];
        sum[1] += row[1];
        sum[2] += row[2];
        sum[3] += row[3];
        ++n;
      }
    }
    for (int c = 0; c < 4; ++c) dst[c] = uint8_t(sum[c] / n);
  });
}

Result<Shot> encodeShot(const image::Image& img) {
  const image::Image scaled = shrinkFast(img, kFrameSide);
  auto first = image::EncodeJPEG(scaled, 70);
  if (!first) return Fail(first.error());
  if (first->size() <= kShotBudget) return Shot{.JPEG = std::move(*first), .W = scaled.width, .H = scaled.height};
  auto second = image::EncodeJPEG(scaled, 45);
  if (!second) return Fail(second.error());
  if (second->size() <= kShotBudget) return Shot{.JPEG = std::move(*second), .W = scaled.width, .H = scaled.height};
  const image::Image small = shrinkFast(scaled, kSmallSide);
  auto third = image::EncodeJPEG(small, 45);
  if (!third) return Fail(third.error());
  return Shot{.JPEG = std::move(*third), .W = small.width, .H = small.height};
}

// ---- capture programs ----

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// A strange DISPLAY value ("host:0" and ":1.0" are display names) never
// reaches a program's arguments.
std::string x11Display() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr) return "";
  const std::string_view v(d);
  if (v.empty() || v.size() > 128) return "";
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= v.size()) return "";
  for (size_t i = 0; i < colon; ++i) {
    const char c = v[i];
    if (!(alnum(c) || c == '.' || c == '-' || c == '_' || c == '/')) return "";
  }
  if (v[0] == '-') return "";
  for (size_t i = colon + 1; i < v.size(); ++i) {
    if (!(digit(v[i]) || v[i] == '.')) return "";
  }
  return std::string(v);
}

std::vector<tool> toolsFor(const std::string& path) {
  std::vector<tool> out;
  const std::string display = x11Display();
  if (display.empty()) return out;
  if (auto bin = proc::LookPath("import")) {
    out.push_back({.bin = *bin, .args = {"-silent", "-display", display, "-window", "root", path}});
  }
  if (auto bin = proc::LookPath("ffmpeg")) {
    out.push_back({.bin = *bin,
                   .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-draw_mouse", "1",
                            "-i", display, "-frames:v", "1", "-y", path}});
  }
  return out;
}

fileGrabber::fileGrabber(std::string dir, std::vector<tool> tools)
    : dir_(std::move(dir)), path_(base::Join(dir_, "frame.jpg")), tools_(std::move(tools)) {}

Result<std::string> fileGrabber::runTool(const Context& ctx, const tool& t) {
  (void)base::Remove(path_);
  proc::Command cmd;
  cmd.argv.push_back(t.bin);
  cmd.argv.insert(cmd.argv.end(), t.args.begin(), t.args.end());
  cmd.timeout = kCaptureLimit;
  cmd.max_output = 64 << 10;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  if (out->timed_out || out->canceled) return Fail(ctx.Err().value_or(Error(ErrDeadlineExceeded)));
  if (out->exit_code != 0) return Failf("{} failed: exit {}", base::Base(t.bin), out->exit_code);
  auto bytes = base::ReadFileLimit(path_, image::Limits{}.max_bytes);
  (void)base::Remove(path_);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty()) return Failf("empty file");
  return std::move(*bytes);
}

Result<picture> fileGrabber::grab(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, kCaptureLimit);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};
  if (found_ >= 0) {
    auto r = runTool(ctx, tools_[size_t(found_)]);
    if (r) return picture{.encoded = std::move(*r)};
    if (ctx.Done()) return Fail(r.error());
    found_ = -1;
  }
  for (size_t i = 0; i < tools_.size(); ++i) {
    if (!base::IsExecutable(tools_[i].bin)) continue;
    auto r = runTool(ctx, tools_[i]);
    if (r) {
      found_ = int(i);
      return picture{.encoded = std::move(*r)};
    }
    if (ctx.Done()) return Fail(*ctx.Err());
  }
  return Fail(Error(ErrNoTool));
}

void fileGrabber::close() {
  if (closed_) return;
  closed_ = true;
  (void)base::RemoveAll(dir_);
}

// ---- one frame ----

Result<std::string> Frame(const Context& parent) {
  if (!Enabled()) return Fail(Error(ErrScreenOff));
  auto [ctx, cancel] = WithTimeout(parent, kCaptureLimit);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};
  auto dir = base::ScopedTempDir::Make("qvl-screen-");
  if (!dir) return Fail(dir.error());
  const std::string target = base::Join(dir->path(), "frame.png");
  std::string bytes;
  for (const tool& t : toolsFor(target)) {
    if (!base::IsExecutable(t.bin)) continue;
    proc::Command cmd;
    cmd.argv.push_back(t.bin);
    cmd.argv.insert(cmd.argv.end(), t.args.begin(), t.args.end());
    cmd.max_output = 64 << 10;
    auto out = proc::Run(ctx, cmd);
    if (!out || out->exit_code != 0) continue;
    auto got = base::ReadFileLimit(target, image::Limits{}.max_bytes);
    if (got && !got->empty()) {
      bytes = std::move(*got);
      break;
    }
  }
  if (bytes.empty()) return Fail(Error(ErrNoTool));
  auto img = image::Decode(bytes);
  if (!img) return Fail(Wrapf(img.error(), "the screenshot tool did not return a picture"));
  if (blank(*img)) return Fail(Error(ErrBlank));
  return image::EncodePNG(shrink(*img, kFrameSide));
}

// ---- the paced stream ----

Result<std::unique_ptr<Stream>> OpenStream() {
  if (!Enabled()) return Fail(Error(ErrScreenOff));
  auto dir = base::MakeTempDir("qvl-screen-");
  if (!dir) return Fail(Error(ErrNoTool));
  auto tools = toolsFor(base::Join(*dir, "frame.jpg"));
  return std::make_unique<Stream>(std::make_unique<fileGrabber>(*dir, std::move(tools)));
}

void Stream::Close() {
  if (closed_) return;
  closed_ = true;
  if (grabber_) grabber_->close();
}

namespace {

struct rawFrame {
  picture pic{};
  base::Time at{};
  std::optional<Error> err{};
};

// A channel of raw frames with room for one, closed by the producer.
struct frameChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<rawFrame> q;
  bool closed = false;
  bool done = false;  // the context ended

  bool put(rawFrame f) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return q.empty() || done; });
    if (done) return false;
    q.push_back(std::move(f));
    cv.notify_all();
    return true;
  }
  std::optional<rawFrame> take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !q.empty() || closed || done; });
    if (q.empty()) return std::nullopt;
    rawFrame f = std::move(q.front());
    q.pop_front();
    cv.notify_all();
    return f;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

}  // namespace

Error Stream::Run(const Context& parent, int fps, const Check& check, const OnFrame& on_frame) {
  fps = std::clamp(fps, 1, 10);
  const base::Duration interval = base::Duration(std::chrono::seconds(1)) / fps;
  auto [ctx, cancel] = WithCancel(parent);
  auto ch = std::make_shared<frameChannel>();
  auto reg = ctx.OnDone([ch] { ch->end(); });
  grabber* g = grabber_.get();
  safego::Group tasks;
  tasks.Go(ctx, "screen/stream/capture", [ch, g, interval, check](const Context& c) -> Result<> {
    base::Time due = base::Time::Now();
    while (true) {
      const base::Duration wait = due.Sub(base::Time::Now());
      if (wait > base::Duration(0) && c.WaitFor(wait)) break;
      if (c.Done()) break;
      rawFrame f;
      f.at = base::Time::Now();
      due = f.at.Add(interval);
      if (auto r = check ? check() : Result<>{}; !r) {
        f.err = r.error();
      } else if (!Enabled()) {
        f.err = Error(ErrScreenOff);
      } else if (g == nullptr) {
        f.err = Error(ErrNoTool);
      } else if (auto pic = g->grab(c); !pic) {
        f.err = pic.error();
      } else {
        f.pic = std::move(*pic);
      }
      const bool failed = f.err.has_value();
      if (!ch->put(std::move(f))) break;
      if (failed) break;
    }
    ch->close();
    return {};
  });
  auto finish = [&](Error e) {
    cancel();
    (void)tasks.Wait();
    return e;
  };
  bool first = true;
  while (auto f = ch->take()) {
    if (f->err) return finish(ctx.Done() ? *ctx.Err() : *f->err);
    if (!f->pic.decoded) {
      auto img = image::Decode(f->pic.encoded);
      if (!img) return finish(Wrapf(img.error(), "the screenshot tool returned an unreadable picture"));
      f->pic.decoded = std::move(*img);
    }
    if (first && blank(*f->pic.decoded)) return finish(Error(ErrBlank));
    first = false;
    auto shot = encodeShot(*f->pic.decoded);
    if (!shot) return finish(shot.error());
    shot->At = f->at;
    shot->Took = base::Time::Now().Sub(f->at);
    if (ctx.Done()) return finish(*ctx.Err());
    if (auto r = on_frame(*shot); !r) return finish(r.error());
  }
  return finish(ctx.Err().value_or(Error(ErrCanceled)));
}

// ---- readiness ----

facts gatherFacts() {
  facts f;
  f.os = "linux";
  const std::string session = base::ToLower(proc::Getenv("XDG_SESSION_TYPE"));
  f.wayland = session == "wayland" || !proc::Getenv("WAYLAND_DISPLAY").empty();
  f.graphical = !x11Display().empty() || !proc::Getenv("WAYLAND_DISPLAY").empty();
  const std::string desktop = base::ToLower(proc::Getenv("XDG_CURRENT_DESKTOP"));
  f.gnome = desktop.find("gnome") != std::string::npos;
  f.gstreamer = proc::LookPath("gst-launch-1.0").has_value();
  if (auto hits = base::Glob("/usr/lib/*/gstreamer-1.0/libgstpipewire.so"); hits && !hits->empty()) f.pipewire = true;
  f.x11tool = proc::LookPath("import").has_value() || proc::LookPath("ffmpeg").has_value();
  f.silentCapture = false;
  return f;
}

std::pair<std::string, std::string> explainWith(const Error& err, const facts& f) {
  if (Is(err, ErrNoTool)) {
    if (f.os == "linux") {
      if (!f.graphical) return {"screen_no_display", "no graphical session is visible to Quorvel on this machine"};
      if (f.wayland && f.gnome && (!f.gstreamer || !f.pipewire)) {
        return {"screen_needs_gstreamer", "GNOME on Wayland needs gstreamer with the pipewire plugin to film the screen"};
      }
      if (f.wayland && (f.gnome || f.silentCapture)) return {"", ""};
      if (f.wayland) {
        return {"screen_wayland_unsupported",
                "this Wayland desktop gives no program a way to film the screen without someone approving it each "
                "time"};
      }
      if (!f.x11tool) return {"screen_needs_x11_tool", "no screenshot tool is installed for this X11 session"};
    }
    if (f.os == "windows") {
      return {"screen_no_desktop",
              "this process has no desktop to read: it runs as a service or in a session nobody signed in to"};
    }
  }
  if (Is(err, ErrBlank)) {
    if (f.os == "linux" && f.wayland && !f.gnome && !f.silentCapture) {
      return {"screen_wayland_unsupported", "this Wayland desktop returns a black picture to programs that film the screen"};
    }
    if (f.os == "windows") {
      return {"screen_locked",
              "Windows shows the lock screen, a sign-in or a security prompt (UAC), or the display is off: no "
              "program can film those"};
    }
  }
  if (Is(err, ErrInputBlocked)) {
    return {"screen_input_blocked",
            "Windows did not accept the click or key: a program running as administrator or a security prompt is in "
            "front"};
  }
  return {"", ""};
}

std::pair<std::string, std::string> Explain(const Error& err) { return explainWith(err, gatherFacts()); }

}  // namespace qvl::screenshare
