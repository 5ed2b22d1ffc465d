// Frames added by hand: one picture becomes the next step of a proof. Each
// agent adds frames from its own process, so the record is read again and
// the step number chosen under the proof folder's lock.
#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/sniff/sniff.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

// Step numbers tried past the first free-looking one before giving up.
constexpr int kMaxStepTries = 10000;

std::string shotDir(const std::string& id) { return std::string(kProofDir) + "/" + id; }

// A new manual proof: its folder is claimed and its `steps` made; the
// record is written once the first frame is in.
Result<Proof> newShotProof(const std::string& root, const ShotOptions& o) {
  const int64_t now = o.Now();
  std::string title = base::TrimSpace(o.Title);
  if (title.empty()) title = base::TrimSpace(o.Label);
  if (title.empty()) title = "manual check";
  auto id = ClaimProofFolder(root, ProofID(now, title));
  if (!id) return Fail(id.error());
  Proof p;
  p.Version = 1;
  p.ID = *id;
  p.Title = title;
  p.Engine = "shots";
  p.Env = "shots";
  p.Command = "qvl qa shot --proof " + p.ID + " --file <frame.png> --label '<what is on it>'";
  p.StartedAt = now;
  p.Agent = o.Agent;
  p.Session = o.Session;
  p.Dir = shotDir(p.ID);
  if (auto mk = base::MkdirAllBeneath(root, p.Dir + "/steps", 0755); !mk) return Fail(mk.error());
  return p;
}

// The proof the frame goes to, not yet locked.
Result<Proof> shotProof(const std::string& root, const ShotOptions& o) {
  const std::string which = base::TrimSpace(o.Proof);
  if (which.empty() || which == "new") return newShotProof(root, o);
  if (which == "latest") {
    auto all = ListProofs(root);
    if (!all) return Fail(all.error());
    for (Proof& p : *all) {
      if (p.Engine == "shots") return std::move(p);
    }
    return newShotProof(root, o);
  }
  auto p = LoadProof(root, which);
  if (!p) return Fail(Wrapf(p.error(), "no proof {} in this project", base::Quote(which)));
  return p;
}

}  // namespace

Result<std::string> ShotExt(std::string_view ext_in, std::string_view image) {
  std::string ext = base::ToLower(base::TrimSpace(ext_in));
  if (!ext.empty()) {
    if (ext[0] != '.') ext.insert(0, ".");
    if (ext == ".jpeg") return std::string(".jpg");
    if (ext == ".png" || ext == ".jpg" || ext == ".webp") return ext;
    return Failf("frame type {}: use .png, .jpg or .webp", base::Quote(ext));
  }
  const std::string_view type = sniff::ContentType(image);
  if (type == "image/png") return std::string(".png");
  if (type == "image/jpeg") return std::string(".jpg");
  if (type == "image/webp") return std::string(".webp");
  return Failf("the file is not a png, jpeg or webp image");
}

Result<Proof> AddShot(const std::string& root, ShotOptions o) {
  if (!o.Now) o.Now = [] { return base::Time::Now().UnixMilli(); };
  if (o.Image.empty()) return Failf("the frame is empty: nothing to add to the proof");
  std::string verdict = base::TrimSpace(o.Verdict);
  if (verdict.empty()) verdict = "passed";
  if (verdict != "passed" && verdict != "failed") {
    return Failf("verdict {}: use passed or failed", base::Quote(o.Verdict));
  }
  auto ext = ShotExt(o.Ext, o.Image);
  if (!ext) return Fail(ext.error());
  auto found = shotProof(root, o);
  if (!found) return Fail(found.error());
  Proof p = std::move(*found);
  auto steps = base::MkdirAllBeneath(root, p.Dir + "/steps", 0755);
  if (!steps) return Fail(steps.error());
  auto unlock = LockProof(root, p.Dir);
  if (!unlock) return Fail(unlock.error());
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{std::move(*unlock)};

  // Frames other writers saved since the proof was chosen stay in it.
  if (auto fresh = LoadProof(root, p.Dir)) p = std::move(*fresh);

  // The picture is created exclusively: a number whose file is there
  // (left by a writer whose save failed) is passed over.
  int64_t n = static_cast<int64_t>(p.Steps.size()) + 1;
  std::string name;
  for (int tries = 0;; ++tries, ++n) {
    if (tries >= kMaxStepTries) return Failf("{}/steps: no free step number", p.Dir);
    name = fmt::format("{:02d}{}", n, *ext);
    auto made = base::CreateFileAt(steps->get(), name, o.Image, 0644);
    if (made) break;
    if (!Is(made.error(), ErrExist)) return Fail(made.error());
  }
  MarkProofLock(root, p.Dir);
  std::string label = base::TrimSpace(o.Label);
  if (label.empty()) label = fmt::format("frame {}", n);
  p.Steps.push_back(ProofStep{.N = n, .Label = label, .Status = verdict, .Shot = "steps/" + name, .Error = ""});
  if (!base::TrimSpace(o.Agent).empty()) p.Agent = o.Agent;
  p.Session = o.Session;
  if (std::string t = base::TrimSpace(o.Title); !t.empty()) p.Title = t;

  p.Verdict = "passed";
  p.Error.clear();
  for (const ProofStep& s : p.Steps) {
    if (s.Status == "failed") {
      p.Verdict = "failed";
      p.Error = s.Label;
      break;
    }
  }
  p.FinishedAt = o.Now();
  std::vector<std::string> shots;
  for (const ProofStep& s : p.Steps) {
    if (!s.Shot.empty()) shots.push_back(s.Shot);
  }
  if (auto film = WriteFilm(root, p.Dir, shots); film && !film->empty()) p.Film = *film;
  MarkProofLock(root, p.Dir);
  if (auto saved = SaveProof(root, p); !saved) return Fail(saved.error());
  return p;
}

}  // namespace qvl::qarun
