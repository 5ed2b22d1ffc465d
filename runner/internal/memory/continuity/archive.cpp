#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/archive/handles.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_string_member.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"

namespace qvl::continuity {

namespace {

using base::Json;

constexpr std::string_view kBadManifest = "unsupported checkpoint manifest";
constexpr std::string_view kBadEntry = "invalid checkpoint entry";
constexpr std::string_view kGitMetadata = "checkpoint must not replace git metadata";
// The longest manifest a reader takes in.
constexpr size_t kMaxManifestBytes = size_t{64} << 20;
constexpr size_t kCopyBuffer = size_t{256} << 10;
// Long enough for a bundle or a clone of a large history.
constexpr base::Duration kGitTimeout = std::chrono::minutes(30);

Error archiveError(struct archive* a) {
  return Error(archives::ErrorText(a, "archive error"));
}

Result<> cancelled(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

// Runs one git command with the repository's hooks switched off; the output
// of both streams comes back trimmed.
Result<std::string> git(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  const std::string first = args.empty() ? "" : args.front();
  args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
  auto ran = gitrun::gitExecEnv(ctx, dir, kGitTimeout, {}, args);
  std::string output = ran.out + ran.err;
  if (ran.error) {
    return Fail(Errorf("git {}: {}: {}", first, ran.error->Message(), output));
  }
  return std::string(base::TrimSpace(output));
}

Result<> syncFd(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync", what, errno));
  return Ok();
}

// ---- the writer ----

class Writer {
 public:
  Writer(const Context& ctx, struct archive* a) : ctx_(ctx), a_(a), buf_(kCopyBuffer) {}

  // Adds the open file `fd` as member `name`.
  Result<> add(std::string_view name, int fd) {
    if (auto r = cancelled(ctx_); !r) return r;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", name, errno));
    if (!S_ISREG(st.st_mode)) return Failf("unsupported file: {}", name);
    total_ += st.st_size;
    if (total_ > kMaxCheckpointBytes) return Failf("checkpoint exceeds 512 MiB");
    if (auto r = writeHeader(name, st.st_size, st.st_mode & 0777); !r) return r;
    int64_t left = st.st_size;
    while (left > 0) {
      const ssize_t got = ::read(fd, buf_.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(buf_.size()))));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", name, errno));
      }
      if (got == 0) return Fail(Wrapf(Error(ErrEOF), "read {}", name));
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(got)) < 0) return Fail(archiveError(a_));
      left -= got;
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) return Fail(ErrnoError("stat", name, errno));
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      return Failf("file changed while preparing checkpoint: {}", name);
    }
    return Ok();
  }

  // Adds `data` as member `name` with `perm`.
  Result<> addBytes(std::string_view name, std::string_view data, mode_t perm) {
    if (auto r = cancelled(ctx_); !r) return r;
    if (auto r = writeHeader(name, static_cast<int64_t>(data.size()), perm); !r) return r;
    if (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0) return Fail(archiveError(a_));
    return Ok();
  }

 private:
  // Writes the header of the regular member `name`: `size` bytes, `perm`,
  // and the time 0 whatever the file's own.
  Result<> writeHeader(std::string_view name, int64_t size, mode_t perm) {
    archives::EntryHandle e(archive_entry_new());
    if (!e) return Failf("checkpoint: out of memory");
    const std::string n(name);
    archive_entry_set_pathname(e.get(), n.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_mtime(e.get(), 0, 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(archiveError(a_));
    return Ok();
  }

  const Context& ctx_;
  struct archive* a_;
  std::vector<char> buf_;
  int64_t total_ = 0;
};

bool skippedFolder(std::string_view name) {
  for (std::string_view s : {"node_modules", ".venv", "__pycache__", "dist", "target"}) {
    if (name == s) return true;
  }
  return false;
}

bool skippedFile(std::string_view name) {
  return name == ".env" || name.starts_with(".env.") || name == ".npmrc";
}

// Walks the folder `rel` of the confined root `dir` (open as `fd`) depth
// first, entries in byte order, adding what the rules and `choose` accept.
Result<> walk(const Context& ctx, const std::string& dir, int fd, const std::string& rel, Writer& w,
              std::vector<std::string>& skipped, int depth, const Choose& choose) {
  if (depth > 4096) return Failf("unsupported path: {}", rel);
  auto entries = base::EntriesAt(fd);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (auto r = cancelled(ctx); !r) return r;
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st {};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoError("lstat", child, errno));
    // In any letter case, as the reader refuses it in any case.
    if (base::ToLower(e.name) == ".git") {
      skipped.push_back(child);
      continue;
    }
    const Take take = choose ? choose(child) : Take::kAll;
    if (take == Take::kNone) {
      skipped.push_back(S_ISDIR(st.st_mode) ? child + "/" : child);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (skippedFolder(e.name)) {
        skipped.push_back(child + "/");
        continue;
      }
      auto sub = base::OpenBeneath(dir, child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!sub) return Fail(sub.error());
      if (auto r = walk(ctx, dir, sub->get(), child, w, skipped, depth + 1, take == Take::kAll ? Choose() : choose);
          !r) {
        return r;
      }
      continue;
    }
    if (skippedFile(e.name)) {
      skipped.push_back(child);
      continue;
    }
    if (!safePath(child)) return Failf("unsupported path: {}", child);
    if (S_ISLNK(st.st_mode)) return Failf("checkpoint needs a regular file, found symlink: {}", child);
    const std::string member = "worktree/" + child;
    if (!S_ISREG(st.st_mode)) return Failf("unsupported file: {}", member);
    // Opened through the confined root, never through a link, never blocking.
    auto file = base::OpenBeneath(dir, child, O_RDONLY | O_NOFOLLOW);
    if (!file) {
      if (Is(file.error(), base::ErrOutsideRoot)) {
        return Failf("checkpoint needs a regular file, found symlink: {}", child);
      }
      return Fail(file.error());
    }
    if (auto r = w.add(member, file->get()); !r) return r;
  }
  return Ok();
}

