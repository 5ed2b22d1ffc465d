// `qvl product`: the queues, the list, one card, the check for CI, the
// confirmation that only a person at a terminal gives, and the report.
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

constexpr std::string_view kUsage =
    "qvl product               за что хвататься: четыре очереди\n"
    "qvl product list          все фичи со стадиями\n"
    "qvl product show <id>     одна карточка целиком\n"
    "qvl product check         краснеет, если реестр врёт (CI)\n"
    "qvl product confirm <id>  подтвердить пару хешей (только человек)\n"
    "qvl product report        markdown для docs/PRODUCT_STATE.md\n";

// Text from the cards reaches a terminal: controls are shown, never obeyed.
std::string shown(std::string_view s) { return term::Visible(s); }

// The local calendar date as YYYY-MM-DD. tm_year counts from 1900 and tm_mon from 0, so 126 and 5
// become 2026-06.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A live terminal, not any character device: /dev/null would be asked and
// answer nothing, /dev/zero would be read for ever in search of a line, and
// /dev/urandom now and then gives the "y" that only a person may type.
bool interactive(const std::istream& in) { return &in == &std::cin && ::isatty(STDIN_FILENO) == 1; }

// Loads the registry afresh and hands it to `action`, whose result becomes the exit code. A failed
// load ends with 1 before the action runs. The registry dies with this call, so an Entry pointer
// taken from it must not outlive the action.
int withRegistry(const std::string& root, std::ostream& err,
                 const std::function<int(const std::string&, const Registry&)>& action) {
  auto reg = Load(root);
  if (!reg) {
    err << shown(fmt::format("product: {}\n", reg.error().Message()));
    return 1;
  }
  return action(root, *reg);
}

// Plain equality of the full strings; two empty hashes count as a match.
std::string match(std::string_view confirmed, std::string_view now) {
  return confirmed == now ? "совпал" : "РАЗОШЁЛСЯ";
}

int show(const Registry& reg, std::string_view id, std::ostream& out, std::ostream& err) {
  const Entry* e = reg.ByID(id);
  if (e == nullptr) {
    err << shown(fmt::format("product: no card {}\n", base::Quote(id)));
    return 1;
  }
  const Card& c = e->Card;
  // Collected first and passed through shown() once at the end, so a field added here is covered
  // without further care.
  std::ostringstream o;
  o << fmt::format("{}  {}\n", c.ID, c.Name);
  o << fmt::format("стадия: {} ({})\n", e->Stage, Why(e->Stage));
  o << fmt::format("зачем:  {}\n", c.Why);
  // Patterns that fail to resolve do not fail the view: the message takes the place of the file
  // count and the exit code stays 0.
  if (e->ResolveError) {
    o << fmt::format("код:    ОШИБКА {}\n", e->ResolveError->Message());
  } else {
    o << fmt::format("код:    {} файлов по {} шаблонам\n", e->Files, c.Code.size());
  }
  // Run wins when both are filled; a QA proof without a command falls back to its scenario, as in
  // `qa: login`.
  for (const auto& p : c.Proof) o << fmt::format("чем:    {}: {}\n", p.Kind, p.Run.empty() ? p.Scenario : p.Run);
  if (c.Confirm) {
    o << fmt::format("сверка: {} {}\n", c.Confirm->By, c.Confirm->At);
    o << fmt::format("        обещание {} {}\n", shortHash(c.Confirm->ContractHash),
                     match(c.Confirm->ContractHash, e->NowContract));
    o << fmt::format("        код      {} {}\n", shortHash(c.Confirm->ImplHash), match(c.Confirm->ImplHash, e->NowImpl));
  } else {
    o << "сверка: не подтверждалась\n";
  }
  o << fmt::format("файл:   {}\n", c.Path);
  out << shown(o.str());
  return 0;
}

int check(const Registry& reg, std::ostream& out, std::ostream& err) {
  size_t attention = 0;
  std::ostringstream o;
  for (const auto& e : reg.Entries) {
    bool flagged = false;
    // The `continue` skips both later checks and the count below, so the card is counted here,
    // once, with this one line.
    if (e.ResolveError) {
      o << fmt::format("{}: {}\n", e.Card.ID, e.ResolveError->Message());
      ++attention;
      continue;
    }
    if (e.Card.Proof.empty() && !e.Card.Bet) {
      o << fmt::format("{}: нет `proof:` — нечем закрыть карточку фактом\n", e.Card.ID);
      flagged = true;
    }
    if (e.Stage == "stale") {
      o << fmt::format("{}: {} (подтверждено {}). Перепройти AC и `qvl product confirm {}`\n", e.Card.ID, Why("stale"),
                       confirmDate(e.Card.Confirm), e.Card.ID);
      flagged = true;
    }
    // Counts cards, not messages: a stale card without a proof prints two lines and adds one.
    if (flagged) ++attention;
  }
  err << shown(o.str());
  if (attention == 0) {
    out << fmt::format("product check: {} карточек, все сходятся с деревом\n", reg.Entries.size());
    return 0;
  }
  err << fmt::format("\nproduct check: {} из {} карточек требуют внимания\n", attention, reg.Entries.size());
  return 1;
}

