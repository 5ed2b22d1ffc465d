// The run watch: a small process beside the runner that ends what the
// runner's background work left running once the runner is gone, however
// it went (SIGKILL, a crash, an exec into a new build), within moments and
// without waiting for a next start.
//
// The runner's executable becomes the watch when started with the single
// argument "runwatch". The runner holds one end of a socket pair, the
// watch reads the other as its standard input, and the runner tells it,
// one line each, when a piece of work begins (with the environment entry
// every process of that work carries), each process group the work starts,
// and when the work has ended. The kernel closes the runner's end when the
// runner dies; the watch then reads the end of its input, ends every group
// and every marked process of the work still open, and leaves. No process
// keeps the runner's end open: it is close-on-exec, so neither the runner's
// children nor the image an upgrade execs into have it.
//
//   auto watch = std::make_shared<runwatch::Watch>(runner_exe);
//   watch->Begin("run-ABC", "QVL_RUN_ID=run-ABC");   // starts the watch on first use
//   watch->Group("run-ABC", *proc::MarkGroup(agent_pid));
//   ...
//   watch->End("run-ABC");                           // the runner ended it itself
//   // ~Watch: the watch sees the end with nothing open and leaves
//
// Why not the shell holder: the holder is meant to outlive the runner and
// its upgrades and may be an older build than the runner it serves; the
// work of a run lives and dies with the runner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::runwatch {

// The argument that turns the runner's executable into the watch.
inline constexpr std::string_view kModeWord = "runwatch";
// The longest line the watch reads; a longer one is skipped whole.
inline constexpr size_t kMaxLine = 1024;
// The most pieces of work the watch keeps open; a Begin past it is
// ignored (the runner holds far fewer runs at once).
inline constexpr size_t kMaxOpen = 4096;
// The most process groups kept for one piece of work; a later one is
// ignored (its processes still carry the work's mark).
inline constexpr size_t kMaxGroups = 64;

// One line of the runner to the watch.
struct Note {
  enum class Kind { kBegin, kGroup, kEnd };
  Kind kind = Kind::kBegin;
  // The piece of work (a run id): 1 to 128 bytes, no blank or control byte.
  std::string key;
  // kBegin: the environment entry "NAME=value" its processes carry (1 to
  // 256 bytes, no blank or control byte, with a "=" after a name).
  std::string entry;
  // kGroup: the group as recorded when its leader started.
  proc::GroupMark group;
};

// The line of `n`, line feed included.
[[nodiscard]] std::string Format(const Note& n);
// Reads one line (without its line feed): "B <key> <entry>",
// "G <key> <pgid> <start ticks> <boot id>" or "E <key>". Anything else is
// an error.
[[nodiscard]] Result<Note> Parse(std::string_view line);

// What the watch keeps: the pieces of work still open.
class Book {
 public:
  // Applies one note: a Begin opens the work (again: no change), a Group
  // adds to an open one, an End closes it.
  void Apply(const Note& n);
  // Feeds bytes as they come; complete lines are parsed and applied, bad
  // ones skipped, a line past kMaxLine dropped whole.
  void Feed(std::string_view bytes);
  // Ends every process of the open work: each recorded group that is still
  // the same one, then every process carrying the work's entry. Returns
  // how many processes were signalled.
  int EndOpen();
  // The keys of the open work, in order.
  [[nodiscard]] std::vector<std::string> Open() const;

 private:
  struct Work {
    std::string entry;
    std::vector<proc::GroupMark> groups;
  };
  std::map<std::string, Work, std::less<>> open_;
  std::string pending_;
  bool skipping_ = false;
};

// The watch's own entry: reads notes from descriptor `fd` until its end
// (or a read error), then ends what is open. Returns the exit code, 0.
int Main(int fd);

// The runner's side: starts the watch from `exe` on first use and tells
// it every note; a watch that went away is started again and told what is
// open. Safe to call from several threads. Without an executable nothing
// is started and every call does nothing.
class Watch {
 public:
  explicit Watch(std::string exe);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Begin(std::string_view key, std::string_view entry);
  void Group(std::string_view key, const proc::GroupMark& group);
  void End(std::string_view key);
  // The watch process's id; 0 while none runs.
  [[nodiscard]] pid_t Pid();

 private:
  // Sends `line`, starting the watch (and replaying the open work) when
  // none is there or the last one went; with mu_ held.
  void sendLocked(const std::string& line);
  Result<> startLocked();
  void stopLocked();

  std::mutex mu_;
  std::string exe_;
  int fd_ = -1;
  std::optional<proc::Child> child_;
  // What is open, as it would be replayed to a new watch.
  std::map<std::string, std::vector<std::string>, std::less<>> open_;
};

}  // namespace qvl::runwatch
