/*
 * Greets a person once per repository and gives each short hint at most once per Hints object. An
 * empty marker file under the home folder, named by the repository's key, carries the memory from
 * one run to the next, while the hints remember only as long as their object lives. Turn merely
 * reports that the slash command hint is due; Say prints it and records it.
 */
#include "runner/internal/agent/screen/greeting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "platform/term/term.hpp"
#include "platform/term/words.hpp"

namespace qvl::screen {

// Asking has a side effect: a true answer normally leaves the marker behind, so a second call for
// the same root returns false.
bool FirstHere(const std::string& home, const std::string& root) {
  if (home.empty() || root.empty()) return false;
  const std::string dir = base::Join(home, ".quorvel", "seen");
  const std::string marker = base::Join(dir, history::RepoKey(root));
  if (base::Exists(marker)) return false;
  // When the folder cannot be made the answer is still true, so the greeting repeats on later runs
  // instead of being lost.
  if (!base::MkdirAll(dir, 0700)) return true;
  // O_EXCL lets just one of two processes that start together create the marker. The loser's
  // failed open is ignored, and both greet.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return true;
}

bool GreetFirstRun(term::Writer* out, const std::string& home, const std::string& root, std::string_view,
                   const term::Palette& pal) {
  if (!FirstHere(home, root)) return false;
  // The folder's name and the HEAD file come with the repository, whoever
  // made it: they reach the terminal with their controls shown.
  std::string branch = term::Visible(term::BranchOf(root));
  if (branch.empty()) branch = "no branch";
  // BaseName has already made the controls in the folder's name visible, so only the branch needed
  // that step above.
  std::string s = fmt::format("{}first time here.{} {} \u00b7 {}\n", pal.Prompt, pal.Reset, BaseName(root), branch);
  s += pal.Dim + "it reads this repository, proposes edits, and runs nothing without your y/n" + pal.Reset + "\n";
  s += pal.Dim + "ask in your own words, or `/` for commands \u00b7 `qvl learn` walks it once" + pal.Reset + "\n";
  if (out != nullptr) (void)out->Write(s);
  return true;
}

bool HintsEnabled() {
  const char* raw = std::getenv("QUORVEL_HINTS");
  if (raw == nullptr) return true;
  const std::string v = base::ToLower(base::TrimSpace(raw));
  // Any other value, an empty one included, leaves the hints on.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

void Hints::Say(term::Writer* out, Hint kind, std::string_view place) {
  if (!on_ || said_.count(kind) > 0) return;
  std::string text;
  switch (kind) {
    case Hint::kEmptyMessage:
      text = "  ask in your own words what you want done here";
      if (!place.empty()) text += ", in " + std::string(place);
      text += "\n  `/` shows the commands \u00b7 Ctrl+C twice leaves\n";
      break;
    case Hint::kSaidNo:
      text =
          "  nothing was done. For a run with nobody watching, permission is given up front:\n"
          "  qvl -p \"<what to do>\" --allow edit\n";
      break;
    case Hint::kModelFailed:
      text =
          "  `/model` shows the lanes open right now \u2014 a model on this machine (local/, ollama/)\n"
          "  needs no account at all\n";
      break;
    case Hint::kSlashCommands:
      text = "  (`/` lists what this can do besides answering: switching model, cost, earlier conversations)\n";
      break;
    default:
      // An unknown kind leaves before the insert below, so it is not recorded as said.
      return;
  }
  said_.insert(kind);
  if (out != nullptr) (void)out->Write(text);
}

std::pair<Hint, bool> Hints::Turn(bool slash) {
  if (!on_) return {Hint::kSlashCommands, false};
  if (slash) {
    // Someone who uses a slash command needs no hint about them, so it is marked as said without
    // being printed. The message does not raise turns_.
    said_.insert(Hint::kSlashCommands);
    return {Hint::kSlashCommands, false};
  }
  ++turns_;
  // The test is for equality, so the hint can come due only once, on the third plain message.
  if (turns_ == 3 && said_.count(Hint::kSlashCommands) == 0) return {Hint::kSlashCommands, true};
  return {Hint::kSlashCommands, false};
}

}  // namespace qvl::screen
