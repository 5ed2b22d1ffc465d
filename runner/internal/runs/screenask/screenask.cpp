/*
 * Asks a yes/no question by running a dialog program and reading the answer from its exit code and
 * output. Both texts are cleaned and cut first, then placed in an argument list whose form depends
 * on whether the program's name ends in "osascript". Nothing is kept between calls. True comes
 * back only on a clear sign of Allow; silence and a dialog that could not be shown are errors,
 * kept apart from Deny.
 */
#include "runner/internal/runs/screenask/screenask.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::screenask {

namespace {

// Each of these becomes one blank instead of vanishing, so the words around it stay apart.
bool blanked(char32_t r) {
  return r == '\t' || r == '\n' || r == '"' || r == '$' || r == '\'' || r == '\\' || r == '`';
}

#ifdef __APPLE__
constexpr bool kMac = true;
#else
constexpr bool kMac = false;
#endif

}  // namespace

// Counts runes, not bytes. The dots are added only when one more keepable rune turns up after the
// first `n`, so "exact" with n = 5 stays whole.
std::string Clean(std::string_view text, size_t n) {
  std::string out;
  size_t kept = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, size] = base::DecodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, size);
    i += size;
    // A broken byte also decodes to U+FFFD; comparing the bytes keeps a replacement character
    // really present in the text and drops the broken byte.
    const bool keep = blanked(r) || ((r != 0xFFFD || bytes == "\uFFFD") && base::IsPrint(r));
    if (!keep) continue;
    if (kept == n) {
      out += "...";
      break;
    }
    if (blanked(r)) {
      out.push_back(' ');
    } else {
      out.append(bytes);
    }
    ++kept;
  }
  return base::TrimSpace(out);
}

Screen Default() { return Screen{.Program = kMac ? "osascript" : "zenity"}; }

Result<bool> Confirm(const Context& ctx, std::string_view title, std::string_view message) {
  return Default().Confirm(ctx, title, message);
}

Result<bool> Screen::Confirm(const Context& ctx, std::string_view title, std::string_view message) const {
  const std::string t = Clean(title, 60);
  const std::string m = Clean(message, 600);
  const int64_t give_up = std::chrono::duration_cast<std::chrono::seconds>(GiveUp).count();
  // Decided by the program's name, not by kMac, so a full path works and a Screen with another
  // program gets zenity's arguments on either system.
  const bool mac = base::HasSuffix(Program, "osascript");
  proc::Command cmd;
  if (mac) {
    // Both texts stand inside AppleScript string literals, which a quote or backslash left in by
    // Clean would end or alter.
    cmd.argv = {Program, "-e",
                fmt::format("display dialog \"{}\" with title \"{}\" buttons {{\"Deny\", \"Allow\"}} default button "
                            "\"Deny\" cancel button \"Deny\" with icon caution giving up after {}",
                            m, t, give_up)};
  } else {
    cmd.argv = {Program,
                "--question",
                "--title=" + t,
                "--text=" + m,
                "--ok-label=Allow",
                "--cancel-label=Deny",
                "--default-cancel",
                "--icon-name=dialog-warning",
                "--no-markup",
                "--timeout=" + std::to_string(give_up)};
  }
  cmd.timeout = Limit;
  cmd.max_output = 64 * 1024;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(Error(ErrCannotShow));
  const std::string said = out->out + out->err;
  // Checked before the exit code, so a dialog that was cut off is never taken for an answer.
  if (out->timed_out || out->canceled) return Fail(Error(ErrNobody));
  if (mac) {
    if (base::Contains(said, "gave up:true")) return Fail(Error(ErrNobody));
    if (base::Contains(said, "button returned:Allow")) return true;
    // -128 is AppleScript's "user canceled" error, raised here by Deny because it is the cancel
    // button.
    if (out->exit_code == 0 || base::Contains(said, "-128")) return false;
    return Fail(Error(ErrCannotShow));
  }
  // zenity: 0 Allow, 1 Deny or closed, 5 its own time ran out; it also
  // ends with 1 when it finds no display to show the dialog on.
  if (out->exit_code == 0) return true;
  if (out->exit_code == 5) return Fail(Error(ErrNobody));
  if (out->exit_code == 1 && !base::Contains(said, "cannot open display")) return false;
  return Fail(Error(ErrCannotShow));
}

}  // namespace qvl::screenask
