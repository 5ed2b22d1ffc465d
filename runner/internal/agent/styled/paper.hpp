// `Paper`: an in-memory terminal for one turn or panel of the full-screen
// chat. Everything the turn would print (rendered model text, tool lines,
// the waiting line, with SGR styles) is written to it, and the chat's
// painter takes its finished lines at any time to wrap and draw them.
//
//   qvl::styled::Paper paper([&] { screen.MarkDirty(); });
//   (void)paper.Write("\x1b[1mtitle\x1b[0m\nworking\r\x1b[2Kdone\n");
//   for (const auto& line : paper.Snapshot()) Draw(*line);  // "title", "done"
//
// A CR does not erase at once: the line is replaced when the next visible
// character arrives, so a spinner that rewrites itself leaves one line.
// Operating-system commands (terminal marks among them) leave no trace, and
// every stored line carries its own style so it can be drawn alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/term.hpp"

namespace qvl::styled {

// A finished line of a paper; shared, never changed once made.
using Line = std::shared_ptr<const std::string>;

class Paper : public term::Writer {
 public:
  // `changed` runs after every write, outside the paper's lock.
  explicit Paper(std::function<void()> changed = nullptr) : changed_(std::move(changed)) {}

  // Feeds `data` through the paper's terminal parser; always reports all of
  // it written. An escape sequence cut by the end of `data` goes on in the
  // next write.
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;

  // True when nothing visible was written yet.
  [[nodiscard]] bool Blank() const;

  // The finished lines, and the current one (closed with a reset) when it
  // holds a visible character.
  [[nodiscard]] std::vector<Line> Snapshot() const;

  // `Snapshot` as plain strings.
  [[nodiscard]] std::vector<std::string> Text() const;

  // A number that changes with every write, so a drawer can tell whether
  // its copy of the lines is still current.
  [[nodiscard]] uint64_t Revision() const;

 private:
  void Byte(unsigned char b);
  void Csi(unsigned char final);
  void Restart();
  void Finish();

  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::string cur_;
  int cur_cols_ = 0;
  std::string style_;
  bool cr_ = false;
  int state_ = 0;
  uint64_t revision_ = 0;
  std::string seq_;
  bool seq_over_ = false;
  std::function<void()> changed_;
};

// True for a missing or blank paper.
[[nodiscard]] inline bool IsBlank(const Paper* p) { return p == nullptr || p->Blank(); }

}  // namespace qvl::styled
