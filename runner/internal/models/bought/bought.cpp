/*
 * Manages a user's bought accesses to model sellers: the records lie in one JSON file under the
 * home folder, the secret keys apart from them in the login keychain or in private files. A record
 * and its key are tied together by the id alone. `Choose` checks a draft, stores the key, then
 * writes the record and makes it active, taking the key out again if the record cannot be written;
 * `Forget` removes the record first and the key after it. Changes read, alter and rewrite the
 * whole file under one mutex, while `Active` and `Views` read without it.
 */
#include "runner/internal/models/bought/bought.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::bought {

namespace {

using namespace std::chrono_literals;

// The id is appended to this to form the service name of a keychain item. With another prefix,
// keys already stored would no longer be found.
constexpr std::string_view kKeychainService = "quorvel-bought-access/";
constexpr const char* kDefaultSecurity = "/usr/bin/security";
// The store is small; anything larger is not ours.
constexpr size_t kMaxStore = size_t{1} << 20;
// Leaves room above the 2048 bytes `ValidKey` allows plus the newline `Set` adds, so a key
// accepted there can be read back.
constexpr size_t kMaxKeyFile = 4096;
// A locked keychain can keep the program waiting for the user, so each run of it has a time limit.
constexpr base::Duration kKeychainRead = 3s;
constexpr base::Duration kKeychainWrite = 10s;

// Empty when there is no home folder; callers test for that before they touch the path.
std::string storePath() {
  const std::string home = base::UserHomeDir().value_or("");
  return home.empty() ? std::string() : base::Join(home, ".quorvel/bought-access.json");
}

// The one lock over every change of the records file.
std::mutex& fileLock() {
  // `std::mutex` is not recursive: a function that holds this lock, such as `Choose`, must not
  // call another that takes it, such as `Release`.
  static std::mutex mu;
  return mu;
}

// `active` holds the id of one of the items, or is empty when none is in use.
struct Store {
  std::vector<Access> items;
  std::string active;
};

// An empty `active` is left out of the file, so a store without an access in use has no such
// member.
constexpr auto kStoreFields =
    base::JsonFields(base::Key("items", &Store::items), base::OmitEmpty("active", &Store::active));

Result<> FromJSON(const base::Json& v, Store& s) {
  return base::DecodeFields(v, s, "bought-access store", kStoreFields);
}

base::Json ToJSON(const Store& s) { return base::EncodeFields(s, kStoreFields); }

// The records as stored; missing or unparsable reads as empty.
Store readStore() {
  Store s;
  const std::string path = storePath();
  if (path.empty()) return s;
  auto data = base::ReadFileLimit(path, kMaxStore);
  if (!data) return s;
  auto read = base::UnmarshalAs<Store>(*data);
  // Good for display only: written back, an empty store made from an unparsable file would erase
  // the records. Changes go through `readStoreForChange`.
  return read ? std::move(*read) : Store{};
}

// The records as stored, for a change that writes them back: missing reads
// as empty; a file that is there but does not read as records (a hand edit
// cut short, a file grown past the bound) is the person's all the same and
// is first kept as "bought-access.json.broken", so the write that follows
// never takes the place of the only copy; any other failure to read fails.
Result<Store> readStoreForChange() {
  const std::string path = storePath();
  // Not an error yet; the `writeStore` that follows reports the missing home folder.
  if (path.empty()) return Store{};
  auto data = base::ReadFileLimit(path, kMaxStore);
  if (!data && Is(data.error(), ErrNotExist)) return Store{};
  // Too large falls through to be set aside like unparsable text. Another failure, such as a
  // refused permission, says nothing about the content, so the file is left where it is.
  if (!data && !Is(data.error(), ErrTooLarge)) return Fail(data.error());
  if (data) {
    if (auto read = base::UnmarshalAs<Store>(*data)) return std::move(*read);
  }
  if (auto r = base::SetAsideBroken(path); !r) {
    return Failf("{} could not be read and could not be kept aside ({}): nothing is written", path,
                 r.error().Message());
  }
  return Store{};
}

// Replaces the whole file with `s`, so the caller must hold `fileLock()` from its read up to this
// write; otherwise a change made in between would be lost.
Result<> writeStore(const Store& s) {
  const std::string path = storePath();
  if (path.empty()) return Fail(Error("no home folder for the bought accesses"));
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  if (auto w = base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(s)) + "\n", 0600); !w) return w;
  // Sets the mode once more on the finished file, and a failure here counts as a failed write.
  return base::Chmod(path, 0600);
}

