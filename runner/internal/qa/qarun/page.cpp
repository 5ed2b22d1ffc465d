// The replay page of a proof: one HTML file with its styles inside,
// showing the pictures, film and recording of its own folder. Every record
// field goes through the escaper of the place it lands; addresses pass
// only as http, https, mailto or relative ones.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/htmlpage/htmlpage.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

// In proof.cpp: local time of ms since the epoch, within years 1 to 9999.
std::string formatLocalMs(int64_t ms, std::string_view layout);

namespace {

// Ends inside the title element, so the escaped title must be written next and kStyle, which
// closes the element, right after it.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QA proof · )";

// The v- and s- class names here are completed by statusClass. The text leaves body and main open;
// the last line of PageHTML closes them.
constexpr std::string_view kStyle = R"(</title>
<style>
:root { color-scheme: light dark; --pass: #2f9e5a; --fail: #d4453f; --skip: #8a8f98; --accent: #f2c94c;
  --fg: #1d1f23; --bg: #ffffff; --muted: #6b7079; --rule: #e3e5e8; --errbg: #fdecea; }
@media (prefers-color-scheme: dark) { :root { --pass: #6cc48f; --fail: #ff8f8f; --fg: #e8e9eb; --bg: #16181c;
  --muted: #9aa0a8; --rule: #2c3036; --errbg: #3a1f1f; } }
body { margin: 0; background: var(--bg); color: var(--fg); font: 15px/1.5 system-ui, sans-serif; }
main { max-width: 1100px; margin: 0 auto; padding: 24px 16px 48px; }
h1 { font-size: 24px; margin: 0 0 8px; }
h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .08em; color: var(--muted); font-weight: 600;
  border-bottom: 1px solid var(--rule); padding-bottom: 4px; margin: 28px 0 12px; }
code { font: 13px ui-monospace, monospace; }
.facts { color: var(--muted); display: flex; flex-wrap: wrap; gap: 6px 14px; align-items: center; }
.badge { border-radius: 999px; padding: 1px 10px; color: #fff; font-weight: 600; }
.v-passed { background: var(--pass); } .v-failed { background: var(--fail); } .v-skipped { background: var(--skip); }
.error { background: var(--errbg); padding: 10px 12px; border-radius: 6px; }
.film, video { width: 100%; border-radius: 6px; }
.note { color: var(--muted); font-size: 13px; }
ol.steps { list-style: none; padding: 0; margin: 0; }
ol.steps li { display: grid; grid-template-columns: 36px 1fr; gap: 4px 8px; padding: 10px;
  border: 1px solid var(--rule); border-radius: 6px; margin-bottom: 8px; }
ol.steps li.s-failed { border-color: var(--fail); background: var(--errbg); }
ol.steps li.s-skipped { color: var(--skip); }
.n { color: var(--muted); font-variant-numeric: tabular-nums; }
.ok { color: var(--pass); } .bad { color: var(--fail); }
.step-error { grid-column: 2; color: var(--fail); }
.shot { grid-column: 2; max-width: 640px; width: 100%; cursor: zoom-in; border-radius: 4px; }
.shot.full { max-width: none; width: auto; cursor: zoom-out; }
button { background: var(--accent); color: #1d1f23; border: 0; border-radius: 6px; padding: 6px 12px;
  font-weight: 600; cursor: pointer; }
</style>
</head>
<body>
<main>
)";

// Finds its elements by the class `shot` and the id `copy`, and takes the command from
// data-command, so those names must stay in step with PageHTML. It runs as soon as the parser
// reaches it and therefore has to follow the elements.
constexpr std::string_view kScript = R"(<script>
document.querySelectorAll('img.shot').forEach(function (img) {
  img.addEventListener('click', function () { img.classList.toggle('full'); });
});
var copy = document.getElementById('copy');
if (copy) copy.addEventListener('click', function () {
  navigator.clipboard.writeText(copy.dataset.command).then(function () { copy.textContent = 'Copied'; });
});
</script>
)";

// A verdict or status as a class suffix: only the three known words.
std::string_view statusClass(std::string_view s) {
  // The result goes into the page unescaped, so another word in a stored record must not come
  // through: "done" is styled as "skipped". The returned view may point into the argument's text,
  // which has to outlive it.
  if (s == "passed" || s == "failed" || s == "skipped") return s;
  return "skipped";
}

}  // namespace

std::string When(int64_t ms) {
  // Zero is how a record reads when the time is absent, so it shows as nothing rather than as
  // 1970.
  if (ms == 0) return "";
  // The layout is spelled with Go's reference date. The time is local to the machine that writes
  // the page, not to its reader.
  return formatLocalMs(ms, "2006-01-02 15:04:05");
}

std::string Secs(int64_t start_ms, int64_t end_ms) {
  // Covers a record without a finish time too: its end is 0, before the start. PageHTML then
  // leaves the duration out.
  if (start_ms >= end_ms) return "";
  // Rounded to the nearest tenth, halves away from zero; the difference of
  // two saturated integers cannot overflow once start < end is known.
  const uint64_t diff = static_cast<uint64_t>(end_ms) - static_cast<uint64_t>(start_ms);
  // The longest time that still fits a signed 64-bit count of nanoseconds, 9,223,372,036,854 ms.
  // The cap below keeps a later conversion to nanoseconds in range.
  const uint64_t max_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  // 1249 ms gives 12 tenths, as the rest of 49 is under 50; 1250 ms gives 13.
  const uint64_t tenths = std::min(diff / 100 + (diff % 100 >= 50 ? 1 : 0), max_ms / 100);
  const uint64_t ms = tenths * 100;
  return base::FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

// Builds the page from the record alone and reads no file of the folder. Film, Video and Shot are
// written as they stand, relative to index.html, so the page keeps working when the whole folder
// is moved. Choose the writer by place: Raw for fixed markup, Text between tags, Attr in
// attributes, URL for addresses.
std::string PageHTML(const Proof& p) {
  htmlpage::Page h;
  h.Raw(kHead).Text(p.Title).Raw(kStyle);
  h.Raw("<h1>").Text(p.Title).Raw("</h1>\n<div class=\"facts\">");
  // The class is limited to known words, while the badge's text shows the verdict as recorded,
  // escaped.
  h.Raw("<span class=\"badge v-").Raw(statusClass(p.Verdict)).Raw("\">").Text(p.Verdict).Raw("</span>");
  h.Raw("<span>").Text(p.Env);
  if (!p.URL.empty()) h.Raw(" · <code>").Text(p.URL).Raw("</code>");
  h.Raw("</span>");
  h.Raw("<span>").Text(When(p.StartedAt));
  if (std::string took = Secs(p.StartedAt, p.FinishedAt); !took.empty()) h.Raw(" · ").Text(took);
  h.Raw("</span>");
  h.Raw("<span>engine: ").Text(p.Engine).Raw("</span>");
  if (!p.Scenario.empty()) h.Raw("<span>scenario: <code>").Text(p.Scenario).Raw("</code></span>");
  h.Raw("<span>id: <code>").Text(p.ID).Raw("</code></span></div>\n");
  if (!p.Error.empty()) h.Raw("<p class=\"error\">").Text(p.Error).Raw("</p>\n");

  h.Raw("<h2>Recording</h2>\n");
  // The cloud recording goes before the local one: a proof with both shows a single player, for
  // VideoURL.
  if (!p.VideoURL.empty()) {
    h.Raw("<video controls preload=\"metadata\" src=\"").URL(p.VideoURL).Raw("\"></video>\n");
    // The same address is written twice by different writers, once as the link's target and once
    // as visible text.
    h.Raw("<p class=\"note\">Cloud recording: <a href=\"").URL(p.VideoURL).Raw("\">").Text(p.VideoURL).Raw("</a></p>\n");
  } else if (!p.Video.empty()) {
    h.Raw("<video controls preload=\"metadata\" src=\"").URL(p.Video).Raw("\"></video>\n");
  }
  // The film does not depend on the recording: with both, the page shows the player and then the
  // film.
  if (!p.Film.empty()) {
    h.Raw("<img class=\"film\" src=\"").URL(p.Film).Raw("\" alt=\"Filmstrip of the steps\">\n");
    // The 1.5 s is fixed text and not computed from kFilmDelay, so a new delay in WriteFilm needs
    // a change here as well.
    h.Raw("<p class=\"note\">Filmstrip: one frame per step, 1.5 s each.");
    // Said only when neither kind of recording exists, for then the film is all there is to watch.
    if (p.Video.empty() && p.VideoURL.empty()) {
      h.Raw(" The Quorvel browser pool does not record video; this is the flow as frames.");
    }
    h.Raw("</p>\n");
  } else if (p.Video.empty() && p.VideoURL.empty()) {
    // Reached with no film and no recording. Single steps may still show their pictures below.
    h.Raw("<p class=\"note\">No frames were captured for this proof.</p>\n");
  }

  h.Raw("<h2>Steps</h2>\n<ol class=\"steps\">\n");
  for (const ProofStep& s : p.Steps) {
    // The number is the one in the record, not the position in the list, and the picture's
    // alternative text repeats it.
    h.Raw("<li class=\"s-").Raw(statusClass(s.Status)).Raw("\"><span class=\"n\">").Text(fmt::format("{}", s.N));
    h.Raw("</span><span>").Text(s.Label);
    // A skipped step, or one with an unknown status, gets no mark.
    if (s.Status == "passed") h.Raw(" <span class=\"ok\">✓</span>");
    if (s.Status == "failed") h.Raw(" <span class=\"bad\">✗</span>");
    h.Raw("</span>");
    if (!s.Error.empty()) h.Raw("<span class=\"step-error\">").Text(s.Error).Raw("</span>");
    // Absent when the picture could not be taken or copied; the step is listed all the same. Lazy
    // loading spares a long proof from fetching all its pictures at once.
    if (!s.Shot.empty()) {
      h.Raw("<img class=\"shot\" loading=\"lazy\" src=\"").URL(s.Shot).Raw("\" alt=\"After step ");
      h.Text(fmt::format("{}", s.N)).Raw("\">");
    }
    h.Raw("</li>\n");
  }
  h.Raw("</ol>\n");

  h.Raw("<h2>Replay</h2>\n<p><code>").Text(p.Command).Raw("</code></p>\n");
  // The command is written again as an attribute, because the script copies it from there. The
  // browser undoes the escaping, so the clipboard gets the command as recorded.
  h.Raw("<p><button type=\"button\" id=\"copy\" data-command=\"").Attr(p.Command).Raw("\">Copy command</button></p>\n");
  h.Raw("<p class=\"note\">Run it in a Quorvel terminal, or press Replay on this proof in the QA panel: a new proof "
        "folder appears next to this one.</p>\n");

  // A new proof is attached to nothing, and then even the heading is left out.
  if (!p.Attached.empty()) {
    h.Raw("<h2>Attached to</h2>\n");
    for (const Attachment& a : p.Attached) {
      h.Raw("<p>").Text(a.To);
      if (!a.Ref.empty()) h.Raw(" · <code>").Text(a.Ref).Raw("</code>");
      h.Raw(" · ").Text(When(a.At)).Raw("</p>\n");
    }
  }
  // The script stands behind main, so the pictures and the button exist when it looks for them.
  h.Raw("</main>\n").Raw(kScript).Raw("</body>\n</html>\n");
  return h.Take();
}

}  // namespace qvl::qarun
