// The transcript mirror: masked, append-only copies of the conversation
// transcripts Claude Code and Codex keep on this machine, sent to a backup
// machine over ssh, and the index that finds a conversation there again.
//
// A pass sends only the complete lines added since the last one, masked
// line by line, as one tar archive on the standard input of one ssh
// command whose script appends them to the copies and replaces the
// backup-side index of this device.
//
//   auto [res, err] = transcripts::MirrorFor(ctx, home, "backup-box", "", nullptr);
//   auto entries = transcripts::ReadIndex(text);
//   auto found = transcripts::Find(entries, "0b7c2a9e", "");  // newest copy first
//
// Every line leaves the machine through the one secret mask, then a rule
// for JSON members named like credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::transcripts {

// One mirrored transcript as the backup-side index describes it.
struct Entry {
  std::string ID{};
  std::string Agent{};
  std::string Device{};
  // "<agent>/<path below the agent's folder>": the copy's place and key.
  std::string Path{};
  std::string Cwd{};
  std::string Branch{};
  std::string Task{};
  int64_t Size = 0;
  base::Time Modified{};
};
[[nodiscard]] base::Json ToJSON(const Entry& e);
[[nodiscard]] std::optional<Entry> EntryFromJSON(const base::Json& v);
// One compact line, without HTML escaping and without a line feed.
[[nodiscard]] std::string EntryLine(const Entry& e);

// The longest index line read; a longer one ends the reading.
inline constexpr size_t kIndexLineMax = size_t{4} << 20;
// The entries with an id and a path, in order; never fails.
[[nodiscard]] std::vector<Entry> ReadIndex(std::string_view text);

// Not empty, not absolute, no backslash, and no element empty, "." or "..".
[[nodiscard]] bool SafeRel(std::string_view p);

// The copies of conversation `id` (exact, or a prefix of eight characters
// or more naming one conversation), of `device` when given, newest first;
// subagent transcripts never count.
[[nodiscard]] Result<std::vector<Entry>> Find(const std::vector<Entry>& entries, std::string_view id,
                                              std::string_view device);

// One transcript line fit to leave the machine; a line nothing in it needs
// masking comes back byte for byte.
[[nodiscard]] std::string MaskLine(std::string_view line);
// Each line of a chunk masked, each followed by a line feed.
[[nodiscard]] std::string MaskChunk(std::string_view chunk);

// What a chunk of a transcript tells of its conversation: its id, folder,
// branch and tracker key, laid over what earlier chunks told.
void UpdateMeta(Entry& e, std::string_view rel, std::string_view chunk);

// Runs `script` on `host` through ssh in batch mode with `input` on its
// standard input; gives its standard output.
using SSHRunner = std::function<Result<std::string>(const Context& ctx, const std::string& host,
                                                    const std::string& script, const std::optional<std::string>& input)>;
// Replaces the runner; null restores the one that starts ssh.
void SetSSHRunner(SSHRunner runner);
[[nodiscard]] Result<std::string> RunSSH(const Context& ctx, const std::string& host, const std::string& script,
                                         const std::optional<std::string>& input);

// The folders walked: "claude" ~/.claude/projects, "codex" ~/.codex/sessions.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> Sources(const std::string& home);

using Logger = std::function<void(std::string_view line)>;

struct Options {
  std::string Home{};
  std::string Host{};
  std::string Root{};
  std::string Device{};
  std::string StatePath{};
  int64_t PassBytes = 0;
  int64_t FileBytes = 0;
  Logger Logf{};
};

struct PassResult {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Pending = 0;
  int64_t Reset = 0;
};

// One pass; passes in one process run one at a time.
[[nodiscard]] std::pair<PassResult, std::optional<Error>> Mirror(const Context& ctx, Options opts);
// A pass with the default state file and budgets and this machine's name.
[[nodiscard]] std::pair<PassResult, std::optional<Error>> MirrorFor(const Context& ctx, const std::string& home,
                                                                    const std::string& host, std::string root,
                                                                    Logger logf);

// `qvl sessions mirror [--all]`.
[[nodiscard]] int RunMirror(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Exposed for tests: the remote script of a pass.
[[nodiscard]] std::string RemoteScript(std::string_view root, std::string_view device);

}  // namespace qvl::transcripts

namespace qvl::transcripts {

struct RestoreOptions {
  std::string Home{};
  std::string Host{};
  std::string Root{};
  // A mirror folder on this disk (one folder per device).
  std::string MirrorDir{};
  std::string Cwd{};
  std::string Device{};
};

struct Restored {
  Entry entry{};
  std::string Dest{};
  std::string Project{};
  std::string Resume{};
  bool Already = false;
};
[[nodiscard]] base::Json ToJSON(const Restored& r);

// Brings conversation `id` back from the mirror to where its agent looks
// for it, re-homed to a working folder here.
[[nodiscard]] Result<Restored> Restore(const Context& ctx, const RestoreOptions& opts, std::string_view id);

// `qvl sessions restore <id> [--cwd folder] [--from host] [--mirror folder]`.
[[nodiscard]] int RunRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::transcripts