// Leaves out spaces, quotes, backslashes and line ends on purpose: the keychain store puts the key
// unquoted into a command line, where any of them would change how it is split.
bool keyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~+/=:").find(c) != std::string_view::npos;
}

bool accountByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.@").find(c) != std::string_view::npos;
}

// The account name goes into the same command line as the key, so it is held to a similar set of
// characters, and to 1 to 255 bytes.
bool validAccount(std::string_view a) {
  if (a.empty() || a.size() > 255) return false;
  for (char c : a) {
    if (!accountByte(c)) return false;
  }
  return true;
}

// Marks a failure with `ErrStore`, so a caller of `Choose` can tell storage trouble from a draft
// that was refused.
Error storeErr(const Error& e) { return Error(e.Message(), ErrStore); }

// ---- key files ----

// Whether a descriptor is ours alone: the kind asked for, owned by this
// user, and closed to group and others.
Result<> privateEntry(int fd, const std::string& path, bool dir) {
  struct stat st {};
  // Looks at the open descriptor and not at the path, so what is checked is what will be read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Failf("{} is not a private key {}", path, dir ? "folder" : "file");
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", path);
  // Any bit for group or others is too much: 0640 & 077 leaves 040 and is refused, 0600 & 077
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return Failf("{} can be read by others: its mode must be {}", path, dir ? "0700" : "0600");
  return Ok();
}

// Keeps one file per key in `dir_`, named by the id. Each method therefore checks `ValidID` before
// joining the path: a valid id has no slash and cannot be "..", so it stays inside the folder.
class fileKeys : public KeyStore {
 public:
  explicit fileKeys(std::string dir) : dir_(std::move(dir)) {}

  Result<> Delete(const Context&, std::string_view id) override {
    if (!ValidID(id)) return Fail(Error("bad id"));
    auto gone = base::Remove(base::Join(dir_, id));
    // A key that is already gone counts as deleted, so deleting twice does no harm.
    if (!gone && !Is(gone.error(), ErrNotExist)) return gone;
    return Ok();
  }

  // An empty string means that no key is stored; an error means that one may exist but could not
  // be read or is not private. Callers have to keep the two apart.
  Result<std::string> Get(const Context&, std::string_view id) override {
    if (!ValidID(id)) return Fail(Error("bad id"));
    // `O_NOFOLLOW` refuses a symbolic link in place of the folder, and `O_DIRECTORY` refuses
    // anything that is not a folder.
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      if (errno == ENOENT) return std::string();
      return Fail(Error("the key file could not be read"));
    }
    auto folder_ok = privateEntry(dfd, dir_, true);
    const std::string name(id);
    // Opens the name relative to the folder just checked, so a swapped path cannot lead elsewhere.
    // `O_NONBLOCK` keeps a FIFO of that name from blocking the open; `privateEntry` then refuses
    // it as not a regular file.
    const int fd = folder_ok ? ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    // Saved before `close`, which may change errno. It has a meaning only if the folder passed,
    // which is why that case is handled first below.
    const int open_errno = errno;
    ::close(dfd);
    if (!folder_ok) return Fail(folder_ok.error());
    if (fd < 0) {
      if (open_errno == ENOENT) return std::string();
      return Fail(Error("the key file could not be read"));
    }
    const std::string path = base::Join(dir_, id);
    auto file_ok = privateEntry(fd, path, false);
    if (!file_ok) {
      ::close(fd);
      return Fail(file_ok.error());
    }
    std::string data;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data came; it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Fail(Error("the key file could not be read"));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Tested after each block, so at most 4096 + 1024 bytes are ever held. A file of exactly
      // 4096 bytes still passes.
      if (data.size() > kMaxKeyFile) {
        ::close(fd);
        return Fail(Error("the key file could not be read"));
      }
    }
    ::close(fd);
    // Takes off the newline that `Set` writes after the key. Valid keys contain no white space, so
    // nothing of the key is lost.
    return base::TrimSpace(data);
  }

  Result<> Set(const Context&, std::string_view id, std::string_view key) override {
    if (!ValidID(id)) return Fail(Error("bad id"));
    if (auto made = base::MkdirAll(dir_, 0700); !made) return made;
    // A folder that was there before is checked, not trusted.
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return Fail(ErrnoError("open", dir_, errno));
    struct stat st {};
    const bool ours = ::fstat(dfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // A folder of our own that is too open is narrowed, for example from 0755 to 0700; one of
    // another user is left alone. The result can be ignored because `privateEntry` looks at the
    // mode again right after.
    if (ours && (st.st_mode & 077) != 0) (void)::fchmod(dfd, 0700);
    auto folder_ok = privateEntry(dfd, dir_, true);
    ::close(dfd);
    if (!folder_ok) return folder_ok;
    const std::string path = base::Join(dir_, id);
    if (auto w = base::WriteFileAtomic(path, std::string(key) + "\n", 0600); !w) return w;
    return base::Chmod(path, 0600);
  }

 private:
  std::string dir_;
};

