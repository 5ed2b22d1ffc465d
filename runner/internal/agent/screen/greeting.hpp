// What `qvl code` says of itself: a three-line greeting the first time it
// opens in a repository (remembered by an empty marker file under
// ~/.quorvel/seen), and up to four short hints a run, each at most once,
// unless QUORVEL_HINTS switches them off.
//
//   bool greeted = qvl::screen::GreetFirstRun(&out, home, root, model, pal);
//   qvl::screen::Hints hints(qvl::screen::HintsEnabled());
//   hints.Say(&out, qvl::screen::Hint::kEmptyMessage, root);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/term/term.hpp"

namespace qvl::screen {

// True on the first run in `root`: the marker is then created (mode 0600,
// folder 0700). False when either folder is empty or the marker exists.
[[nodiscard]] bool FirstHere(const std::string& home, const std::string& root);

// Prints the greeting when this is the first run in `root`, and says so.
[[nodiscard]] bool GreetFirstRun(term::Writer* out, const std::string& home, const std::string& root,
                                 std::string_view model, const term::Palette& pal);

// The hints a run may give.
enum class Hint {
  kEmptyMessage = 0,  // an empty message at the prompt
  kSaidNo = 1,        // a "no" to an edit or command
  kModelFailed = 2,   // a model request failed
  kSlashCommands = 3, // the third plain message without a slash command
};

// False when QUORVEL_HINTS (trimmed, any case) is "0", "no", "off" or
// "false".
[[nodiscard]] bool HintsEnabled();

// The hints of one conversation.
class Hints {
 public:
  explicit Hints(bool on) : on_(on) {}
  // Prints the hint `kind` unless hints are off or it was said already.
  // For kEmptyMessage a non-empty `place` is named after ", in ".
  void Say(term::Writer* out, Hint kind, std::string_view place = "");
  // Counts a message: a slash command silences kSlashCommands for the run;
  // the third plain message returns {kSlashCommands, true} when it was not
  // said yet, to be said before that message's turn.
  [[nodiscard]] std::pair<Hint, bool> Turn(bool slash);

 private:
  bool on_;
  std::set<Hint> said_;
  int turns_ = 0;
};

}  // namespace qvl::screen
