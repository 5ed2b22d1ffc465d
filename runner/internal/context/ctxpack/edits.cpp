/*
 * Changes a file by symbol instead of by quoted text: it replaces a symbol's recorded lines or
 * inserts new ones next to them. PlanEdit settles the symbol, checks its range against the file as
 * it is now and builds the new text in memory, so a refused plan has written nothing.
 * EditPlan::Apply reads the file again, compares its hash with the planned one and then writes,
 * and Result reports the change as a diff. Edit and Insert run both steps in a row. Ranges count
 * from 0 with an inclusive end, and messages and results add 1.
 */
#include "runner/internal/context/ctxpack/edits.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/answer_json.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {
namespace {

// The largest file a symbol edit reads.
constexpr size_t kMaxEditFile = 64u << 20;

// Empty text counts as no lines, so a diff from or to an empty file has no stray blank line
// removed or added.
std::vector<std::string> DiffLines(std::string_view text) {
  if (text.empty()) return {};
  return base::Split(text, "\n");
}

Error ChangedSince(const std::string& path, const std::string& name) {
  return Errorf(
      "the file changed after it was read: {}. The recorded lines of {} may now point at something else, so nothing was "
      "written: read it again (context_read {}) and repeat the edit against what it says now",
      path, name, name);
}

}  // namespace

// Writes one hunk that spans everything between the common start and the common end, even if equal
// lines lie in between. For "a\nb\nc" against "a\nX\nc" with context 3, p and s are both 1, the
// header is "@@ -1,3 +1,3 @@" and the lines are " a", "-b", "+X", " c". Equal texts give an empty
// string.
std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after, int context) {
  const auto a = DiffLines(before);
  const auto b = DiffLines(after);
  const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
  int p = 0;
  while (p < na && p < nb && a[p] == b[p]) ++p;
  if (p == na && p == nb) return {};
  // The end match stops where the start match began, so no line is counted twice. For "x\nx"
  // against "x", p is 1 and s stays 0, which leaves one removed line.
  int s = 0;
  while (s < na - p && s < nb - p && a[na - 1 - s] == b[nb - 1 - s]) ++s;
  const int start = std::max(p - context, 0);
  const int old_end = std::min(na - s + context, na);
  const int new_end = std::min(nb - s + context, nb);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -{},{} +{},{} @@\n", name, name, start + 1, old_end - start,
                                start + 1, new_end - start);
  for (int i = start; i < p; ++i) out += " " + a[i] + "\n";
  for (int i = p; i < na - s; ++i) out += "-" + a[i] + "\n";
  for (int i = p; i < nb - s; ++i) out += "+" + b[i] + "\n";
  // The closing context is taken from the old text, as these lines are the same in both. new_end
  // is needed for the header count alone.
  for (int i = na - s; i < old_end; ++i) out += " " + a[i] + "\n";
  return out;
}

