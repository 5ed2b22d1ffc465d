// The least of a Docker Engine client: its REST API over the engine's unix
// socket, without the docker command-line program. Listings, a container's
// log, start/stop/restart, removal of an image or a volume, and the disk
// use of volumes.
//
//   auto engine = std::make_shared<docker::Client>(docker::SocketPath(), std::chrono::seconds(10));
//   auto list = engine->Containers(ctx);
//   if (!list && qvl::Is(list.error(), docker::ErrEngineUnavailable)) { /* no engine running */ }
//
// Every failure to reach the engine (no socket, a refused dial, a broken
// connection) wraps ErrEngineUnavailable; an answer the engine did give
// never does. Ids and names always go into the engine's path escaped as one
// segment, so "../" or "?" in one never changes which path the engine sees.
// One Client is safe to share between threads: it keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {
class Json;
}  // namespace qvl::base

namespace qvl::docker {

// No engine could be reached.
inline constexpr Sentinel ErrEngineUnavailable{"docker daemon unavailable"};

// One published port of a container.
struct Port {
  int64_t Host = 0;       // the port on this machine
  int64_t Container = 0;  // the port inside the container
  std::string Proto{};    // "tcp", "udp", ...
};

struct Container {
  std::string ID{};  // the engine's id cut to 12 characters
  std::string Name{};  // the first name without its leading "/"
  std::string Image{}, State{}, Status{};
  std::vector<Port> Ports{};  // published ports only, each once
  base::Time CreatedAt{};     // the zero time when the engine gave none
};

struct Image {
  std::string ID{};  // without "sha256:", cut to 12 characters
  std::vector<std::string> Tags{};
  bool Dangling = false;  // no tag left
  int64_t Size = 0;
  int64_t InUse = 0;  // containers using it, as the engine counts
  base::Time CreatedAt{};
};

struct Volume {
  std::string Name{}, Driver{}, Mountpoint{};
  bool Anonymous = false;
  base::Time CreatedAt{};
};

struct VolumeUsage {
  int64_t Size = 0;
  int64_t RefCount = 0;
};

// The engine's disk-use report of its volumes, by volume name.
struct Usage {
  std::map<std::string, VolumeUsage> Volumes{};
};

// The engine's own description: its version and API version, the platform
// name, the operating system it runs on, its processors and memory.
struct EngineInfo {
  std::string Version{};
  std::string APIVersion{};
  std::string Platform{};
  std::string OperatingSystem{};
  int64_t CPUs = 0;
  int64_t MemoryBytes = 0;
};
[[nodiscard]] base::Json ToJSON(const EngineInfo& e);

// A container with all its labels.
struct LabeledContainer {
  std::string ID{};    // the engine's full id
  std::string Name{};  // the first name without its leading "/"
  std::string Image{}, State{};
  std::map<std::string, std::string> Labels{};
  base::Time CreatedAt{};  // the zero time when the engine gave none
};

// One reading of a container's memory in use and processor share.
struct ContainerStats {
  int64_t MemoryBytes = 0;
  double CPUPercent = 0;
};

// The records as the runner writes them: times in RFC 3339 (UTC), lists
// and maps never null.
[[nodiscard]] base::Json ToJSON(const Port& p);
[[nodiscard]] base::Json ToJSON(const Container& c);
[[nodiscard]] base::Json ToJSON(const Image& i);
[[nodiscard]] base::Json ToJSON(const Volume& v);
[[nodiscard]] base::Json ToJSON(const Usage& u);

// One progress object of an image pull as the engine streams it.
struct PullProgress {
  std::string Status{};
  std::string Layer{};  // the object's id
  int64_t Current = 0;
  int64_t Total = 0;
};

using PullCallback = std::function<void(const PullProgress&)>;

struct PortMap {
  std::string HostIP{};
  int64_t Host = 0;
  int64_t Container = 0;  // a tcp port inside the container
};

struct VolumeMount {
  std::string Name{};
  std::string ContainerPath{};
};

struct Mount {
  std::string HostPath{};
  std::string ContainerPath{};
  bool Writable = false;
};

// What a container is made from; every field left empty or zero is not
// sent.
struct RunSpec {
  std::string Name{}, Image{};
  std::vector<std::string> Cmd{};
  std::map<std::string, std::string> Env{};
  std::vector<PortMap> Ports{};
  std::string Restart{};  // restart policy name
  std::vector<VolumeMount> Volumes{};
  std::vector<Mount> Mounts{};
  std::string Network{};  // "bridge" or "none"
  std::string WorkingDir{};
  int64_t MemoryBytes = 0;
  int64_t NanoCPUs = 0;
  bool GPU = false;  // every GPU of the machine
  std::map<std::string, std::string> Labels{};
  int64_t PidsLimit = 0;  // the most processes inside
  int64_t ShmBytes = 0;   // the size of /dev/shm
  std::vector<std::string> CapDrop{};      // capabilities taken away ("ALL")
  std::vector<std::string> SecurityOpt{};  // "no-new-privileges", ...
  bool Init = false;  // the engine's init as process 1
  std::string Hostname{};
};

// The body the engine's create call is sent for `spec`.
[[nodiscard]] base::Json CreateBody(const RunSpec& spec);

// A run-once container's end.
struct RunResult {
  int64_t ExitCode = 0;
  std::string Output{};
};

// The most of one pull progress object; a longer line ends the pull as an
// unreadable stream.
inline constexpr size_t kPullLineLimit = size_t{1} << 20;
// Lines of output a run-once container gives back.
inline constexpr int64_t kRunOnceTail = 400;

// A stream of newline-ended JSON objects, read as it arrives: each whole
// object goes to the stream's own reader, blank lines are passed over; an
// object longer than the stream's limit, one that does not decode or is not
// an object, and the first failure of the reader end the stream for good:
// after it every Feed returns that failure.
class JsonLineStream {
 public:
  [[nodiscard]] Result<> Feed(std::string_view chunk);
  // The end of the stream: what is left in the buffer is the last object.
  [[nodiscard]] Result<> Finish();

