// Proofs: the record, its folder, making one by replaying a scenario or
// from a run report, saving, loading and listing.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/sniff/sniff.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/qa/qarun/lenient.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

// Copies from a report (a recording may be large) stream through a buffer.
constexpr int64_t kMaxCopy = int64_t{2} << 30;
// Suffixes tried when a proof folder's name is taken.
constexpr int kMaxClaims = 1000;

// What the page showed and what the scenario files say reach the terminal
// visible.
void sayRaw(std::ostream* out, std::string_view text) {
  // A null stream means a silent run. Each line is flushed, so progress shows while a slow step is
  // still running.
  if (out != nullptr) *out << term::Visible(text) << std::flush;
}

}  // namespace

// A name taken (two proofs of one title in one second) moves on to "-2",
// "-3"... so no proof overwrites another.
Result<std::string> ClaimProofFolder(const std::string& root, const std::string& id) {
  // Only the parent folder is made this way, since it may already exist. The proof's own folder
  // needs the exclusive mkdirat below.
  auto parent = base::MkdirAllBeneath(root, kProofDir, 0755);
  if (!parent) return Fail(parent.error());
  for (int n = 1; n <= kMaxClaims; ++n) {
    const std::string name = n == 1 ? id : fmt::format("{}-{}", id, n);
    // mkdirat either makes the folder or reports that it exists, with no gap between check and
    // creation, so two processes can't claim one name. The name returned may differ from `id`, and
    // the caller must go on with the returned one.
    if (::mkdirat(parent->get(), name.c_str(), 0755) == 0) return name;
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way a thousand times.
    if (errno != EEXIST) return Failf("mkdir {}/{}: {}", kProofDir, name, std::strerror(errno));
  }
  return Failf("{}: no free folder name for {}", kProofDir, id);
}

namespace {

Result<std::string> claimFolder(const std::string& root, const std::string& id) { return ClaimProofFolder(root, id); }

std::string dirOf(const std::string& id) { return std::string(kProofDir) + "/" + id; }

// The relative path of a proof folder named by `id`, or an error when it
// leads outside the proofs.
Result<std::string> proofRel(std::string_view id) {
  // Takes a bare folder name as well as a path: "run-2" is put under kProofDir, while anything
  // with a slash is taken as the whole path and must pass ProofDirOK itself.
  const std::string rel = base::Contains(id, "/") ? std::string(id) : dirOf(std::string(id));
  if (!ProofDirOK(rel)) return Failf("proof {} is not a folder of {}", base::Quote(id), kProofDir);
  return rel;
}

// Reads the step picture from the browser into steps/NN.ext of the folder.
std::string saveStepShot(const Context& ctx, Browser& b, const std::string& session, const std::string& root,
                         const std::string& dir, int64_t n) {
  auto img = b.Shot(ctx, session);
  // Pictures are optional here: each failure in this function gives an empty name, so the step is
  // recorded without one and the run goes on.
  if (!img || img->empty()) return "";
  // The extension follows the bytes and not what was asked of the browser. Whatever is neither PNG
  // nor WebP is named .jpg.
  const std::string_view type = sniff::ContentType(*img);
  const char* ext = type == "image/png" ? ".png" : type == "image/webp" ? ".webp" : ".jpg";
  auto steps = base::MkdirAllBeneath(root, dir + "/steps", 0755);
  if (!steps) return "";
  const std::string name = fmt::format("{:02d}{}", n, ext);
  if (!base::WriteFileAt(steps->get(), name, *img, 0644)) return "";
  // Relative to the proof folder, as the page and the digest expect; step 3 as a PNG gives
  // "steps/03.png".
  return "steps/" + name;
}

// Copies a file a report names into the proof folder as `name`. A
// relative source is beneath the root; an absolute one must lie beneath
// it too (a report is outside input, and what lands in a proof may be
// uploaded later). Only regular files are copied, opened without blocking.
Result<std::string> copyInto(const std::string& root, const std::string& source, const std::string& dir,
                             const std::string& name) {
  std::string rel = base::Clean(source);
  if (base::HasPrefix(source, "/")) {
    // With the root /w, "/w/out/a.png" becomes "out/a.png" and passes, while "/tmp/a.png" becomes
    // "../tmp/a.png" and is refused below.
    auto r = base::Rel(root, rel);
    if (!r) return Fail(r.error());
    rel = *r;
  }
  // Tests for ".." as a whole path element, so a file named "..notes" is still accepted.
  if (rel == ".." || base::HasPrefix(rel, "../")) return Failf("{} is outside the working copy", source);
  auto in = base::OpenBeneath(root, rel, O_RDONLY);
  if (!in) return Fail(in.error());
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer is about the very file that is read
  // below.
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failf("{} is not a regular file", source);
  if (st.st_size > kMaxCopy) return Failf("{} is larger than {} bytes", source, kMaxCopy);
  const std::string target = dir + "/" + name;
  // `name` may hold a folder of its own, as "steps/01.png" does, so the target's parent is made
  // and not just `dir`.
  if (auto mk = base::MkdirAllBeneath(root, base::Dir(target), 0755); !mk) return Fail(mk.error());
  // A file already there is overwritten, but a symbolic link under that name makes the open fail.
  auto out = base::OpenBeneath(root, target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return Fail(out.error());
  std::string buf(size_t{64} << 10, '\0');
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    // A signal interrupted the read before it took any bytes, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", source, std::strerror(errno));
    if (n == 0) break;
    total += n;
    // Counted again while copying, because the file may grow after its size was taken. The check
    // comes before the write, so the copy never passes the limit.
    if (total > kMaxCopy) return Failf("{} is larger than {} bytes", source, kMaxCopy);
    if (const int err = base::WriteAllOrErrno(out->get(), std::string_view(buf.data(), size_t(n))); err != 0) {
      return Failf("write {}: {}", target, std::strerror(err));
    }
  }
  return name;
}

}  // namespace

