/*
 * Runs each brain as its own Docker container with its own Postgres database and role, all three
 * named from the brain's id. Provision makes the role and database, then the schema, then starts
 * the container; the role's password is kept in that container's environment, and later jobs read
 * it back from there, so they need the container running. Those jobs are one-shot containers built
 * by once and run by runOnce, while SQL goes through psql inside the Postgres container. Uploads
 * and dumps pass through a staging folder closed to other users. An upload is unpacked and handed
 * to Import; a dump is filtered line by line, compressed and handed on as an open, nameless file.
 */
#include "features/memory/brainhost/brainhost.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/archive/handles.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::memory::brainhost {

namespace {

// List strips this prefix to get the id back from a container's name, so it must stay the one
// ContainerName puts in front.
constexpr std::string_view kContainerPrefix = "zerrin-brain-";
// The port inside the container. Provision publishes it on a free host port, and serverPort looks
// for it to find that host port again.
constexpr int kServerPort = 3131;
// The longest dump line the filter takes.
constexpr size_t kMaxDumpLine = size_t{16} << 20;

// The engine's errors, with an unreachable daemon told apart so that the
// routes answer it as such.
Error engineError(const Error& e) {
  // Only the error's kind changes; the message is kept, so the caller still sees what the client
  // reported.
  if (Is(e, docker::ErrEngineUnavailable)) return Error(e.Message(), ErrDockerUnavailable);
  return e;
}

// Passes a success through untouched and translates a failure with engineError, whatever the
// result type.
template <typename T>
Result<T> mapped(Result<T> r) {
  if (!r) return Fail(engineError(r.error()));
  return r;
}

// Forwards each call to the client and sends the outcome through mapped, so the code above tests
// for ErrDockerUnavailable and needs no knowledge of the client's own error kinds.
class DockerEngine final : public Engine {
 public:
  explicit DockerEngine(std::shared_ptr<docker::Client> c) : c_(std::move(c)) {}
  Result<std::vector<docker::Container>> Containers(const Context& ctx) override { return mapped(c_->Containers(ctx)); }
  Result<docker::ExecResult> Exec(const Context& ctx, std::string_view id,
                                  const std::vector<std::string>& cmd) override {
    return mapped(c_->Exec(ctx, id, cmd));
  }
  Result<> ExecStream(const Context& ctx, std::string_view id, const std::vector<std::string>& cmd,
                      const docker::DemuxStream::Sink& sink) override {
    return mapped(c_->ExecStream(ctx, id, cmd, sink));
  }
  Result<std::pair<docker::Container, bool>> FindByName(const Context& ctx, std::string_view name) override {
    return mapped(c_->FindByName(ctx, name));
  }
  Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) override {
    return mapped(c_->RemoveContainer(ctx, id, force));
  }
  Result<std::string> Run(const Context& ctx, const docker::RunSpec& spec) override { return mapped(c_->Run(ctx, spec)); }
  Result<docker::Client::OnceResult> RunOnce(const Context& ctx, const docker::RunSpec& spec) override {
    return mapped(c_->RunOnce(ctx, spec));
  }

 private:
  std::shared_ptr<docker::Client> c_;
};

// The last `n` lines of `text` (blank lines left out), joined with `sep`,
// as a message may show them: the tools echo the statements and addresses
// they were given, so each of `hide` (the passwords in play) and every
// credential the secret mask knows become the mask's marker.
std::string lastLines(std::string_view text, size_t n, std::string_view sep,
                      std::initializer_list<std::string_view> hide) {
  const std::vector<std::string> all = base::Split(text, "\n");
  // These views point into the strings of `all`, which must therefore live until the output is
  // built.
  std::vector<std::string_view> lines;
  for (const std::string& whole : all) {
    std::string_view line = whole;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::TrimSpace(line).empty()) lines.push_back(line);
  }
  // With 12 lines kept and n = 8 the output starts at index 4; with 5 lines it starts at 0, which
  // also keeps the unsigned subtraction from wrapping.
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i != from) out += sep;
    out += lines[i];
  }
  // The exact passwords go first, since a random hex string need not look like a credential to the
  // general mask that runs after. An empty entry is passed over because there is nothing to search
  // for.
  for (std::string_view secret : hide) {
    if (!secret.empty()) out = base::ReplaceAll(out, secret, secretmask::kMarker);
  }
  return secretmask::Mask(out).text;
}

// The whole number that ends right before `marker`; 0 when none.
int64_t numberBefore(std::string_view text, std::string_view marker) {
  // Works on the first occurrence of the marker. For "42 pages imported" and the marker " pages
  // imported", `from` walks back from the space to the 4 and the result is 42.
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  size_t from = at;
  while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
  int64_t n = 0;
  // With no digit before the marker the range is empty, and with too many digits the value
  // overflows; from_chars leaves n at 0 in both cases.
  std::from_chars(text.data() + from, text.data() + at, n);
  return n;
}

// The whole number written between `before` and `after`; 0 when none.
int64_t numberBetween(std::string_view text, std::string_view before, std::string_view after) {
  const size_t at = text.find(before);
  if (at == std::string_view::npos) return 0;
  // For "Done: 17 links" with "Done: " and " links", the rest is "17 links" and the part up to the
  // end marker is "17".
  std::string_view rest = text.substr(at + before.size());
  const size_t end = rest.find(after);
  if (end == std::string_view::npos) return 0;
  int64_t n = 0;
  const std::string digits = base::TrimSpace(rest.substr(0, end));
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text between the markers must be one number: "17 new" stops the parse early and
  // gives 0, as does a value too large for 64 bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return n;
}

