// Snapshot commits on wip refs: the working files staged in a private
// index on top of the copy's own, screened for secrets, committed with
// commit-tree on top of HEAD and force-pushed to the copy's snapshot branch.
#include <map>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

namespace {

constexpr int64_t kMaxFile = int64_t{5} << 20;
// What the guard reads of a gitleaks report.
constexpr size_t kMaxReport = size_t{16} << 20;

constexpr std::string_view kReasonName = "имя файла похоже на секрет";
constexpr std::string_view kReasonSize = "файл больше 5 МБ";
constexpr std::string_view kReasonKey = "в тексте форма ключа";
constexpr std::string_view kReasonGitleaks = "gitleaks нашёл секрет";

constinit const base::LazyRegex kSecretNames(
    R"((^|/)\.env(\.[^/]*)?$)"
    R"(|(^|/)\.dev\.vars$|(^|/)\.npmrc$|(^|/)\.netrc$|(^|/)\.pypirc$)"
    R"(|(^|/)id_(rsa|dsa|ecdsa|ed25519)$)"
    R"(|\.(pem|key|p12|pfx|jks|keystore|p8|mobileprovision)$)"
    R"(|(^|/)credentials(\.json)?$)"
    R"(|(^|/)service-account[^/]*\.json$)"
    R"(|(^|/)secrets?\.(json|ya?ml|toml|env)$)"
    R"(|(^|/)\.doppler(\.ya?ml)?$)"
    R"(|\.tfstate(\.backup)?$)");

constinit const base::LazyRegex kKeyForms(
    R"(-----BEGIN[A-Z ]*PRIVATE KEY-----)"                    // PEM private keys of any kind
    R"(|AKIA[0-9A-Z]{16})"                                    // AWS access key ids
    R"(|gh[pousr]_[A-Za-z0-9]{36,})"                          // GitHub tokens
    R"(|github_pat_[A-Za-z0-9_]{40,})"                        // GitHub fine-grained tokens
    R"(|sk-ant-[A-Za-z0-9_\-]{20,})"                          // Anthropic API keys
    R"(|sk-(?:proj-)?[A-Za-z0-9]{32,})"                       // OpenAI API keys
    R"(|xox[abprs]-[A-Za-z0-9\-]{10,})"                       // Slack tokens
    R"(|dp\.(?:pt|st|sa|ct)\.[A-Za-z0-9_\-]{20,})"            // Doppler tokens
    R"(|AIza[A-Za-z0-9_\-]{35})");                            // Google API keys

std::function<std::string()>& gitleaksLookup() {
  static std::function<std::string()> f;
  return f;
}
std::mutex& gitleaksMu() {
  static std::mutex mu;
  return mu;
}

std::string findGitleaks() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(gitleaksMu());
    f = gitleaksLookup();
  }
  if (f) return f();
  auto p = proc::LookPath("gitleaks");
  return p ? *p : std::string();
}

// Removes a file (and its lock) when the snapshot step ends.
struct TempIndex {
  std::string path;
  ~TempIndex() {
    if (path.empty()) return;
    (void)base::Remove(path);
    (void)base::Remove(path + ".lock");
  }
};


// A changed file as the private index holds it.
struct StagedFile {
  std::string rel;
  int64_t size = -1;  // -1: not a regular file (a link, a submodule)
  std::string text;   // its bytes, when it is regular and at most kMaxFile
};

// The most bytes of blobs one `cat-file --batch` hands back: files are
// read in rounds of about this much, so memory stays bounded whatever
// the change.
constexpr int64_t kBatchBytes = int64_t{64} << 20;

