/*
 * Writes the agent's bytes to a descriptor or a buffer, decides whether colour may be used, and
 * turns outside text into something a terminal shows literally. Colors rests on IsTerminal, which
 * lets a writer answer for itself before its descriptor is examined; WidthOf asks in the same
 * order. Visible and the faces depend on no writer.
 */
#include "platform/term/term.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::term {

Result<size_t> FdWriter::Write(std::string_view data) {
  // All or nothing for the caller: after a partial write that fails, only the error is returned,
  // not the count that got out.
  if (const int err = base::WriteAllOrErrno(fd_, data); err != 0) return Fail(ErrnoError("write", err));
  return data.size();
}

Result<size_t> StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  ++writes_;
  return data.size();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

size_t StringWriter::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Palette ColorPalette() {
  return Palette{
      .Prompt = "\x1b[36m",
      .Tool = "\x1b[35m",
      .Add = "\x1b[32m",
      .Del = "\x1b[31m",
      .Err = "\x1b[91m",
      .Dim = "\x1b[90m",
      .Bold = "\x1b[1m",
      .Code = "\x1b[33m",
      .Qor = "\x1b[93m",
      .Reset = "\x1b[0m",
  };
}

Palette Colors(const Writer& w) {
  const char* no = std::getenv("NO_COLOR");
  if (no != nullptr && *no != '\0') return {};
  if (!IsTerminal(w)) return {};
  return ColorPalette();
}

bool IsTerminalFd(int fd) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Only the file type is tested, so a character device such as /dev/null passes too.
  return S_ISCHR(st.st_mode);
}

bool IsTerminal(const Writer& w) {
  if (w.Terminal()) return true;
  return IsTerminalFd(w.Fd());
}

std::string Visible(std::string_view text) {
  // A first pass only looks for a character to escape, so text without one is copied unchanged.
  bool clean = true;
  for (size_t i = 0; i < text.size() && clean;) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if ((Unprintable(r) && r != '\n' && r != '\t') || Reorders(r)) clean = false;
    i += n;
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    i += n;
    // LF, TAB, ESC and CR are Unprintable as well, so their branches must come before that test;
    // otherwise ESC would show as "\x1b" and a line feed as "\x0a".
    if (r == '\n' || r == '\t') {
      out.push_back(static_cast<char>(r));
    } else if (r == 0x1B) {
      out += "\\e";
    } else if (r == '\r') {
      out += "\\r";
    } else if (Unprintable(r)) {
      // Two digits are enough, as Unprintable ends at 0x9F.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (Reorders(r)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

const std::string& Face::Frame(bool unicode, size_t step) const {
  const auto& frames = unicode ? Frames : PlainFrames;
  // An empty list means a still face, and returning here also keeps the remainder below from
  // dividing by zero. With four frames, step 5 shows frame 1.
  if (frames.empty()) return unicode ? Open : Plain;
  return frames[step % frames.size()];
}

namespace {

struct NamedFace {
  std::string_view name;
  Face face;
};

// Built once and kept for the whole run, so the references FaceOf hands out stay valid.
const std::vector<NamedFace>& FaceTable() {
  static const std::vector<NamedFace> table = {
      {"calm", Face{"^_^", {}, "^_^", {}}},
      {"wait", Face{"\u25D5_\u25D5", {}, "o_o", {}}},
      {"happy", Face{"\\^o^/", {}, "\\^o^/", {}}},
      {"sad", Face{"T_T", {}, "T_T", {}}},
      {"think", Face{"\u25D0_\u25D0",
                     {"\u25D0_\u25D0", "\u25D3_\u25D3", "\u25D1_\u25D1", "\u25D2_\u25D2"},
                     "o_o",
                     {"o_o", "O_o", "o_o", "o_O"}}},
  };
  return table;
}

}  // namespace

const Face& FaceOf(std::string_view name) {
  for (const auto& f : FaceTable()) {
    if (f.name == name) return f.face;
  }
  // The fallback is the first entry, so "calm" must stay at the head of the table.
  return FaceTable().front().face;
}

Size TerminalSize(int fd) {
  if (fd < 0) return {};
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return Size{ws.ws_col, ws.ws_row};
}

int WidthOf(const Writer& w) {
  const int own = w.Cols();
  // Zero is an answer too; only a negative width passes the question to the terminal.
  if (own >= 0) return own;
  return TerminalSize(w.Fd()).cols;
}

}  // namespace qvl::term
