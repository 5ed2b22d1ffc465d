// Held shells: the runner's half of the shell holder. A new shell goes to
// the holder (started on demand from the runner's own executable) when one
// is configured, else it lives in the runner; a held shell is one more kind
// of `PtySession`, labelled with its terminal's id, the runner's listen
// address and the runner process itself, so that the next runner on the
// same address finds it again, and a runner of the same home on another
// address finds it once its own runner is gone.
//
//   terminal::UseHolder(exe);                  // unless QVL_PTYD=0
//   terminal::HolderOwner("127.0.0.1:7681");
//   auto sess = terminal::Spawn(program, args, folder, env);   // held, or in the runner
//   int back = terminal::AdoptHeld(registry);  // after a restart
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fifo.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/pty.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace qvl::terminal {

// Sets the program started with the argument "ptyd" as the holder; empty
// (the default): every shell lives in the runner.
void UseHolder(std::string exe);
// Sets the runner's listen address written into labels and compared with
// the labels found; empty: every label counts as this runner's.
void HolderOwner(std::string addr);
// Where the runner's log lines about the holder go (standard error when
// not set).
void HolderLog(std::function<void(std::string_view)> log);

// A shell that lives in the holder.
class Held : public PtySession, public Labeler, public Outliver {
 public:
  // `master` (-1 for none) is the shell's terminal as the holder passed
  // it: input and size changes go there directly. Output comes through
  // the holder until AskToRead's request is granted; from then on it is
  // read from the terminal here, one wake and one hop sooner, and sent on
  // to the holder for its ring once it has been passed on.
  Held(int fd, std::string hid, int pid, int master = -1);
  ~Held() override;

  Result<> Close() override;
  [[nodiscard]] std::optional<int> ExitCode() override;
  [[nodiscard]] int Pid() override { return pid_; }
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;
  [[nodiscard]] Result<> Resize(uint16_t rows, uint16_t cols) override;
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] Result<size_t> WriteNow(std::string_view data) override;
  // Readable when the holder's connection or, once reading it here, the
  // terminal has output (or a forward waiting for room may go on).
  [[nodiscard]] int OutputFD() override { return ep_ >= 0 ? ep_ : fd(); }
  [[nodiscard]] Result<size_t> ReadNow(char* buf, size_t n) override;
  void Label(std::string_view label) override;
  void Disconnect() override;
  [[nodiscard]] const std::string& hid() const { return hid_; }
  // Asks the holder to let this runner read the terminal itself; nothing
  // changes until the holder says so, after the output it had not sent.
  void AskToRead();

 private:
  // The terminal's output as far as it is there now, once reading it here
  // was granted; 0 when there is none.
  Result<size_t> readTerminal(char* buf, size_t n);
  // Sends the holder what the pipe holds as far as the connection takes it
  // now (with wmu_ held): true once all of it went (with `current_only`,
  // once the frame under way went), false when the connection is full.
  Result<bool> pushForward(int f, bool current_only);
  // pushForward when wmu_ is free, and waiting for room when it is full.
  void flushForward();
  // Leaves the terminal unwatched while the pipe waits to be emptied.
  void pauseTerminal(bool pause);
  // Stops reading the terminal here; with `leave`, the holder is told once
  // all that was read went to it.
  void stopReading(bool leave);
  // Asks the holder for the terminal again after it was left to it.
  void askAgain();
  void closePipes();
  // Waits until OutputFD is readable, at most `limit` (negative: no end);
  // false when the time ran out.
  bool waitOutput(std::chrono::milliseconds limit);
  void watch(int fd, uint32_t events, int op);
  bool takeBack();
  int fd();
  std::shared_ptr<proc::Pty> master();
  // Lets the terminal go (the shell ended, or is no longer this runner's).
  void dropMaster();
  // A typing result on the terminal as the holder's path would give it.
  static Result<size_t> typed(const Result<size_t>& r, size_t n);
  // Sends one frame within `limit` while holding wmu_; a frame cut short
  // by the limit spoils the connection, which is then shut so that the
  // shell is taken back on a fresh one.
  Result<> sendWithin(char kind, std::string_view payload, std::chrono::milliseconds limit);
  // Sends the rest of `frame` from byte `done` on descriptor `f`, within
  // `limit` of no progress.
  Result<> finishFrame(int f, const std::string& frame, size_t done, std::chrono::milliseconds limit);

  // The connection's writer lock. The reader never waits for it: when a
  // writer has it while output read here waits in the pipe for the holder,
  // the reader leaves and asks for a wake, and the writer, letting go,
  // makes the wait set readable through `wake`, so that the reader comes
  // back for it (and watches the terminal again) instead of waiting for
  // output that cannot come while the terminal is not watched.
  class WriterLock {
   public:
    void lock() { mu_.lock(); }
    bool try_lock() { return mu_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
      return mu_.try_lock_for(d);
    }
    void unlock();
    // try_lock; when it is taken, the one who has it wakes the reader as
    // it lets go.
    bool TryLockOrWake();
    // Takes a wake sent by a writer that let go, so the wait set is quiet
    // again.
    void TakeWake();
   private:
    std::timed_mutex mu_;
    std::atomic<bool> wanted_{false};
    // A wake was sent and not taken yet.
    std::atomic<bool> woken_{false};

   public:
    // An eventfd in the wait set (-1: none); after the flags, in the room
    // they leave.
    int wake = -1;
  };

  // The head of the data frame under way to the holder: its five bytes and
  // how many there are (0 or 5).
  class FrameHead {
   public:
    void clear() { n_ = 0; }
    void resize(size_t n) { n_ = static_cast<uint8_t>(n); }
    [[nodiscard]] size_t size() const { return n_; }
    [[nodiscard]] const char* data() const { return b_; }
    char& operator[](size_t i) { return b_[i]; }

   private:
    char b_[5] = {};
    uint8_t n_ = 0;
  };

  // A held shell's record is kept for as long as the shell lives: its
  // fields are laid out so that nothing pads them, which keeps it in the
  // allocator's 384 bytes.
  WriterLock wmu_;
  std::mutex mu_;
  // Raised once the holder reported the end, or the connection was lost
  // for good; shared with the check that makes sure a closed shell ends.
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<proc::Pty> master_;
  std::string hid_;
  std::string rbuf_;
  // What ReadNow took from the socket: an unfinished frame, and whole
  // frames not read yet.
  std::string inbuf_;
  // Where in inbuf_ what is not taken yet starts.
  size_t inAt_ = 0;
  base::Fifo<ptydwire::Frame> frames_;
  // The reader's own: output read here not yet sent to the holder (what is
  // in the pipe the terminal's output is taken into, whose read end is the
  // holder's too, and what of the data frame under way is left, under
  // wmu_), and how much was read here since the holder last had a turn.
  size_t direct_ = 0;
  std::atomic<size_t> inPipe_{0};
  size_t fwdLeft_ = 0;
  // How long a blocking Read waits for the holder, in ms (-1: without end).
  std::atomic<int64_t> readLimitMs_{-1};
  std::optional<int> code_;
  int fd_;
  int pid_;
  // The reader's wait set over the connection and the terminal, and the
  // terminal it reads when reading it here.
  int ep_ = -1;
  int readFd_ = -1;
  // The pipe the terminal's output is taken into and the one its copy
  // comes out of.
  int pipeR_ = -1;
  int pipeW_ = -1;
  int teeR_ = -1;
  int teeW_ = -1;
  int retaken_ = 0;
  std::once_flag closed_;
  FrameHead fwdHead_;
  uint8_t fwdHeadDone_ = 0;
  bool exited_ = false;
  // Whether the terminal is read here.
  std::atomic<bool> reads_{false};
  bool waitOut_ = false;
  bool paused_ = false;
  std::atomic<bool> leaving_{false};
  std::atomic<bool> asked_{false};
  bool gone_ = false;
};