// Outside the unnamed namespace because page.cpp declares this function itself. A change of
// signature has to be made in both places.
std::string formatLocalMs(int64_t ms, std::string_view layout) {
  // Records and reports come from outside: a time past the calendar's
  // years 1 to 9999 is shown at its edge.
  constexpr int64_t kFirst = -62135596800000, kLast = 253402300799999;
  return base::FormatLocal(base::Time::FromUnixMilli(std::clamp(ms, kFirst, kLast)), layout);
}

// ---- the record ----

constexpr auto kProofStepFields = base::JsonFields(
    base::Key("n", &ProofStep::N), base::Key("label", &ProofStep::Label), base::Key("status", &ProofStep::Status),
    base::OmitEmpty("shot", &ProofStep::Shot), base::OmitEmpty("error", &ProofStep::Error));
Json ToJSON(const ProofStep& s) { return base::EncodeFields(s, kProofStepFields); }

// Also the field list by which ProofFromJSON reads attachments, so a renamed key changes writing
// and reading together.
constexpr auto kAttachmentFields = base::JsonFields(
    base::Key("to", &Attachment::To), base::Key("ref", &Attachment::Ref), base::Key("at", &Attachment::At));
Json ToJSON(const Attachment& a) { return base::EncodeFields(a, kAttachmentFields); }

constexpr auto kProofLinkFields =
    base::JsonFields(base::Key("kind", &ProofLink::Kind), base::Key("page", &ProofLink::Page),
                     base::Key("app", &ProofLink::App), base::OmitEmpty("cloud", &ProofLink::Cloud));
Json ToJSON(const ProofLink& l) { return base::EncodeFields(l, kProofLinkFields); }