// Asks one person about one card and writes the confirmation. Refusals come first, in order:
// unknown id, unresolved patterns, no terminal; nothing is read from `in` before they pass. The
// hashes written are those computed at load time, before the question, so an edit made while the
// prompt waits is not covered by the confirmation.
int confirm(const Surroundings& s, const std::string& root, const Registry& reg, std::string_view id,
            std::istream& in, std::ostream& out, std::ostream& err) {
  const Entry* e = reg.ByID(id);
  if (e == nullptr) {
    err << shown(fmt::format("product: no card {}\n", base::Quote(id)));
    return 1;
  }
  if (e->ResolveError) {
    err << shown(fmt::format("product: {}\n", e->ResolveError->Message()));
    return 1;
  }
  if (!s.Interactive) {
    err << "product confirm: нужен живой терминал.\n"
           "Подтверждение это единственное, что в реестре делает человек, а не вычисление:\n"
           "агент собирает карточку и гонит прогон, но не ставит себе «готово».\n";
    return 1;
  }
  const Card& c = e->Card;
  std::ostringstream o;
  o << fmt::format("{}  {}\n\n", c.ID, c.Name);
  for (const auto& p : c.Proof) {
    if (!p.Run.empty()) {
      o << fmt::format("  прогнать: {}\n", p.Run);
    } else {
      o << fmt::format("  сценарий: {}\n", p.Scenario);
    }
  }
  if (c.Confirm) {
    o << fmt::format("\n  обещание {} {}\n", shortHash(c.Confirm->ContractHash),
                     match(c.Confirm->ContractHash, e->NowContract));
    o << fmt::format("  код      {} {}\n", shortHash(c.Confirm->ImplHash), match(c.Confirm->ImplHash, e->NowImpl));
  }
  o << "\nAC перепройдены и сходятся? [y/N] ";
  // Without the flush the question could sit in the buffer while the read below blocks.
  out << shown(o.str()) << std::flush;
  // An empty input is no answer; nor is a line that never ends.
  const std::string answer = base::ReadAnswer(in).Word();
  // Word() comes back trimmed and in lower case ("  Да " is taken as `да`), so lower-case
  // spellings suffice here. Whatever is not on this list, an empty answer included, means no and
  // exits with 1.
  if (answer != "y" && answer != "yes" && answer != "д" && answer != "да") {
    out << "не подтверждено\n";
    return 1;
  }
  const std::string by = s.User.empty() ? "unknown" : s.User;
  if (auto r = WriteConfirmation(base::Join(root, c.Path), e->NowContract, e->NowImpl, by, s.Today); !r) {
    err << shown(fmt::format("product: {}\n", r.error().Message()));
    return 1;
  }
  out << shown(fmt::format("подтверждено: {} {}\n", by, s.Today));
  return 0;
}

}  // namespace

// Climbs from `dir` towards the top: /r/src/deep, /r/src, /r. The path is made absolute first,
// because "." has no parents to climb to.
Result<std::string> repoRoot(std::string_view dir) {
  auto abs = base::Abs(dir);
  if (!abs) return Fail(abs.error());
  std::string d = *abs;
  for (;;) {
    // Lstat takes a .git of whatever kind: a folder, or the plain file that git leaves in linked
    // worktrees and submodules. A failed lstat, whatever its cause, means going one level up.
    if (auto st = base::Lstat(base::Join(d, ".git")); st) return d;
    const std::string up = base::Dir(d);
    if (up == d) break;
    d = up;
  }
  return Fail(Error("not inside a git repository: feature contracts live beside the code they promise"));
}

// Dispatches on the first word, compared exactly. The root is looked up before the words are read,
// so even help fails with 1 outside a repository. Exit code 2 is kept for wrong usage, 1 for a
// failure or a negative answer.
int RunIn(const Surroundings& s, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
          std::ostream& err) {
  auto root = repoRoot(s.Dir);
  if (!root) {
    err << shown(fmt::format("product: {}\n", root.error().Message()));
    return 1;
  }
  const std::string first = words.empty() ? "" : words[0];
  if (first.empty() || first == "queues") {
    return withRegistry(*root, err, [&](const std::string&, const Registry& reg) {
      std::ostringstream o;
      Split(reg).Print(o, s.Today);
      out << shown(o.str());
      return 0;
    });
  }
  if (first == "list") {
    return withRegistry(*root, err, [&](const std::string&, const Registry& reg) {
      std::ostringstream o;
      reg.List(o);
      out << shown(o.str());
      return 0;
    });
  }
  if (first == "show") {
    // Checked before the load, so a missing id reports wrong usage even when the registry itself
    // cannot be read.
    if (words.size() < 2) {
      err << "product show <id>\n";
      return 2;
    }
    return withRegistry(*root, err,
                        [&](const std::string&, const Registry& reg) { return show(reg, words[1], out, err); });
  }
  if (first == "check") {
    return withRegistry(*root, err, [&](const std::string&, const Registry& reg) { return check(reg, out, err); });
  }
  if (first == "confirm") {
    if (words.size() < 2) {
      err << "product confirm <id>\n";
      return 2;
    }
    return withRegistry(*root, err, [&](const std::string& r, const Registry& reg) {
      return confirm(s, r, reg, words[1], in, out, err);
    });
  }
  if (first == "report") {
    return withRegistry(*root, err, [&](const std::string&, const Registry& reg) {
      std::ostringstream o;
      reg.Report(o, s.Today);
      out << shown(o.str());
      return 0;
    });
  }
  if (flag::IsHelpWord(first)) {
    out << kUsage;
    return 0;
  }
  err << shown(fmt::format("product: unknown subcommand {}\n", base::Quote(first))) << kUsage;
  return 2;
}

// Reads the process state and leaves the rest to RunIn, which is why tests can set date, user and
// terminal by hand. The date is taken once, so one command does not straddle midnight.
int Run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err) {
  Surroundings s;
  s.Dir = ".";
  s.Today = today();
  s.User = proc::Getenv("USER");
  s.Interactive = interactive(in);
  return RunIn(s, words, in, out, err);
}

}  // namespace qvl::product
