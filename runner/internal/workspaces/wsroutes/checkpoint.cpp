// The checkpoint routes: a workspace moved to another runner. The exporting
// runner builds a checkpoint into its checkpoint folder and serves it in
// chunks; the receiving runner takes its record, the same chunks, checks the
// digest and restores the workspace with its conversations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

namespace qvl::wsroutes {

// Its own namespace: the package is compiled as one unit with the other
// route files, whose helpers have the same names.
namespace checkpoints {
namespace {

using base::Json;
using net::Request;
using net::ResponseWriter;

// The size of every chunk but the last. Both sides compute it from the offset and the total: with
// 2,621,440 bytes, offset 2,097,152 leaves a last chunk of 524,288.
constexpr int64_t kChunk = int64_t{1} << 20;
// Above the archive bound, for the headers of a full archive.
constexpr int64_t kMaxAnnounced = 553'648'128;
// Bounds the whole announcement, manifest included, before it is parsed.
constexpr size_t kMaxAnnounceBody = size_t{1} << 20;
// The most conversations one export carries.
constexpr int kMaxSessions = 10'000;
// The longest record a load reads (a manifest may list many skipped paths).
constexpr size_t kMaxRecordBytes = size_t{64} << 20;
// Holds the archive's digest inside the restored repository. A repeated restore reads it to
// recognise a workspace that was already put in place.
constexpr std::string_view kMarker = ".git/quorvel-checkpoint";

// All checkpoint work of the runner, one request at a time.
std::mutex& checkpointMu() {
  static std::mutex mu;
  return mu;
}

using runnerkit::Refuse;

// Ids are 32 digits and SHA-256 digests 64. Since ids become file names, this also rules out
// slashes and dots in them.
bool hexOf(std::string_view s, size_t n) { return s.size() == n && base::IsLowerHex(s); }

// One checkpoint's state as kept on disk. An export has receiving false and is read-only from the
// start; an announced one has receiving true and takes chunks until restored is set.
struct checkpointInfo {
  std::string id{};
  std::string sha256{};
  int64_t size = 0;
  std::string workspace{};
  bool receiving = false;
  bool restored = false;
  continuity::Manifest manifest{.version = 0};
};

// The same shape is written to the record file and sent to the client, so a new key has to be read
// in fromJSON as well.
Json toJSON(const checkpointInfo& c) {
  return Json{{"id", c.id},
              {"sha256", c.sha256},
              {"size", c.size},
              {"workspace", c.workspace},
              {"receiving", c.receiving},
              {"restored", c.restored},
              {"manifest", continuity::ToJSON(c.manifest)}};
}

// A record's JSON: the wrong type of any key does not decode.
Result<checkpointInfo> fromJSON(const Json& j) {
  const auto bad = [] { return Fail(Error("invalid checkpoint record")); };
  if (!j.is_object()) return bad();
  checkpointInfo c;
  for (const auto& [key, into] : {std::pair<std::string_view, std::string*>{"id", &c.id},
                                  {"sha256", &c.sha256},
                                  {"workspace", &c.workspace}}) {
    const Json* v = j.find(key);
    // A missing or null key leaves the default and is no error here. What is required is up to the
    // caller: the receive route refuses the empty id or the size 0 that results.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return bad();
    *into = v->as_string();
  }
  if (const Json* v = j.find("size"); v != nullptr && !v->is_null()) {
    if (!v->is_integer()) return bad();
    // A size past the 64-bit range reads as too large, never wraps.
    c.size = v->is_unsigned() && v->as_uint() > uint64_t(INT64_MAX) ? INT64_MAX : v->as_int();
  }
  for (const auto& [key, into] :
       {std::pair<std::string_view, bool*>{"receiving", &c.receiving}, {"restored", &c.restored}}) {
    const Json* v = j.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_bool()) return bad();
    *into = v->as_bool();
  }
  if (const Json* v = j.find("manifest"); v != nullptr && !v->is_null()) {
    auto m = continuity::ManifestFromJSON(*v);
    if (!m) return bad();
    c.manifest = std::move(*m);
  }
  return c;
}

// Lies under the workspaces root, so a restored repository can normally be moved to its final
// place by a rename, which cannot cross file systems.
std::string checkpointDir(const Host& h) { return base::Join(h.manager.Root, ".checkpoints"); }

// The id goes into the path unchecked, so it must have passed hexOf first, either directly or
// through checkpointLoad.
std::string checkpointPath(const Host& h, std::string_view cid) {
  return base::Join(checkpointDir(h), std::string(cid) + ".tar");
}

std::string recordPath(const Host& h, std::string_view cid) {
  return base::Join(checkpointDir(h), std::string(cid) + ".json");
}

// Writes the record beside its final name and renames it over, so a reader finds the old record or
// the new one and never half of one. The checkpoint folder must already exist.
Result<> checkpointSave(const Host& h, const checkpointInfo& c) {
  const std::string dir = checkpointDir(h);
  const std::string tmp = base::Join(dir, "state-" + base::RandomHex(8));
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open", tmp, errno));
  // Removes the temporary file on every early return. After a successful rename the name is gone
  // and the unlink does nothing.
  struct Temp {
    const std::string& path;
    ~Temp() { (void)::unlink(path.c_str()); }
  } temp{tmp};
  const std::string body = base::Marshal(toJSON(c));
  if (auto r = base::WriteAll(fd.get(), body, tmp); !r) return r;
  // Synced before the rename; otherwise a power loss could leave the final name in place with its
  // content missing.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", tmp, errno));
  // Release hands the descriptor over, so it is closed once, here, where a late write error can
  // still be reported.
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close", tmp, errno));
  return base::Rename(tmp, recordPath(h, c.id));
}

// The gate for requests that name an existing checkpoint: it checks the id before any path is
// built from it, and that the record belongs to the workspace in the address.
Result<checkpointInfo> checkpointLoad(const Host& h, std::string_view cid, std::string_view workspace_id) {
  if (!hexOf(cid, 32) || !workspace::validID(workspace_id)) return Fail(Error("invalid checkpoint address"));
  auto data = base::ReadFileLimit(recordPath(h, cid), kMaxRecordBytes);
  if (!data) return Fail(data.error());
  auto j = base::Unmarshal(*data);
  if (!j) return Fail(j.error());
  auto c = fromJSON(*j);
  if (!c) return Fail(c.error());
  // Without this, a checkpoint could be read, deleted or restored through the address of any other
  // workspace.
  if (c->workspace != workspace_id) return Fail(Error("checkpoint belongs to another workspace"));
  return c;
}

// Whether any live terminal of the workspace does more than wait as a
// plain shell: a program of its own, a child process, recent output, or
// figures that could not be read.
bool terminalsRunning(const Host& h, std::string_view id) {
  // A host that supplies no terminal list counts as having none running.
  if (!h.liveTerminals) return false;
  for (const auto& t : h.liveTerminals(id)) {
    // A plain shell waiting for input is a single process; with a build running under it there are
    // two, and the export is refused.
    if (t.Cmd != "shell" || t.Procs != 1 || t.Busy) return true;
  }
  return false;
}

// Builds the archive, measures it and saves the record last, so a record on disk always stands for
// a finished archive. The reply carries the id, size and digest the other side needs to announce
// it.
void handleCheckpointExport(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const auto& [folder, id] = *ws;
  if (terminalsRunning(h, id)) {
    return Refuse(w, 409, "sessions_running",
                "Finish the current step and exit this workspace's terminals before transferring. Their saved "
                "conversations will be included.");
  }
  // The tree goes to another machine: only what the file routes serve of it.
  const workspace::PlaceUse use{.write = false, .tree = false, .relayed = runnerkit::Relayed(r)};
  // The real path is used for the permission check, the file choice and the archive alike, so all
  // three speak of the same folder when the workspace is a link.
  const std::string real = workspace::realPath(folder);
  if (auto ok = workspace::servedPlace(h.manager.Root, real, real, use); !ok) {
    return Refuse(w, 403, "forbidden", ok.error().Message());
  }
  const continuity::Choose choose = workspace::servedParts(h.manager.Root, real, use);
  // Taken after the checks, so a refusal does not wait for another checkpoint's work to end.
  std::lock_guard lock(checkpointMu());
  checkpointInfo c;
  std::string archive;
  // Gathers every failure into one result, so the half-built archive is removed in a single place
  // below.
  auto built = [&]() -> Result<> {
    if (auto made = base::MkdirAll(checkpointDir(h), 0700); !made) return made;
    const std::string cid = base::RandomHex(16);
    // 16 random bytes give 32 digits; anything else means the random source failed, and no file is
    // named after it.
    if (!hexOf(cid, 32)) return Fail(Error("checkpoint: no random source"));
    c.id = cid;
    c.workspace = id;
    // Set once the id is known. While it is empty, the cleanup below has nothing to remove.
    archive = checkpointPath(h, cid);
    auto roots = journal::DefaultSessionRoots();
    if (!roots) return Fail(roots.error());
    std::vector<continuity::Session> sessions;
    for (const auto& s : journal::ListSessions(*roots, real, kMaxSessions)) {
      sessions.push_back({.agent = s.Agent, .id = s.ID, .Path = s.Path});
    }
    // Takes the request's context along with the chosen parts and the saved conversations found
    // for this folder.
    auto m = continuity::Build(r.Context(), real, archive, sessions, choose);
    if (!m) return Fail(m.error());
    c.manifest = std::move(*m);
    // Digest and size are read back from the finished file, so they describe the very bytes that
    // the chunks will serve.
    auto d = continuity::Digest(archive);
    if (!d) return Fail(d.error());
    c.sha256 = d->sha256;
    c.size = d->size;
    return checkpointSave(h, c);
  }();
  if (!built) {
    if (!archive.empty()) (void)::unlink(archive.c_str());
    return Refuse(w, 500, "checkpoint_failed", built.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 201, toJSON(c));
}

// Announces a checkpoint before its chunks: creates an empty archive and a record to check them
// against. Repeating the same announcement is harmless, so a sender that lost the reply can ask
// again.
void handleCheckpointReceive(const Host& h, ResponseWriter& w, Request& r) {
  std::lock_guard lock(checkpointMu());
  const std::string id = r.PathValue("id");
  const auto bad = [&] { Refuse(w, 400, "bad_checkpoint", "invalid checkpoint manifest"); };
  auto body = r.ReadBody(kMaxAnnounceBody);
  if (!body) return bad();
  auto j = base::Unmarshal(*body);
  if (!j) return bad();
  auto sent = fromJSON(*j);
  if (!sent || !hexOf(sent->id, 32) || !hexOf(sent->sha256, 64) || sent->size < 1 || sent->size > kMaxAnnounced ||
      !workspace::validID(id)) {
    return bad();
  }
  // The workspace comes from the address and both flags are set here, so the sender's own
  // workspace id and state have no say; just id, digest, size and manifest are taken over.
  checkpointInfo c{.id = sent->id,
                   .sha256 = sent->sha256,
                   .size = sent->size,
                   .workspace = id,
                   .receiving = true,
                   .restored = false,
                   .manifest = sent->manifest};
  if (auto had = checkpointLoad(h, c.id, id)) {
    // Same digest and size and still a received one: the stored record is returned with 200, even
    // after a restore. A checkpoint exported by this same runner has receiving false and ends in
    // the conflict below.
    if (had->sha256 == c.sha256 && had->size == c.size && had->receiving) {
      (void)runnerkit::WriteJSONValue(w, 200, toJSON(*had));
      return;
    }
    return Refuse(w, 409, "checkpoint_conflict", "checkpoint already exists");
  }
  if (auto made = base::MkdirAll(checkpointDir(h), 0700); !made) {
    return Refuse(w, 500, "checkpoint_failed", made.error().Message());
  }
  const std::string archive = checkpointPath(h, c.id);
  // O_EXCL refuses an archive that is already there, so chunks never land in a leftover file that
  // has no matching record.
  base::Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Refuse(w, 409, "checkpoint_conflict", ErrnoError("open", archive, errno).Message());
  // Creating the file is all that is needed here; each chunk request opens it anew.
  fd.Reset();
  if (auto saved = checkpointSave(h, c); !saved) {
    (void)::unlink(archive.c_str());
    // The empty archive was removed first, because a repeated announcement would otherwise fail on
    // its O_EXCL.
    return Refuse(w, 500, "checkpoint_failed", saved.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 201, toJSON(c));
}

// Serves GET, PUT and DELETE of one checkpoint under the common lock. Chunks are placed by offset,
// so they may come in any order or twice. Nothing notes which have arrived; the digest taken at
// restore decides whether all are there.
void handleCheckpointChunk(const Host& h, ResponseWriter& w, Request& r) {
  std::lock_guard lock(checkpointMu());
  const std::string cid = r.PathValue("cid");
  auto c = checkpointLoad(h, cid, r.PathValue("id"));
  if (!c) return Refuse(w, 404, "checkpoint_missing", c.error().Message());
  const std::string archive = checkpointPath(h, cid);
  if (r.Method() == "DELETE") {
    // The archive goes before the record: if a removal fails, the record still lets the same
    // DELETE be repeated. A file that is already gone counts as removed.
    for (const std::string& p : {archive, recordPath(h, cid)}) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        return Refuse(w, 500, "checkpoint_failed", ErrnoError("remove", p, errno).Message());
      }
    }
    w.WriteHeader(204);
    return;
  }
  const auto values = r.QueryValues("offset");
  auto offset = values.empty() ? Result<int64_t>(Fail(Error("no offset"))) : base::ParseInt(values.front(), 10, 64);
  // An offset below the size guarantees a chunk of at least one byte; one equal to the size is
  // refused, not answered with an empty chunk.
  if (!offset || *offset < 0 || *offset >= c->size) return Refuse(w, 400, "bad_offset", "invalid chunk offset");
  const int64_t n = std::min(kChunk, c->size - *offset);
  if (r.Method() == "GET") {
    // O_NOFOLLOW refuses a link at this name, and O_NONBLOCK keeps the open from hanging on a pipe
    // while the lock is held.
    base::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return Refuse(w, 404, "checkpoint_missing", ErrnoError("open", archive, errno).Message());
    std::string buf(static_cast<size_t>(n), '\0');
    // An archive still shorter gives a shorter chunk.
    buf.resize(base::ReadAt(fd.get(), buf.data(), buf.size(), *offset));
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Cache-Control", "no-store");
    // Set after the buffer was cut to what was read, so the length matches the body even for a
    // short archive.
    w.Header().Set("Content-Length", std::to_string(buf.size()));
    w.WriteHeader(200);
    (void)w.Write(buf);
    return;
  }
  // PUT
  if (!c->receiving || c->restored) return Refuse(w, 409, "checkpoint_read_only", "checkpoint is read-only");
  auto data = r.ReadBody(static_cast<size_t>(n));
  // The body must fill the chunk exactly. A short one would leave a gap that shows up only at
  // restore, when the whole transfer has to be looked at again.
  if (!data || static_cast<int64_t>(data->size()) != n) return Refuse(w, 400, "bad_chunk", "wrong chunk size");
  // Opened without O_CREAT: the receive route made the file, so its absence is an error and not a
  // reason to start a new one.
  base::Fd fd(::open(archive.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Refuse(w, 500, "checkpoint_failed", ErrnoError("open", archive, errno).Message());
  size_t put = 0;
  while (put < data->size()) {
    // pwrite may take fewer bytes than offered, so both the source and the file position move on
    // by what was written. An interrupted call is repeated from the same place.
    const ssize_t k = ::pwrite(fd.get(), data->data() + put, data->size() - put, *offset + static_cast<int64_t>(put));
    if (k < 0) {
      if (errno == EINTR) continue;
      return Refuse(w, 500, "checkpoint_failed", ErrnoError("write", archive, errno).Message());
    }
    put += static_cast<size_t>(k);
  }
  // Synced before the 204, so a confirmed chunk has been handed to the disk.
  if (::fsync(fd.get()) != 0) return Refuse(w, 500, "checkpoint_failed", ErrnoError("sync", archive, errno).Message());
  w.WriteHeader(204);
}

// Counts a tree write once the handler is done, however it ends.
struct TreeWrite {
  ~TreeWrite() { gitrepo::noteTreeWrite(); }
};

void handleCheckpointRestore(const Host& h, ResponseWriter& w, Request& r) {
  // Declared before the lock and therefore destroyed after it: the write is counted once the lock
  // is released, on refusals as well.
  TreeWrite counted;
  std::lock_guard lock(checkpointMu());
  const std::string cid = r.PathValue("cid");
  auto c = checkpointLoad(h, cid, r.PathValue("id"));
  if (!c || !c->receiving) return Refuse(w, 404, "checkpoint_missing", "receive a checkpoint first");
  // A repeated request after success gets the record back, without unpacking again.
  if (c->restored) {
    (void)runnerkit::WriteJSONValue(w, 200, toJSON(*c));
    return;
  }
  const std::string archive = checkpointPath(h, cid);
  // Read over the whole file, so a missing, damaged or wrongly placed chunk is found before
  // anything is unpacked. The record and archive stay, and the transfer can go on.
  auto d = continuity::Digest(archive);
  if (!d || d->sha256 != c->sha256 || d->size != c->size) {
    return Refuse(w, 409, "checkpoint_incomplete", "checkpoint checksum does not match; retry the transfer");
  }
  const std::string scratch = base::Join(checkpointDir(h), "restore-" + base::RandomHex(8));
  // mkdir fails on an existing name, so a restore never shares its scratch folder with another.
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    return Refuse(w, 500, "checkpoint_failed", ErrnoError("mkdir", scratch, errno).Message());
  }
  // Clears the scratch folder however the handler ends. On success the repository has already been
  // moved out of it.
  struct Scratch {
    const std::string& path;
    ~Scratch() { (void)base::RemoveAll(path); }
  } scratch_guard{scratch};

  continuity::Manifest got;
  // Everything is prepared in the scratch folder, and the final rename is the step that makes the
  // workspace appear. A failure before it leaves no half-restored folder at the destination.
  auto restored = [&]() -> Result<> {
    // Unpacked before the marker is looked at, because the manifest is needed for the record in
    // both cases. Its failure is reported further down.
    auto m = continuity::Extract(r.Context(), archive, scratch);
    auto dest = h.manager.dir(c->workspace);
    if (!dest) return Fail(dest.error());
    // A workspace that already is this checkpoint (a restore whose record
    // could not be saved) is taken as it is.
    auto marker = base::ReadFileBeneath(*dest, kMarker, 128);
    if (m && marker && *marker == c->sha256) {
      got = std::move(*m);
      return Ok();
    }
    if (!m) return Fail(m.error());
    got = *m;
    auto roots = journal::DefaultSessionRoots();
    if (!roots) return Fail(roots.error());
    auto logs = continuity::NativeLogs(scratch, *dest, roots->ClaudeProjects, roots->CodexSessions, got);
    if (!logs) return Fail(logs.error());
    struct stat st {};
    // lstat also sees a dangling link. Any error but "not there" counts as existing, so a
    // destination that cannot be examined is left alone.
    if (::lstat(dest->c_str(), &st) == 0 || errno != ENOENT) return Fail(Error("destination already exists"));
    const std::string repo = base::Join(scratch, "repository");
    if (auto made = continuity::RestoreRepository(r.Context(), scratch, repo, got); !made) return made;
    // Written before the move, so the workspace carries its digest from the moment it appears,
    // even if the process ends before the record is saved.
    if (auto mark = base::WriteFileExclusive(base::Join(repo, std::string(kMarker)), c->sha256, 0600); !mark) {
      return mark;
    }
    // The conversations are put in place before the repository. The returned function takes them
    // back, and is called if the move fails, so none are left for a workspace that is not there.
    auto undo = continuity::InstallLogs(*logs);
    if (!undo) return Fail(undo.error());
    // Both folders are held by descriptor, so the rename works on the folders that were opened,
    // even if their paths change meanwhile.
    auto from = base::OpenBeneath(scratch, "", O_PATH | O_DIRECTORY);
    auto to = base::OpenBeneath(h.manager.Root, "", O_PATH | O_DIRECTORY);
    Result<> moved = !from ? Result<>(Fail(from.error())) : !to ? Result<>(Fail(to.error()))
                                                               : base::RenameAt(from->get(), "repository", to->get(),
                                                                                c->workspace);
    if (!moved) {
      (*undo)();
      return moved;
    }
    return Ok();
  }();
  if (!restored) return Refuse(w, 409, "restore_failed", restored.error().Message());
  c->manifest = std::move(got);
  // Set after the workspace is in place. If saving then fails, the next request still sees
  // restored false, finds the marker with the matching digest and completes the record without
  // moving anything.
  c->restored = true;
  if (auto saved = checkpointSave(h, *c); !saved) return Refuse(w, 500, "checkpoint_failed", saved.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, toJSON(*c));
}

}  // namespace
}  // namespace checkpoints

// The three methods on one checkpoint share a handler that branches on the method; restoring has
// its own address because it changes the workspace itself.
Result<> RegisterCheckpoints(net::Mux& mux, const Host& host) {
  using namespace checkpoints;  // NOLINT(google-build-using-namespace): the handlers of this file
  const runnerkit::MemberRoute<const Host> rows[] = {
      {"/workspaces/{id}/checkpoint/export", {{"POST", handleCheckpointExport}}},
      {"/workspaces/{id}/checkpoint/receive", {{"POST", handleCheckpointReceive}}},
      {"/workspaces/{id}/checkpoint/{cid}",
       {{"GET", handleCheckpointChunk}, {"PUT", handleCheckpointChunk}, {"DELETE", handleCheckpointChunk}}},
      {"/workspaces/{id}/checkpoint/{cid}/restore", {{"POST", handleCheckpointRestore}}},
  };
  return workspace::registerGuarded(mux, host, rows);
}

}  // namespace qvl::wsroutes