 protected:
  // `broke` starts every failure of the stream itself ("docker: unreadable
  // pull stream"); `too_long` is the whole failure of a line over `limit`.
  JsonLineStream(size_t limit, std::string broke, std::string too_long)
      : lines_(limit), broke_(std::move(broke)), too_long_(std::move(too_long)) {}
  JsonLineStream(const JsonLineStream&) = delete;
  JsonLineStream& operator=(const JsonLineStream&) = delete;
  ~JsonLineStream() = default;

 private:
  // One object of the stream.
  [[nodiscard]] virtual Result<> object(const base::Json& o) = 0;
  [[nodiscard]] Result<> line(std::string_view text);
  base::LineReader lines_;
  std::string broke_;
  std::string too_long_;
  std::optional<Error> failed_;
};

// Reads the engine's pull stream as it arrives: JSON objects one a line.
// Each object goes to the callback; an object with an error ends the pull
// with "docker: " and the error; a line that does not decode, or is longer
// than kPullLineLimit, ends it with "docker: unreadable pull stream: ...".
// After the first failure every Feed returns that failure.
class PullStream final : public JsonLineStream {
 public:
  explicit PullStream(PullCallback cb)
      : JsonLineStream(kPullLineLimit, "docker: unreadable pull stream",
                       "docker: unreadable pull stream: a progress line longer than 1 MiB"),
        cb_(std::move(cb)) {}

