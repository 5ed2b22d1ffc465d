#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/git/gitops/search.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"
#include "runner/internal/workspaces/backup/backup.hpp"
#include "runner/internal/workspaces/workspace/local.hpp"
#include "runner/internal/workspaces/workspace/projects.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"
#include "runner/internal/workspaces/wsroutes/projectroutes.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::wsroutes {

namespace {

using base::Json;
using net::Request;
using net::ResponseWriter;

constexpr size_t kMaxFileBody = size_t{32} << 20;
// What a file read holds at a time.
constexpr size_t kReadChunk = size_t{256} << 10;
constexpr int64_t kMaxRestoreBody = int64_t{512} << 20;

using runnerkit::Refuse;

// A working copy's own files may be called anything but NUL, as they may on
// disk: what git or the tree listing names, these routes take back.
Result<base::Fd> openIn(const std::string& folder, std::string_view rel, int flags) {
  return base::OpenBeneath(folder, rel, flags, 0, base::PathBytes::kAnyButNul);
}
Result<base::Fd> mkdirIn(const std::string& folder, std::string_view rel) {
  return base::MkdirAllBeneath(folder, rel, 0755, base::PathBytes::kAnyButNul);
}

// Counts a tree write once the handler is done, however it ends.
struct TreeWrite {
  ~TreeWrite() { gitrepo::noteTreeWrite(); }
};


// Answers a refusal of the path rules (400) or of the served places (403);
// a path that could not be looked up at all (the runner out of
// descriptors) is the runner's failure, 500 "path_lookup_failed".
void failPath(ResponseWriter& w, const Error& e) {
  if (Is(e, workspace::ErrForbiddenPlace)) return Refuse(w, 403, "forbidden", e.Message());
  if (Is(e, workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", e.Message());
  Refuse(w, 500, "path_lookup_failed", e.Message());
}

// A request's path checked inside the workspace folder (real, links
// resolved): the path rules, then the served places for what it reaches.
// `entry` keeps the last element as written, for the routes that act on an
// entry itself (a link is removed or moved, not what it points at); else
// the whole path is resolved. Returns the path relative to the folder's
// real path, or answers itself and gives nothing.
std::optional<std::string> placeIn(const Host& h, ResponseWriter& w, const Request& r, const std::string& folder,
                                   std::string_view rel, workspace::PlaceUse use, bool entry) {
  use.relayed = runnerkit::Relayed(r);
  auto real = workspace::checkedRealPath(folder, rel);
  if (!real) {
    failPath(w, real.error());
    return std::nullopt;
  }
  if (auto ok = workspace::servedPlace(h.manager.Root, folder, base::Join(folder, *real), use); !ok) {
    failPath(w, ok.error());
    return std::nullopt;
  }
  if (!entry) return *real;
  const size_t slash = rel.rfind('/');
  std::string at(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (slash != std::string_view::npos) {
    auto parent = workspace::checkedRealPath(folder, rel.substr(0, slash));
    if (!parent) {
      failPath(w, parent.error());
      return std::nullopt;
    }
    at = base::Join(*parent, at);
  }
  if (auto ok = workspace::servedPlace(h.manager.Root, folder, base::Join(folder, at), use); !ok) {
    failPath(w, ok.error());
    return std::nullopt;
  }
  return at;
}

// The rules again for `rel`, where something was really opened (relative
// to the folder's real path): a link swapped in since the path was checked
// cannot lead the operation into .git or a refused place.
Result<> checkReached(const Host& h, const std::string& folder, std::string_view rel, workspace::PlaceUse use) {
  if (workspace::hasGitSegment(rel)) return Fail(Error(std::string(workspace::kGitPathMessage), workspace::ErrBadInput));
  return workspace::servedPlace(h.manager.Root, folder, base::Join(folder, rel), use);
}

// checkReached for the entry `name` of the folder open as `dir`.
Result<> recheck(const Host& h, const std::string& folder, int dir, std::string_view name, workspace::PlaceUse use) {
  auto where = base::RealRelative(folder, dir);
  if (!where) return Fail(Error(std::string(workspace::kBadPathMessage), workspace::ErrBadInput));
  return checkReached(h, folder, where->empty() ? std::string(name) : base::Join(*where, name), use);
}

// The path a JSON body names under `key`: the exact bytes of key + "B64"
// when given (a name that is not UTF-8), else the text; or answers 400
// itself and gives nothing.
std::optional<std::string> bodyPath(ResponseWriter& w, const Json& body, std::string_view key) {
  auto path = gitrun::TakePath(body.value(std::string(key), std::string()),
                               body.value(std::string(key) + std::string(gitrun::kBytesSuffix), std::string()), key);
  if (!path) {
    Refuse(w, 400, "bad_request", path.error().Message());
    return std::nullopt;
  }
  return std::move(*path);
}

std::pair<std::string, std::string> splitEntry(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A workspace's folder with the JSON object its request sent; or the
// refusal already answered.
struct FolderBody {
  std::string folder;
  Json body;
};
std::optional<FolderBody> folderAndBody(const Host& h, ResponseWriter& w, Request& r) {
  auto folder = folderOf(h, w, r);
  if (!folder) return std::nullopt;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return std::nullopt;
  return FolderBody{std::move(*folder), std::move(*body)};
}

// An entry itself (a link as a link), opened through its parent folder.
struct Entry {
  base::Fd dir;
  std::string name;
  struct stat st {};
};
std::optional<Entry> entryAt(const std::string& folder, const std::string& at) {
  auto [parent, name] = splitEntry(at);
  auto dir = openIn(folder, parent, O_PATH | O_DIRECTORY);
  struct stat st {};
  if (!dir || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Entry{std::move(*dir), std::move(name), st};
}

std::string firstQuery(const Request& r, std::string_view name) {
  auto values = r.QueryValues(name);
  return values.empty() ? "" : values.front();
}

// ---- the workspace list and ensure ----

void handleList(const Host& h, ResponseWriter& w, Request& r) {
  auto list = h.manager.List(r.Context());
  if (!list) return Refuse(w, 500, "list_failed", list.error().Message());
  Json out = Json::array();
  for (const auto& s : *list) {
    Json o = Json::object();
    o["id"] = s.ID;
    const std::string name = s.Name.empty() ? projectNameWith(r.Context(), s.Path, s.Upstream, true).name : s.Name;
    if (!name.empty()) o["name"] = name;
    o["branch"] = s.Branch;
    o["dirty"] = s.Dirty;
    o["upstream"] = gitrepo::redactRemoteURL(s.Upstream);
    if (!s.Path.empty()) o["path"] = s.Path;
    const std::string group = s.Group.empty() && h.groupOf ? h.groupOf(s.ID) : s.Group;
    if (!group.empty()) o["group"] = group;
    out.push_back(std::move(o));
  }
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

// An https address without a login before the host.
bool tokenAddressOK(std::string_view url) {
  const std::string lower = base::ToLower(base::TrimSpace(url));
  if (!lower.starts_with("https://")) return false;
  std::string_view rest = std::string_view(lower).substr(8);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

void handleEnsure(const Host& h, ResponseWriter& w, Request& r) {
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  const std::string id = body->value("id", std::string());
  const std::string url = body->value("gitUrl", std::string());
  const std::string ref = body->value("ref", std::string());
  const bool create = body->value("create", false);
  const bool into_projects = body->value("intoProjects", false);
  std::string token = body->value("token", std::string());
  // The login that goes with the token; empty: the forges' usual
  // "x-access-token".
  const std::string login = body->value("login", std::string());
  if (!token.empty() && !url.empty() && !tokenAddressOK(url)) {
    return Refuse(w, 400, "bad_request", "a clone token goes with an https address without a login");
  }
  // It becomes a line of git's configuration and an answer to git's
  // question: a control character in it would be one more line.
  if (std::any_of(login.begin(), login.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Refuse(w, 400, "bad_request", "the login of a clone token must not hold control characters");
  }
  // The token reaches git only through the credential session of the clone
  // (its askpass answerer): never an argument, the address or a file.
  const Context clone_ctx = url.empty() ? r.Context()
                                        : forge::withCloneCredential(r.Context(), forge::parseRemoteURL(url).host,
                                                                     login, token);
  token.assign(token.size(), '\0');
  token.clear();
  body->erase("token");
  // From here until the answer, the request is work in progress.
  runnerkit::BusyJob busy(h.busy);
  auto ensured = (!url.empty() && into_projects) ? workspace::CloneIntoProjects(clone_ctx, h.manager, id, url, ref)
                 : url.empty() ? h.manager.ensure(r.Context(), id, "", create ? "" : ref, create)
                             : h.manager.ensure(clone_ctx, id, url, ref, false);
  if (!ensured) {
    if (gitrun::writeMachineSetupErr(w, ensured.error())) return;
    if (Is(ensured.error(), workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", ensured.error().Message());
    if (workspace::IsNotOnMachine(ensured.error())) return Refuse(w, 404, "not_here", ensured.error().Message());
    return Refuse(w, 500, "ensure_failed", ensured.error().Message());
  }
  if (h.kick) h.kick();
  (void)runnerkit::WriteJSONValue(w, 200, workspace::EnsuredJSON(*ensured));
}

// Makes a new project under a folder the person picked.
void handleCreateLocal(const Host& h, ResponseWriter& w, Request& r) {
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  const Json* name = body->find("name");
  const Json* parent = body->find("parent");
  if ((name != nullptr && !name->is_string()) || (parent != nullptr && !parent->is_string())) {
    return Refuse(w, 400, "bad_request", "invalid JSON body");
  }
  std::map<std::string, std::string> files;
  if (const Json* f = body->find("files"); f != nullptr && !f->is_null()) {
    if (!f->is_object()) return Refuse(w, 400, "bad_request", "invalid JSON body");
    for (const auto& [path, text] : f->items()) {
      if (!text.is_string()) return Refuse(w, 400, "bad_request", "invalid JSON body");
      files[path] = text.as_string();
    }
  }
  TreeWrite counted;
  auto made = workspace::CreateLocal(r.Context(), h.manager, parent ? parent->as_string() : std::string(),
                                     name ? name->as_string() : std::string(), files);
  if (!made) {
    const Error& e = made.error();
    if (gitrun::writeMachineSetupErr(w, e)) return;
    if (Is(e, workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", e.Message());
    if (Is(e, workspace::ErrNotFound)) return Refuse(w, 404, "not_found", e.Message());
    if (Is(e, workspace::ErrAlreadyGitRepo)) return Refuse(w, 409, "already_a_repo", e.Message());
    if (Is(e, workspace::ErrFolderNotEmpty)) return Refuse(w, 409, "folder_exists", e.Message());
    return Refuse(w, 500, "create_failed", e.Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, workspace::CreatedJSON(*made));
}

// ---- files ----

void handleGetFile(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  const std::string rel = r.PathValue("path");
  auto real = placeIn(h, w, r, *folder, rel, {}, false);
  if (!real) return;
  // Opened beneath the folder without blocking: a FIFO or a device answers
  // at once, as not found.
  auto fd = openIn(*folder, *real, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist) || Is(fd.error(), base::ErrOutsideRoot)) {
      return Refuse(w, 404, "not_found", "file not found");
    }
    return Refuse(w, 500, "read_failed", fd.error().Message());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Refuse(w, 500, "read_failed", ErrnoError("stat", rel, errno).Message());
  if (!S_ISREG(st.st_mode)) return Refuse(w, 404, "not_found", "file not found");
  auto where = base::RealRelative(*folder, fd->get());
  if (!where) return Refuse(w, 404, "not_found", "file not found");
  if (*where != *real) {
    const workspace::PlaceUse use{.relayed = runnerkit::Relayed(r)};
    if (auto ok = checkReached(h, *folder, *where, use); !ok) return failPath(w, ok.error());
  }
  // Streamed from the descriptor: a large file is never held whole.
  w.Header().Set("Content-Type", fileContentType(rel));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::vector<char> buf(kReadChunk);
  int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd->get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank or failed to read ends the reply short; the
    // declared length tells the client.
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    left -= n;
  }
}

void handlePutFile(const Host& h, ResponseWriter& w, Request& r) {
  TreeWrite counted;
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  const std::string rel = r.PathValue("path");
  const workspace::PlaceUse use{.write = true, .relayed = runnerkit::Relayed(r)};
  // A link inside the workspace is written through, as a plain write would:
  // the path is resolved whole.
  auto real = placeIn(h, w, r, *folder, rel, use, false);
  if (!real) return;
  const bool create_only = r.Header().Get("If-None-Match") == "*";
  if (create_only && openIn(*folder, *real, O_PATH)) {
    return Refuse(w, 412, "already_exists", rel + " already exists");
  }
  auto data = r.ReadBody(kMaxFileBody);
  if (!data) {
    // Never store a shortened file as if it were whole.
    if (Is(data.error(), ErrTooLarge)) {
      return Refuse(w, 413, "too_large", "the file is larger than 32 MiB, nothing was written");
    }
    return Refuse(w, 400, "bad_request", "unreadable body");
  }
  if (const std::string size = firstQuery(r, "size"); !size.empty()) {
    auto n = base::ParseInt(size, 10, 64);
    if (!n || *n < 0) return Refuse(w, 400, "bad_request", "size must be a byte count");
    if (static_cast<uint64_t>(*n) != data->size()) {
      return Refuse(w, 400, "size_mismatch",
                  fmt::format("received {} of {} bytes, nothing was written", data->size(), *n));
    }
  }
  const auto [parent, name] = splitEntry(*real);
  auto dir = mkdirIn(*folder, parent);
  if (!dir) return Refuse(w, 500, "write_failed", dir.error().Message());
  if (auto ok = recheck(h, *folder, dir->get(), name, use); !ok) return failPath(w, ok.error());
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Refuse(w, 500, "write_failed", "open " + rel + ": is a directory");
    // A FIFO, socket or device is not replaced by a file.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Refuse(w, 500, "write_failed", "open " + rel + ": not a regular file");
    }
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  if (create_only) {
    // Another request may have made the file since the look above: the new
    // one never takes the place of what that request wrote.
    if (auto made = base::WriteNewFileAt(dir->get(), name, *data, mode); !made) {
      if (Is(made.error(), ErrExist)) return Refuse(w, 412, "already_exists", rel + " already exists");
      return Refuse(w, 500, "write_failed", made.error().Message());
    }
  } else if (auto wr = base::WriteFileAt(dir->get(), name, *data, mode); !wr) {
    // Through a temporary file and a rename: a reader or a crash sees the
    // old file or the new one, never half of it; the file keeps its mode.
    return Refuse(w, 500, "write_failed", wr.error().Message());
  }
  if (h.kick) h.kick();
  w.WriteHeader(204);
}

void handleDeleteFile(const Host& h, ResponseWriter& w, Request& r) {
  TreeWrite counted;
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  const workspace::PlaceUse use{.write = true, .relayed = runnerkit::Relayed(r)};
  auto at = placeIn(h, w, r, *folder, r.PathValue("path"), use, true);
  if (!at) return;
  auto entry = entryAt(*folder, *at);
  if (!entry) return Refuse(w, 404, "not_found", "file not found");
  if (auto ok = recheck(h, *folder, entry->dir.get(), entry->name, use); !ok) return failPath(w, ok.error());
  // Links followed for the test, beneath the folder only.
  if (auto target = openIn(*folder, *at, O_PATH)) {
    struct stat tst {};
    if (::fstat(target->get(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      return Refuse(w, 400, "bad_request", "path is a directory; use the dirs route");
    }
  }
  if (S_ISDIR(entry->st.st_mode)) return Refuse(w, 400, "bad_request", "path is a directory; use the dirs route");
  if (auto rm = base::RemoveAt(entry->dir.get(), entry->name); !rm) {
    return Refuse(w, 500, "delete_failed", rm.error().Message());
  }
  if (h.kick) h.kick();
  w.WriteHeader(204);
}

void handleMakeDir(const Host& h, ResponseWriter& w, Request& r) {
  TreeWrite counted;
  auto in = folderAndBody(h, w, r);
  if (!in) return;
  auto rel = bodyPath(w, in->body, "path");
  if (!rel) return;
  auto real = placeIn(h, w, r, in->folder, *rel, {.write = true}, false);
  if (!real) return;
  auto made = mkdirIn(in->folder, *real);
  if (!made) return Refuse(w, 500, "mkdir_failed", made.error().Message());
  // The path as it was sent, in the form it was sent.
  Json out = Json{{"path", in->body.value("path", std::string())}};
  if (const std::string b = in->body.value("pathB64", std::string()); !b.empty()) out["pathB64"] = b;
  (void)runnerkit::WriteJSONValue(w, 201, out);
}

void handleDeleteDir(const Host& h, ResponseWriter& w, Request& r) {
  TreeWrite counted;
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  const workspace::PlaceUse use{.write = true, .tree = true, .relayed = runnerkit::Relayed(r)};
  auto at = placeIn(h, w, r, *folder, r.PathValue("path"), use, true);
  if (!at) return;
  const auto [parent, name] = splitEntry(*at);
  auto dir = openIn(*folder, parent, O_PATH | O_DIRECTORY);
  auto target = openIn(*folder, *at, O_PATH);
  struct stat st {};
  if (!dir || !target || ::fstat(target->get(), &st) != 0) return Refuse(w, 404, "not_found", "directory not found");
  if (!S_ISDIR(st.st_mode)) return Refuse(w, 400, "bad_request", "path is a file; use the files route");
  if (auto ok = recheck(h, *folder, dir->get(), name, use); !ok) return failPath(w, ok.error());
  // A link to a folder goes as a link, never with what it points at; a
  // folder goes with everything in it, its links removed, never followed.
  if (auto rm = base::RemoveAllAt(dir->get(), name); !rm) return Refuse(w, 500, "delete_failed", rm.error().Message());
  w.WriteHeader(204);
}

void handleRename(const Host& h, ResponseWriter& w, Request& r) {
  TreeWrite counted;
  auto in = folderAndBody(h, w, r);
  if (!in) return;
  const std::string& folder = in->folder;
  auto from_raw = bodyPath(w, in->body, "from");
  if (!from_raw) return;
  auto to_raw = bodyPath(w, in->body, "to");
  if (!to_raw) return;
  const std::string from = std::move(*from_raw);
  const std::string to = std::move(*to_raw);
  const std::string type = in->body.value("type", std::string());
  if (type != "file" && type != "dir") return Refuse(w, 400, "bad_request", "type must be 'file' or 'dir'");
  if (from == to) return Refuse(w, 400, "bad_request", "from and to are the same path");
  if (to.starts_with(from + "/")) return Refuse(w, 400, "bad_request", "cannot move a folder into itself");
  const workspace::PlaceUse src_use{.write = true, .tree = true, .relayed = runnerkit::Relayed(r)};
  const workspace::PlaceUse dst_use{.write = true, .relayed = runnerkit::Relayed(r)};
  auto src = placeIn(h, w, r, folder, from, src_use, true);
  if (!src) return;
  auto dst = placeIn(h, w, r, folder, to, dst_use, true);
  if (!dst) return;
  auto src_entry = entryAt(folder, *src);
  if (!src_entry) return Refuse(w, 404, "not_found", from + " not found");
  const auto [dst_parent, dst_name] = splitEntry(*dst);
  if (openIn(folder, *dst, O_PATH | O_NOFOLLOW)) return Refuse(w, 409, "conflict", to + " already exists");
  auto dst_dir = mkdirIn(folder, dst_parent);
  if (!dst_dir) return Refuse(w, 500, "rename_failed", dst_dir.error().Message());
  if (auto ok = recheck(h, folder, src_entry->dir.get(), src_entry->name, src_use); !ok) return failPath(w, ok.error());
  if (auto ok = recheck(h, folder, dst_dir->get(), dst_name, dst_use); !ok) return failPath(w, ok.error());
  if (auto mv = base::RenameAt(src_entry->dir.get(), src_entry->name, dst_dir->get(), dst_name); !mv) {
    if (Is(mv.error(), ErrExist)) return Refuse(w, 409, "conflict", to + " already exists");
    return Refuse(w, 500, "rename_failed", mv.error().Message());
  }
  w.WriteHeader(204);
}

// ---- backup and restore ----

void handleBackup(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  // The archive holds only what the file routes would serve of the tree: a
  // workspace that holds the home folder leaves out its credentials and
  // the product's state, and one that lies in such a place is not served.
  const workspace::PlaceUse use{.write = false, .tree = false, .relayed = runnerkit::Relayed(r)};
  if (auto ok = workspace::servedPlace(h.manager.Root, *folder, *folder, use); !ok) return failPath(w, ok.error());
  const backup::Choose choose = workspace::servedParts(h.manager.Root, *folder, use);
  const char* tmp_env = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp_env != nullptr && *tmp_env != '\0' ? tmp_env : "/tmp") + "/qvl-backup-XXXXXX.tar.gz";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  base::Fd fd(::mkostemps(name.data(), 7, O_CLOEXEC));
  if (!fd) return Refuse(w, 500, "backup_failed", "could not prepare the backup");
  struct Unlink {
    const char* p;
    ~Unlink() { ::unlink(p); }
  } unlink_at_end{name.data()};
  auto total = backup::WriteBackup(fd.get(), *folder, backup::kBackupCap, choose);
  if (!total) {
    if (Is(total.error(), backup::ErrOverCap)) {
      return Refuse(w, 413, "too_big", "this project is too big for a backup here yet");
    }
    return Refuse(w, 500, "backup_failed", "could not prepare the backup");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return Refuse(w, 500, "backup_failed", "could not prepare the backup");
  }
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::vector<char> buf(256 * 1024);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
}

void handleRestore(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  auto [dest, ok] = backup::RestoreSibling(*folder, firstQuery(r, "name"));
  if (!ok) return Refuse(w, 400, "bad_name", "choose a plain folder name");
  int64_t read_total = 0;
  bool too_long = false;
  net::BodyReader& body = r.Body();
  backup::Source src = [&](char* buf, size_t n) -> Result<size_t> {
    auto got = body.Read(buf, n);
    if (!got) return Fail(got.error());
    read_total += static_cast<int64_t>(*got);
    if (read_total > kMaxRestoreBody) {
      too_long = true;
      return Failf("http: request body too large");
    }
    return *got;
  };
  auto restored = backup::RestoreBackup(src, dest);
  if (!restored) {
    if (Is(restored.error(), backup::ErrNotEmpty)) return Refuse(w, 409, "folder_busy", "that folder already has files in it");
    if (Is(restored.error(), backup::ErrBadArchive) || too_long) {
      return Refuse(w, 400, "bad_archive", "this backup could not be read");
    }
    return Refuse(w, 500, "restore_failed", "could not restore the backup");
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"restored", true}, {"folder", base::Base(dest)}});
}

// ---- worktrees ----

// GET /workspaces/{id}/files?q=&max=: the working copy's files as git
// sees them, for a picker that jumps to a file by name.
void handleFiles(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  auto max = base::Atoi(r.Query("max"));
  auto found = gitops::listTreeFiles(r.Context(), *folder, r.Query("q"), max ? *max : 0);
  if (!found) {
    (void)runnerkit::WriteErr(w, 409, "list_failed", found.error().Message());
    return;
  }
  // Only what the file routes serve is named: a workspace that holds the
  // home folder does not list its credential places or the product's state.
  const workspace::ServedParts served =
      workspace::servedParts(h.manager.Root, *folder, {.write = false, .tree = false, .relayed = false});
  if (served) std::erase_if(found->files, [&](const std::string& f) { return served(f) == workspace::Served::kNone; });
  Json j = Json::object();
  gitrun::PutPaths(j, "files", found->files);
  j["truncated"] = found->truncated;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void handleWorktreeList(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  auto list = h.manager.Worktrees(r.Context(), *folder);
  if (!list) return Refuse(w, 500, "worktrees_failed", list.error().Message());
  (void)runnerkit::WriteList(w, "worktrees", *list);
}

void handleWorktreeRemove(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  const bool force = firstQuery(r, "force") == "1";
  auto removed = h.manager.RemoveWorktree(r.Context(), *folder, firstQuery(r, "path"), force);
  if (!removed) {
    const Error& e = removed.error();
    if (Is(e, workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", e.Message());
    if (Is(e, workspace::ErrNotFound)) return Refuse(w, 404, "not_found", e.Message());
    if (Is(e, workspace::ErrDirtyWorktree)) {
      // The entry is not handed back with an error; list it again for the
      // counts the reply carries.
      Json body = Json{{"error", "dirty_worktree"}, {"message", e.Message()}};
      if (auto list = h.manager.Worktrees(r.Context(), *folder)) {
        const std::string real = workspace::realPath(firstQuery(r, "path"));
        for (const auto& en : *list) {
          if (workspace::realPath(en.Path) == real) {
            body["changes"] = en.Changes;
            body["path"] = en.Path;
          }
        }
      }
      (void)runnerkit::WriteJSONValue(w, 409, body);
      return;
    }
    return Refuse(w, 500, "worktree_remove_failed", e.Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"removed", removed->Path}, {"branch", removed->Branch}});
}

void handleWorktreeAdd(const Host& h, ResponseWriter& w, Request& r) {
  auto in = folderAndBody(h, w, r);
  if (!in) return;
  const Json& body = in->body;
  auto added = h.manager.AddWorktree(r.Context(), in->folder, body.value("branch", std::string()),
                                     body.value("path", std::string()), body.value("ref", std::string()),
                                     body.value("warm", false));
  if (!added) {
    const Error& e = added.error();
    if (Is(e, workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", e.Message());
    if (Is(e, workspace::ErrFolderExists)) return Refuse(w, 409, "folder_exists", e.Message());
    return Refuse(w, 500, "worktree_add_failed", e.Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200,
                                  Json{{"path", added->Path},
                                       {"branch", added->Branch},
                                       {"wsId", added->WsID},
                                       {"newBranch", added->NewBranch}});
}

void handlePrune(const Host& h, ResponseWriter& w, Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  bool dry = false;
  std::vector<std::string> paths;
  // No body is an ordinary prune; a body that does not read is refused,
  // so a garbled dry run never turns into a real one.
  auto body = r.ReadBody(1 << 20);
  if (!body) return Refuse(w, 400, "bad_request", "invalid JSON body");
  if (!base::TrimSpace(*body).empty()) {
    auto v = base::Unmarshal(*body);
    if (!v || !v->is_object()) return Refuse(w, 400, "bad_request", "invalid JSON body");
    const Json* d = v->find("dryRun");
    const Json* p = v->find("paths");
    if ((d != nullptr && !d->is_bool() && !d->is_null()) || (p != nullptr && !p->is_array() && !p->is_null())) {
      return Refuse(w, 400, "bad_request", "invalid JSON body");
    }
    dry = d != nullptr && d->as_bool();
    if (p != nullptr) {
      for (const auto& e : p->as_array()) {
        if (!e.is_string()) return Refuse(w, 400, "bad_request", "invalid JSON body");
        paths.push_back(e.as_string());
      }
    }
  }
  auto pruned = h.manager.PruneWorktrees(r.Context(), *folder, dry, paths);
  if (!pruned) return Refuse(w, 500, "worktrees_failed", pruned.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, workspace::ToJSON(*pruned));
}

}  // namespace

std::optional<std::string> folderOf(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return std::nullopt;
  return std::get<0>(*ws);
}

std::string fileContentType(std::string_view path) {
  const std::string ext = base::ToLower(base::Ext(path));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      // The platform's own types for a few more.
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return "text/plain; charset=utf-8";
}

const std::vector<std::string_view>& Patterns() {
  static const std::vector<std::string_view> kPatterns = {
      "/workspaces",          "/workspaces/create-local", "/workspaces/{id}/project", "/workspaces/{id}/tree",
      "/workspaces/{id}/materialize", "/workspaces/{id}/name",
      "/workspaces/{id}/files/{path...}", "/workspaces/{id}/dirs",
      "/workspaces/{id}/dirs/{path...}", "/workspaces/{id}/rename", "/workspaces/{id}/backup",
      "/workspaces/{id}/restore", "/workspaces/{id}/worktrees", "/workspaces/{id}/worktrees/prune",
      "/workspaces/{id}/files",
      "/workspaces/{id}/checkpoint/export", "/workspaces/{id}/checkpoint/receive",
      "/workspaces/{id}/checkpoint/{cid}", "/workspaces/{id}/checkpoint/{cid}/restore",
  };
  return kPatterns;
}

Result<> Register(net::Mux& mux, const Host& host) {
  const runnerkit::MemberRoute<const Host> rows[] = {
      {"/workspaces", {{"GET", handleList}, {"POST", handleEnsure}}},
      {"/workspaces/create-local", {{"POST", handleCreateLocal}}},
      {"/workspaces/{id}/project", {{"GET", handleProject}}},
      {"/workspaces/{id}/tree", {{"GET", handleTree}}},
      {"/workspaces/{id}/materialize", {{"POST", handleMaterialize}}},
      {"/workspaces/{id}/name", {{"GET", handleProjectName}, {"POST", handleProjectName}}},
      {"/workspaces/{id}/files/{path...}",
       {{"GET", handleGetFile}, {"PUT", handlePutFile}, {"DELETE", handleDeleteFile}}},
      {"/workspaces/{id}/dirs", {{"POST", handleMakeDir}}},
      {"/workspaces/{id}/dirs/{path...}", {{"DELETE", handleDeleteDir}}},
      {"/workspaces/{id}/rename", {{"POST", handleRename}}},
      {"/workspaces/{id}/backup", {{"GET", handleBackup}}},
      {"/workspaces/{id}/restore", {{"POST", handleRestore}}},
      {"/workspaces/{id}/worktrees",
       {{"GET", handleWorktreeList}, {"POST", handleWorktreeAdd}, {"DELETE", handleWorktreeRemove}}},
      {"/workspaces/{id}/worktrees/prune", {{"POST", handlePrune}}},
      {"/workspaces/{id}/files", {{"GET", handleFiles}}},
  };
  if (auto r = workspace::registerGuarded(mux, host, rows); !r) return r;
  return RegisterCheckpoints(mux, host);
}

}  // namespace qvl::wsroutes