// The files of `changed` as the index of `env` holds them.
Result<std::vector<StagedFile>> stagedFiles(const Context& ctx, const std::string& folder,
                                            const std::vector<std::string>& env,
                                            const std::vector<std::string>& changed) {
  GitRun ls = git(ctx, folder, env, {"ls-files", "-s", "-z"});
  if (!ls.ok()) return Failf("ls-files: {}", ls.err.empty() ? ls.error->Message() : firstLine(ls.err));
  // "<mode> <id> <stage>\t<path>"; a merge's other stages are not what a
  // tree is written from.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> entries;
  for (const std::string& e : splitZ(ls.out)) {
    const size_t tab = e.find('\t');
    const std::vector<std::string> head = base::Fields(e.substr(0, std::min(tab, e.size())));
    if (tab == std::string::npos || head.size() != 3 || head[2] != "0") continue;
    entries.emplace(e.substr(tab + 1), std::make_pair(head[0], head[1]));
  }
  std::vector<StagedFile> out;
  std::vector<std::string> ids;  // of the regular files, in the order of `out`'s regular ones
  for (const std::string& rel : changed) {
    StagedFile f{.rel = rel, .size = -1, .text = {}};
    auto it = entries.find(rel);
    if (it != entries.end() && (it->second.first == "100644" || it->second.first == "100755")) {
      f.size = 0;
      ids.push_back(it->second.second);
    }
    out.push_back(std::move(f));
  }
  if (ids.empty()) return out;
  std::string ask;
  for (const std::string& id : ids) ask += id + "\n";
  GitRun sizes = gitStdin(ctx, folder, env, ask, {"cat-file", "--batch-check=%(objectsize)"});
  if (!sizes.ok()) return Failf("cat-file: {}", sizes.err.empty() ? sizes.error->Message() : firstLine(sizes.err));
  std::string_view listed = sizes.out;
  while (listed.ends_with('\n')) listed.remove_suffix(1);
  const std::vector<std::string> lines = listed.empty() ? std::vector<std::string>{} : base::Split(listed, "\n");
  if (lines.size() != ids.size()) return Failf("cat-file gave {} sizes for {} files", lines.size(), ids.size());
  std::vector<StagedFile*> regular;
  for (StagedFile& f : out) {
    if (f.size >= 0) regular.push_back(&f);
  }
  for (size_t i = 0; i < regular.size(); ++i) {
    auto n = base::ParseInt(lines[i], 10);
    if (!n || *n < 0) return Failf("cat-file gave the size {}", base::Quote(lines[i]));
    regular[i]->size = *n;
  }
  // The texts, in rounds; a file past kMaxFile is left out by its size
  // and never read.
  for (size_t i = 0; i < regular.size();) {
    std::string round;
    std::vector<size_t> in_round;
    int64_t bytes = 0;
    for (; i < regular.size() && (in_round.empty() || bytes + regular[i]->size <= kBatchBytes); ++i) {
      if (regular[i]->size > kMaxFile) continue;
      round += ids[i] + "\n";
      in_round.push_back(i);
      bytes += regular[i]->size;
    }
    if (in_round.empty()) continue;
    GitRun cat = gitStdin(ctx, folder, env, std::move(round), {"cat-file", "--batch=%(objectsize)"});
    if (!cat.ok()) return Failf("cat-file: {}", cat.err.empty() ? cat.error->Message() : firstLine(cat.err));
    std::string_view rest = cat.out;
    for (const size_t k : in_round) {
      // "<size>\n<bytes>\n" for each, sizes as asked.
      const size_t nl = rest.find('\n');
      const auto size = static_cast<size_t>(regular[k]->size);
      if (nl == std::string_view::npos || rest.substr(0, nl) != std::to_string(size) ||
          rest.size() < nl + 1 + size + 1) {
        return Fail(Error("cat-file gave an answer that does not match what was asked"));
      }
      regular[k]->text = std::string(rest.substr(nl + 1, size));
      rest.remove_prefix(nl + 1 + size + 1);
    }
  }
  return out;
}

struct Tree {
  std::string id;
  std::vector<ExcludedFile> excluded;
  std::string note;
  std::optional<Error> error;
};