 private:
  [[nodiscard]] Result<> object(const base::Json& o) override;
  PullCallback cb_;
};

// The most of one build output object, and the output lines a failed
// build names in its error.
inline constexpr size_t kBuildLineLimit = size_t{1} << 20;
inline constexpr size_t kBuildKeptLines = 5;

// Called with each non-empty line of a build's output.
using BuildCallback = std::function<void(std::string_view line)>;

// Reads the engine's build stream as it arrives: JSON objects {stream,
// error} one a line. Each non-empty output line, trimmed, goes to the
// callback, and the last five are kept; an object with an error ends the
// build with "docker build: <error> (<the kept lines joined by " | ">)"; a
// line that does not decode, or is longer than kBuildLineLimit, ends it with
// "docker: build stream broke: ...". After the first failure every Feed
// returns that failure.
class BuildStream final : public JsonLineStream {
 public:
  explicit BuildStream(BuildCallback cb)
      : JsonLineStream(kBuildLineLimit, "docker: build stream broke",
                       "docker: build stream broke: an output object longer than 1 MiB"),
        cb_(std::move(cb)) {}
  // The last output lines, oldest first.
  [[nodiscard]] const std::vector<std::string>& Kept() const { return kept_; }

 private:
  [[nodiscard]] Result<> object(const base::Json& o) override;
  BuildCallback cb_;
  std::vector<std::string> kept_;
};

// The most of a container log's text that is kept: its newest 1 MiB.
inline constexpr size_t kLogLimit = size_t{1} << 20;
// Log lines asked for when the caller asks for none.
inline constexpr int64_t kDefaultTail = 200;

// The engine's framed stream taken apart as it arrives: each frame is an
// 8-byte header (stream number 0 to 2, three zero bytes, the payload's
// length big-endian) and its payload. Eight bytes that are not a header
// are passed on as data; with `rest_is_text` they mean the stream is not
// framed at all (a container with a terminal) and all that follows is
// passed on as it is, else reading goes on with the next header.
class FrameReader {
 public:
  using Sink = std::function<Result<>(std::string_view)>;
  explicit FrameReader(bool rest_is_text) : rest_is_text_(rest_is_text) {}
  // Passes the payload bytes of `chunk` on; the sink's failure ends it.
  [[nodiscard]] Result<> Feed(std::string_view chunk, const Sink& sink);
  // The bytes of a header the stream has ended inside so far.
  [[nodiscard]] std::string_view PendingHeader() const { return {head_, have_}; }

 private:
  bool rest_is_text_;
  bool verbatim_ = false;
  char head_[8]{};
  size_t have_ = 0;         // bytes of the current header read so far
  uint64_t remaining_ = 0;  // payload bytes left in the current frame
};

// Reads a container log's framed stream as it arrives and keeps the newest
// `limit` bytes of its text, so the end of a long log is what comes back
// and memory stays at the limit however much the engine sends. The framing
// is taken apart as Demux does, before anything is cut, so a frame whose
// start was dropped never leaves its header behind as text. When older
// text was dropped inside a line, the kept text starts after that line's
// end (unless the kept text is that one line).
class LogTail {
 public:
  explicit LogTail(size_t limit = kLogLimit) : limit_(limit) {}
  void Feed(std::string_view chunk);
  // The end of the stream: the text kept, oldest first. A header cut short
  // counts as text, as in Demux.
  [[nodiscard]] std::string Finish();

 private:
  void keep(std::string_view text);
  size_t limit_;
  // The text, grown up to the limit and then written in a circle: the
  // oldest byte is at start_.
  std::string buf_;
  size_t start_ = 0;
  bool dropped_ = false;
  char before_ = '\n';  // the newest byte dropped
  FrameReader frames_{true};
};

// The end of a command run inside a container.
struct ExecResult {
  int64_t ExitCode = 0;
  std::string Output{};  // standard output and error together, in stream order
  // The exec's state could not be read: the output is still given, with an
  // exit code of 0.
  std::optional<Error> StateError{};
};

// The most of an exec's raw output stream that `Exec` keeps.
inline constexpr size_t kExecLimit = size_t{1} << 20;

// Takes the engine's framed output stream apart as it arrives (FrameReader:
// eight bytes that are not a header are passed on as data, and reading
// goes on with the next header).
class DemuxStream {
 public:
  using Sink = std::function<Result<>(std::string_view)>;
  explicit DemuxStream(Sink sink) : sink_(std::move(sink)) {}
  // Passes the payload bytes of `chunk` on; the sink's failure ends it.
  [[nodiscard]] Result<> Feed(std::string_view chunk);
  // The end of the stream: a header cut short is an error; a payload cut
  // short ends with what arrived of it.
  [[nodiscard]] Result<> Finish() const;