// The host port a container maps to the brain server's port; 0 when none.
int serverPort(const docker::Container& c) {
  for (const auto& p : c.Ports) {
    // An entry with host port 0 is passed over, so 0 stays free to mean that nothing is published.
    if (p.Container == kServerPort && p.Host > 0) return static_cast<int>(p.Host);
  }
  return 0;
}

// Makes an SQL string literal by doubling the single quotes, so o'k becomes 'o''k'.
std::string sqlText(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// A fresh suffix for a one-shot container's name.
std::string suffix() { return base::RandomHex(4); }

// A stream over the open snapshot file, whose name is already gone.
class FileReader final : public net::BodyReader {
 public:
  // Takes the descriptor over; reading starts wherever its offset stands, so the caller rewinds it
  // first.
  explicit FileReader(base::Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // A read cut short by a signal is tried again; a return of 0 is the end of the file, not an
      // error.
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(ErrnoError("read", "brain snapshot", errno));
    }
  }
  void Close() { fd_.Reset(); }

 private:
  // The file has no name any more, so the system frees its space once this descriptor is closed.
  base::Fd fd_;
};

std::string archiveError(struct archive* a) {
  return archives::ErrorText(a, "damaged archive");
}

// Opens a zip reader over a descriptor that it borrows: libarchive does not close it, so the
// caller must keep it open for as long as the handle is used.
Result<archives::ReadHandle> openZip(int fd) {
  archives::ReadHandle a(archive_read_new());
  if (!a) return Fail(Error("not a readable zip archive: libarchive could not be loaded"));
  // Only the zip format is switched on, so a tar or other archive is refused instead of being
  // unpacked.
  archive_read_support_format_zip(a.get());
  // Unpack reads the same descriptor twice, and without this rewind the second pass would start
  // where the first one stopped.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", "upload", errno));
  if (archive_read_open_fd(a.get(), fd, size_t{64} << 10) != ARCHIVE_OK) {
    return Fail(Error("not a readable zip archive: " + archiveError(a.get())));
  }
  return a;
}

bool markdown(std::string_view name) {
  // The last dot must come after the last slash: "a/B.MD" counts as markdown, while
  // "notes.md/readme" has its dot in a folder name and does not.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = base::ToLower(name.substr(dot));
  return ext == ".md" || ext == ".markdown" || ext == ".mdx";
}

// A new folder (`dir`) or empty private file beneath `root` named `prefix`,
// random digits and `suffix`, made exclusively.
Result<std::string> makeFresh(const std::string& root, std::string_view prefix, std::string_view suffix, bool dir) {
  // Only a name that is already taken leads to another try; any other error ends the loop at once,
  // since a new name would not cure it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = base::Join(root, fmt::format("{}{}{}", prefix, base::RandomHex(6), suffix));
    if (dir) {
      if (::mkdir(path.c_str(), 0700) == 0) return path;
    } else {
      // O_EXCL fails on any existing name, a link included. The descriptor closes on return and
      // the callers open the file again by its path, which relies on privateFolder having been run
      // on the root before.
      base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd) return path;
    }
    if (errno != EEXIST) return Fail(ErrnoError(dir ? "mkdir" : "create", path, errno));
  }
  return Failf("no fresh name beneath {}", root);
}

// Makes the staging folder `dir` this user's alone. Its name is fixed and
// it lies in the shared temporary folder, so another user may have made it
// first, or put a link there: they could then read the archives and dumps
// staged in it, or swap an upload for one of their own before it is
// imported. A folder that is not this user's own is refused; one of theirs
// that others may enter is closed to them.
Result<> privateFolder(const std::string& dir) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // O_NOFOLLOW refuses a link in the last element. The owner and mode are then read and changed
  // through this descriptor, so the folder examined is the very one that is altered, even if the
  // name is moved meanwhile.
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return Failf("staging folder {} is a link, not a folder", dir);
    return Fail(ErrnoError("open", dir, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) return Failf("staging folder {} belongs to another user", dir);
  // The mask picks out the group and other bits: mode 0755 leaves 055 and is set to 0700, while
  // 0700 leaves 0 and needs no call.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return Fail(ErrnoError("chmod", dir, errno));
  return Ok();
}

}  // namespace

std::shared_ptr<Engine> EngineOf(std::shared_ptr<docker::Client> client) {
  return std::make_shared<DockerEngine>(std::move(client));
}

// Starts from the defaults of Config and overrides only what the environment gives. The lookup is
// passed in, so the values may come from any source.
Config ConfigFromEnv(const std::function<std::string(std::string_view)>& env) {
  Config c;
  const auto text = [&](std::string_view name, std::string& field) {
    // An unset or blank variable leaves the default standing.
    if (std::string v = base::TrimSpace(env(name)); !v.empty()) field = std::move(v);
  };
  const auto number = [&](std::string_view name, int& field) {
    // Text that is no number, zero and negative values are ignored, and the default stays.
    if (auto n = base::Atoi(base::TrimSpace(env(name))); n && *n > 0) field = *n;
  };
  text("ZERRIN_HOST_IMAGE", c.Image);
  text("ZERRIN_HOST_POSTGRES", c.Postgres);
  text("ZERRIN_HOST_PG_USER", c.PostgresSuperuser);
  // Taken exactly as given, because spaces may belong to a password, and assigned even when empty.
  c.PostgresPassword = env("ZERRIN_HOST_PG_PASSWORD");
  text("ZERRIN_HOST_NETWORK", c.Network);
  text("ZERRIN_HOST_EMBEDDING_MODEL", c.EmbeddingModel);
  number("ZERRIN_HOST_EMBEDDING_DIMENSIONS", c.EmbeddingDimensions);
  number("ZERRIN_HOST_PORT_FROM", c.PortFrom);
  number("ZERRIN_HOST_PORT_TO", c.PortTo);
  // Collected here and copied by baseEnv into the brain's container and every one-shot job.
  // Variables that are unset are left out instead of being passed on empty.
  for (std::string_view name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "ZEROENTROPY_API_KEY", "VOYAGE_API_KEY",
                                "GOOGLE_GENERATIVE_AI_API_KEY", "OPENROUTER_API_KEY", "OLLAMA_BASE_URL",
                                "LLAMA_SERVER_BASE_URL"}) {
    if (std::string v = env(name); !v.empty()) c.ProviderEnv[std::string(name)] = std::move(v);
  }
  return c;
}