// Serves both directions, but not equally: EncodeFields writes every member listed, while
// ReadLenient reads just text and whole numbers from this list. Steps, Attached and Link are
// therefore read one by one in ProofFromJSON, and a new member of such a type needs its own line
// there.
constexpr auto kProofFields = base::JsonFields(
    base::Key("version", &Proof::Version), base::Key("id", &Proof::ID), base::Key("title", &Proof::Title),
    base::OmitEmpty("scenario", &Proof::Scenario), base::Key("engine", &Proof::Engine), base::Key("env", &Proof::Env),
    base::OmitEmpty("url", &Proof::URL), base::Key("command", &Proof::Command),
    base::Key("startedAt", &Proof::StartedAt), base::Key("finishedAt", &Proof::FinishedAt),
    base::Key("verdict", &Proof::Verdict), base::OmitEmpty("error", &Proof::Error), base::Key("steps", &Proof::Steps),
    base::OmitEmpty("video", &Proof::Video), base::OmitEmpty("videoUrl", &Proof::VideoURL),
    base::OmitEmpty("film", &Proof::Film), base::Key("attached", &Proof::Attached),
    base::OmitEmpty("agent", &Proof::Agent), base::OmitEmpty("session", &Proof::Session), base::Key("dir", &Proof::Dir),
    base::Key("link", &Proof::Link));
Json ToJSON(const Proof& p) { return base::EncodeFields(p, kProofFields); }

Result<Proof> ProofFromJSON(const Json& j) {
  // The one way this read fails. An object without any known member gives an empty proof, so
  // callers check what they rely on, as LoadProof does with Dir.
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a proof", j.type_name());
  Proof p;
  ReadLenient(j, p, kProofFields);
  // Elements that are not objects are dropped, so the list may come out shorter than in the file.
  // The step numbers are kept as stored.
  ReadLenientList(j, "steps", p.Steps, kProofStepFields);
  ReadLenientList(j, "attached", p.Attached, kAttachmentFields);
  if (const Json* l = j.find("link"); l != nullptr && l->is_object()) ReadLenient(*l, p.Link, kProofLinkFields);
  return p;
}

// Gives one line such as "failed · prod · 2/3 steps passed · no such button". Skipped steps count
// in the total but not as passed, and a scenario skipped by Prove reads 0/0.
std::string Proof::Summary() const {
  const auto passed = std::count_if(Steps.begin(), Steps.end(), [](const ProofStep& s) { return s.Status == "passed"; });
  std::string line = fmt::format("{} · {} · {}/{} steps passed", Verdict, Env, passed, Steps.size());
  if (!Error.empty()) line += " · " + Error;
  return line;
}

std::string ProofID(int64_t started_ms, std::string_view title) {
  // The cut at 40 characters may fall right behind a hyphen, which is why the end is trimmed next.
  std::string slug(base::TruncateRunes(Slug(title), 40));
  while (base::HasSuffix(slug, "-")) slug.pop_back();
  if (slug.empty()) slug = "scenario";
  // The time comes first, year to second, so that sorting by name sorts by time; ListProofs
  // depends on it. Two proofs of one title within a second get the same ID, which ClaimProofFolder
  // resolves.
  return formatLocalMs(started_ms, "20060102-150405") + "-" + slug;
}

// Accepts exactly one level below kProofDir: the folder itself, an empty name and anything deeper
// are refused. Functions here that build paths from a proof's Dir call this first, as the value
// may come from a stored record.
bool ProofDirOK(std::string_view dir) {
  const std::string prefix = std::string(kProofDir) + "/";
  if (!base::HasPrefix(dir, prefix)) return false;
  const std::string_view name = dir.substr(prefix.size());
  return !name.empty() && !base::Contains(name, "/") && base::CheckRelPath(dir).has_value();
}

// The result points into `scenarios`, so that vector must outlive it and stay unchanged.
Result<const Scenario*> PickOne(const std::vector<Scenario>& scenarios, std::string_view query) {
  // A blank query is enough only when there is nothing to choose from; with none or several
  // scenarios it is an error that gives their number.
  if (base::TrimSpace(query).empty()) {
    if (scenarios.size() == 1) return &scenarios[0];
    return Failf("say which scenario to prove: a proof is about one path (have {} scenarios)", scenarios.size());
  }
  std::vector<const Scenario*> hits;
  for (const Scenario& s : scenarios) {
    if (Matches(s, query)) hits.push_back(&s);
  }
  if (hits.empty()) return Failf("no scenario matches {}: check qa_scenarios for the titles", base::Quote(query));
  if (hits.size() > 1) {
    std::vector<std::string> titles;
    for (const Scenario* s : hits) titles.push_back(s->Title);
    // Names the titles that matched, so the caller can narrow the query without another lookup.
    return Failf("{} matches {} scenarios ({}): narrow it to one", base::Quote(query), hits.size(),
                 base::Join(titles, "; "));
  }
  return hits[0];
}