// ---- the login keychain ----

class keychainKeys : public KeyStore {
 public:
  explicit keychainKeys(std::string program) : program_(std::move(program)) {}

  // Succeeds when the item is gone, whether this call removed it or it was not there, as the file
  // store does.
  Result<> Delete(const Context& ctx, std::string_view id) override {
    if (!ValidID(id)) return Fail(Error("bad id"));
    proc::Command cmd;
    cmd.argv = {program_, "delete-generic-password", "-s", service(id), "-a", KeychainAccount()};
    cmd.timeout = kKeychainWrite;
    cmd.max_output = 64 << 10;
    auto out = proc::Run(ctx, cmd);
    if (out && out->exit_code == 0) return Ok();
    if (out && !out->timed_out && KeychainItemMissing(out->exit_code, out->out + out->err)) return Ok();
    return Fail(Error("keychain delete failed"));
  }

  Result<std::string> Get(const Context& ctx, std::string_view id) override {
    if (!ValidID(id)) return Fail(Error("bad id"));
    proc::Command cmd;
    cmd.argv = {program_, "find-generic-password", "-s", service(id), "-a", KeychainAccount(), "-w"};
    cmd.timeout = kKeychainRead;
    cmd.max_output = 64 << 10;
    auto out = proc::Run(ctx, cmd);
    // The program prints the key followed by a newline, which is trimmed here.
    if (out && out->exit_code == 0 && !out->timed_out) return base::TrimSpace(out->out);
    // Searches standard error alone: with `-w`, standard output is where the key itself is
    // printed. A missing item gives an empty string, as in the file store.
    if (out && !out->timed_out && KeychainItemMissing(out->exit_code, out->err)) return std::string();
    if (out && out->timed_out) return Fail(Error("keychain read timed out (is the login keychain locked?)"));
    return Fail(Error("keychain read failed"));
  }

  Result<> Set(const Context& ctx, std::string_view id, std::string_view key) override {
    const std::string account = KeychainAccount();
    // None of the three admits a space or a quote, so the command line the
    // program reads cannot be bent.
    if (!validAccount(account) || !ValidID(id) || !ValidKey(key)) {
      return Fail(Error("this key cannot be stored in the keychain"));
    }
    // One deadline covers both the write and the read-back, so together they stay within
    // `kKeychainWrite`. `cancel` has to be called on both ways out.
    auto [limited, cancel] = WithTimeout(ctx, kKeychainWrite);
    proc::Command cmd;
    // With `-i` the program takes its commands from standard input, so the key does not appear in
    // the argument list, which other processes can see. `-U` updates an existing item, so storing
    // a key again under the same id replaces it.
    cmd.argv = {program_, "-i"};
    cmd.stdin_data = "add-generic-password -U -s " + service(id) + " -a " + account + " -w " + std::string(key) + "\n";
    cmd.timeout = kKeychainWrite;
    cmd.max_output = 64 << 10;
    auto out = proc::Run(limited, cmd);
    if (!out || out->exit_code != 0 || out->timed_out) {
      cancel();
      return Fail(Error("keychain write failed"));
    }
    // Reads the key back and compares it, so success means that the keychain returns exactly this
    // key and not merely that the program exited with 0.
    auto back = Get(limited, id);
    cancel();
    if (!back || *back != key) return Fail(Error("keychain write did not stick"));
    return Ok();
  }

 private:
  static std::string service(std::string_view id) { return std::string(kKeychainService) + std::string(id); }
  std::string program_;
};

// ---- addresses ----

struct urlParts {
  // `host` still has its port and brackets, as in `[::1]:8080`, and keeps its case; `hostName`
  // takes off the first two. `path` stops before any query or fragment.
  std::string scheme, userinfo, host, path, rest;
  bool hasUser = false;
};

