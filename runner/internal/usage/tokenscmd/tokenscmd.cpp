/*
 * Turns the words after "tokens" into a report on standard output, as text or JSON, with errors
 * and warnings on the error stream. Run checks the arguments first, then refreshes the index over
 * the journals, loads the price table, and hands the events to the report builder or the sources
 * to the window study. The text report is laid out by small block writers that share column
 * widths, and Print puts it through the terminal filter. Exit code 2 stands for a bad argument or
 * an unreadable price table, 1 for a home or default path that cannot be found.
 */
#include "runner/internal/usage/tokenscmd/tokenscmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/usage/tokens/index.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/window.hpp"

namespace qvl::tokenscmd {

namespace {

using tokens::Commas;
using tokens::Human;
using tokens::Money;

std::string help() {
  static const std::pair<std::string_view, std::string_view> kForms[] = {
      {"qvl tokens", "the last 7 days: by kind, by day, top projects and sessions"},
      {"qvl tokens --window 24h|30d|all", "a shorter or longer window"},
      {"qvl tokens --by project", "one slice only: day, project, session, model, agent"},
      {"qvl tokens --by prompt", "by the instruction a turn ran under: same hash, same prompt"},
      {"qvl tokens --project .", "only the working copy you are standing in"},
      {"qvl tokens --top 20", "longer lists"},
      {"qvl tokens --format json", "the same report for a program"},
      {"qvl tokens sources", "which journals were read, and which are silent"},
      {"qvl tokens window", "how long a token stays in a window, and what that costs"},
  };
  std::string out = base::HelpParagraph(
                        "qvl tokens: where the tokens of this machine went, with the money they would have cost", 0,
                        2) +
                    "\n";
  std::vector<base::HelpRow> rows;
  for (const auto& [form, what] : kForms) rows.push_back({form, what});
  // Help texts start at column 34. The --window form with its indent takes 33, too close for a
  // gap, so its text goes on the next line.
  out += base::HelpRows(rows, {.column = 34});
  out +=
      "\n"
      "Four numbers per row, never one: fresh input, cache write, cache read, output.\n"
      "Cache reads are billed at a tenth and are most of the volume, so a single\n"
      "\"tokens\" number would misstate the money by an order of magnitude. Work done\n"
      "under a subscription costs nothing per token: the money column says what the\n"
      "same calls would have cost through the API, and who paid is printed beside it.\n";
  return out;
}

std::string repoName() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  std::string dir = buf;
  for (std::string d = dir;;) {
    if (base::Exists(base::Join(d, ".git"))) return base::Base(d);
    std::string up = base::Dir(d);
    // At the root the parent is the directory itself; without this test the loop would not end.
    if (up == d) break;
    d = up;
  }
  return base::Base(dir);
}

// Writes one titled table, or nothing at all for an empty list, so callers need not check first.
void bucketBlock(std::ostream& out, std::string_view title, const std::vector<tokens::Bucket>& rows) {
  if (rows.empty()) return;
  out << "\n  " << title << "\n";
  for (const auto& b : rows) {
    std::string key = b.Key.empty() ? "(unnamed)" : b.Key;
    // Length is counted in bytes: a key over 38 is cut to 37 and the ellipsis takes the last
    // column, which keeps the numbers aligned. A key with multibyte letters is cut after fewer
    // visible characters.
    if (key.size() > 38) key = std::string(base::TruncateBytes(key, 37)) + "…";
    const int64_t total = b.Total();
    // The share of the row's tokens that were cache reads: 900 of 1,000 gives " 90%". A row with
    // no tokens avoids the division and prints a zero of the same width.
    const std::string cache = total > 0 ? fmt::format("{:3.0f}%", static_cast<double>(b.CacheRead) / static_cast<double>(total) * 100) : "  0%";
    out << fmt::format("    {} {:>10} {:>12}  cache {}\n", base::PadRight(key, 38), Human(total), Money(b.CostUSD), cache);
  }
}

// Puts the payer code into words for the money line; a code not listed here is printed as it
// stands.
std::string payerPhrase(const std::string& p) {
  if (p == "subscription") return "under a subscription (no per-token bill)";
  if (p == "api_key") return "through an API key (billed)";
  if (p == "nobody") return "on this machine (free)";
  if (p == "resale") return "through resold access (billed by the seller)";
  return p;
}

// The heading is printed even with no sources. A source with no files shows no count, and one
// without a last time shows no date.
void sourcesBlock(std::ostream& out, const std::vector<tokens::Health>& sources) {
  out << "\n  sources\n";
  for (const auto& s : sources) {
    std::string files;
    if (s.Files == 1) files = " · 1 file";
    if (s.Files > 1) files = fmt::format(" · {} files", s.Files);
    std::string last;
    if (s.Last) last = " · last " + base::FormatLocal(*s.Last, "02.01 15:04");
    out << fmt::format("    {} {}{}{}{}\n", base::PadRight(s.Name, 12), base::PadRight(s.State, 8), files, last,
                       s.State == "missing" ? " (nobody wrote here)" : "");
  }
}

// The `--by prompt` slice. An empty list gets an explanation instead of a bare heading, and the
// remark about changed instructions needs at least two hashes to make sense.
void prompts(std::ostream& out, const tokens::Report& r) {
  if (!r.Prompts.empty()) {
    bucketBlock(out, "by prompt", r.Prompts);
    if (r.Prompts.size() >= 2) {
      out << "  two hashes in one window mean the instruction changed between turns;\n"
             "  `qvl rlm prompts` says which text each hash belongs to.\n\n";
    }
    return;
  }
  out << "by prompt\n  no turn in this window carried an instruction of ours: the drivers that ran\n"
         "  (someone else's CLI) keep their system prompt inside themselves, and a hash\n"
         "  invented here would promise a comparison that does not exist.\n\n";
}

// Picks up to three remarks on what drives the cost, each behind its own threshold, and prints no
// heading when none applies. Shares are fractions of one. The first rows of Sessions and Models
// are quoted as the leading ones, so the remarks depend on the order in which the report lists
// them.
void levers(std::ostream& out, const tokens::Report& r) {
  if (r.Totals.Total() <= 0) return;
  std::vector<std::string> said;
  for (const auto& k : r.Kinds) {
    // Strictly above 80%: a cache-read share of exactly 0.8 says nothing.
    if (k.Name == "cache read" && k.Share > 0.8) {
      said.push_back(fmt::format(
          "{:.0f}% of the volume is re-reading the same conversation ({}, {}). Every turn resends the\n"
          "      whole thread, so a session that grows twice as long costs twice as much per turn:\n"
          "      the lever is shorter sessions and folding them, not fewer files read.",
          k.Share * 100, Human(k.Tokens), Money(k.CostUSD)));
    }
  }
  const double total = r.Totals.CostUSD;
  // The total is tested before the division, since it can be zero while tokens were counted. A
  // session is worth naming from a tenth of the cost: $1 of $10 qualifies.
  if (!r.Sessions.empty() && total > 0 && r.Sessions[0].CostUSD / total >= 0.1) {
    said.push_back(fmt::format("one conversation is {:.0f}% of the window: {}, {}. `qvl tokens --by session` lists the rest.",
                               r.Sessions[0].CostUSD / total * 100, r.Sessions[0].Key, Money(r.Sessions[0].CostUSD)));
  }
  if (r.Models.size() > 1 && total > 0) {
    said.push_back(fmt::format("{} carries {:.0f}% of the cost across {} models; the price table is dated {}.", r.Models[0].Key,
                               r.Models[0].CostUSD / total * 100, r.Models.size(), r.PriceVersion));
  }
  if (said.empty()) return;
  out << "\n  what moves this number\n";
  for (const auto& s : said) out << "    · " << s << "\n";
}

}  // namespace