Tree buildTree(const Context& ctx, const std::string& folder, const std::string& head,
               const gitrun::OwnPathspecs& specs) {
  Tree t;
  auto made = base::MakeTempFile("qvl-wipguard-index-*");
  if (!made) {
    t.error = Wrap(made.error(), "private index");
    return t;
  }
  TempIndex index{*made};
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index.path};
  auto fail = [&](std::string_view step, const GitRun& r) {
    t.error = Errorf("{}: {}", step, maskedLine(r.err.empty() ? r.error->Message() : r.err));
    return t;
  };

  // Start from the copy's own index, so what it staged stays staged and
  // unchanged files need no hashing.
  bool copied = false;
  GitRun where = git(ctx, folder, {}, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const std::string real_index = where.ok() ? base::TrimSpace(where.out) : "";
  if (!real_index.empty()) {
    if (auto data = base::ReadFile(real_index)) copied = static_cast<bool>(base::WriteFileAtomic(index.path, *data, 0600));
  }
  if (!copied) {
    (void)base::Remove(index.path);
    if (!head.empty()) {
      GitRun r = git(ctx, folder, env, {"read-tree", head});
      if (!r.ok()) return fail("read-tree", r);
    }
  }

  if (GitRun r = gitSpecs(ctx, folder, env, {"add", "-A", "--", "."}, specs); !r.ok()) return fail("add -A", r);

  std::vector<std::string> changed;
  if (!head.empty()) {
    GitRun r = git(ctx, folder, env, {"diff", "--cached", "--name-only", "-z", "--no-renames", "--diff-filter=d", head});
    if (!r.ok()) return fail("diff", r);
    changed = splitZ(r.out);
  } else {
    GitRun r = git(ctx, folder, env, {"ls-files", "-z"});
    if (!r.ok()) return fail("diff", r);
    changed = splitZ(r.out);
  }

  // What is screened is what the index holds, the very bytes the snapshot
  // pushes, not the working file read again: that may have changed since
  // it was staged, or differ from it through the copy's own filters.
  auto staged = stagedFiles(ctx, folder, env, changed);
  if (!staged) {
    t.error = Errorf("read the staged files: {}", maskedLine(staged.error().Message()));
    return t;
  }
  std::map<std::string, std::string> candidates;
  for (auto& f : *staged) {
    if (std::string why = screenStaged(f.rel, f.size, f.text); !why.empty()) {
      t.excluded.push_back({f.rel, why});
    } else if (f.size >= 0) {
      candidates.emplace(std::move(f.rel), std::move(f.text));
    }
  }
  auto [found, ran] = gitleaksScan(ctx, candidates);
  if (ran) {
    for (const auto& [p, text] : candidates) {
      if (found.contains(p)) t.excluded.push_back({p, std::string(kReasonGitleaks)});
    }
  } else {
    t.note = std::string(kNoGitleaksNote);
  }

  if (!t.excluded.empty()) {
    std::string list;
    for (const auto& e : t.excluded) {
      list += e.Path;
      list += '\0';
    }
    // The names are file names, never patterns: the git runner reads every
    // pathspec literally.
    const std::vector<std::string>& lenv = env;
    GitRun r = head.empty() ? gitStdin(ctx, folder, lenv, std::move(list),
                                       {"rm", "--cached", "-q", "--ignore-unmatch", "--pathspec-from-file=-",
                                        "--pathspec-file-nul"})
                            : gitStdin(ctx, folder, lenv, std::move(list),
                                       {"reset", "-q", head, "--pathspec-from-file=-", "--pathspec-file-nul"});
    if (!r.ok()) return fail("отсечь секреты не вышло, снимок не отправлен", r);
  }

  GitRun w = git(ctx, folder, env, {"write-tree"});
  if (!w.ok()) return fail("write-tree", w);
  t.id = base::TrimSpace(w.out);
  return t;
}

std::vector<std::string> identityEnv(const Context& ctx, const std::string& folder) {
  GitRun name = git(ctx, folder, {}, {"config", "--get", "user.name"});
  GitRun mail = git(ctx, folder, {}, {"config", "--get", "user.email"});
  if (name.ok() && mail.ok() && !base::TrimSpace(name.out).empty() && !base::TrimSpace(mail.out).empty()) return {};
  return {"GIT_AUTHOR_NAME=" + std::string(kRunnerName), "GIT_COMMITTER_NAME=" + std::string(kRunnerName),
          "GIT_AUTHOR_EMAIL=" + std::string(kRunnerEmail), "GIT_COMMITTER_EMAIL=" + std::string(kRunnerEmail)};
}

}  // namespace

bool hasKeyForm(std::string_view text) { return kKeyForms->Match(text); }

std::string screenStaged(std::string_view rel, int64_t size, std::string_view text) {
  if (kSecretNames->Match(rel)) return std::string(kReasonName);
  if (size < 0) return "";
  if (size > kMaxFile) return std::string(kReasonSize);
  return hasKeyForm(text) ? std::string(kReasonKey) : "";
}

void SetGitleaksLookup(std::function<std::string()> lookup) {
  std::lock_guard lock(gitleaksMu());
  gitleaksLookup() = std::move(lookup);
}

std::optional<std::set<std::string>> gitleaksFiles(std::string_view report, std::string_view src) {
  auto v = base::Unmarshal(report);
  if (!v || !v->is_array()) return std::nullopt;
  std::set<std::string> out;
  const std::string prefix = std::string(src) + "/";
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const base::Json* f = item.find("File");
    if (f == nullptr || !f->is_string()) continue;
    std::string file = f->as_string();
    auto rel = base::Rel(src, file);
    if (rel && !rel->starts_with("..") && !base::IsAbs(*rel) && base::IsAbs(file)) {
      out.insert(*rel);
    } else if (file.starts_with(prefix)) {
      out.insert(file.substr(prefix.size()));
    } else {
      out.insert(file);
    }
  }
  return out;
}