// The cast matters where char is signed: bytes from 0x80 up would be negative there and would pass
// for control characters.
bool ctlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// Splits an absolute address and gives nullopt for anything else. After the scheme,
// `//u@h:8443/v1?x=1` yields userinfo `u`, host `h:8443` and path `/v1`. It does not judge the
// scheme or the login; `NormalizeBase` does.
std::optional<urlParts> splitURL(std::string_view s) {
  urlParts u;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A scheme starts with a letter; digits, "+", "-" and "." are allowed from the second
    // character on.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  for (char c : s) {
    if (ctlOrSpace(c)) return std::nullopt;
  }
  u.scheme = base::ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first of these, or at the end of the text when there is none.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Splits at the last "@", so in `a@b@h` the host is `h` and everything before it is the login.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  // A bracketed address must be closed, and only a colon may follow it: `[::1]:80` passes,
  // `[::1]x` does not.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
  }
  u.host = std::string(authority);
  const size_t q = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, q));
  return u;
}

// The host's name without port and brackets.
std::string hostName(std::string_view host) {
  // For `[::1]:80` the bracket closes at index 4, so 3 characters from index 1 give `::1`. Without
  // this branch the last colon of a bare `[::1]` would be taken for the start of a port.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Without a colon `rfind` gives npos, and `substr` then returns the whole host.
  return std::string(host.substr(0, host.rfind(':')));
}

}  // namespace

// These names are the file format, so renaming one breaks the reading of files already written.
// The record has no member for the key, which goes to the `KeyStore` alone.
constexpr auto kAccessFields = base::JsonFields(
    base::Key("id", &Access::ID), base::Key("label", &Access::Label), base::Key("baseUrl", &Access::BaseURL),
    base::Key("auth", &Access::Auth), base::OmitEmpty("model", &Access::Model), base::OmitEmpty("rpm", &Access::RPM),
    base::Key("addedAt", &Access::AddedAt));

Result<> FromJSON(const base::Json& v, Access& a) { return base::DecodeFields(v, a, "Access", kAccessFields); }

base::Json ToJSON(const Access& a) { return base::EncodeFields(a, kAccessFields); }

// Drafts are only decoded here: they carry the key in plain text, and there is no matching
// `ToJSON` that would write it out.
constexpr auto kDraftFields = base::JsonFields(
    base::Key("id", &Draft::id), base::Key("label", &Draft::label), base::Key("baseUrl", &Draft::baseUrl),
    base::Key("format", &Draft::format), base::Key("auth", &Draft::auth), base::Key("model", &Draft::model),
    base::Key("rpm", &Draft::rpm), base::Key("key", &Draft::key));
Result<> FromJSON(const base::Json& v, Draft& d) { return base::DecodeFields(v, d, "Draft", kDraftFields); }

// Includes the port, if there is one. An address that does not split, as after a hand edit of the
// file, is returned unchanged, so a view still has something to show.
std::string Access::Host() const {
  auto u = splitURL(base::TrimSpace(BaseURL));
  if (!u || u->host.empty()) return BaseURL;
  return u->host;
}

std::unique_ptr<KeyStore> FileKeys(std::string dir) { return std::make_unique<fileKeys>(std::move(dir)); }
std::unique_ptr<KeyStore> KeychainKeys(std::string program) { return std::make_unique<keychainKeys>(std::move(program)); }

// Either sign is enough. `Delete` takes true as success and `Get` as "no key stored", so widening
// this test would make real failures look like a missing key.
bool KeychainItemMissing(int exit_code, std::string_view said) {
  return exit_code == 44 || said.find("could not be found") != std::string_view::npos;
}

// Empty unless the path is a regular file, which makes `Keys` fall back to key files. An override
// that does not exist also gives an empty result; the default is not tried in its place.
std::string KeychainProgram() {
  std::string p = base::TrimSpace(proc::Getenv("QVL_SECURITY_BIN"));
  if (p.empty()) p = kDefaultSecurity;
  auto st = base::Stat(p);
  return st && st->is_regular ? p : std::string();
}

// Asks the user database for the effective user, and the environment only when that gives no name.
// The same name must come out for `Set` and `Get`, or a stored key is not found. Returning a
// string copies the name out of the static storage `getpwuid` uses.
std::string KeychainAccount() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name != 0) {
    return pw->pw_name;
  }
  return proc::Getenv("USER");
}