namespace {

// Lays out the text report: heading, kinds with their total, the price warning, who paid, then the
// chosen slice and the sources. Journal names are written raw here, so the result has to pass
// through Print before it reaches a terminal.
void PrintText(std::ostream& out, const tokens::Report& r, std::string_view by) {
  out << fmt::format("tokens, last {}, {} · prices {}\n\n", r.Window, r.Project.empty() ? "this machine" : r.Project, r.PriceVersion);
  // With no calls the tables would be all zeros; the sources are still shown, as a silent journal
  // may be the reason.
  if (r.Totals.Calls == 0) {
    out << "  no model call recorded in this window\n";
    sourcesBlock(out, r.Sources);
    return;
  }
  out << fmt::format("  where they go   {:>12} {:>8} {:>16}\n", "tokens", "share", "api-equivalent");
  for (const auto& k : r.Kinds) {
    // Name, tokens, share and money use the widths 14, 12, 8 and 16 of the heading and the total
    // row; a change to one must be made in all three. The share takes seven places plus the
    // percent sign.
    out << fmt::format("  {} {:>12} {:7.1f}% {:>16}\n", base::PadRight(k.Name, 14), Human(k.Tokens), k.Share * 100, Money(k.CostUSD));
  }
  const int64_t all = r.Totals.Total();
  out << fmt::format("  {} {:>12} {:>8} {:>16}\n", base::PadRight("total", 14), Human(all), "", Money(r.Totals.CostUSD));
  // Tokens without a price row are in the volume but not in the money, so the sum is a lower
  // bound. The line gives their part of the volume and names the models.
  if (!r.Totals.Priced) {
    const double pct = all > 0 ? static_cast<double>(r.UnpricedTokens) / static_cast<double>(all) * 100 : 0;
    out << fmt::format("  a floor, not a figure: {} of the volume ({:.1f}%) ran on models with no price row — {}\n",
                       Human(r.UnpricedTokens), pct, base::Join(r.Unpriced, ", "));
  }
  std::vector<std::string> payers;
  for (const auto& p : r.Payers) payers.push_back(Money(p.CostUSD) + " " + payerPhrase(p.Key));
  out << fmt::format("  {} calls; api-equivalent is what this would have cost through the API,\n", r.Totals.Calls);
  out << "  not a bill — " << (payers.empty() ? "nothing recorded" : base::Join(payers, "; ")) << "\n";
  // An empty `by` is the overview with three tables and the remarks; a named slice prints that one
  // block alone. A name without a branch here would print no block, so the list in Run has to
  // match.
  if (by.empty()) {
    bucketBlock(out, "by day", r.Days);
    bucketBlock(out, "top projects", r.Projects);
    bucketBlock(out, "top sessions", r.Sessions);
    levers(out, r);
  } else if (by == "day") {
    bucketBlock(out, "by day", r.Days);
  } else if (by == "project") {
    bucketBlock(out, "by project", r.Projects);
  } else if (by == "session") {
    bucketBlock(out, "by session", r.Sessions);
  } else if (by == "model") {
    bucketBlock(out, "by model", r.Models);
  } else if (by == "agent") {
    bucketBlock(out, "by agent", r.Agents);
  } else if (by == "prompt") {
    prompts(out, r);
  }
  sourcesBlock(out, r.Sources);
}

}  // namespace