std::pair<std::set<std::string>, bool> gitleaksScan(const Context& ctx,
                                                    const std::map<std::string, std::string>& texts) {
  const std::string exe = findGitleaks();
  if (exe.empty()) return {{}, false};
  auto tmp = base::ScopedTempDir::Make("qvl-wipguard-scan-");
  if (!tmp) return {{}, false};
  const std::string folder = base::EvalSymlinks(tmp->path()).value_or(tmp->path());
  const std::string src = base::Join(folder, "src");
  int copied = 0;
  for (const auto& [p, text] : texts) {
    const std::string to = base::Join(src, p);
    if (!base::MkdirAll(base::Dir(to), 0700)) continue;
    if (base::WriteFileExclusive(to, text, 0600)) ++copied;
  }
  if (copied == 0) return {{}, true};
  const std::string report = base::Join(folder, "report.json");
  proc::Command cmd;
  cmd.argv = {exe,           "dir",  src,    "--no-banner",   "--log-level", "error", "--report-format",
              "json",        "--report-path", report, "--exit-code", "0"};
  auto out = proc::Run(ctx, cmd);
  if (!out || out->exit_code != 0) return {{}, false};
  auto text = base::ReadFileLimit(report, kMaxReport);
  if (!text) return {{}, false};
  auto files = gitleaksFiles(*text, src);
  if (!files) return {{}, false};
  return {std::move(*files), true};
}

Snap Snapshot(const Context& ctx, const std::string& folder, const std::function<base::Time()>& clock,
              std::string_view prev_key, base::Duration push_limit, std::string_view remote) {
  auto now = [&] { return clock ? clock() : base::Time::Now(); };
  Snap s;
  // The tree is built while the copy is inspected: both only read the
  // copy (the tree goes into a private index), so the person waits for the
  // longer of the two, not for both. It is used only when it was built on
  // the HEAD and the cache folders that the inspection saw.
  Tree early;
  std::string early_head;
  gitrun::OwnPathspecs early_specs;
  Result<Copy> inspected = Fail(Error("not inspected"));
  {
    safego::Group builder;
    builder.Go(ctx, "wipguard/tree", [&](const Context& c) -> Result<> {
      GitRun h = git(c, folder, {}, {"rev-parse", "--verify", "--quiet", "HEAD"});
      early_head = h.ok() ? base::TrimSpace(h.out) : "";
      early_specs = cacheExcludes(c, folder);
      early = buildTree(c, folder, early_head, early_specs);
      return Ok();
    });
    inspected = InspectWith(ctx, folder, now(), "");
    (void)builder.Wait();
  }
  if (!inspected) {
    s.copy.Path = folder;
    s.error = inspected.error();
    return s;
  }
  s.copy = std::move(*inspected);
  Copy& c = s.copy;
  if (!c.AtRisk() || c.skipsSnapshot()) return s;
  c.WipRef = WipBranch(c.Branch, c.Head);
  if (!remote.empty()) c.Remote = std::string(remote);
  if (c.Remote.empty()) return s;

  Tree t = early_head == c.Head && early_specs == c.cacheSpecs ? std::move(early)
                                                                : buildTree(ctx, folder, c.Head, c.cacheSpecs);
  c.Excluded = t.excluded;
  c.WipNote = t.note;
  if (t.error) {
    c.Protected = false;
    c.Reason = "снимок не собрался: " + t.error->Message();
    s.error = t.error;
    return s;
  }
  const std::string key = c.Head + ":" + t.id;
  if (key == prev_key) {
    s.key = key;
    return s;
  }

  const std::string on = c.Branch.empty() ? "a detached HEAD" : c.Branch;
  const std::string message = "wip snapshot of " + on + "\n\nThe runner saved work that was not pushed yet.\nThe branch " +
                              on + " itself is untouched.\n\nSession: runner-wipguard\n";
  std::vector<std::string> args = {"commit-tree", t.id, "-m", message};
  if (!c.Head.empty()) {
    args.push_back("-p");
    args.push_back(c.Head);
  }
  GitRun commit = git(ctx, folder, identityEnv(ctx, folder), args);
  if (!commit.ok()) {
    const std::string line = maskedLine(commit.err);
    c.Protected = false;
    c.Reason = "commit-tree: " + line;
    s.error = Errorf("commit-tree: {}: {}", commit.error->Message(), line);
    return s;
  }
  const std::string sha = base::TrimSpace(commit.out);

  auto [push_ctx, cancel] = WithTimeout(ctx, push_limit > base::Duration::zero() ? push_limit : kPushLimit);
  GitRun push = git(push_ctx, folder, batchSSH(),
                    {"push", "--no-verify", "--force", "--quiet", c.Remote, sha + ":refs/heads/" + c.WipRef});
  cancel();
  if (!push.ok()) {
    const std::string line = maskedLine(push.err);
    c.Protected = false;
    c.Reason = "push на " + c.Remote + " не прошёл: " + line;
    s.error = Errorf("push: {}: {}", push.error->Message(), line);
    return s;
  }
  c.WipSHA = sha;
  c.WipAt = now().Local();
  c.Protected = true;
  c.Reason.clear();
  s.key = key;
  return s;
}

}  // namespace qvl::wipguard