// The choice between keychain and files is made once, on the first call, and holds for the
// process; a later change of `QVL_SECURITY_BIN` has no effect.
KeyStore& Keys() {
  static const std::unique_ptr<KeyStore> store = [] {
    if (std::string program = KeychainProgram(); !program.empty()) return KeychainKeys(std::move(program));
    // The product home may change under tests; the key files follow it.
    struct homeKeys : KeyStore {
      static std::unique_ptr<KeyStore> files() {
        const std::string home = base::UserHomeDir().value_or("");
        return FileKeys(home.empty() ? std::string() : base::Join(home, ".quorvel/bought-keys"));
      }
      Result<> Delete(const Context& ctx, std::string_view id) override { return files()->Delete(ctx, id); }
      Result<std::string> Get(const Context& ctx, std::string_view id) override { return files()->Get(ctx, id); }
      Result<> Set(const Context& ctx, std::string_view id, std::string_view key) override {
        if (base::UserHomeDir().value_or("").empty()) return Fail(Error("no home folder for the bought keys"));
        return files()->Set(ctx, id, key);
      }
    };
    return std::unique_ptr<KeyStore>(std::make_unique<homeKeys>());
  }();
  return *store;
}

// One leading letter or digit plus up to 63 more characters, so 1 to 64 in all. The strict first
// character rules out "..", hidden files and names that look like an option, since ids become file
// names and command words.
bool ValidID(std::string_view id) {
  static const base::Regex kID = base::Regex::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return kID.Match(id);
}

// A check of form only: 8 to 2048 bytes from the `keyByte` set. It does not tell whether the
// seller accepts the key.
bool ValidKey(std::string_view key) {
  if (key.size() < 8 || key.size() > 2048) return false;
  for (char c : key) {
    if (!keyByte(c)) return false;
  }
  return true;
}

// Reduces the forms a seller may give to one base. The path `/v1/messages/` loses its slash, then
// `/messages`, then `/v1`, and ends up empty. The order matters: a trailing slash would hide
// `/messages`, and that would hide `/v1`. A query or fragment is dropped.
Result<std::string> NormalizeBase(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  auto u = splitURL(trimmed);
  if (!u || u->host.empty()) return Failf("the seller address {} is not a URL", base::Quote(trimmed));
  const std::string name = base::ToLower(hostName(u->host));
  const bool local = name == "127.0.0.1" || name == "localhost" || name == "::1";
  if (u->scheme != "https" && !(u->scheme == "http" && local)) {
    return Fail(Error("the seller address must be https: the key travels in a header"));
  }
  if (u->hasUser) return Fail(Error("the seller address must not carry a login: the key goes separately"));
  std::string_view path = u->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/messages")) path.remove_suffix(9);
  if (path.ends_with("/v1")) path.remove_suffix(3);
  while (path.ends_with('/')) path.remove_suffix(1);
  return u->scheme + "://" + u->host + std::string(path);
}

// Every check on the draft comes before the first write, so a refused draft changes neither the
// keys nor the records.
Result<Access> Choose(const Context& ctx, const Draft& d, KeyStore& keys) {
  if (!ValidID(d.id)) return Fail(Error("id: 1 to 64 letters, digits, dots, dashes or underscores"));
  const std::string format = base::TrimSpace(d.format);
  // An empty format is taken as the one supported format.
  if (!format.empty() && format != "anthropic") return Fail(Error(ErrFormatUnsupported));
  auto base_url = NormalizeBase(d.baseUrl);
  if (!base_url) return Fail(base_url.error());
  std::string auth = base::TrimSpace(d.auth);
  if (auth.empty()) auth = "x-api-key";
  if (auth != "bearer" && auth != "x-api-key") return Fail(Error("auth must be \"bearer\" or \"x-api-key\""));
  const std::string key = base::TrimSpace(d.key);
  if (!ValidKey(key)) return Fail(Error("the key does not look like a key: 8 to 2048 letters, digits and -_.~+/=:"));
  // Checked on the draft's value, before the cast to int further down.
  if (d.rpm < 0 || d.rpm > 10000) return Fail(Error("rpm must be between 1 and 10000, or 0 for none"));
  const std::string model = base::TrimSpace(d.model);
  if (model.size() > 200 || model.find_first_of(" \t\n\"'") != std::string::npos) {
    return Fail(Error("the model name has spaces or quotes"));
  }
  Access a;
  a.ID = d.id;
  a.BaseURL = *base_url;
  a.Auth = auth;
  a.Model = model;
  a.RPM = static_cast<int>(d.rpm);
  const std::string label = base::TrimSpace(d.label);
  // An empty label, or one over 80 bytes, is replaced by the seller's host. The length counts
  // bytes, so accented letters use up more than one.
  a.Label = !label.empty() && label.size() <= 80 ? label : a.Host();
  a.AddedAt = base::FormatRFC3339(base::Time::Now().UTC());

  // The key goes first, so that no record becomes active without one. It is stored before the lock
  // is taken, so a slow keychain does not hold up other changes during this step.
  if (auto stored = keys.Set(ctx, a.ID, key); !stored) return Fail(storeErr(stored.error()));
  std::lock_guard lock(fileLock());
  auto read = readStoreForChange();
  if (!read) {
    (void)keys.Delete(ctx, a.ID);
    return Fail(storeErr(read.error()));
  }
  Store& s = *read;
  // Drops an older record of the same id before adding the new one at the end, so choosing an id
  // again replaces it and leaves no duplicate.
  std::erase_if(s.items, [&](const Access& item) { return item.ID == a.ID; });
  s.items.push_back(a);
  s.active = a.ID;
  if (auto w = writeStore(s); !w) {
    // A key without its record would stay behind unseen.
    (void)keys.Delete(ctx, a.ID);
    return Fail(storeErr(w.error()));
  }
  return a;
}