std::string ProveCommand(std::string_view title, std::string_view env) {
  // Only the title is quoted for the shell; the environment's name goes in as it is.
  return fmt::format("qvl qa prove --env {} --scenario {}", env, base::ShellQuote(title));
}

// ---- making proofs ----

Result<Proof> Prove(const Context& ctx, Browser& browser, const Config& cfg, const std::vector<Scenario>& scenarios,
                    Options o, std::string_view title_in) {
  auto prepared = PrepareOptions(cfg, o);
  if (!prepared) return Fail(prepared.error());
  const Env& env = **prepared;
  // A caller may supply its own clock for the waits of the run; without one the system's is used.
  Clock& clock = o.Waits != nullptr ? *o.Waits : SystemClock();
  // The scenario is chosen before a folder is claimed, so a query that matches nothing or too much
  // leaves no empty folder behind.
  auto picked = PickOne(scenarios, o.Scenario);
  if (!picked) return Fail(picked.error());
  const Scenario& s = **picked;
  std::string title = base::TrimSpace(title_in);
  if (title.empty()) title = s.Title;
  const int64_t started = o.Now();

  Proof p;
  p.ID = ProofID(started, title);
  p.Title = title;
  p.Scenario = s.File;
  p.Engine = "scenarios";
  p.Env = o.Env;
  p.URL = env.URL;
  p.StartedAt = started;
  // Uses the scenario's own title even if the proof was given another, because the replay has to
  // find the scenario by it.
  p.Command = ProveCommand(s.Title, o.Env);
  auto claimed = claimFolder(o.Root, p.ID);
  if (!claimed) return Fail(claimed.error());
  // The claimed name replaces the first ID, perhaps with "-2" added. Dir is derived after this, so
  // that ID and folder agree.
  p.ID = *claimed;
  p.Dir = dirOf(p.ID);
  if (auto mk = base::MkdirAllBeneath(o.Root, p.Dir + "/steps", 0755); !mk) return Fail(mk.error());

  Case c = ScenarioCase(s, "site@" + o.Env);
  c.Proof = p.Dir;
  std::vector<std::string> shots;
  // Reasons to skip are settled before a browser is opened. A skipped scenario still gets a saved
  // proof, with the reason in Error and no steps.
  std::string skip = EnvSkip(s, o.Env, env.Readonly);
  if (skip.empty() && s.NeedsIDE()) {
    skip = "has Quorvel IDE action steps (do): prove those with the Playwright layer (suite recorded)";
  }
  if (!skip.empty()) {
    p.Verdict = "skipped";
    p.Error = skip;
    sayRaw(o.Out, fmt::format("[qa] skipped {}: {}\n", s.Title, skip));
  } else {
    auto session = browser.Open(ctx, o.Owner, o.Purpose);
    // Without a browser there is no verdict, so this is an error and no record is saved. The
    // claimed folder stays without a proof.json, and ListProofs passes over it.
    if (!session) return Fail(Wrap(session.error(), "browser"));
    sayRaw(o.Out, fmt::format("[qa] browser: session {} in the agents row\n", *session));
    sayRaw(o.Out, fmt::format("[qa] ▶ {}\n", s.Title));
    // Called by RunScenario with the step's index from 0 and a null error on success. It takes the
    // picture while the session is still open, after a failed step too, and it holds references to
    // locals of Prove, so it must not be kept beyond the run.
    auto on_step = [&](size_t i, const Error* err, const Step& step) {
      ProofStep ps;
      ps.N = static_cast<int64_t>(i) + 1;
      ps.Label = step.Label();
      ps.Status = err == nullptr ? "passed" : "failed";
      if (err != nullptr) ps.Error = FirstLine(err->Message());
      ps.Shot = saveStepShot(ctx, browser, *session, o.Root, p.Dir, ps.N);
      if (!ps.Shot.empty()) shots.push_back(ps.Shot);
      p.Steps.push_back(std::move(ps));
    };
    auto r = RunScenario(ctx, browser, *session, env.URL, o.Out, on_step, s, clock);
    // Closed under a context of its own: the caller's may have ended.
    if (!o.Keep) (void)browser.Close(Context::Background(), *session);
    // A failed scenario is a result and not an error of Prove: the proof is saved and returned,
    // and the caller has to look at Verdict.
    if (!r) {
      p.Verdict = "failed";
      p.Error = FirstLine(r.error().Message());
      sayRaw(o.Out, fmt::format("[qa] ✗ {}: {}\n", s.Title, p.Error));
    } else {
      p.Verdict = "passed";
      sayRaw(o.Out, fmt::format("[qa] ✓ {}\n", s.Title));
    }
    // The film is an extra: if it can't be made, Film stays empty and the page says what is
    // missing.
    if (auto film = WriteFilm(o.Root, p.Dir, shots); film && !film->empty()) p.Film = *film;
    // The report names files from the root while a step names them from the proof folder, hence
    // the added Dir.
    if (!p.Steps.empty() && !p.Steps.back().Shot.empty()) c.Screenshot = p.Dir + "/" + p.Steps.back().Shot;
  }
  p.FinishedAt = o.Now();
  c.Status = p.Verdict;
  c.DurationMs = p.FinishedAt - p.StartedAt;
  // The proof has one Error for both outcomes; the report keeps a failure and a reason to skip
  // apart.
  if (p.Verdict == "failed") c.Error = p.Error;
  if (p.Verdict == "skipped") c.SkipReason = p.Error;

  Report rep;
  rep.Env = o.Env;
  rep.Command = p.Command;
  rep.StartedAt = p.StartedAt;
  rep.FinishedAt = p.FinishedAt;
  rep.Targets = {"site@" + o.Env};
  rep.Cases = {c};
  // Counted from the list just filled, so it has to follow the line above.
  rep.Totals_ = TotalsOf(rep.Cases);
  (void)WriteReport(o.Root, rep);  // the proof stands without it

  // Saved last, when steps, film and verdict are complete. It also fills in p.Link, which the
  // returned proof then carries.
  if (auto saved = SaveProof(o.Root, p); !saved) return Fail(saved.error());
  return p;
}