// Whether a path holds git metadata: a ".git" element at any depth, in any
// letter case (a file system that folds case reads ".GIT" as ".git"). An
// honest checkpoint never carries one: the walk leaves every .git out.
bool gitElement(std::string_view path) {
  for (const auto& seg : base::Split(path, "/")) {
    if (base::ToLower(seg) == ".git") return true;
  }
  return false;
}

Result<std::string> readAt(int fd, size_t max) {
  std::string out;
  auto r = base::ReadPieces(fd, "manifest.json", [&](std::string_view piece) -> Result<> {
    if (out.size() + piece.size() > max) return Fail(Error("manifest.json: too large", ErrTooLarge));
    out.append(piece);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace

bool safePath(std::string_view path) {
  if (path.empty() || path == ".") return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  return base::CheckRelPath(path).has_value();
}

namespace {

// A session's log file stays out of the manifest.
constexpr auto kSessionFields = base::JsonFields(base::Key("agent", &Session::agent), base::Key("id", &Session::id));
constexpr auto kManifestFields = base::JsonFields(
    base::Key("version", &Manifest::version), base::Key("project", &Manifest::project),
    base::Key("head", &Manifest::head), base::Key("branch", &Manifest::branch),
    base::OmitEmpty("remote", &Manifest::remote), base::Key("created", &Manifest::created),
    base::Key("sessions", &Manifest::sessions), base::Key("skipped", &Manifest::skipped));

}  // namespace

Json ToJSON(const Session& s) { return base::EncodeFields(s, kSessionFields); }

Json ToJSON(const Manifest& m) { return base::EncodeFields(m, kManifestFields); }

Result<Manifest> ManifestFromJSON(const Json& j) {
  const auto bad = [] { return Fail(Error(std::string(kBadManifest))); };
  if (!j.is_object()) return bad();
  Manifest m;
  const auto text = [&](std::string_view key, std::string& into) { return base::ReadStringMember(j.find(key), into); };
  const Json* version = j.find("version");
  if (version == nullptr || !version->is_integer()) return bad();
  // Any version but 1 is refused later; a huge one must not wrap to 1.
  m.version = version->is_unsigned() && version->as_uint() > 1 ? 2 : version->as_int();
  if (!text("project", m.project) || !text("head", m.head) || !text("branch", m.branch) ||
      !text("remote", m.remote) || !text("created", m.created)) {
    return bad();
  }
  if (const Json* s = j.find("sessions"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return bad();
    std::vector<Session> list;
    for (const auto& e : s->as_array()) {
      if (!e.is_object()) return bad();
      const Json* agent = e.find("agent");
      const Json* id = e.find("id");
      if ((agent != nullptr && !agent->is_string()) || (id != nullptr && !id->is_string())) return bad();
      list.push_back(Session{.agent = agent ? agent->as_string() : "", .id = id ? id->as_string() : "", .Path = {}});
    }
    m.sessions = std::move(list);
  }
  if (const Json* s = j.find("skipped"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return bad();
    for (const auto& e : s->as_array()) {
      if (!e.is_string()) return bad();
      m.skipped.push_back(e.as_string());
    }
  }
  return m;
}

Result<> CheckManifest(const Manifest& m) {
  const bool head_ok = (m.head.size() == 40 || m.head.size() == 64) && base::IsLowerHex(m.head);
  if (m.version != 1 || !head_ok || m.project.empty() || m.created.empty() || !base::ParseRFC3339(m.created)) {
    return Fail(Error(std::string(kBadManifest)));
  }
  return Ok();
}

Result<Manifest> Build(const Context& ctx, const std::string& dir, const std::string& out,
                       const std::vector<Session>& sessions, const Choose& choose) {
  Manifest m;
  m.project = dir;
  m.created = base::FormatRFC3339Nano(base::Time::Now().UTC());
  if (!sessions.empty()) m.sessions = sessions;
  auto head = git(ctx, dir, {"rev-parse", "HEAD"});
  if (!head) return Fail(head.error());
  m.head = *head;
  if (auto branch = git(ctx, dir, {"symbolic-ref", "--short", "HEAD"})) m.branch = *branch;
  if (auto remote = git(ctx, dir, {"remote", "get-url", "origin"})) m.remote = portableRemote(*remote);

  auto scratch = base::ScopedTempDir::Make("qvl-checkpoint-");
  if (!scratch) return Fail(scratch.error());
  const std::string bundle = base::Join(scratch->path(), "repo.bundle");
  if (auto r = git(ctx, dir, {"bundle", "create", bundle, "--all", "HEAD"}); !r) return Fail(r.error());

  auto root = base::OpenBeneath(dir, "", O_RDONLY | O_DIRECTORY);
  if (!root) return Fail(root.error());
  base::Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return Fail(ErrnoError("open", out, errno));
  // Until the end, a failure takes the unfinished archive away.
  struct Partial {
    const std::string& path;
    bool keep = false;
    ~Partial() {
      if (!keep) (void)::unlink(path.c_str());
    }
  } partial{out};

  archives::WriteHandle a(archive_write_new());
  if (!a) return Failf("checkpoint: out of memory");
  // ustar headers, with a PAX header only for a name that does not fit.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  // Names go as their bytes: no translation through the process's locale,
  // which may not read them (a C locale and a name in UTF-8).
  if (archive_write_set_options(a.get(), "hdrcharset=BINARY") != ARCHIVE_OK) return Fail(archiveError(a.get()));
  if (archive_write_open_fd(a.get(), file.get()) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  Writer w(ctx, a.get());
  {
    base::Fd b(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!b) return Fail(ErrnoError("open", bundle, errno));
    if (auto r = w.add("repo.bundle", b.get()); !r) return Fail(r.error());
  }
  if (auto r = walk(ctx, dir, root->get(), "", w, m.skipped, 0, choose); !r) return Fail(r.error());
  for (const auto& s : sessions) {
    if ((s.agent != "claude" && s.agent != "codex") || !safePath(s.id) || s.id.find('/') != std::string::npos) {
      return Failf("unsupported session");
    }
    const std::string member = "sessions/" + s.agent + "/" + s.id + ".jsonl";
    base::Fd log(::open(s.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!log) return Fail(ErrnoError("open", s.Path, errno));
    if (auto r = w.add(member, log.get()); !r) return Fail(r.error());
  }
  if (auto r = w.addBytes("manifest.json", base::Marshal(ToJSON(m)), 0600); !r) return Fail(r.error());
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(ErrnoError("stat", out, errno));
  if (st.st_size > kMaxCheckpointBytes) return Failf("checkpoint including archive metadata exceeds 512 MiB");
  if (auto r = syncFd(file.get(), out); !r) return Fail(r.error());
  if (::close(file.release()) != 0) return Fail(ErrnoError("close", out, errno));
  partial.keep = true;
  return m;
}

Result<Digested> Digest(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  return base::Sha256ReadToEnd(fd.get(), path);
}

Result<Manifest> Extract(const Context& ctx, const std::string& archive, const std::string& dest) {
  base::Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return Fail(ErrnoError("open", archive, errno));
  struct stat ast {};
  if (::fstat(in.get(), &ast) != 0) return Fail(ErrnoError("stat", archive, errno));
  if (!S_ISREG(ast.st_mode)) return Fail(Error(std::string(kBadEntry)));
  if (auto r = base::MkdirAll(dest, 0700); !r) return Fail(r.error());
  archives::ReadHandle a(archive_read_new());
  if (!a) return Failf("checkpoint: out of memory");
  // A plain tar only: no compression filter is taken.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in.get(), 64 << 10) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  int64_t members = 0;
  while (true) {
    if (auto r = cancelled(ctx); !r) return Fail(r.error());
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(archiveError(a.get()));
    // A name the locale cannot show may still be there as UTF-8.
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    const std::string name = raw != nullptr ? raw : "";
    const la_int64_t size = archive_entry_size(e);
    ++members;
    const bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                         archive_entry_symlink(e) == nullptr;
    if (!safePath(name) || !regular || archive_entry_size_is_set(e) == 0 || size < 0 ||
        size > kMaxCheckpointBytes - total || members > kMaxMembers) {
      return Fail(Error(std::string(kBadEntry)));
    }
    total += size;
    // Not only the repository's own: a .git folder deeper in the tree would
    // be a repository whose configuration (hooks, fsmonitor) git obeys once
    // the person works in that folder.
    if (name.starts_with("worktree/") && gitElement(name)) return Fail(Error(std::string(kGitMetadata)));
    if (name != "manifest.json" && name != "repo.bundle" && !name.starts_with("worktree/") &&
        !name.starts_with("sessions/")) {
      return Fail(Error(std::string("unknown checkpoint entry")));
    }
    const size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    // Folders are made beneath `dest` one by one, never through a link.
    auto dir = base::MkdirAllBeneath(dest, parent, 0700);
    if (!dir) return Fail(dir.error());
    const mode_t perm = static_cast<mode_t>(archive_entry_perm(e) & 0777);
    base::Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm));
    if (!out) return Fail(ErrnoError("open", name, errno));
    int64_t left = size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, int64_t(buf.size())));
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), want);
      if (n < 0) return Fail(archiveError(a.get()));
      if (n == 0) return Fail(Wrapf(Error(ErrEOF), "read {}", name));
      if (auto r = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), name); !r) {
        return Fail(r.error());
      }
      left -= n;
    }
    // The umask must not narrow the bits the archive gave.
    if (::fchmod(out.get(), perm) != 0) return Fail(ErrnoError("chmod", name, errno));
    if (auto r = syncFd(out.get(), name); !r) return Fail(r.error());
  }
  auto root = base::OpenBeneath(dest, "", O_RDONLY | O_DIRECTORY);
  if (!root) return Fail(root.error());
  auto mf = base::OpenBeneath(dest, "manifest.json", O_RDONLY | O_NOFOLLOW);
  if (!mf) return Fail(mf.error());
  auto text = readAt(mf->get(), kMaxManifestBytes);
  if (!text) return Fail(text.error());
  auto json = base::Unmarshal(*text);
  if (!json) return Fail(Error(std::string(kBadManifest)));
  auto m = ManifestFromJSON(*json);
  if (!m) return Fail(m.error());
  if (auto r = CheckManifest(*m); !r) return Fail(r.error());
  return m;
}