// The checks run from cheap to costly: arguments, index, symbol, then the file. Those on the range
// come last because they need the text that was read. Each failure returns before a plan exists,
// so callers can pass the error on as it stands.
Result<EditPlan> Engine::PlanEdit(const Context& ctx, std::string_view root, std::string_view symbol,
                                  std::string_view where_in, std::string_view body) {
  const std::string where = base::ToLower(base::TrimSpace(where_in));
  if (!where.empty() && where != "before" && where != "after")
    return Failf("where is {}: say before or after, or leave it out to replace the body", base::Quote(where));
  if (base::TrimSpace(body).empty())
    return Fail(Error(
        "the body is empty: say what should stand there. Removing a symbol is a different intention, and edit_file is "
        "where it is said out loud"));
  auto idx = Indexed(ctx, root);
  if (!idx) return Fail(idx.error());
  auto loc = Locate(ctx, *idx, symbol);
  if (!loc) return Fail(loc.error());
  // Locate reports ambiguity as a success with candidates. For an edit that has to become an
  // error, and it lists the ids so that the caller can repeat the call with one of them.
  if (!loc->symbol) {
    std::string msg = fmt::format("{} answers to {} symbols here, and an edit must never guess which one you meant:",
                                  base::Quote(symbol), loc->candidates.size());
    for (const auto& c : loc->candidates) msg += fmt::format("\n  {}  {}:{}", c.ID, c.Path, c.Line + 1);
    msg += "\nCall again with the full id.";
    return Fail(Error(msg));
  }
  SymbolRec sym = *loc->symbol;
  const std::string path = SplitSymbolID(sym.ID).path;
  TierAnswer tier = Symbols(ctx, *idx, {path});
  // Symbols may have brought the file's records up to date, so the symbol is looked up again by
  // id. If the id is gone, the older record stays and has to pass the checks below.
  if (SymbolRec fresh; (*idx)->Symbol(sym.ID, &fresh)) sym = fresh;
  const std::string abs = base::Join((*idx)->Root(), path);
  // The path is one the index found in the tree, whatever bytes it holds.
  auto text = base::ReadFileBeneath((*idx)->Root(), path, kMaxEditFile, base::PathBytes::kAnyButNul);
  if (!text) return Fail(Wrapf(text.error(), "cannot read {}", path));
  const std::string hash = recall::Hash(*text);
  std::string version;
  // Without a recorded version there is nothing to compare the file with, so the ranges cannot be
  // relied on.
  if (!(*idx)->SymbolVersion(path, &version))
    return Failf(
        "the ranges for {} were not recorded against any version of {}: ask context_outline for that file again, then "
        "repeat the edit",
        sym.Name, path);
  // Line ranges hold for the exact text they were recorded from. One line added above the symbol
  // would shift the edit onto its neighbour.
  if (version != hash) return Fail(ChangedSince(path, sym.Name));
  auto lines = base::Split(*text, "\n");
  const int n = static_cast<int>(lines.size());
  // An end before the start marks a range whose end was not reported. Replacing it would leave
  // part of the old body behind.
  if (sym.EndLine < sym.Line)
    return Failf(
        "the end of {} is not known yet: ask again once the language server is warm, or change it with edit_file, which "
        "quotes the text instead of the lines",
        sym.Name);
  // The end is inclusive, so it has to be below n as well. This must precede RangeHolds and the
  // copying below, which index into `lines`.
  if (sym.Line < 0 || sym.Line >= n || sym.EndLine >= n)
    return Failf("{} is recorded at lines {}-{}, which {} no longer has: ask context_find again", sym.Name, sym.Line + 1,
                 sym.EndLine + 1, path);
  // The last guard before writing: the line the range starts on must still
  // name the symbol, or the range describes something else.
  if (!RangeHolds(lines, sym))
    return Failf(
        "{} is recorded at line {}, which no longer names it: the recorded range may cover something else, so nothing "
        "was written: ask context_find again",
        sym.Name, sym.Line + 1);
  // Join puts a line break after the body again, so one left at its end would become an extra
  // blank line.
  std::string_view b = body;
  while (!b.empty() && b.back() == '\n') b.remove_suffix(1);
  auto fresh_lines = base::Split(b, "\n");
  // The body is used as given: no indentation is added or taken away.
  std::vector<std::string> out;
  // Copies the half-open range [from, to), which is why the inclusive EndLine appears below as
  // EndLine + 1. For a symbol on 2-4, a replacement keeps [0, 2) and [5, n), while "after" splits
  // the file at 5 and "before" at 2.
  auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i) out.push_back(lines[static_cast<size_t>(i)]);
  };
  if (where == "after") {
    append(0, sym.EndLine + 1);
    out.insert(out.end(), fresh_lines.begin(), fresh_lines.end());
    append(sym.EndLine + 1, n);
  } else if (where == "before") {
    append(0, sym.Line);
    out.insert(out.end(), fresh_lines.begin(), fresh_lines.end());
    append(sym.Line, n);
  } else {
    append(0, sym.Line);
    out.insert(out.end(), fresh_lines.begin(), fresh_lines.end());
    append(sym.EndLine + 1, n);
  }
  std::string after = base::Join(out, "\n");
  if (after == *text) return Failf("{} already reads exactly like this: nothing to change in {}", sym.Name, path);
  EditPlan plan;
  plan.Root = std::string(root);
  plan.Path = path;
  NameSymbol(plan, sym);
  plan.Where = where;
  plan.Before = std::move(*text);
  plan.After = std::move(after);
  // This is the hash of Before. Apply compares it with the file's hash at the time of writing.
  plan.Hash = hash;
  tier.MarkOn(plan);
  plan.added = static_cast<int>(fresh_lines.size());
  // The mode is carried along so that the rewritten file keeps its permissions. Apply uses 0644
  // when it is 0.
  if (auto st = base::Stat(abs); st) plan.perm = st->mode;
  return plan;
}

