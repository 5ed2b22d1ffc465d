/*
 * Types a first message into an agent's terminal and decides whether a folder gets the door hint.
 * seedFirst flattens seed_, waits in awaitFirstBreath for output to start and settle, then types
 * and looks for the text in the backlog, up to four times. If the agent stays silent, a write
 * fails or no echo appears, a notice quoting the message goes to the viewers.
 */
#include "runner/internal/terminals/terminal/first.hpp"

#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 400ms;
constexpr auto kReadyWait = 10s;
constexpr auto kPoll = 50ms;
constexpr int kAttempts = 4;
constexpr auto kEchoWait = 1500ms;
constexpr size_t kEchoChars = 24;

bool isBreak(char c) { return c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

// "\nfix\r\n\tthis\n" becomes "fix this": a break is only remembered, and written as a blank once
// another character follows. Ordinary blanks are kept as they are.
std::string flatten(std::string_view msg) {
  std::string out;
  bool pending = false;
  for (char c : msg) {
    if (isBreak(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

std::string plain(std::string_view text) {
  std::string s = stripANSI(text);
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  // Unlike flatten, this keeps one blank at the end, which is why echoed trims its search text.
  if (space) out.push_back(' ');
  return out;
}

std::string oneLine(std::string_view msg) {
  std::string f = flatten(msg);
  // The ellipsis comes on top of the 200 characters.
  if (base::RuneCount(f) > 200) return std::string(base::TruncateRunes(f, 200)) + "…";
  return f;
}

std::string Hint(std::string_view folder) {
  if (folder.empty()) return "";
  const std::string dir(folder);
  if (!base::Exists(base::Join(dir, ".git"))) return "";
  auto data = base::ReadFileLimit(base::Join(dir, ".mcp.json"), 1 << 20);
  // A missing or blank file, broken JSON and a file without any of the three names all lead to the
  // hint; only a listed name silences it.
  if (!data && Is(data.error(), ErrNotExist)) return std::string(kDoorHint);
  if (data) {
    if (base::TrimSpace(*data).empty()) return std::string(kDoorHint);
    auto v = base::Unmarshal(*data);
    if (v && v->is_object()) {
      if (const auto* servers = v->find("mcpServers"); servers && servers->is_object()) {
        for (auto key : {"quorvel-local", "quorvel-personal", "quorvel"}) {
          if (servers->contains(key)) return "";
        }
      }
    }
  }
  return std::string(kDoorHint);
}

// ---- on Live ----

void Live::notice(std::string_view text, std::string_view msg) {
  // The message is quoted as text: its own control sequences would be
  // obeyed by every viewer's terminal, like the runner's private marks.
  deliver("\x1b[2m" + std::string(text) + term::Visible(oneLine(msg)) + "\x1b[0m\r\n");
}

// Compares just the first 24 characters, with control sequences and white space evened out on both
// sides, so colours or line wraps at a blank don't hide the echo.
bool Live::echoed(std::string_view flat) {
  std::string backlog = Backlog();
  std::string head(base::TruncateRunes(flat, kEchoChars));
  return plain(backlog).find(base::TrimSpace(plain(head))) != std::string::npos;
}

// Returns true once there was output and then 400 ms without any. An exit or a cancelled context
// ends the wait without a notice; 10 s without such a pause end it with one.
bool Live::awaitFirstBreath(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    base::Time last;
    int64_t bytes = 0;
    {
      // Time and byte count are read under one lock so that they belong together, and the lock is
      // gone before the sleep.
      std::lock_guard lock(mu_);
      if (exited_) return false;
      last = lastOutput_;
      bytes = outBytes_;
    }
    if (bytes > 0 && reg_->now().Sub(last) >= kQuiet) return true;
    if (std::chrono::steady_clock::now() - start >= kReadyWait) break;
    if (ctx.WaitFor(kPoll)) return false;
  }
  notice("Quorvel did not hand this to the agent (it never started): ", seed_);
  return false;
}

void Live::seedFirst(const Context& ctx) {
  const std::string flat = flatten(seed_);
  if (flat.empty()) return;
  if (!awaitFirstBreath(ctx)) return;
  for (int i = 0; i < kAttempts; ++i) {
    // Checked before each typing, so an echo that came late does not get the message sent twice.
    if (echoed(flat)) return;
    // flat holds no line break, so the "\r" added here is the only Enter.
    if (!Write(flat + "\r")) {
      notice("Quorvel could not type this into the agent: ", seed_);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + kEchoWait;
    while (std::chrono::steady_clock::now() < until) {
      if (echoed(flat) || Exited()) return;
      if (ctx.WaitFor(kPoll)) return;
    }
  }
  notice("Quorvel did not manage to hand this to the agent: ", seed_);
}

}  // namespace qvl::terminal