Result<Proof> ProofFromReport(const std::string& root, std::string_view title_in, std::string_view command,
                              const std::function<int64_t()>& now_in, const Report& rep) {
  // Refused before a folder is claimed. The code below also relies on there being a first case,
  // for the title and for the check of skipped runs.
  if (rep.Cases.empty()) return Failf("the run has no cases: nothing matched, so there is nothing to prove");
  auto now = now_in ? now_in : std::function<int64_t()>([] { return base::Time::Now().UnixMilli(); });
  std::string title = base::TrimSpace(title_in);
  if (title.empty()) title = rep.Cases[0].Title;
  // The run's own times are preferred, so the proof is filed under the moment of the run and not
  // of the conversion.
  const int64_t started = rep.StartedAt > 0 ? rep.StartedAt : now();

  Proof p;
  p.Engine = "playwright";
  // Starts as passed and turns to failed with the first failing case; the check after the loop may
  // still make it skipped.
  p.Verdict = "passed";
  p.ID = ProofID(started, title);
  p.Title = title;
  p.Env = rep.Env;
  p.StartedAt = started;
  p.FinishedAt = rep.FinishedAt > 0 ? rep.FinishedAt : now();
  p.Command = std::string(command);
  auto claimed = claimFolder(root, p.ID);
  if (!claimed) return Fail(claimed.error());
  p.ID = *claimed;
  p.Dir = dirOf(p.ID);
  if (auto mk = base::MkdirAllBeneath(root, p.Dir + "/steps", 0755); !mk) return Fail(mk.error());

  std::vector<std::string> shots;
  int64_t i = 0;
  for (const Case& c : rep.Cases) {
    // Counts all cases, with or without a picture, so the number in "steps/03.png" is the step's
    // number.
    ++i;
    ProofStep st;
    st.N = i;
    st.Label = (c.Project.empty() ? c.Target : c.Project) + " · " + c.Title;
    // A flaky case passed in the end and counts as passed here; the step does not record that it
    // was flaky.
    if (c.Status == "passed" || c.Status == "flaky") {
      st.Status = "passed";
    } else if (c.Status == "skipped") {
      st.Status = "skipped";
      st.Error = c.SkipReason;
    } else {
      // Any other status lands here, so a word this code doesn't know fails the proof instead of
      // passing it.
      st.Status = "failed";
      st.Error = c.Error;
      p.Verdict = "failed";
      // The proof quotes the first failure alone; later ones are found on their own steps.
      if (p.Error.empty()) p.Error = c.Title + ": " + c.Error;
    }
    if (!c.Screenshot.empty()) {
      const std::string name = fmt::format("steps/{:02d}{}", i, base::Ext(c.Screenshot));
      // A picture that can't be copied leaves Shot empty, so the page does not point at a missing
      // file.
      if (auto copied = copyInto(root, c.Screenshot, p.Dir, name)) {
        st.Shot = *copied;
        shots.push_back(*copied);
      }
    }
    if (p.VideoURL.empty() && !c.VideoURL.empty()) p.VideoURL = c.VideoURL;
    // Copies one recording. When a copy fails, Video stays empty and the next case with a
    // recording gets its turn.
    if (p.Video.empty() && !c.Video.empty()) {
      if (auto copied = copyInto(root, c.Video, p.Dir, "run" + base::Ext(c.Video))) p.Video = *copied;
    }
    p.Steps.push_back(std::move(st));
  }
  // A run in which nothing ran must not read as passed. The list can't be empty here, so all_of
  // does not hold by default and the first step exists; its reason stands for the whole proof.
  if (p.Verdict == "passed" &&
      std::all_of(p.Steps.begin(), p.Steps.end(), [](const ProofStep& s) { return s.Status == "skipped"; })) {
    p.Verdict = "skipped";
    p.Error = p.Steps[0].Error;
  }
  if (auto film = WriteFilm(root, p.Dir, shots); film && !film->empty()) p.Film = *film;
  if (auto saved = SaveProof(root, p); !saved) return Fail(saved.error());
  return p;
}