 private:
  Sink sink_;
  FrameReader frames_{false};
};

class Client {
 public:
  // A client over the unix socket `socket` ("" means the machine has no
  // engine); `limit` bounds each short call, streams have none.
  Client(std::string socket, base::Duration limit);

  // The socket path.
  [[nodiscard]] const std::string& Socket() const { return socket_; }

  // Every container, running or not, in the engine's order.
  [[nodiscard]] Result<std::vector<Container>> Containers(const Context& ctx) const;
  // The last `tail` lines (200 when `tail` is 0 or less) of the container's
  // output and error output in stream order, the engine's framing removed:
  // the newest kLogLimit bytes of that text when it is longer (LogTail).
  [[nodiscard]] Result<std::string> Logs(const Context& ctx, std::string_view id, int64_t tail) const;
  // "start", "stop" or "restart" of a container; any other word fails
  // before a request is sent. 304 (already in that state) is success.
  [[nodiscard]] Result<> Act(const Context& ctx, std::string_view id, std::string_view action) const;
  [[nodiscard]] Result<std::vector<Image>> Images(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<Volume>> Volumes(const Context& ctx) const;
  // The disk use of volumes; the engine is slow at it, so it runs without
  // the short-call limit, under its own 120 s deadline.
  [[nodiscard]] Result<docker::Usage> Usage(const Context& ctx) const;
  [[nodiscard]] Result<> RemoveImage(const Context& ctx, std::string_view id) const;
  [[nodiscard]] Result<> RemoveVolume(const Context& ctx, std::string_view name) const;

  // The engine's description (its version and system reports).
  [[nodiscard]] Result<EngineInfo> Info(const Context& ctx) const;
  // Every container, running or not, that carries the label `label`, with
  // all its labels.
  [[nodiscard]] Result<std::vector<LabeledContainer>> ListLabeled(const Context& ctx, std::string_view label) const;
  // One reading of the container's memory and processor use.
  [[nodiscard]] Result<ContainerStats> Stats(const Context& ctx, std::string_view id) const;

  // The first container whose name is exactly `name`, and whether there is
  // one; a failed listing is the error.
  [[nodiscard]] Result<std::pair<Container, bool>> FindByName(const Context& ctx, std::string_view name) const;
  // Whether the engine has the image `ref`.
  [[nodiscard]] Result<bool> HasImage(const Context& ctx, std::string_view ref) const;
  // Pulls `ref` (name and tag split at the last ":" after the last "/"),
  // reading the engine's progress to its end; `cb` may be empty. Bounded
  // only by `ctx`.
  [[nodiscard]] Result<> PullImage(const Context& ctx, std::string_view ref, const PullCallback& cb) const;
  // Deletes a container and its anonymous volumes; 404 is success.
  [[nodiscard]] Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) const;
  // Creates the container and starts it; its full id. A container whose
  // start fails stays, for the caller to remove.
  [[nodiscard]] Result<std::string> Run(const Context& ctx, const RunSpec& spec) const;
  // Starts a created container; one already running is success.
  [[nodiscard]] Result<> Start(const Context& ctx, std::string_view id) const;
  // Makes the bridge network `name` when the engine has none of that name;
  // its containers reach the outside but not each other.
  [[nodiscard]] Result<> EnsureNetwork(const Context& ctx, std::string_view name) const;
  // Builds the image `tag` from `context_tar` (an uncompressed tar of the
  // build context), reading the engine's output to its end; `cb` (may be
  // empty) sees each output line. Bounded only by `ctx`.
  [[nodiscard]] Result<> Build(const Context& ctx, std::string_view tag, const std::string& context_tar,
                               const BuildCallback& cb) const;
  // Creates and starts the container, waits for its end and reads the last
  // kRunOnceTail lines of its output (at most kLogLimit). The container is
  // removed by force in every case. A failed read of the output comes back
  // as `read_error` beside the exit code.
  struct OnceResult {
    RunResult run;
    std::optional<Error> read_error;
  };
  [[nodiscard]] Result<OnceResult> RunOnce(const Context& ctx, const RunSpec& spec) const;
  // Runs `cmd` inside the running container `id` and waits for its end:
  // its exit code and at most kExecLimit of its raw output, demultiplexed.
  [[nodiscard]] Result<ExecResult> Exec(const Context& ctx, std::string_view id,
                                        const std::vector<std::string>& cmd) const;
  // Runs `cmd` inside the container `id` with its standard output alone
  // streamed to `sink` as it arrives (nothing is held beyond one chunk), so
  // that a large output such as a database dump passes through as it is.
  [[nodiscard]] Result<> ExecStream(const Context& ctx, std::string_view id, const std::vector<std::string>& cmd,
                                    const DemuxStream::Sink& sink) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // One request; `max_body` bounds what is kept of the answer, `long_call`
  // drops the short-call limit.
  [[nodiscard]] Result<Answer> call(const Context& ctx, std::string_view method, const std::string& path,
                                    size_t max_body, bool long_call, const std::string& json_body = {},
                                    const std::function<bool(std::string_view)>& stream = {},
                                    std::string_view content_type = "application/json") const;
  // A POST whose answer streams into `feed` as it arrives; it fails with
  // the first failure of `feed`, else of the call, else of the engine (any
  // answer but 200).
  [[nodiscard]] Result<> streamPost(const Context& ctx, const std::string& path, const std::string& body,
                                    const std::function<Result<>(std::string_view)>& feed,
                                    std::string_view content_type = "application/json") const;
  [[nodiscard]] Result<> remove(const Context& ctx, const std::string& path) const;
  // Makes an exec of `cmd` in the container `id`, standard error attached
  // or not; the exec's id as one path segment.
  [[nodiscard]] Result<std::string> createExec(const Context& ctx, std::string_view id,
                                               const std::vector<std::string>& cmd, bool with_stderr) const;
  // Creates the container of `spec` (not started) and answers its id.
  [[nodiscard]] Result<std::string> create(const Context& ctx, const RunSpec& spec) const;