Result<> RestoreRepository(const Context& ctx, const std::string& src, const std::string& dest, const Manifest& m) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) return Failf("destination already exists");
  if (auto r = git(ctx, src, {"clone", "--no-checkout", "--", base::Join(src, "repo.bundle"), dest}); !r) {
    (void)base::RemoveAll(dest);
    return Fail(r.error());
  }
  struct Made {
    const std::string& path;
    bool keep = false;
    ~Made() {
      if (!keep) (void)base::RemoveAll(path);
    }
  } made{dest};
  const auto bad_manifest = [] { return Fail(Error(std::string(kBadManifest))); };
  if (auto r = CheckManifest(m); !r) return r;
  // A clone makes a local branch of the bundle's HEAD only and keeps the
  // others as origin's, which go with origin below: every branch the
  // checkpoint carries becomes a local one, so none is lost on the move.
  if (auto r = git(ctx, dest, {"fetch", "--quiet", "--update-head-ok", base::Join(src, "repo.bundle"),
                               "+refs/heads/*:refs/heads/*"});
      !r) {
    return Fail(r.error());
  }
  if (auto r = git(ctx, dest, {"cat-file", "-e", m.head + "^{commit}"}); !r) return Fail(r.error());
  if (auto r = git(ctx, dest, {"read-tree", m.head}); !r) return Fail(r.error());
  if (!m.branch.empty()) {
    // A name from the archive never reaches git as an option.
    if (m.branch.starts_with("-")) return bad_manifest();
    if (auto r = git(ctx, dest, {"check-ref-format", "--branch", m.branch}); !r) return Fail(r.error());
    if (auto r = git(ctx, dest, {"symbolic-ref", "HEAD", "refs/heads/" + m.branch}); !r) return Fail(r.error());
    if (auto r = git(ctx, dest, {"update-ref", "HEAD", m.head}); !r) return Fail(r.error());
  } else {
    if (auto r = git(ctx, dest, {"update-ref", "--no-deref", "HEAD", m.head}); !r) return Fail(r.error());
  }
  auto there = base::ReadDir(dest);
  if (!there) return Fail(there.error());
  for (const auto& e : *there) {
    if (e.name == ".git") continue;
    if (auto r = base::RemoveAll(base::Join(dest, e.name)); !r) return r;
  }
  const std::string tree = base::Join(src, "worktree");
  if (auto entries = base::ReadDir(tree)) {
    for (const auto& e : *entries) {
      if (gitElement(e.name)) return Fail(Error(std::string(kGitMetadata)));
      if (auto r = base::Rename(base::Join(tree, e.name), base::Join(dest, e.name)); !r) return r;
    }
  } else if (!Is(entries.error(), ErrNotExist)) {
    return Fail(entries.error());
  }
  (void)git(ctx, dest, {"remote", "remove", "origin"});
  if (!m.remote.empty()) {
    if (portableRemote(m.remote) != m.remote) return Failf("invalid origin in checkpoint");
    if (auto r = git(ctx, dest, {"remote", "add", "origin", m.remote}); !r) return Fail(r.error());
  }
  made.keep = true;
  return Ok();
}

}  // namespace qvl::continuity
