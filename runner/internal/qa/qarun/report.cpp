// Run reports: last.json, the history ledger, the summary line and the
// digest agents read.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/qa/qarun/lenient.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

// 64 << 20 = 67108864 bytes, the limit LoadReport passes when it reads the last report.
constexpr size_t kMaxReport = size_t{64} << 20;

// Paths that already start at "/" are kept; others are taken as relative to the root.
std::string absolute(const std::string& root, const std::string& p) {
  return base::HasPrefix(p, "/") ? p : base::Join(root, p);
}

}  // namespace

// The same table writes and reads the totals, so renaming a key also changes what is understood in
// reports already on disk.
constexpr auto kTotalsFields =
    base::JsonFields(base::Key("total", &Totals::Total), base::Key("passed", &Totals::Passed),
                     base::Key("failed", &Totals::Failed), base::Key("flaky", &Totals::Flaky),
                     base::Key("skipped", &Totals::Skipped), base::Key("durationMs", &Totals::DurationMs));
Json ToJSON(const Totals& t) { return base::EncodeFields(t, kTotalsFields); }

// The optional members at the end are left out when empty, so a passed case stays short; the keys
// up to durationMs are written for each case.
constexpr auto kCaseFields = base::JsonFields(
    base::Key("id", &Case::ID), base::Key("target", &Case::Target), base::Key("project", &Case::Project),
    base::Key("suite", &Case::Suite), base::Key("title", &Case::Title), base::Key("status", &Case::Status),
    base::Key("durationMs", &Case::DurationMs), base::OmitEmpty("file", &Case::File),
    base::OmitEmpty("line", &Case::Line), base::OmitEmpty("error", &Case::Error),
    base::OmitEmpty("skipReason", &Case::SkipReason), base::OmitEmpty("screenshot", &Case::Screenshot),
    base::OmitEmpty("video", &Case::Video), base::OmitEmpty("videoUrl", &Case::VideoURL),
    base::OmitEmpty("proof", &Case::Proof));
Json ToJSON(const Case& c) { return base::EncodeFields(c, kCaseFields); }

// Every case lands in exactly one bucket, so the four counts add up to Total. A status not named
// here, such as "timedOut" or an empty one, counts as failed.
Totals TotalsOf(const std::vector<Case>& cases) {
  Totals t;
  t.Total = static_cast<int64_t>(cases.size());
  for (const Case& c : cases) {
    if (c.Status == "passed") {
      ++t.Passed;
    } else if (c.Status == "flaky") {
      ++t.Flaky;
    } else if (c.Status == "skipped") {
      ++t.Skipped;
    } else {
      ++t.Failed;
    }
    // A sum over the cases, not the time between the report's start and finish.
    t.DurationMs += c.DurationMs;
  }
  return t;
}

// The report's members before "missing", which is written as it was read.
constexpr auto kReportFields = base::JsonFields(
    base::Key("version", &Report::Version), base::Key("env", &Report::Env), base::Key("command", &Report::Command),
    base::Key("startedAt", &Report::StartedAt), base::Key("finishedAt", &Report::FinishedAt),
    base::Key("targets", &Report::Targets), base::Key("totals", &Report::Totals_), base::Key("cases", &Report::Cases));

// The missing member is added after the table's own. A value that is not an array is written as
// [], so readers always find a list.
Json ToJSON(const Report& r) {
  Json j = base::EncodeFields(r, kReportFields);
  j.as_object().emplace_back("missing", r.Missing.is_array() ? r.Missing : Json::array());
  return j;
}

// Only a value that is not an object is refused outright. The totals are taken as stored, not
// counted again from the cases.
Result<Report> ReportFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a report", j.type_name());
  Report r;
  ReadLenient(j, r, kReportFields);
  // Totals and cases have tables of their own, so each is read in a separate pass. A totals member
  // that is not an object is passed over here.
  if (const Json* t = j.find("totals"); t != nullptr && t->is_object()) ReadLenient(*t, r.Totals_, kTotalsFields);
  ReadLenientList(j, "cases", r.Cases, kCaseFields);
  if (const Json* m = j.find("missing"); m != nullptr && m->is_array()) r.Missing = *m;
  return r;
}