// Starts a shell: in the holder when one is set and answers, else in the
// runner (with a log line saying why).
[[nodiscard]] Result<std::unique_ptr<PtySession>> Spawn(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& folder,
                                                        const std::optional<std::vector<std::string>>& env);
// The session ids of every shell the holder keeps, whichever runner's:
// their records are not the records of lost sessions.
[[nodiscard]] std::set<std::string> HeldSIDs();
// Brings this runner's shells in the holder back into `reg` (those
// labelled on this address); how many. A shell another live runner holds
// is left to it.
int AdoptHeld(Registry& reg);

// How long a shell whose runner is gone is left for that runner to come
// back on its own address before another runner of the home takes it.
inline constexpr base::Duration kOrphanGrace = std::chrono::seconds(20);

// Looks for shells that no runner holds: labelled by a runner of another
// address that is gone (not running any more), and seen so, with the same
// label, for at least the grace. Each such shell is brought into `reg`
// and labelled as this runner's, so that no shell runs on unseen after its
// runner was killed and started again elsewhere, or never again.
class OrphanLook {
 public:
  explicit OrphanLook(base::Duration grace) : grace_(grace) {}
  // One look at `now`; the number of shells taken in.
  int Look(Registry& reg, base::Time now);

 private:
  struct Seen {
    std::string owner;
    base::Time since;
  };
  base::Duration grace_;
  std::map<std::string, Seen, std::less<>> seen_;
};

// Looks every `every` until `ctx` ends.
void WatchOrphans(const Context& ctx, Registry& reg, base::Duration grace, base::Duration every);
// The label of a live terminal: compact JSON with its id, scope, command,
// folder, desk, conversation, start and the owner address.
[[nodiscard]] std::string labelOf(const Live& l);

}  // namespace qvl::terminal