void Print(std::ostream& out, const tokens::Report& r, std::string_view by) {
  // Models, projects and sessions are what other programs wrote into their
  // journals: the report reaches the terminal through the visible filter,
  // so an escape sequence among them is shown, never obeyed.
  std::ostringstream text;
  // The text is collected first because the filter works on a finished string; the report's own
  // line breaks come through it intact.
  PrintText(text, r, by);
  out << term::Visible(text.str());
}

// Arguments are checked before anything on disk is touched, apart from the directory lookup for
// `--project .`. The value of --window is the exception: it is judged later, by the code that uses
// it.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool sources = false, window = false;
  std::string win = "7d", by, project, format = "text";
  bool project_set = false;
  int top = 10;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends the run at once, even after other valid words, as in `sources --help`.
    if (flag::IsHelpWord(a)) {
      out << help();
      return 0;
    }
    if (a == "sources") {
      sources = true;
      continue;
    }
    if (a == "window") {
      window = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Splits at the first "=", so `--project=a=b` gives the value "a=b". The inline_value flag
    // tells `--by=`, an empty value that is accepted, from `--by`, which still needs the next
    // word.
    if (base::HasPrefix(a, "--")) {
      if (size_t eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
    }
    static const std::vector<std::string_view> kFlags = {"--window", "--by", "--project", "--top", "--format"};
    if (std::find(kFlags.begin(), kFlags.end(), name) == kFlags.end()) {
      // Only the name is quoted back: `--color=never` is reported as "--color".
      err << "tokens: unknown argument " << base::Quote(inline_value ? name : a) << " (try --help)\n";
      return 2;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        err << "tokens: " << name << " needs a value (try --help)\n";
        return 2;
      }
      // Steps over the value so the loop does not read it as a word: `--project window` names a
      // project and does not start the study.
      value = args[++i];
    }
    if (name == "--window") {
      win = value;
    } else if (name == "--by") {
      by = value;
    } else if (name == "--project") {
      project = value;
      project_set = true;
      // Both "." and an empty value mean the current working copy, resolved here to a name.
      if (project == "." || project.empty()) project = repoName();
    } else if (name == "--format") {
      format = value;
    } else {
      // Only --top is left at this point; a flag added to kFlags needs a branch above or it would
      // be parsed as this number. The 32-bit limit makes the cast to int lossless.
      auto n = base::ParseInt(value, 10, 32);
      if (!n || *n < 1) {
        err << "tokens: --top must be a positive number, not " << base::Quote(value) << "\n";
        return 2;
      }
      top = static_cast<int>(*n);
    }
  }
  (void)project_set;
  if (format != "text" && format != "json") {
    err << "tokens: --format must be text or json, not " << base::Quote(format) << "\n";
    return 2;
  }
  // The empty string is the default overview and has to stay in the list.
  static const std::vector<std::string_view> kBy = {"", "day", "project", "session", "model", "agent", "prompt"};
  if (std::find(kBy.begin(), kBy.end(), by) == kBy.end()) {
    err << "tokens: --by must be day, project, session, model, agent or prompt, not " << base::Quote(by) << "\n";
    return 2;
  }
  auto home = base::UserHomeDir();
  if (!home) {
    err << "tokens: " << home.error().Message() << "\n";
    return 1;
  }
  auto index_path = tokens::DefaultIndexPath();
  if (!index_path) {
    err << "tokens: " << index_path.error().Message() << "\n";
    return 1;
  }
  tokens::Index idx;
  idx.Path = *index_path;
  // The path and the sources must be set before Refresh, which works from them.
  idx.Sources = {std::make_shared<tokens::ClaudeCode>(*home), std::make_shared<tokens::Codex>(*home),
                 std::make_shared<tokens::Lanes>(*home), std::make_shared<tokens::Local>(*home)};
  auto got = idx.Refresh();
  // Not fatal: the events are already in memory in `got`, and only the stored index is missing.
  if (!got.Saved) err << "tokens: index not saved (" << got.Saved.error().Message() << "); the report below is still read from the journals\n";
  auto table_path = tokens::DefaultTablePath();
  if (!table_path) {
    err << "tokens: " << table_path.error().Message() << "\n";
    return 1;
  }
  auto [table, loaded] = tokens::LoadTable(*table_path);
  // Stops here, so no report is printed with prices from a table that failed to load.
  if (!loaded) {
    err << "tokens: " << *table_path << " does not parse: " << loaded.error().Message() << "\n";
    return 2;
  }
  const bool json = format == "json";
  // Tested before `sources`, so the study wins when both words are given.
  if (window) {
    auto since = tokens::SinceOf(win, {});
    if (!since) {
      err << "tokens: " << since.error().Message() << "\n";
      return 2;
    }
    std::vector<const tokens::Source*> srcs;
    // Borrowed pointers: idx owns the sources and outlives the study.
    for (const auto& s : idx.Sources) srcs.push_back(s.get());
    auto w = tokens::Window(srcs, *since, table);
    if (json) {
      out << base::MarshalIndent(tokens::ToJSON(w)) << "\n";
    } else {
      tokens::PrintWindow(out, w);
    }
    return 0;
  }
  // Returns an error for a window it does not know, which counts as a bad argument.
  auto r = tokens::Build(got.Events, table, idx.SourceHealth, {.Window = win, .Project = project, .Top = top, .Now = {}});
  if (!r) {
    err << "tokens: " << r.error().Message() << "\n";
    return 2;
  }
  // Comes after the build because the state of the journals is taken from the finished report.
  if (sources) {
    if (json) {
      // A fresh report with two fields filled keeps the JSON in the usual shape, with the
      // remaining fields at their defaults.
      tokens::Report only;
      only.Window = r->Window;
      only.Sources = r->Sources;
      out << base::MarshalIndent(tokens::ToJSON(only)) << "\n";
    } else {
      out << "journals read for the last " << r->Window << "\n";
      sourcesBlock(out, r->Sources);
    }
    return 0;
  }
  // `by` affects the text alone; the JSON is made from the same report whichever slice was asked
  // for.
  if (json) {
    out << base::MarshalIndent(tokens::ToJSON(*r)) << "\n";
  } else {
    Print(out, *r, by);
  }
  return 0;
}

}  // namespace qvl::tokenscmd