// The id ends up in container names and, through DatabaseName, unquoted in SQL, so this character
// set is what keeps those statements whole. Public methods that take an id must call it first.
// "a-1" passes; "ab" is too short, and "-ab" starts with a hyphen.
Result<> ValidateID(std::string_view id) {
  const auto ok = [](char ch, bool first) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (!first && ch == '-');
  };
  bool good = id.size() >= 3 && id.size() <= 32;
  for (size_t i = 0; good && i < id.size(); ++i) good = ok(id[i], i == 0);
  if (good) return Ok();
  return Fail(Error(fmt::format("{} (got {})", ErrInvalidBrainID.message, base::Quote(id)), ErrInvalidBrainID));
}

std::string ContainerName(std::string_view id) { return std::string(kContainerPrefix) + std::string(id); }

// Names both the database and its role. An unquoted SQL identifier may not hold a hyphen, so
// "my-notes" becomes brain_my_notes. A valid id has no underscore, so two ids never share a name,
// and 38 characters at most stay within Postgres's limit of 63 bytes.
std::string DatabaseName(std::string_view id) { return "brain_" + base::ReplaceAll(id, "-", "_"); }

// ---- the dump's line filter ----

Result<> RestrictFilter::line(std::string_view text) {
  // These are psql meta-commands that pg_dump may write around a dump; a psql that does not know
  // them reports an error on replay. Such lines are dropped and not counted.
  if (base::HasPrefix(text, "\\restrict ") || base::HasPrefix(text, "\\unrestrict ")) return Ok();
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  // Counts only what is passed on, newline included, so that TakeSnapshot can tell an empty dump
  // from a real one.
  passed_ += static_cast<int64_t>(out.size());
  return sink_(out);
}

Result<> RestrictFilter::Feed(std::string_view chunk) {
  // Chunks may break anywhere in a line. Given "ab\ncd" and then "e\n", the first call passes
  // "ab\n" and keeps "cd" in pending_, and the second passes "cde\n".
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // Tested before the append, so pending_ itself never grows past the limit, however long a
      // line without a newline runs on.
      if (pending_.size() + chunk.size() > kMaxDumpLine) return Fail(Error("a dump line is longer than 16 MiB"));
      pending_.append(chunk);
      return Ok();
    }
    if (pending_.size() + nl > kMaxDumpLine) return Fail(Error("a dump line is longer than 16 MiB"));
    Result<> r = Ok();
    // A line that lies whole within the chunk goes straight through; only one split across chunks
    // is gathered in pending_.
    if (pending_.empty()) {
      r = line(chunk.substr(0, nl));
    } else {
      pending_.append(chunk.substr(0, nl));
      r = line(pending_);
      pending_.clear();
    }
    if (!r) return r;
    chunk.remove_prefix(nl + 1);
  }
  return Ok();
}

// Must be called after the last Feed, or a final line without a newline would be lost. That line
// leaves with a newline added.
Result<> RestrictFilter::Finish() {
  if (pending_.empty()) return Ok();
  std::string last = std::move(pending_);
  // A moved-from string has unspecified contents; clearing it makes a second Finish do nothing.
  pending_.clear();
  return line(last);
}

// ---- unpacking an upload ----