// ---- saving and reading ----

Result<> SaveProof(const std::string& root, Proof& p) {
  // Takes no lock of its own. Whoever changes a saved proof holds LockProof from loading to
  // saving, or a change made in between is lost.
  if (!ProofDirOK(p.Dir)) return Failf("proof dir {} is not a folder of {}", base::Quote(p.Dir), kProofDir);
  auto dir = base::MkdirAllBeneath(root, p.Dir, 0755);
  if (!dir) return Fail(dir.error());
  const std::string page = base::Join(root, p.Dir, "index.html");
  auto abs = base::Abs(page);
  // Built anew on each save, so a stored link does not outlive a move of the working copy. If the
  // absolute path can't be found, the joined one is used.
  p.Link = ProofLink{"file", abs ? *abs : page, "quorvel://file/" + p.Dir + "/index.html", ""};
  if (!p.VideoURL.empty()) {
    // Only the kind and the cloud address change; the local page and app links stay usable beside
    // them.
    p.Link.Kind = "cloud";
    p.Link.Cloud = p.VideoURL;
  }
  // The link is part of the record, so it has to be set before this line.
  const std::string record = base::MarshalIndent(ToJSON(p)) + "\n";
  // Every reader (LoadProof, the lists, the delivery lanes) takes a record
  // of at most kMaxProofFile: a larger one would be saved and then never
  // found again, so it is refused and the record before it stays.
  if (record.size() > kMaxProofFile) {
    return Failf("{}/proof.json would be {} bytes, more than the {} it may hold: shorten the step labels", p.Dir,
                 record.size(), kMaxProofFile);
  }
  // The record goes first, because it is what LoadProof reads and the page can be made from it
  // again. If the page then fails to write, the error is returned although the new record is in
  // place.
  if (auto w = base::WriteFileAt(dir->get(), "proof.json", record, 0644); !w) return w;
  return base::WriteFileAt(dir->get(), "index.html", PageHTML(p), 0644);
}