  std::string socket_;
  base::Duration limit_;
};

// ---- readers of the engine's answers (outside input; each bounded) ----

// The error of an answer with a status the operation does not accept:
// "docker: " and the body's `message`, else the body's text trimmed (at
// most 8192 bytes of it are looked at).
[[nodiscard]] Error DaemonError(std::string_view body);
// The container, image and volume lists, and the usage report, as the
// engine writes them.
[[nodiscard]] Result<std::vector<Container>> ParseContainers(std::string_view body);
[[nodiscard]] Result<std::vector<Image>> ParseImages(std::string_view body);
[[nodiscard]] Result<std::vector<Volume>> ParseVolumes(std::string_view body);
[[nodiscard]] Result<docker::Usage> ParseUsage(std::string_view body);
// The engine's description from its version and system answers.
[[nodiscard]] Result<EngineInfo> ParseEngineInfo(std::string_view version_body, std::string_view info_body);
// The labelled container list.
[[nodiscard]] Result<std::vector<LabeledContainer>> ParseLabeled(std::string_view body);
// One stats answer: memory in use (without the page cache the kernel can
// drop) and the processor share since the previous reading, as a percentage
// of one processor times the processors online.
[[nodiscard]] Result<ContainerStats> ParseStats(std::string_view body);
// The id of a create answer; the exit code of a wait answer.
[[nodiscard]] Result<std::string> ParseCreated(std::string_view body);
[[nodiscard]] Result<int64_t> ParseWait(std::string_view body);
// A container log without its stream framing: each frame's payload in
// order; a stream that is not framed (a container with a terminal) comes
// back as it is; a frame cut short contributes what arrived.
[[nodiscard]] std::string Demux(std::string_view raw);

}  // namespace qvl::docker