Result<Unpacked> Unpack(const std::string& zip, const std::string& root) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe; the check for
  // a regular file then refuses it.
  base::Fd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return Fail(Wrap(ErrnoError("open", zip, errno), "not a readable zip archive"));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error("not a readable zip archive: not a regular file"));
  }
  // The entries are counted before anything is written.
  {
    auto a = openZip(in.get());
    if (!a) return Fail(a.error());
    size_t entries = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes get lower as they get worse, so this catches failed and fatal results
      // while an entry with a mere warning is still taken.
      if (rc < ARCHIVE_WARN) return Fail(Error("not a readable zip archive: " + archiveError(a->get())));
      // Every header counts here, folders and entries skipped later included, so the limit bounds
      // the work of the second pass as well.
      if (++entries > kMaxArchiveEntries) {
        return Failf("archive holds {} entries, the limit is {}", entries, kMaxArchiveEntries);
      }
    }
  }
  auto made = makeFresh(root, "corpus-", "", true);
  if (!made) return Fail(made.error());
  Unpacked out{.folder = *made, .files = 0, .bytes = 0, .skipped = 0};
  // Once the folder exists, each error must leave through this helper, or a half-filled folder
  // would stay in the staging area. On success the folder passes to the caller, who removes it.
  const auto fail = [&](Error e) -> Result<Unpacked> {
    (void)base::RemoveAll(out.folder);
    return Fail(std::move(e));
  };
  auto a = openZip(in.get());
  if (!a) return fail(a.error());
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(Error("not a readable zip archive: " + archiveError(a->get())));
    const unsigned type = archive_entry_filetype(e);
    // Folder entries are neither created nor counted as skipped; the folders that files need are
    // made along with them.
    if (type == AE_IFDIR) continue;
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    const std::string clean = base::Clean(name);
    // Tested on the cleaned path, where a climb out of the folder can only stand at the front:
    // "a/../../x.md" becomes "../x.md" and is refused, while "a/../b.md" becomes "b.md" and stays
    // inside.
    const bool outside = name.empty() || name.find('\0') != std::string::npos || clean == ".." ||
                         base::HasPrefix(clean, "../") || base::HasPrefix(clean, "/") || clean == ".";
    // Links and other special entries are skipped like non-markdown files and do not fail the
    // upload.
    if (type != AE_IFREG || outside || !markdown(clean)) {
      ++out.skipped;
      continue;
    }
    // A zip written as a stream may not state an entry's size in its header. It then counts as 0
    // here, and the running total in the read loop does the limiting.
    const int64_t declared = archive_entry_size_is_set(e) != 0 ? archive_entry_size(e) : 0;
    // Refuses an archive by its declared sizes before the file is even created.
    if (declared < 0 || declared + out.bytes > kMaxArchiveBytes) {
      return fail(Error(fmt::format("archive unpacks to more than {} bytes", kMaxArchiveBytes)));
    }
    // Made beneath the folder one element at a time, never through a link.
    auto dir = base::MkdirAllBeneath(out.folder, base::Dir(clean) == "." ? "" : base::Dir(clean), 0755);
    if (!dir) return fail(dir.error());
    const std::string leaf = base::Base(clean);
    const std::string dest = base::Join(out.folder, clean);
    // Created relative to the folder's descriptor, not through `dest`, which serves only to name
    // the file in errors. A link put into the path later therefore cannot redirect the write.
    base::Fd file(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
      if (errno == EEXIST) {
        ++out.skipped;  // a second entry of the same name
        continue;
      }
      return fail(ErrnoError("create", dest, errno));
    }
    // At most the declared size and one byte more: a size that lies is
    // caught by the total, never read without end.
    int64_t left = archive_entry_size_is_set(e) != 0 ? declared + 1 : kMaxArchiveBytes - out.bytes + 1;
    for (;;) {
      // When no size was declared, `left` allows one byte beyond what remains of the total, so an
      // entry that is too big does reach the check below instead of being cut off silently at the
      // limit.
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (want == 0) break;
      const la_ssize_t n = archive_read_data(a->get(), buf.data(), want);
      if (n < 0) return fail(Error("not a readable zip archive: " + archiveError(a->get())));
      if (n == 0) break;
      left -= n;
      out.bytes += n;
      // The total runs over all entries and is tested before the block is written, so no more than
      // the limit reaches the disk.
      if (out.bytes > kMaxArchiveBytes) {
        return fail(Error(fmt::format("archive unpacks to more than {} bytes", kMaxArchiveBytes)));
      }
      const std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (auto w = base::WriteAll(file.get(), piece, dest); !w) return fail(w.error());
    }
    // Some write errors are reported only on closing, so the file counts as unpacked only after
    // this succeeds.
    if (file.Close() != 0) return fail(ErrnoError("close", dest, errno));
    ++out.files;
  }
  // An archive without markdown is an error, so the caller never imports an empty folder; the
  // count of skipped entries goes into the message.
  if (out.files == 0) {
    return fail(Error(fmt::format("the archive holds no markdown ({} other entries skipped)", out.skipped)));
  }
  return out;
}

// ---- the manager ----

std::map<std::string, std::string> Manager::baseEnv(std::string_view id, const std::string& password) const {
  // One name serves as both user and database in the URL. The password goes in unescaped, which
  // holds because Provision makes it from hex digits.
  const std::string db = DatabaseName(id);
  std::map<std::string, std::string> env{
      {"ZERRIN_DATABASE_URL", fmt::format("postgresql://{}:{}@{}:5432/{}", db, password, cfg_.Postgres, db)},
      {"ZERRIN_EMBEDDING_MODEL", cfg_.EmbeddingModel},
      {"ZERRIN_EMBEDDING_DIMENSIONS", std::to_string(cfg_.EmbeddingDimensions)},
  };
  // Laid over the fixed entries, so a provider setting with the same key would win.
  for (const auto& [k, v] : cfg_.ProviderEnv) env[k] = v;
  return env;
}

// Describes a one-shot job: for job "import" and id "my-notes" the name is zerrin-import-my-notes-
// and a random suffix, so two jobs of one kind can run side by side. Nothing is started here, and
// callers may still add to the spec, as Import does with its mount.
docker::RunSpec Manager::once(std::string_view job, std::string_view id, const std::string& password,
                              std::vector<std::string> cmd) const {
  docker::RunSpec spec;
  spec.Name = fmt::format("zerrin-{}-{}-{}", job, id, suffix());
  spec.Image = cfg_.Image;
  spec.Network = cfg_.Network;
  spec.Env = baseEnv(id, password);
  spec.Cmd = std::move(cmd);
  return spec;
}

// A tool that ran and exited non-zero is a success here; callers must look at ExitCode themselves.
Result<docker::RunResult> Manager::runOnce(const Context& ctx, const docker::RunSpec& spec) {
  auto got = dkr_->RunOnce(ctx, spec);
  if (!got) return Fail(got.error());
  return got->run;
}

