// Checkpoints: one plain tar file that carries a working copy to another
// machine (its git history as a bundle, the files of its working tree that
// git alone would not carry, and the agent conversations held for it), and
// the steps that turn such a file back into a repository and put the
// conversations where their programs look for them.
//
//   auto m = continuity::Build(ctx, "/work/app", "/tmp/c.tar", sessions);
//   auto d = continuity::Digest("/tmp/c.tar");                 // sha256, size
//   auto got = continuity::Extract(ctx, "/tmp/c.tar", scratch);  // checked manifest
//   auto logs = continuity::NativeLogs(scratch, "/srv/app", claude, codex, *got);
//   if (auto r = continuity::RestoreRepository(ctx, scratch, "/srv/app", *got); !r) ...
//   auto undo = continuity::InstallLogs(*logs);
//
// An archive that comes from elsewhere is outside input: Extract takes only
// regular files with plain relative names of the four known kinds, creates
// each one new beneath its folder (never through a link), refuses git
// metadata in the tree, and bounds the sum of sizes and the number of
// members. Member contents are streamed; none is held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/walk_take.hpp"

namespace qvl::continuity {

// The contents of an archive (members without headers) and the finished
// file may each be this large.
inline constexpr int64_t kMaxCheckpointBytes = int64_t{512} << 20;
// The most members an archive being unpacked may hold.
inline constexpr int64_t kMaxMembers = 1'000'000;
// The longest line of a conversation log.
inline constexpr size_t kMaxLogLine = size_t{32} << 20;

// One conversation carried by a checkpoint.
struct Session {
  // "claude" or "codex".
  std::string agent{};
  std::string id{};
  // The log file to copy; never written to JSON.
  std::string Path{};
};

// What an archive says about itself (its last member, manifest.json).
struct Manifest {
  int64_t version = 1;
  // The working copy's absolute, link-free path on the exporting machine.
  std::string project{};
  // The commit of HEAD: 40 or 64 lowercase hexadecimal digits.
  std::string head{};
  // The checked-out branch; empty when HEAD is detached.
  std::string branch{};
  // The portable form of origin; empty for none.
  std::string remote{};
  // RFC 3339 in UTC.
  std::string created{};
  // Null (nullopt) when no conversation is carried.
  std::optional<std::vector<Session>> sessions{};
  // Relative paths left out of the tree (folders with a trailing "/").
  std::vector<std::string> skipped{};
};

// The manifest's JSON (keys in the archive's order, `remote` only when set).
[[nodiscard]] base::Json ToJSON(const Manifest& m);
// A carried conversation as the manifest lists it: {agent, id}.
[[nodiscard]] base::Json ToJSON(const Session& s);
// Reads a manifest's JSON; anything of the wrong shape is "unsupported
// checkpoint manifest". The values are checked by CheckManifest.
[[nodiscard]] Result<Manifest> ManifestFromJSON(const base::Json& j);
// Accepts only version 1, a head of 40 or 64 lowercase hex digits, a
// project and a creation time; else "unsupported checkpoint manifest".
[[nodiscard]] Result<> CheckManifest(const Manifest& m);

// What a checkpoint takes of an entry of the working tree, asked by its
// path relative to the repository.
using Take = base::Take;
using Choose = base::TakeOf;

// Writes the checkpoint of the repository `dir` (absolute) into the new file
// `out` (which must not exist, and does not after a failure), carrying
// `sessions`, and returns the manifest written. With `choose`, what it
// answers kNone for is left out of the tree and listed as skipped.
[[nodiscard]] Result<Manifest> Build(const Context& ctx, const std::string& dir, const std::string& out,
                                     const std::vector<Session>& sessions, const Choose& choose = {});

// The lowercase hex SHA-256 of a file and the bytes read.
using Digested = base::ReadDigest;
[[nodiscard]] Result<Digested> Digest(const std::string& path);

// Unpacks the archive at `archive` into the folder `dest` (made when
// missing; files are only ever created) and returns its checked manifest.
// What was written before a failure stays for the caller to remove.
[[nodiscard]] Result<Manifest> Extract(const Context& ctx, const std::string& archive, const std::string& dest);

// Makes the repository `dest` (which must not exist) from the folder `src`
// that Extract filled: the history from its bundle, HEAD at the manifest's
// head (on its branch, or detached), the head tree in the index and the
// archived tree as the working tree. After a failure nothing is at `dest`.
[[nodiscard]] Result<> RestoreRepository(const Context& ctx, const std::string& src, const std::string& dest,
                                         const Manifest& m);

// Whether `path` is a plain member path: relative, '/'-separated, no empty,
// "." or ".." element, and no backslash, colon, NUL or other control byte.
[[nodiscard]] bool safePath(std::string_view path);

// The form of a remote address that can go to another machine: an scp-like
// "git@host:path" as it is, an https/http address without its user
// information, an ssh address with its user name only; fragments dropped.
// "" for anything else (a local path, another scheme).
[[nodiscard]] std::string portableRemote(std::string_view address);

// The target path and rewritten bytes of every conversation log the
// manifest lists, read from <folder>/sessions/<agent>/<id>.jsonl, with the
// working folder in its rows moved from the manifest's project to `dest`.
// Reads only.
[[nodiscard]] Result<std::map<std::string, std::string>> NativeLogs(const std::string& folder,
                                                                    const std::string& dest,
                                                                    const std::string& claude_projects,
                                                                    const std::string& codex_sessions,
                                                                    const Manifest& m);

// Takes back the files one InstallLogs call created.
using Undo = std::function<void()>;

// Writes every target of `logs` that is not there yet (0600, parents 0700,
// flushed); a target that holds other bytes fails the call with "destination
// already has a different version of this conversation". After a failure no
// file of the call is left.
[[nodiscard]] Result<Undo> InstallLogs(const std::map<std::string, std::string>& logs);

}  // namespace qvl::continuity