Result<Proof> LoadProof(const std::string& root, std::string_view id) {
  auto rel = proofRel(id);
  if (!rel) return Fail(rel.error());
  // The same limit as in SaveProof; the two must change together.
  auto data = base::ReadFileBeneath(root, *rel + "/proof.json", kMaxProofFile);
  if (!data) return Fail(data.error());
  auto j = base::Unmarshal(*data);
  if (!j) return Fail(Wrapf(j.error(), "{}/proof.json", *rel));
  auto p = ProofFromJSON(*j);
  if (!p) return Fail(Wrapf(p.error(), "{}/proof.json", *rel));
  // The folder was read by `id`, but later work on the proof goes by the Dir in its record, so
  // that value is checked as well.
  if (!ProofDirOK(p->Dir)) {
    return Failf("{}/proof.json: dir {} is not a folder of {}", *rel, base::Quote(p->Dir), kProofDir);
  }
  return p;
}

Result<std::vector<Proof>> ListProofs(const std::string& root) {
  std::vector<Proof> out;
  auto dir = base::OpenBeneath(root, kProofDir, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    // A working copy without a proofs folder simply has no proofs; any other failure to open it is
    // reported.
    if (Is(dir.error(), ErrNotExist)) return out;
    return Fail(dir.error());
  }
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  // Names begin with the time, so falling order puts the newest first, and a "-2" stands before
  // the proof whose name it had to avoid.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name > b.name; });
  for (const auto& e : *entries) {
    // Some file systems give no entry type. Such an entry is tried, and LoadProof decides.
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    // A folder without a readable record is left out, so one damaged proof does not hide the
    // others.
    if (auto p = LoadProof(root, e.name)) out.push_back(std::move(*p));
  }
  return out;
}

Json ProofDigest(const std::string& root, const Proof& p) {
  // Paths in the digest start at the root, unlike those in the record, so an agent can open them
  // without knowing the proof folder.
  const std::string folder = base::Join(root, p.Dir);
  Json steps = Json::array(), shots = Json::array();
  for (const ProofStep& s : p.Steps) {
    Json o = Json::object();
    if (!s.Error.empty()) o["error"] = s.Error;
    o["label"] = s.Label;
    o["n"] = s.N;
    if (!s.Shot.empty()) {
      o["shot"] = base::Join(folder, s.Shot);
      // The same path again in a flat list, for a reader who wants the pictures without walking
      // the steps.
      shots.as_array().push_back(base::Join(folder, s.Shot));
    }
    o["status"] = s.Status;
    steps.as_array().push_back(std::move(o));
  }
  Json attached = Json::array();
  for (const Attachment& a : p.Attached) attached.as_array().push_back(ToJSON(a));
  // Sorted keys, as a map encodes.
  Json d = Json::object();
  d["attached"] = std::move(attached);
  d["dir"] = folder;
  d["engine"] = p.Engine;
  d["env"] = p.Env;
  if (!p.Error.empty()) d["error"] = p.Error;
  if (!p.Film.empty()) d["film"] = base::Join(folder, p.Film);
  d["id"] = p.ID;
  d["link"] = ToJSON(p.Link);
  // True for a passed proof alone; a skipped one is not ok either, and `verdict` tells the two
  // apart.
  d["ok"] = p.Verdict == "passed";
  d["replay"] = p.Command;
  d["screenshots"] = std::move(shots);
  d["steps"] = std::move(steps);
  d["summary"] = p.Summary();
  d["title"] = p.Title;
  d["verdict"] = p.Verdict;
  if (!p.Video.empty()) d["video"] = base::Join(folder, p.Video);
  if (!p.VideoURL.empty()) d["videoUrl"] = p.VideoURL;
  // Agents read it: the app's own error texts go with their secrets masked.
  secretmask::MaskStrings(d);
  // Masking must stay the last change, as text added after it would go out unmasked. It works on
  // the digest, and the proof itself keeps its texts.
  return d;
}

}  // namespace qvl::qarun