// Runs the statements as the superuser inside the Postgres container. The call can fail in the
// engine, in the state of the exec or by psql's exit code, and all three give an error that starts
// with `label`. `secret` is a password held in the statements, to be hidden should psql echo them.
Result<std::string> Manager::psql(const Context& ctx, std::string_view database, std::string_view label,
                                  const std::string& statements, std::string_view secret) {
  auto got = dkr_->Exec(ctx, cfg_.Postgres,
                        {"psql", "-v", "ON_ERROR_STOP=1", "-U", cfg_.PostgresSuperuser, "-d", std::string(database),
                         "-c", statements});
  const auto failed = [&](const std::string& why, std::string_view output) {
    return Fail(Error(
        fmt::format("{}: {}: {}", label, why, lastLines(output, 3, " / ", {cfg_.PostgresPassword, secret}))));
  };
  if (!got) return failed(got.error().Message(), "");
  if (got->StateError) return failed(got->StateError->Message(), got->Output);
  if (got->ExitCode != 0) return failed(fmt::format("psql exited {}", got->ExitCode), got->Output);
  return std::move(got->Output);
}

// Can be repeated: an existing role takes the new password and an existing database is kept.
Result<> Manager::ensureDatabase(const Context& ctx, std::string_view id, const std::string& password) {
  const std::string name = DatabaseName(id);
  const std::string pw = sqlText(password);
  // Postgres has no CREATE ROLE IF NOT EXISTS, hence the block. The ELSE branch matters when an
  // earlier Provision stopped halfway: each attempt makes a new password, and without the ALTER
  // the old role would still expect the former one.
  const std::string role = fmt::format(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = {}) THEN CREATE ROLE {} LOGIN BYPASSRLS "
      "PASSWORD {}; ELSE ALTER ROLE {} LOGIN BYPASSRLS PASSWORD {}; END IF; END $$",
      sqlText(name), name, pw, name, pw);
  if (auto r = psql(ctx, "postgres", "create role", role, password); !r) return Fail(r.error());
  auto look = psql(ctx, "postgres", "look up database", fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name));
  if (!look) return Fail(look.error());
  // A hit prints the value 1 and "(1 row)"; a miss prints a header and "(0 rows)", which hold no 1
  // at all.
  const bool present = look->find("1 row") != std::string::npos ||
                       base::TrimSpace(*look).find('1') != std::string::npos;
  if (!present) {
    // CREATE DATABASE cannot run inside a transaction block, and psql sends several statements in
    // one -c as a single transaction, so it needs a call of its own and cannot be joined with the
    // lookup.
    if (auto r = psql(ctx, "postgres", "create database", fmt::format("CREATE DATABASE {} OWNER {}", name, name)); !r) {
      return Fail(r.error());
    }
  }
  // Postgres lets every role connect to a new database by default. Taking that away keeps the
  // roles of other brains out, while the owner keeps its own right.
  if (auto r = psql(ctx, "postgres", "revoke public connect", fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC", name));
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

// Needs the database from ensureDatabase. The order matters within it too: the extensions come
// before the tool's init, and the grants come last because they cover the tables that init has
// made.
Result<> Manager::applySchema(const Context& ctx, std::string_view id, const std::string& password) {
  const std::string db = DatabaseName(id);
  if (auto r = psql(ctx, db, "extensions",
                    "CREATE EXTENSION IF NOT EXISTS vector; CREATE EXTENSION IF NOT EXISTS pg_trgm; CREATE EXTENSION "
                    "IF NOT EXISTS pgcrypto");
      !r) {
    return Fail(r.error());
  }
  // Init connects as the superuser through this URL, although the job's environment carries the
  // URL of the brain's own role. What it creates thus belongs to the superuser, and the role needs
  // the grants below to use it.
  const std::string super_url = fmt::format("postgresql://{}:{}@{}:5432/{}", cfg_.PostgresSuperuser,
                                            cfg_.PostgresPassword, cfg_.Postgres, db);
  auto init = runOnce(ctx, once("init", id, password,
                                {"init", "--url", super_url, "--embedding-model", cfg_.EmbeddingModel,
                                 "--embedding-dimensions", std::to_string(cfg_.EmbeddingDimensions),
                                 "--non-interactive"}));
  if (!init) return Fail(init.error());
  if (init->ExitCode != 0) {
    return Failf("zerrin init failed: {}", lastLines(init->Output, 8, "\n", {cfg_.PostgresPassword, password}));
  }
  // The tool can print this and still exit 0, so its output is searched as well; otherwise a brain
  // whose embedding provider does not answer would go on to be started.
  if (init->Output.find("test embed failed") != std::string::npos) {
    return Failf("embedding provider unreachable during init: {}",
                 lastLines(init->Output, 4, "\n", {cfg_.PostgresPassword, password}));
  }
  const std::string& su = cfg_.PostgresSuperuser;
  // GRANT ON ALL TABLES reaches only the tables that exist at that moment. The ALTER DEFAULT
  // PRIVILEGES lines cover what the superuser creates later, so the role can use those objects
  // too.
  const std::vector<std::string> grants = {
      fmt::format("GRANT USAGE, CREATE ON SCHEMA public TO {}", db),
      fmt::format("GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA public TO {}", db),
      fmt::format("GRANT ALL PRIVILEGES ON ALL SEQUENCES IN SCHEMA public TO {}", db),
      fmt::format("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO {}", db),
      fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT ALL ON TABLES TO {}", su, db),
      fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT ALL ON SEQUENCES TO {}", su, db),
      fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT EXECUTE ON FUNCTIONS TO {}", su, db),
  };
  if (auto r = psql(ctx, db, "grants", base::Join(grants, "; ")); !r) return Fail(r.error());
  return Ok();
}

Result<int> Manager::freePort(const Context& ctx) {
  auto all = dkr_->Containers(ctx);
  if (!all) return Fail(all.error());
  std::vector<int64_t> used;
  for (const auto& c : *all) {
    // Collects the host ports of all listed containers, not just those of brains, since any of
    // them can occupy a port in the range.
    for (const auto& p : c.Ports) used.push_back(p.Host);
  }
  // Both ends belong to the range: with 3200 to 3202 and 3200 in use, the answer is 3201.
  for (int port = cfg_.PortFrom; port <= cfg_.PortTo; ++port) {
    if (std::find(used.begin(), used.end(), port) == used.end()) return port;
  }
  return Failf("no free port in {}\u2013{}: this node is at its brain ceiling", cfg_.PortFrom, cfg_.PortTo);
}

// Reads the password out of the database URL in the brain's own environment, where baseEnv put it.
// This works through an exec, so a stopped brain yields an error, and so do the token, import and
// graph calls built on it.
Result<std::string> Manager::rolePassword(const Context& ctx, std::string_view id) {
  auto got = dkr_->Exec(ctx, ContainerName(id), {"printenv", "ZERRIN_DATABASE_URL"});
  if (!got) return Fail(got.error());
  if (got->StateError) return Fail(*got->StateError);
  if (got->ExitCode != 0) return Failf("brain {} is not running", base::Quote(id));
  const std::string url = base::TrimSpace(got->Output);
  const size_t scheme = url.find("//");
  const size_t at = url.rfind('@');
  // The last test keeps the length at - scheme - 2 from wrapping below zero when an "@" stands
  // before the "//".
  if (scheme == std::string::npos || at == std::string::npos || at < scheme + 2) {
    return Failf("brain {} has no usable database url", base::Quote(id));
  }
  const std::string_view user_info = std::string_view(url).substr(scheme + 2, at - scheme - 2);
  const size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return Failf("brain {} has no usable database url", base::Quote(id));
  return std::string(user_info.substr(colon + 1));
}

// Returns a Brain together with the result, so that even after a failure the caller has the id,
// the state and a message to show.
std::pair<Brain, Result<>> Manager::Provision(const Context& ctx, std::string_view id) {
  Brain b;
  b.id = std::string(id);
  const auto failed = [&](const Error& e) {
    b.state = "error";
    b.message = e.Message();
    return std::pair<Brain, Result<>>{b, Fail(e)};
  };
  if (auto r = ValidateID(id); !r) return failed(r.error());
  auto found = dkr_->FindByName(ctx, ContainerName(id));
  if (!found) return failed(Error("docker unreachable: " + found.error().Message(), ErrDockerUnavailable));
  // An existing container ends the call before ensureDatabase runs. That order matters: a new
  // password for the role would no longer match the one in the container's environment and would
  // lock the brain out of its database.
  if (found->second) {
    const docker::Container& c = found->first;
    b.state = "ready";
    b.container = c.ID;
    b.image = c.Image;
    b.port = serverPort(c);
    if (!c.CreatedAt.IsZero()) b.createdAt = base::FormatRFC3339(c.CreatedAt.UTC());
    return {b, Ok()};
  }
  // Hex digits need no escaping, either in the SQL literal or in the database URL.
  const std::string password = base::RandomHex(24);
  if (auto r = ensureDatabase(ctx, id, password); !r) return failed(r.error());
  if (auto r = applySchema(ctx, id, password); !r) return failed(r.error());
  auto port = freePort(ctx);
  if (!port) return failed(port.error());
  docker::RunSpec spec;
  spec.Name = ContainerName(id);
  spec.Image = cfg_.Image;
  spec.Network = cfg_.Network;
  spec.Env = baseEnv(id, password);
  // Made anew for each container and not returned; afterwards it is found only in the container's
  // environment.
  spec.Env["ZERRIN_ADMIN_BOOTSTRAP_TOKEN"] = base::RandomHex(24);
  spec.Env["ZERRIN_HTTP_RATE_LIMIT_TOKEN"] = "60";
  // Bound to the loopback address, so the published port answers only on this machine.
  spec.Ports = {docker::PortMap{.HostIP = "127.0.0.1", .Host = *port, .Container = kServerPort}};
  // Docker brings the container back after a crash or a restart of the daemon, but not after
  // someone has stopped it on purpose.
  spec.Restart = "unless-stopped";
  auto started = dkr_->Run(ctx, spec);
  if (!started) return failed(Wrap(started.error(), "container did not start"));
  b.state = "ready";
  b.container = *started;
  b.port = *port;
  b.image = cfg_.Image;
  b.createdAt = base::FormatRFC3339(base::Time::Now().UTC());
  return {b, Ok()};
}

// Undoes Provision in reverse. Each step accepts that its object is already gone, so a Destroy
// that failed halfway can be called again.
Result<> Manager::Destroy(const Context& ctx, std::string_view id) {
  if (auto r = ValidateID(id); !r) return r;
  auto found = dkr_->FindByName(ctx, ContainerName(id));
  if (!found) return Fail(found.error());
  if (found->second) {
    if (auto r = dkr_->RemoveContainer(ctx, found->first.ID, true); !r) return r;
  }
  const std::string name = DatabaseName(id);
  // FORCE ends sessions that are still open, which would otherwise block the drop. Like CREATE
  // DATABASE, this cannot run inside a transaction, so it is not joined with the role's drop.
  if (auto r = psql(ctx, "postgres", "drop database", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name)); !r) {
    return Fail(r.error());
  }
  // Comes after the database, because Postgres refuses to drop a role that still owns a database
  // or holds rights within one.
  if (auto r = psql(ctx, "postgres", "drop role", fmt::format("DROP ROLE IF EXISTS {}", name)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<std::vector<Brain>> Manager::List(const Context& ctx) {
  auto all = dkr_->Containers(ctx);
  if (!all) return Fail(all.error());
  std::vector<Brain> out;
  for (const auto& c : *all) {
    // Brains are recognised by name alone; no other record is kept. The one-shot jobs begin with
    // "zerrin-" and the job's name, so "zerrin-import-..." does not match.
    if (!base::HasPrefix(c.Name, kContainerPrefix)) continue;
    Brain b;
    b.id = c.Name.substr(kContainerPrefix.size());
    // Any state but "running" is shown as an error, with Docker's own status text as the
    // explanation.
    b.state = c.State == "running" ? "ready" : "error";
    b.message = c.Status;
    b.container = c.ID;
    b.port = serverPort(c);
    b.image = c.Image;
    if (!c.CreatedAt.IsZero()) b.createdAt = base::FormatRFC3339(c.CreatedAt.UTC());
    out.push_back(std::move(b));
  }
  return out;
}

// Has the tool create a token under `name` and picks that token out of the printed text.
Result<std::string> Manager::IssueToken(const Context& ctx, std::string_view id, std::string_view name) {
  if (auto r = ValidateID(id); !r) return Fail(r.error());
  auto password = rolePassword(ctx, id);
  if (!password) return Fail(password.error());
  auto got = runOnce(ctx, once("auth", id, *password, {"auth", "create", std::string(name)}));
  if (!got) return Fail(got.error());
  if (got->ExitCode != 0) {
    return Failf("zerrin auth create failed: {}", lastLines(got->Output, 5, "\n", {cfg_.PostgresPassword, *password}));
  }
  // The tool's token form: its name, an underscore, 32 or more hex digits.
  const std::string_view out = got->Output;
  for (size_t at = out.find("zerrin_"); at != std::string_view::npos; at = out.find("zerrin_", at + 1)) {
    // The 7 is the length of "zerrin_". A run of fewer than 32 hex digits is passed over and the
    // search goes on: "zerrin_db" has only two, so such a word ahead of the token does no harm.
    size_t end = at + 7;
    while (end < out.size() && ((out[end] >= '0' && out[end] <= '9') || (out[end] >= 'a' && out[end] <= 'f'))) ++end;
    if (end - at - 7 >= 32) return std::string(out.substr(at, end - at));
  }
  return Failf("zerrin auth create printed no token: {}",
               lastLines(got->Output, 5, "\n", {cfg_.PostgresPassword, *password}));
}

// Works in two jobs, first the pages and then the links between them. If the second fails the call
// returns an error, but the pages already imported are not taken back; RebuildGraph can run the
// link step by itself.
Result<ImportResult> Manager::Import(const Context& ctx, std::string_view id, std::string_view path) {
  if (auto r = ValidateID(id); !r) return Fail(r.error());
  // The folder is mounted into the tool's container read-only; it must be
  // a folder of this machine, named whole.
  const std::string folder(base::TrimSpace(path));
  if (folder.find('\0') != std::string::npos || !base::HasPrefix(folder, "/")) {
    return Failf("import folder {} is not an absolute path", base::Quote(folder));
  }
  // The path is resolved first, and the resolved one is both checked and mounted, so the two
  // cannot mean different folders through a link.
  auto real = base::EvalSymlinks(folder);
  auto info = real ? base::Stat(*real) : Result<base::FileInfo>(Fail(real.error()));
  if (!info || !info->is_dir) return Failf("import folder {} is not a folder on this machine", base::Quote(folder));
  auto password = rolePassword(ctx, id);
  if (!password) return Fail(password.error());
  docker::RunSpec spec = once("import", id, *password, {"import", "/data", "--yes"});
  // ContainerPath must match the "/data" given to the import command above.
  spec.Mounts = {docker::Mount{.HostPath = *real, .ContainerPath = "/data", .Writable = false}};
  auto imported = runOnce(ctx, spec);
  if (!imported) return Fail(imported.error());
  if (imported->ExitCode != 0) {
    return Failf("import failed: {}", lastLines(imported->Output, 8, "\n", {cfg_.PostgresPassword, *password}));
  }
  ImportResult res;
  // If the tool's output lacks the phrase, the count is 0 and the import still succeeds.
  res.pages = numberBefore(imported->Output, " pages imported");
  auto graph = runOnce(ctx, once("extract", id, *password, {"extract", "links", "--source", "db"}));
  if (!graph) return Fail(graph.error());
  if (graph->ExitCode != 0) {
    return Failf("graph build failed: {}", lastLines(graph->Output, 8, "\n", {cfg_.PostgresPassword, *password}));
  }
  res.links = numberBetween(graph->Output, "Done: ", " links");
  return res;
}

Result<ImportResult> Manager::RebuildGraph(const Context& ctx, std::string_view id) {
  if (auto r = ValidateID(id); !r) return Fail(r.error());
  auto password = rolePassword(ctx, id);
  if (!password) return Fail(password.error());
  auto graph = runOnce(ctx, once("graph", id, *password, {"extract", "links", "--source", "db"}));
  if (!graph) return Fail(graph.error());
  if (graph->ExitCode != 0) {
    return Failf("graph rebuild failed: {}", lastLines(graph->Output, 8, "\n", {cfg_.PostgresPassword, *password}));
  }
  // An output holding "Done: 17 links from 5 pages" gives 17 links and 5 pages; a phrase that is
  // missing gives 0.
  return ImportResult{.pages = numberBetween(graph->Output, "from ", " pages"),
                      .links = numberBetween(graph->Output, "Done: ", " links")};
}

// Streams the body to a file in the staging folder, unpacks it beside that file and imports the
// result. Both the upload and the unpacked folder are removed before the caller gets its answer,
// whether or not the import worked.
Result<ImportResult> Manager::ImportArchive(const Context& ctx, std::string_view id, net::BodyReader& body,
                                            const std::string& staging) {
  if (auto r = ValidateID(id); !r) return Fail(r.error());
  if (auto r = privateFolder(staging); !r) return Fail(r.error());
  auto upload = makeFresh(staging, "upload-", ".zip", false);
  if (!upload) return Fail(upload.error());
  // Deletes its path when the scope ends, so each early return below cleans up without a call of
  // its own.
  struct Remove {
    std::string path;
    ~Remove() { (void)base::RemoveAll(path); }
  } remove_upload{*upload};
  {
    // There is no O_CREAT, so this opens only the file that makeFresh has just made and fails if
    // it is gone.
    base::Fd out(::open(upload->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!out) return Fail(Wrap(ErrnoError("open", *upload, errno), "upload interrupted"));
    std::vector<char> buf(size_t{256} << 10);
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n) return Fail(Wrap(n.error(), "upload interrupted"));
      // A read of 0 bytes is the end of the body.
      if (*n == 0) break;
      if (auto wr = base::WriteAll(out.get(), std::string_view(buf.data(), *n), *upload); !wr) {
        return Fail(Wrap(wr.error(), "upload interrupted"));
      }
    }
    // Closed and checked before Unpack opens the file by name, so an incomplete upload is reported
    // as interrupted and not as a damaged archive.
    if (out.Close() != 0) return Fail(Wrap(ErrnoError("close", *upload, errno), "upload interrupted"));
  }
  auto unpacked = Unpack(*upload, staging);
  if (!unpacked) return Fail(unpacked.error());
  // Set only after a success, since Unpack removes its own folder when it fails. It must outlive
  // the Import call, which mounts that folder.
  Remove remove_folder{unpacked->folder};
  return Import(ctx, id, unpacked->folder);
}

Result<Snapshot> Manager::TakeSnapshot(const Context& ctx, std::string_view id, const std::string& staging) {
  if (auto r = ValidateID(id); !r) return Fail(r.error());
  if (auto r = privateFolder(staging); !r) return Fail(r.error());
  auto path = makeFresh(staging, "snapshot-", ".sql.gz", false);
  if (!path) return Fail(path.error());
  // Opened for reading too, because the digest and the returned stream use this same descriptor
  // once the name is gone.
  base::Fd file(::open(path->c_str(), O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  // Saved at once, since the unlink may overwrite errno before the open is checked.
  const int open_errno = errno;
  // The name goes at once: only the open file is handed on.
  (void)::unlink(path->c_str());
  if (!file) return Fail(ErrnoError("open", *path, open_errno));

  archives::WriteHandle gz(archive_write_new());
  if (!gz) return Fail(Error("dump interrupted: libarchive could not be loaded"));
  // The raw format adds no container of its own, so together with the gzip filter the file is
  // plain gzip-compressed SQL.
  if (archive_write_add_filter_gzip(gz.get()) != ARCHIVE_OK || archive_write_set_format_raw(gz.get()) != ARCHIVE_OK ||
      archive_write_open_fd(gz.get(), file.get()) != ARCHIVE_OK) {
    return Fail(Error("dump interrupted: " + archiveError(gz.get())));
  }
  struct archive_entry* entry = archive_entry_new();
  // The raw writer requires one regular-file entry before any data, but it does not store this
  // name in the output.
  archive_entry_set_pathname(entry, "dump.sql");
  archive_entry_set_filetype(entry, AE_IFREG);
  const int head = archive_write_header(gz.get(), entry);
  archive_entry_free(entry);
  if (head != ARCHIVE_OK) return Fail(Error("dump interrupted: " + archiveError(gz.get())));

  // Receives each kept line and compresses it; a write error returned here travels back through
  // Feed and ends the dump.
  RestrictFilter filter([&](std::string_view piece) -> Result<> {
    if (archive_write_data(gz.get(), piece.data(), piece.size()) < 0) return Fail(Error(archiveError(gz.get())));
    return Ok();
  });
  auto dumped = dkr_->ExecStream(ctx, cfg_.Postgres,
                                 {"pg_dump", "--no-owner", "--no-acl", "-U", cfg_.PostgresSuperuser, "-d",
                                  DatabaseName(id)},
                                 [&](std::string_view chunk) { return filter.Feed(chunk); });
  // Flushes a last line without a newline, and only after a complete stream, so a broken dump
  // keeps its first error.
  if (dumped) dumped = filter.Finish();
  if (!dumped) {
    // Returned unwrapped, so the routes still recognise an unreachable daemon.
    if (Is(dumped.error(), ErrDockerUnavailable)) return Fail(dumped.error());
    return Fail(Wrap(dumped.error(), "dump interrupted"));
  }
  // Closing writes out the remaining compressed data and the gzip trailer. It must come before the
  // digest, which would otherwise cover an incomplete file.
  if (archive_write_close(gz.get()) != ARCHIVE_OK) return Fail(Error("dump interrupted: " + archiveError(gz.get())));
  gz.reset();
  // Even an empty gzip stream has a header and a trailer, so the file's size would not show that
  // nothing was dumped; the filter's count does.
  if (filter.Passed() == 0) return Failf("pg_dump produced nothing for brain {}", base::Quote(id));

  // The digest of the compressed bytes, read back from the file.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", *path, errno));
  auto sum = base::Sha256ReadToEnd(file.get(), *path);
  if (!sum) return Fail(sum.error());
  // The digest leaves the offset at the end of the file, and without this second rewind the reader
  // would deliver nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", *path, errno));
  // Shared by the stream and the close callback, so the reader lives until both are let go;
  // calling close gives the file up sooner.
  auto reader = std::make_shared<FileReader>(std::move(file));
  return Snapshot{
      .sha256 = std::move(sum->sha256), .size = sum->size, .stream = reader, .close = [reader] { reader->Close(); }};
}

}  // namespace qvl::features::memory::brainhost
