// The conversation transcript: one file of JSON lines per conversation in
// ~/.quorvel/qvlcode, one record per line, appended as the conversation goes.
// It is what brings a conversation back later (the list of earlier ones,
// resume, the tree of turns), and the machine journal gets one line that
// points at it, never its text.
//
//   auto t = qvl::transcript::Transcript::Open(folder, base::Time::Now(), prompt);
//   if (t) (*t)->Write("user", "", prompt, "");
//   (*t)->Write("tool_call", "read_file", "", R"({"path":"a.go"})");
//
// Records are {"at","kind","name","text","args"}, empty fields left out and
// `args` embedded as JSON. Every write is one whole line in one write(2).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/event.hpp"

namespace qvl::transcript {

// The transcripts folder: ~/.quorvel/qvlcode.
[[nodiscard]] Result<std::string> TranscriptHome();

// The file-name slug of a prompt: lower-case ASCII letters and digits, runs
// of anything else as one "-", about 40 bytes, "turn" when nothing is left.
[[nodiscard]] std::string Slug(std::string_view text);

// One open transcript file.
class Transcript {
 public:
  // Creates `folder` (0700) and a new file named by the local start time
  // and the prompt's slug (0600, never overwriting: "-1" .. "-51" when
  // taken).
  [[nodiscard]] static Result<std::unique_ptr<Transcript>> Open(const std::string& folder, base::Time start,
                                                                std::string_view prompt);
  // Opens an existing transcript to append to it.
  [[nodiscard]] static Result<std::unique_ptr<Transcript>> Reopen(const std::string& path);

  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Appends one record; `args` is raw JSON (text that is not JSON is kept
  // as a JSON string). Ignored after `Close`; failures are silent.
  void Write(std::string_view kind, std::string_view name, std::string_view text, std::string_view args);
  // Closes the file; later writes are ignored.
  [[nodiscard]] Result<> Close();

  [[nodiscard]] const std::string& Path() const { return path_; }
  // The file name without ".jsonl".
  [[nodiscard]] std::string ID() const;

 private:
  Transcript(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
};

// The id of a possibly missing transcript ("" for none).
[[nodiscard]] inline std::string IDOf(const Transcript* t) { return t == nullptr ? "" : t->ID(); }

// The journal line that points at a conversation's transcript.
[[nodiscard]] journal::Event HeaderEvent(base::Time start, std::string_view prompt, std::string_view root,
                                         std::string_view path);

}  // namespace qvl::transcript