// The full report is written first and the history line after it, so an error from the ledger can
// come back when the last report is already in place.
Result<> WriteReport(const std::string& root, const Report& r) {
  // Beneath the root: the working copy is outside input, and a link in it
  // (the QA folder, or the ledger itself) must not carry a report line into
  // a file elsewhere on the machine.
  auto dir = base::MkdirAllBeneath(root, base::Dir(kLastFile), 0755);
  if (!dir) return Fail(dir.error());
  if (auto w = base::WriteFileAt(dir->get(), base::Base(kLastFile), base::MarshalIndent(ToJSON(r)) + "\n", 0644); !w) {
    return w;
  }
  // The ledger gets a summary without the cases, encoded on one line, unlike the indented report
  // file.
  Json line = Json::object({{"command", r.Command},
                            {"env", r.Env},
                            {"finishedAt", r.FinishedAt},
                            {"startedAt", r.StartedAt},
                            {"targets", Json(r.Targets)},
                            {"totals", ToJSON(r.Totals_)}});
  // Read access too, to see whether a torn last line needs a line feed; a
  // ledger that may only be written is appended to as it stands.
  auto ledger = base::OpenBeneath(root, kHistoryFile, O_RDWR | O_APPEND | O_CREAT, 0644);
  // Only a permission error leads to the second, write-only try; any other failure is returned as
  // it is.
  if (!ledger && Is(ledger.error(), ErrPermission)) {
    ledger = base::OpenBeneath(root, kHistoryFile, O_WRONLY | O_APPEND | O_CREAT, 0644);
  }
  if (!ledger) return Fail(ledger.error());
  // Checks the opened descriptor, not the path, so the file examined is the very one appended to.
  // A device or pipe in the ledger's place is refused.
  struct stat st {};
  if (::fstat(ledger->get(), &st) != 0) return Fail(ErrnoError("stat", kHistoryFile, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("write {}: {}", kHistoryFile, base::ErrNotRegular.message), base::ErrNotRegular));
  }
  if (auto a = base::AppendLineAt(ledger->get(), kHistoryFile, base::Marshal(line)); !a) return a;
  // Some file systems report a failed write only on close, so its result decides whether the line
  // counts as written.
  if (ledger->Close() != 0) return Fail(ErrnoError("close", kHistoryFile, errno));
  return Ok();
}

// A missing file, one that cannot be read and one that is not JSON all come back as errors; no
// empty report is made up in their place.
Result<Report> LoadReport(const std::string& root) {
  auto data = base::ReadFileBeneath(root, kLastFile, kMaxReport);
  if (!data) return Fail(data.error());
  auto j = base::Unmarshal(*data);
  if (!j) return Fail(j.error());
  return ReportFromJSON(*j);
}

// Passed and the time are always shown, other counts only above zero. With 3 passed, 1 failed and
// 12345 ms it reads "3 passed · 1 failed · 12.3s".
std::string Report::Summary() const {
  std::vector<std::string> parts{fmt::format("{} passed", Totals_.Passed)};
  if (Totals_.Failed > 0) parts.push_back(fmt::format("{} failed", Totals_.Failed));
  if (Totals_.Flaky > 0) parts.push_back(fmt::format("{} flaky", Totals_.Flaky));
  if (Totals_.Skipped > 0) parts.push_back(fmt::format("{} skipped", Totals_.Skipped));
  parts.push_back(fmt::format("{:.1f}s", static_cast<double>(Totals_.DurationMs) / 1000.0));
  return base::Join(parts, " · ");
}

// Condenses a report for a reader that may work from another folder, so file paths are made
// absolute. Only failures are described one by one; the other cases appear through the counts and
// their videos or proofs.
Json AgentDigest(const std::string& root, const Report& r) {
  const Totals& t = r.Totals_;
  std::string summary = r.Summary();
  // A run without cases has no failures either, so the summary says so and ok below also demands a
  // total above zero.
  if (t.Total == 0) summary += " · nothing ran: check --scenario and the scenario envs";
  Json failures = Json::array(), shots = Json::array(), videos = Json::array(), proofs = Json::array();
  for (const Case& c : r.Cases) {
    if (c.Status == "failed" || c.Status == "timedOut") {
      Json f = Json::object();
      if (!c.Error.empty()) f["error"] = c.Error;
      if (!c.File.empty()) f["file"] = absolute(root, c.File);
      if (c.Line > 0) f["line"] = c.Line;
      if (!c.Screenshot.empty()) {
        f["screenshot"] = absolute(root, c.Screenshot);
        // The same path goes into the failure and the flat list, so pictures can be found without
        // walking the failures.
        shots.as_array().push_back(absolute(root, c.Screenshot));
      }
      f["target"] = c.Target;
      f["title"] = c.Title;
      failures.as_array().push_back(std::move(f));
    }
    // Videos and proofs are collected whatever the status. A case adds at most one video, and its
    // URL wins over the local file.
    if (!c.VideoURL.empty()) {
      videos.as_array().push_back(c.VideoURL);
    } else if (!c.Video.empty()) {
      videos.as_array().push_back(absolute(root, c.Video));
    }
    if (!c.Proof.empty()) proofs.as_array().push_back(absolute(root, c.Proof));
  }
  // Sorted keys, as a map encodes. Agents read it: the app's own error
  // texts go with their secrets masked.
  Json digest = Json::object({{"command", r.Command},
                       {"env", r.Env},
                       {"failures", std::move(failures)},
                       {"missing", Json::array()},
                       {"ok", t.Failed == 0 && t.Total > 0},
                       {"proofs", std::move(proofs)},
                       {"reportFile", base::Join(root, kLastFile)},
                       {"screenshots", std::move(shots)},
                       {"summary", summary},
                       {"totals", ToJSON(t)},
                       {"videos", std::move(videos)}});
  // Has to come after the digest is complete: a string added later would go out unmasked.
  secretmask::MaskStrings(digest);
  return digest;
}

}  // namespace qvl::qarun
