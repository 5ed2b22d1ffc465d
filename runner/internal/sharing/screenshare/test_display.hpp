// A virtual X11 display for tests: Xvfb on a display number it picks
// itself, ended when the object goes. `retro` draws the classic weave on
// the root window, so a capture is not of one colour; without it the
// screen is black.
//
//   qvl::screenshare::TestDisplay x({.retro = true});
//   if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
//   env.Set("DISPLAY", x.name());
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::screenshare {

class TestDisplay {
 public:
  struct Options {
    bool retro = false;
    std::string size = "640x480x24";
  };
  explicit TestDisplay(Options o) {
    auto bin = proc::LookPath("Xvfb");
    if (!bin) return;
    proc::Command cmd{.argv = {*bin, "-displayfd", "1", "-screen", "0", o.size, "-nolisten", "tcp", "-noreset"}};
    if (o.retro) cmd.argv.push_back("-retro");
    proc::StartOptions opts;
    opts.stdout_mode = proc::Stdio::kPipe;
    auto child = proc::Start(Context::Background(), cmd, opts);
    if (!child) return;
    child_.emplace(std::move(*child));
    // Xvfb writes its display number once it accepts connections.
    std::string got;
    while (got.find('\n') == std::string::npos) {
      auto chunk = child_->ReadStdout(64);
      if (!chunk || chunk->empty()) break;
      got += *chunk;
    }
    const std::string n = base::TrimSpace(got);
    if (!n.empty()) name_ = ":" + n;
  }
  ~TestDisplay() {
    if (child_) {
      (void)child_->Signal(SIGTERM);
      (void)child_->Wait();
    }
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  [[nodiscard]] bool ok() const { return !name_.empty(); }
  // The display name, such as ":3".
  [[nodiscard]] const std::string& name() const { return name_; }
  // Where the pointer is on the display, as the xdotool found on PATH (the
  // one tests check for before they use it) tells it; -1 for what it did
  // not say.
  [[nodiscard]] std::pair<int, int> Pointer() const {
    int x = -1, y = -1;
    auto bin = proc::LookPath("xdotool");
    if (!bin) return {x, y};
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = {*bin, "getmouselocation", "--shell"},
                                       .env = std::vector<std::string>{"DISPLAY=" + name_},
                                       .timeout = std::chrono::seconds(10)});
    if (!out) return {x, y};
    for (const auto& line : base::Split(out->out, "\n")) {
      if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
    }
    return {x, y};
  }

 private:
  std::optional<proc::Child> child_;
  std::string name_;
};

}  // namespace qvl::screenshare
