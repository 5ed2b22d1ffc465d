// A yes/no question to the person at this computer, in a dialog on its
// screen: "Allow" or "Deny", "Deny" the default, given up after 90 s and
// never held longer than 95 s in all.
//
//   auto yes = screenask::Confirm(r.Context(), "Quorvel long run", "Long run Deploy: allow step push");
//   if (!yes) ...          // "this computer can not show a confirmation", or nobody answered
//   else if (*yes) ...     // allowed
//
// On Linux the dialog is zenity's (Debian's package); on macOS it is
// osascript's display dialog. The texts pass `Clean` and reach the program
// as arguments of their own, never through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::screenask {

// The dialog's failures.
inline constexpr Sentinel ErrNobody{"nobody answered on the computer"};
inline constexpr Sentinel ErrCannotShow{"this computer can not show a confirmation"};

// `text` safe to show: at most `n` printable characters kept (then "..."),
// tabs, line feeds, quotes of all three kinds, "$" and "\" as blanks,
// other characters that do not print dropped, blanks trimmed at both ends.
[[nodiscard]] std::string Clean(std::string_view text, size_t n);

// One way of asking on the screen.
struct Screen {
  // The dialog program: zenity on Linux, osascript on macOS (looked up on
  // PATH when it holds no "/").
  std::string Program{};
  // How long the dialog waits for a click, and the limit of the whole call.
  base::Duration GiveUp = std::chrono::seconds(90);
  base::Duration Limit = std::chrono::seconds(95);

  // True when the person pressed Allow; false when they pressed Deny or
  // closed the dialog; ErrNobody when nobody answered in time (or `ctx`
  // ended first); ErrCannotShow when no dialog could be shown.
  [[nodiscard]] Result<bool> Confirm(const Context& ctx, std::string_view title, std::string_view message) const;
};

// The machine's own dialog program.
[[nodiscard]] Screen Default();

// Default().Confirm.
[[nodiscard]] Result<bool> Confirm(const Context& ctx, std::string_view title, std::string_view message);

}  // namespace qvl::screenask
