// The terminal transcript store: one private folder (mode 0700) holding,
// per session, the raw output (<sid>.log, rotated to <sid>.log.1 past
// 8 MiB) and a compact JSON record (<sid>.json) of what ran, where, when
// and why it ended. The registry opens a transcript for every session and
// feeds it without ever waiting for the disk; the handlers read records,
// previews and tails back.
//
//   auto store = terminal::NewStore(dir);          // null store: no transcripts
//   (*store)->WithBuild("0.6.1");
//   (void)(*store)->SealOrphansExcept(base::Time::Now(), {});
//   terminal::Registry reg(ctx, {terminal::WithTranscripts(*store)});
//   auto rec = (*store)->Get(sid, scope);          // the record, with bytes and preview
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace qvl::terminal {

// The largest log file before it rotates: 8 MiB.
inline constexpr int64_t kLogLimit = 8388608;
// The chunks that wait for the disk at most.
inline constexpr size_t kDiskQueue = 1024;
// Output written while a chunk waits joins it up to this size.
inline constexpr size_t kDiskChunk = 65536;
// A delivered chunk this large waits as it is, shared with the viewers,
// rather than copied into the chunk before it.
inline constexpr size_t kDiskKeepShared = 16384;
// How long transcripts are kept, and the most they may take together.
inline constexpr base::Duration kKeepFor = std::chrono::hours(24 * 14);
inline constexpr int64_t kKeepBytes = int64_t{2} << 30;
// The message of a session without a transcript.
inline constexpr std::string_view kNoTranscript = "no transcript for this session";
// The reason of a record closed because its runner was found gone while
// its shell was nowhere to be seen: the shell may still come back.
inline constexpr std::string_view kRunnerLost = "runner-lost";

// The record of one session (<sid>.json).
struct Record {
  std::string SID{};
  std::string Scope{};
  std::string Cmd{};
  std::string Cwd{};
  std::string Thread{};
  std::string Agent{};
  base::Time Started{};
  base::Time Ended{};
  int64_t Bytes = 0;
  std::string Reason{};
  std::optional<int> Code{};
  std::string Preview{};
  int RunnerPid = 0;
  std::string Build{};
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};
[[nodiscard]] base::Json ToJSON(const Record& r);
// Reads a record; fails on anything that is not a record object.
[[nodiscard]] Result<Record> RecordFromJSON(std::string_view text);
// The record as the gone message shows it.
[[nodiscard]] GoneRecord GoneOf(const Record& r);

class Store;

// One open session's transcript.
class FileTranscript : public Transcript {
 public:
  FileTranscript(std::shared_ptr<Store> store, Record rec, int fd, int64_t size);
  ~FileTranscript() override;

  void Write(std::string_view data) override;
  void WriteShared(const std::shared_ptr<const std::string>& chunk) override;
  void NoteSize(uint16_t rows, uint16_t cols) override;
  void Close(base::Time at, std::string_view reason, std::optional<int> code) override;
  void Release() override;
  // Records the agent conversation that runs in the terminal.
  void NoteThread(std::string_view thread, std::string_view agent) override;

 private:
  friend class DiskWriter;
  // Output waiting for the disk: a delivered chunk kept as it is, or
  // small output gathered in a string of its own.
  struct Pending {
    std::shared_ptr<const std::string> shared{};
    std::string own{};
    [[nodiscard]] std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
  };
  void append(std::string_view chunk);
  void rotate();
  void finish();
  // Queues `data`, or keeps `shared` (which holds `data`) when given and
  // large enough to be worth a write of its own (lock held).
  void queueLocked(std::string_view data, const std::shared_ptr<const std::string>* shared);

  std::shared_ptr<Store> store_;
  std::mutex mu_;
  Record rec_;
  bool closed_ = false;
  // Whether the store's writer has this transcript waiting for its turn.
  bool queued_ = false;
  int64_t dropped_ = 0;
  // Output not written yet, oldest first: a vector, which holds nothing
  // while empty, since an idle terminal's transcript waits with none.
  std::vector<Pending> queue_;
  int fd_;
  int64_t size_;
  std::once_flag once_;
};

class DiskWriter;

// The transcript folder.
class Store : public TranscriptStore, public std::enable_shared_from_this<Store> {
 public:
  explicit Store(std::string dir);
  // Waits for the writer, which has nothing left to write by then.
  ~Store() override;

  // Sets the person's home folder (where agent conversations are found).
  Store& WithHome(std::string home);
  // Sets the build label written into new records.
  Store& WithBuild(std::string_view label);

  std::shared_ptr<Transcript> Open(const TranscriptStart& start) override;
  // Opens a transcript and hands out its full type.
  [[nodiscard]] std::shared_ptr<FileTranscript> OpenFile(const TranscriptStart& start);
  void Prune(base::Time now) override;
  [[nodiscard]] std::string Home() override;
  [[nodiscard]] bool Closed(std::string_view sid) override;

  // Ends the records whose runner is gone, except the sessions in `keep`
  // (every shell the holder still keeps, whichever runner's); the number
  // sealed.
  int SealOrphansExcept(base::Time now, const std::set<std::string>& keep);
  // The records of `scope` (all when empty), newest first.
  [[nodiscard]] std::vector<Record> Records(std::string_view scope);
  // One record, with its size and preview.
  [[nodiscard]] std::optional<Record> Get(std::string_view sid, std::string_view scope);
  // The preview of one session; "" when there is none.
  [[nodiscard]] std::string PreviewOf(std::string_view sid, std::string_view scope);
  // The last `n` bytes of the transcript.
  [[nodiscard]] Result<std::string> Tail(std::string_view sid, std::string_view scope, int64_t n);

  [[nodiscard]] const std::string& dir() const { return dir_; }
  // Writes a record through a temporary file and a rename (store lock
  // held by the caller or not needed).
  [[nodiscard]] Result<> writeRecord(const Record& rec);
  std::mutex mu;

 private:
  friend class FileTranscript;
  [[nodiscard]] std::optional<Record> readRecord(std::string_view sid);
  [[nodiscard]] std::string tailOf(std::string_view sid, int64_t n);
  [[nodiscard]] int64_t bytesOf(std::string_view sid);
  // Fills the size and preview; the tail the preview came from.
  std::string fill(Record& rec);
  // The conversation link of a record from its tail or the conversation
  // that started with it; whether one was found (store lock held).
  bool linkFromTail(Record& rec, std::string_view tail);
  // The link from the Claude Code conversation ids the whole transcript
  // names (store lock held).
  bool linkDeep(Record& rec);
  std::vector<Record> recordsLocked(std::string_view scope);
  void drop(const std::string& sid);

  std::string dir_;
  std::string build_;
  std::string home_;
  // The one writer of every open transcript's output.
  std::unique_ptr<DiskWriter> writer_;
};

// Opens the store at `dir` (created with mode 0700); null and no error for
// a folder name that is empty after trimming.
[[nodiscard]] Result<std::shared_ptr<Store>> NewStore(std::string_view dir);

// Whether `sid` names a transcript: not empty, its own last path element,
// no "/" and no backslash.
[[nodiscard]] bool usableSID(std::string_view sid);

// The gap marker for `n` dropped bytes.
[[nodiscard]] std::string gapMarker(int64_t n);
// The gap marker where output was lost while the runner restarted and how
// much is not known.
[[nodiscard]] std::string restartGapMarker();

// How much of the log's end lines it up with the output a session printed
// last (the holder's tail).
inline constexpr size_t kLineUpWindow = 4096;
inline constexpr size_t kSkipNotice = 512;
// What a log whose last bytes are `log_tail` lacks of `delivered`, the last
// output the previous runner received: the part of `delivered` after the
// last place the log's end appears in it (its last kLineUpWindow bytes, or
// failing that 64 bytes that end up to kSkipNotice bytes before its end, as
// when the runner's own notice ends it); all of it when the log is empty;
// the restart gap marker and all of it when nothing lines up.
[[nodiscard]] std::string catchUpFrom(std::string_view log_tail, std::string_view delivered);

}  // namespace qvl::terminal