Result<Access> Choose(const Context& ctx, const Draft& d) { return Choose(ctx, d, Keys()); }

// Takes no lock, since changes replace the file through `WriteFileAtomic`. No home, no file and an
// unreadable file all look the same to the caller: no access is active.
std::optional<Access> Active() {
  const std::string path = storePath();
  if (path.empty()) return std::nullopt;
  auto data = base::ReadFileLimit(path, kMaxStore);
  if (!data) return std::nullopt;
  return ActiveIn(*data);
}

std::optional<Access> ActiveIn(std::string_view store) {
  // The same bound as for the file, repeated because callers can pass text from elsewhere.
  if (store.size() > kMaxStore) return std::nullopt;
  auto s = base::UnmarshalAs<Store>(store);
  if (!s || s->active.empty()) return std::nullopt;
  // An `active` id that matches no item falls through to nullopt, so a stale id counts as none.
  for (auto& item : s->items) {
    if (item.ID == s->active) return std::move(item);
  }
  return std::nullopt;
}

// Shows the host and not the whole address, and has no member for the key or the kind of auth.
// `model` and `rpm` appear only when they are set.
base::Json Views() {
  base::Json list = base::Json::array();
  const Store s = readStore();
  for (const auto& a : s.items) {
    base::Json v = base::Json::object({{"id", a.ID}, {"label", a.Label}, {"host", a.Host()}});
    if (!a.Model.empty()) v["model"] = a.Model;
    if (a.RPM != 0) v["rpm"] = a.RPM;
    // The first test keeps a record with an empty id from showing as active while nothing is.
    v["active"] = !s.active.empty() && a.ID == s.active;
    list.push_back(std::move(v));
  }
  return list;
}

// Ends the use of the active access but keeps its record and key, so it can be used again later.
// Unlike `Choose` and `Forget`, it reports an unparsable file as an error and does not set it
// aside.
Result<> Release() {
  const std::string path = storePath();
  if (path.empty()) return {};
  std::lock_guard lock(fileLock());
  auto data = base::ReadFileLimit(path, kMaxStore);
  if (!data) return Is(data.error(), ErrNotExist) ? Result<>{} : Fail(data.error());
  auto s = base::UnmarshalAs<Store>(*data);
  if (!s) return Fail(Error("bought-access store: not a store"));
  // Nothing is active, so the file is not rewritten.
  if (s->active.empty()) return {};
  s->active.clear();
  return writeStore(*s);
}

// The record goes first: if the write fails, the key is still there and the access keeps working.
// An id without a record is no error, and its key is deleted all the same, which clears one left
// behind.
Result<> Forget(const Context& ctx, std::string_view id, KeyStore& keys) {
  if (!ValidID(id)) return Fail(Error("bad id"));
  std::lock_guard lock(fileLock());
  auto read = readStoreForChange();
  if (!read) return Fail(read.error());
  Store& s = *read;
  std::erase_if(s.items, [&](const Access& item) { return item.ID == id; });
  if (s.active == id) s.active.clear();
  if (auto w = writeStore(s); !w) return w;
  return keys.Delete(ctx, id);
}

Result<> Forget(const Context& ctx, std::string_view id) { return Forget(ctx, id, Keys()); }

// Asks the key store alone and not the records, so an id without a record is no error here. An
// empty string means that no key is stored under the id.
Result<std::string> Key(const Context& ctx, std::string_view id) {
  if (!ValidID(id)) return Fail(Error("bad id"));
  return Keys().Get(ctx, id);
}

}  // namespace qvl::bought
