/*
 * Turns the words of the command line into one action on the decision records of a repository and
 * prints the result. RunWhy takes the action off the front, Split parts the remaining words into
 * flags and positional words, and the flag set reads the flags. Help is answered next, before the
 * repository root is looked up, because the other actions need that root. Listing and path lookup
 * share PrintList, while promote and reindex call the record and journal code and only report the
 * outcome.
 */
#include "runner/internal/foundation/decisions/why.hpp"

#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/decisions/promote.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::decisions {

namespace {

// Tells whether the next word belongs to this flag. "--dir=x" carries its value already, so it
// gives false, and one or two dashes are treated alike. The names must match the value flags
// defined in RunWhy: one left out here would have its value taken for a positional word.
bool TakesValue(std::string_view arg) {
  if (arg.find('=') != std::string_view::npos) return false;
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  return arg == "dir" || arg == "commit" || arg == "journal";
}

// Splits the words after the action into flag words (with the values of the
// value flags) and positional words, so flags may stand anywhere.
void Split(const std::vector<std::string>& args, std::vector<std::string>& flags, std::vector<std::string>& pos) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even with a leading dash, so a path such as "-odd-name"
    // can be asked about.
    if (a == "--") {
      pos.insert(pos.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return;
    }
    if (!a.empty() && a.front() == '-') {
      flags.push_back(a);
      // The value moves along with its flag even if it starts with a dash itself. At the end of
      // the words the flag goes alone, and Parse then complains about the missing argument.
      if (TakesValue(a) && i + 1 < args.size()) flags.push_back(args[++i]);
      continue;
    }
    pos.push_back(a);
  }
}

// An empty path means the full list, so asking "for" with an empty word lists everything. Finding
// nothing is a normal result with exit code 0; only a failed read gives 1.
int PrintList(const std::string& root, const std::string& path, std::ostream& out, std::ostream& err) {
  auto found = path.empty() ? List(root) : ForPath(root, path);
  if (!found) {
    err << "why: " << term::Visible(found.error().Message()) << "\n";
    return 1;
  }
  // The records travel with the code: what they say may come from anywhere.
  for (const auto& e : *found) {
    out << term::Visible(e.ID + "  " + e.Title) << "\n";
    out << "      " << term::Visible(e.At + " \u00b7 " + base::Join(e.Paths, " ")) << "\n";
    out << "      " << kFolder << "/" << term::Visible(e.File) << "\n";
  }
  if (found->empty()) {
    if (path.empty()) {
      out << "no recorded decision in this repository yet\n";
    } else {
      out << "no recorded decision explains " << term::Visible(path) << "\n";
    }
  }
  return 0;
}

}  // namespace

std::string WhyUsage() {
  return fmt::format(
      "qvl why — why this code is the way it is\n"
      "\n"
      "  qvl why for <path>      decisions that explain this file or directory\n"
      "  qvl why list            every recorded decision in this repository\n"
      "  qvl why promote <id>    move a logged decision into {}\n"
      "  qvl why reindex         rebuild {} from the files (one line per\n"
      "                          decision; retires an old index.json)\n"
      "  --commit <sha>          the commit a promoted decision produced\n"
      "  --dir <path>            start looking for the repository here\n"
      "\n"
      "Decisions are written by an agent through the local MCP door (log_decision):\n"
      "writing one through flags would mean a paragraph on a command line. Promoted,\n"
      "they live in {} and travel with the code.\n",
      kFolder, kIndexName, kFolder);
}

int RunWhy(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest = args;
  std::string action;
  if (!rest.empty()) {
    const std::string& first = rest.front();
    // "-h" and "--help" count as actions only as the first word, where they print the usage to
    // `out` with code 0. Later on they reach Parse, which sends the usage to `err` and leads to
    // code 2.
    if ((!first.empty() && first.front() != '-') || first == "-h" || first == "--help") {
      action = first;
      rest.erase(rest.begin());
    }
  }
  std::vector<std::string> flag_words, pos;
  Split(rest, flag_words, pos);

  const std::string usage = WhyUsage();
  flag::FlagSet fs("why");
  fs.SetOutput(err);
  fs.SetUsage([&err, &usage] { err << usage; });
  std::string* dir = fs.String("dir", ".", "start looking for the repository here");
  std::string* commit = fs.String("commit", "", "the commit a promoted decision produced");
  std::string* journal_path = fs.String("journal", "", "the journal file to promote from");
  // The flag set has already written its complaint and the usage to `err`, so nothing is added
  // here.
  if (auto r = fs.Parse(flag_words); !r) return 2;

  // Placed after parsing, so a bad flag still fails, and before the root lookup, so help works
  // outside a repository.
  if (action == "help" || action == "-h" || action == "--help") {
    out << usage;
    return 0;
  }
  // Comes before the action is checked: outside a repository even an unknown action gives this
  // error and code 1, not 2.
  auto root = RepoRoot(*dir);
  if (!root) {
    err << "why: " << root.error().Message() << "\n";
    return 1;
  }
  if (action == "for") {
    if (pos.empty()) {
      err << "why for: name the path you are asking about\n";
      return 2;
    }
    return PrintList(*root, pos.front(), out, err);
  }
  if (action.empty() || action == "list") return PrintList(*root, "", out, err);
  if (action == "promote") {
    if (pos.empty()) {
      err << "why promote: name the decision id that log_decision gave you\n";
      return 2;
    }
    std::string journal = *journal_path;
    // The default path is asked for only without --journal, so a missing HOME does not matter when
    // a journal is named.
    if (journal.empty()) {
      auto def = journal::DefaultPath();
      if (!def) {
        err << "why promote: " << def.error().Message() << "\n";
        return 1;
      }
      journal = *def;
    }
    // `qvl why` runs in the person's own terminal: a caller on this machine.
    auto path = FromJournal(Context::Background(), *root, journal, pos.front(), *commit, Origin::kLocal);
    if (!path) {
      err << "why promote: " << term::Visible(path.error().Message()) << "\n";
      return 1;
    }
    out << "promoted to " << term::Visible(*path) << "\nit is a new file — add it to your commit\n";
    return 0;
  }
  if (action == "reindex") {
    auto n = Reindex(*root);
    if (!n) {
      err << "why reindex: " << term::Visible(n.error().Message()) << "\n";
      return 1;
    }
    out << "reindexed " << *n << " decision(s)\n";
    return 0;
  }
  // The word is quoted because it is whatever the user typed.
  err << "why: unknown command " << base::Quote(action) << "\n\n" << usage;
  return 2;
}

}  // namespace qvl::decisions