// A plan may be applied some time after it was made, so the file is read and hashed again.
// Applying one plan twice fails the second time, because the file then holds After and its hash no
// longer matches.
qvl::Result<EditResult> EditPlan::Apply() const {
  auto abs = base::Abs(Root);
  if (!abs) return Fail(abs.error());
  const std::string file = base::Join(*abs, Path);
  auto now = base::ReadFileBeneath(*abs, Path, kMaxEditFile, base::PathBytes::kAnyButNul);
  if (!now) return Fail(Wrapf(now.error(), "cannot read {}", Path));
  if (recall::Hash(*now) != Hash) return Fail(ChangedSince(Path, Name));
  if (auto w = base::WriteFileAtomic(file, After, perm == 0 ? 0644 : perm); !w)
    return Fail(Wrapf(w.error(), "cannot write {}", Path));
  // Inside the class, Result is this plan's own method and not the qvl::Result template. It is
  // called once the write has succeeded, so a diff is not reported for a failed edit.
  return Result();
}

// Builds the report from the plan alone, without touching the file. Line and EndLine give the
// symbol's old range counted from 1: a symbol on 2-4 is reported as 3-5. LinesBefore is then 3 for
// a replacement and 0 for an insertion, which removes nothing.
EditResult EditPlan::Result() const {
  EditResult r;
  r.Root = Root;
  r.Path = Path;
  r.Symbol = Symbol;
  r.Name = Name;
  r.Kind = Kind;
  r.Where = Where;
  r.Line = Line + 1;
  r.EndLine = EndLine + 1;
  r.LinesBefore = Where.empty() ? EndLine - Line + 1 : 0;
  r.LinesAfter = added;
  r.Tier = Tier;
  r.Warming = Warming;
  r.Diff = UnifiedDiff(Path, Before, After, 3);
  std::string head;
  if (Where == "after") {
    head = fmt::format("inserted {} line(s) after {} {} in {}, at line {}\n", r.LinesAfter, Kind, Name, Path, r.EndLine);
  } else if (Where == "before") {
    head = fmt::format("inserted {} line(s) before {} {} in {}, at line {}\n", r.LinesAfter, Kind, Name, Path, r.Line);
  } else {
    head = fmt::format("replaced the body of {} {} in {}: lines {}-{} ({} line(s)) became {} line(s)\n", Kind, Name, Path,
                       r.Line, r.EndLine, r.LinesBefore, r.LinesAfter);
  }
  r.budget.StandsIn = EstimateTokens(static_cast<int64_t>(Before.size()));
  // If the diff is too long, the cut shortens the report and not the edit, and the hint says so to
  // keep the caller from repeating it.
  r.Text = Finish(r.budget, "medium", head + r.Diff, "the diff is larger than one answer: the change itself was written in full");
  return r;
}

Result<EditResult> Engine::Edit(const Context& ctx, std::string_view root, std::string_view symbol,
                                std::string_view body) {
  auto plan = PlanEdit(ctx, root, symbol, "", body);
  if (!plan) return Fail(plan.error());
  return plan->Apply();
}

Result<EditResult> Engine::Insert(const Context& ctx, std::string_view root, std::string_view symbol,
                                  std::string_view where, std::string_view body) {
  // PlanEdit takes an empty `where` as a replacement, so a blank one must be stopped here or an
  // insertion would overwrite the symbol.
  if (base::TrimSpace(where).empty()) return Fail(Error("say where the new code goes: before or after the symbol"));
  auto plan = PlanEdit(ctx, root, symbol, where, body);
  if (!plan) return Fail(plan.error());
  return plan->Apply();
}

// "where" is left out when empty, which is how a reader of the JSON tells a replacement from an
// insertion.
constexpr auto kEditFields = base::JsonFields(
    base::Key("root", &EditResult::Root), base::Key("path", &EditResult::Path),
    base::Key("symbol", &EditResult::Symbol), base::Key("name", &EditResult::Name),
    base::Key("kind", &EditResult::Kind), base::OmitEmpty("where", &EditResult::Where),
    base::Key("line", &EditResult::Line), base::Key("endLine", &EditResult::EndLine),
    base::Key("linesBefore", &EditResult::LinesBefore), base::Key("linesAfter", &EditResult::LinesAfter),
    base::Key("diff", &EditResult::Diff), base::Key("tier", &EditResult::Tier),
    base::Key("warming", &EditResult::Warming), base::Key("text", &EditResult::Text));
base::Json ToJSON(const EditResult& r) { return AnswerJSON(r, kEditFields); }

}  // namespace qvl::ctxpack
