// The runner's one way to look at the screen of the machine it runs on:
// the person's switch files, single PNG frames and paced streams of JPEG
// frames, and the sentences that explain a capture failure.
//
//   if (!qvl::screenshare::Enabled()) { /* the person has not switched sharing on */ }
//   auto png = qvl::screenshare::Frame(ctx);                 // ErrScreenOff, ErrNoTool, ErrBlank...
//   auto stream = qvl::screenshare::OpenStream();
//   auto why = (*stream)->Run(ctx, 8, check, [&](const qvl::screenshare::Shot& s) { return send(s); });
//
// The switches are files in ~/.quorvel that the person (or a local
// application) makes; the runner only reads them, afresh on every check,
// so no request to the runner can switch sharing or control on. Off macOS
// the screen is read through the X11 display named by DISPLAY with the
// capture programs found on the search path (ImageMagick's import, then
// ffmpeg's x11grab); a machine without either, or without a display,
// answers ErrNoTool and never a made-up picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/image/image.hpp"

namespace qvl::screenshare {

// The screen-off refusal.
inline constexpr Sentinel ErrScreenOff{
    "this machine does not share its screen: the switch is a file on the machine itself (~/.quorvel/screen-on), "
    "and nothing outside it can turn it on"};
// No capture program could take a picture.
inline constexpr Sentinel ErrNoTool{"nothing on this machine can take a screenshot"};
// The picture is of one colour (no permission, or no display to read).
inline constexpr Sentinel ErrBlank{
    "the frame came back blank: on macOS that means this process was not granted Screen Recording (System "
    "Settings → Privacy & Security → Screen Recording), and on Linux that the session has no display to read"};

// The path of `screen-on` in the product home, or an error when no home
// folder is known.
[[nodiscard]] Result<std::string> FlagPath();
// `name` in the folder of the `screen-on` path.
[[nodiscard]] Result<std::string> sidePath(std::string_view name);
// The path of `screen-work`.
[[nodiscard]] Result<std::string> WorkOpenPath();
// Whether `screen-work` is itself a regular file (links not followed).
[[nodiscard]] bool WorkOpened();
// Whether screen sharing is on now: `screen-on` exists (any kind of
// entry, links followed) and the lease does not switch "screen" off.
[[nodiscard]] bool Enabled();
// Whether the person declined at or after `t`: `screen-declined` is itself
// a regular file modified no earlier than `t` minus 100 ms.
[[nodiscard]] bool DeclinedSince(base::Time t);
// Whether the lease in `screen-once` switches `kind` ("screen" or "input")
// off at `now`. A missing lease switches nothing off; a damaged one
// switches both kinds off.
[[nodiscard]] bool leaseOff(std::string_view kind, base::Time now);
// The verdict of a lease file's content, modified at `mtime`, for `kind`
// at `now` (the pure part of leaseOff; the file is outside input).
[[nodiscard]] bool leaseOffContent(std::string_view content, base::Time mtime, std::string_view kind,
                                   base::Time now);
// The largest lease file read; a longer one counts as damaged.
inline constexpr size_t kLeaseMaxBytes = 4096;

// One capture: a decoded picture, or the encoded bytes a tool wrote.
struct picture {
  std::optional<image::Image> decoded{};
  std::string encoded{};
};

// One frame handed to the frame callback of `Stream::Run`.
struct Shot {
  std::string JPEG{};
  int W = 0;
  int H = 0;
  base::Time At{};
  base::Duration Took{0};
};

// The stream's capture source.
class grabber {
 public:
  virtual ~grabber() = default;
  // One capture, or its failure.
  [[nodiscard]] virtual Result<picture> grab(const Context& ctx) = 0;
  // Releases what the grabber holds.
  virtual void close() = 0;
};

// A paced stream of frames over one grabber.
class Stream {
 public:
  explicit Stream(std::unique_ptr<grabber> g) : grabber_(std::move(g)) {}
  ~Stream() { Close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  using Check = std::function<Result<>()>;
  using OnFrame = std::function<Result<>(const Shot&)>;
  // Captures at `fps` (clamped to 1..10) until `check` fails, sharing goes
  // off, a capture or `on_frame` fails, or `ctx` ends, and returns why. A
  // blank first frame ends it with ErrBlank. `on_frame` runs on the
  // calling thread, one frame at a time, in capture order.
  [[nodiscard]] Error Run(const Context& ctx, int fps, const Check& check, const OnFrame& on_frame);
  // Releases the grabber (once).
  void Close();

 private:
  std::unique_ptr<grabber> grabber_;
  bool closed_ = false;
};

// A stream over the machine's capture tools: ErrScreenOff while sharing is
// off, ErrNoTool when its temporary folder cannot be made.
[[nodiscard]] Result<std::unique_ptr<Stream>> OpenStream();

// One PNG picture of the screen, its longer side at most 1280 pixels.
[[nodiscard]] Result<std::string> Frame(const Context& ctx);

// The readiness code and sentence for a capture failure, or two empty
// strings when none applies.
[[nodiscard]] std::pair<std::string, std::string> Explain(const Error& err);

// Whether the machine's own capture is preferred to a screen host's.
[[nodiscard]] inline bool OwnCaptureFirst() { return false; }

// ---- the parts below are exposed for the package's tests and fuzzers ----

// Facts about the platform that decide the readiness explanation.
struct facts {
  std::string os{};
  bool wayland = false;
  bool graphical = false;
  bool gnome = false;
  bool gstreamer = false;
  bool pipewire = false;
  bool x11tool = false;
  bool silentCapture = false;
};
[[nodiscard]] facts gatherFacts();
[[nodiscard]] std::pair<std::string, std::string> explainWith(const Error& err, const facts& f);

// Whether `img` is of one colour at the 16 × 16 sample grid.
[[nodiscard]] bool blank(const image::Image& img);
// Box scaling to a longer side of at most `limit`, averaging 16-bit
// channels (single frames).
[[nodiscard]] image::Image shrink(const image::Image& img, int limit);
// The same with plain 8-bit means over the pixel buffer (stream frames).
[[nodiscard]] image::Image shrinkFast(const image::Image& img, int limit);
// The JPEG of a stream frame within the size budget where the three
// candidates allow.
[[nodiscard]] Result<Shot> encodeShot(const image::Image& img);
// The frame size budget.
inline constexpr size_t kShotBudget = 614400;

// The X11 display this process may use: DISPLAY when it has the shape of a
// display name, else empty.
[[nodiscard]] std::string x11Display();

// A capture program: its path and arguments.
struct tool {
  std::string bin{};
  std::vector<std::string> args{};
};
// The capture programs of this machine, in order of preference, writing
// `path` in the format its extension names.
[[nodiscard]] std::vector<tool> toolsFor(const std::string& path);

// The grabber over capture programs, writing `frame.jpg` in a private
// temporary folder; remembers the program that worked last.
class fileGrabber : public grabber {
 public:
  fileGrabber(std::string dir, std::vector<tool> tools);
  ~fileGrabber() override { close(); }
  [[nodiscard]] Result<picture> grab(const Context& ctx) override;
  void close() override;

 private:
  [[nodiscard]] Result<std::string> runTool(const Context& ctx, const tool& t);
  std::string dir_;
  std::string path_;
  std::vector<tool> tools_;
  int found_ = -1;
  bool closed_ = false;
};

}  // namespace qvl::screenshare
