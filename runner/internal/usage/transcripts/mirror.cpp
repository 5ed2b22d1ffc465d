// One pass of the transcript mirror, the ssh runner and the command.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/journal/lines.hpp"
#include "runner/internal/usage/tokens/sources.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::transcripts {

namespace {

// Copies new transcript lines, masked, to a folder on another machine over ssh. In one pass Mirror
// loads the state, scan picks the files whose size changed, newLines reads whole lines from the
// last offset, and the masked chunks travel as a tar stream to the script that RemoteScript
// builds. The new state is saved only after that script succeeded, so a failed pass is repeated
// from the old offsets. Offsets in the local file and in the copy are kept apart because masking
// changes lengths.
constexpr int64_t kPassBytes = int64_t{256} << 20;
constexpr int64_t kFileBytes = int64_t{32} << 20;
constexpr int64_t kWindowMax = int64_t{512} << 20;
// The most of an ssh command's standard output that is kept.
constexpr size_t kAnswerMax = size_t{64} << 20;
// How deep below an agent's folder transcripts are looked for.
constexpr int kWalkDepth = 16;

// raw counts the bytes already taken from the local file, remote the bytes of its masked copy. If
// 1000 raw bytes became 900 masked ones, the next chunk is read from 1000 and appended at 900.
// head is the hash of the file's start, by which scan notices a replaced file.
struct FileState {
  int64_t raw = 0;
  int64_t remote = 0;
  std::string head{};
  Entry entry{};
};

// The offsets in files, keyed by agent/relative path, hold only for the copies under this host and
// root.
struct State {
  std::string host{};
  std::string root{};
  std::map<std::string, FileState> files{};
  // The file is there but does not read as a state: it is kept aside
  // before a new one is written.
  bool broken = false;
};

// ---- state file ----

State loadState(const std::string& path) {
  State st;
  auto data = base::ReadFileLimit(path, size_t{256} << 20);
  if (!data) {
    // No file is the normal first run; any other read error marks the state as broken.
    st.broken = !Is(data.error(), ErrNotExist);
    return st;
  }
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) {
    st.broken = true;
    return st;
  }
  st.host = (*doc)["host"].as_string();
  st.root = (*doc)["root"].as_string();
  const base::Json& files = (*doc)["files"];
  if (!files.is_object()) return st;
  for (const auto& [key, v] : files.as_object()) {
    if (!v.is_object()) continue;
    FileState fs;
    // A missing or non-integer offset counts as 0, which makes the next pass read that file from
    // its start.
    fs.raw = v["raw"].is_integer() ? v["raw"].as_int() : 0;
    fs.remote = v["remote"].is_integer() ? v["remote"].as_int() : 0;
    fs.head = v["head"].as_string();
    // An entry that does not read is left at its defaults while the offsets are kept; UpdateMeta
    // fills it again from later chunks.
    if (auto e = EntryFromJSON(v["entry"])) fs.entry = std::move(*e);
    st.files[key] = std::move(fs);
  }
  return st;
}

Result<> saveState(const std::string& path, const State& st) {
  // What a state that does not read held (the entries of transcripts that
  // are only on the backup machine now among them) is the person's to
  // recover: it is kept as <file>.broken, never written over.
  if (st.broken) {
    if (auto r = base::SetAsideBroken(path); !r) {
      return Fail(Error(fmt::format("{} could not be read and could not be kept aside ({}): nothing is written", path,
                                    r.error().Message())));
    }
  }
  base::Json files = base::Json::object();
  for (const auto& [key, fs] : st.files) {
    files.as_object().emplace_back(key, base::Json::object({{"raw", fs.raw}, {"remote", fs.remote}, {"head", fs.head}, {"entry", ToJSON(fs.entry)}}));
  }
  base::Json doc = base::Json::object({{"version", 1}, {"host", st.host}, {"root", st.root}, {"files", std::move(files)}});
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  return base::WriteFileAtomic(path, base::Marshal(doc), 0600);
}

// ---- reading a transcript ----

Result<std::string> readAt(const std::string& path, int64_t off, int64_t n) {
  // The file is opened anew for each read and may have shrunk since scan, so both callers compare
  // the length they got with the length they asked for.
  auto fd = journal::lines::openConversation(path);
  if (!fd) return Fail(fd.error());
  return journal::lines::readAt(fd->get(), off, static_cast<size_t>(n));
}

// Covers the first 1024 bytes, or all of raw if that is less: with raw at 300 it hashes 300 bytes,
// and growth beyond them does not change the result. A failed or short read gives an empty text,
// which equals no real hash.
std::string headHash(const std::string& path, int64_t raw) {
  const int64_t n = std::min<int64_t>(raw, 1024);
  auto b = readAt(path, 0, n);
  if (!b || static_cast<int64_t>(b->size()) < n) return "";
  return base::Sha1Hex(*b);
}

// The complete lines from `off`, within a window that starts at `limit`.
Result<std::string> newLines(const std::string& path, int64_t off, int64_t size, int64_t limit) {
  if (off >= size) return std::string();
  // At least one byte, so that the window can grow by multiplication below.
  int64_t window = std::max<int64_t>(std::min(limit, size - off), 1);
  for (;;) {
    auto b = readAt(path, off, window);
    if (!b) return Fail(b.error());
    size_t last = b->rfind('\n');
    if (last != std::string::npos) {
      // Cuts after the last newline; a line still being written stays for a later pass.
      b->resize(last + 1);
      return std::move(*b);
    }
    // The file ended without a newline, so there is no complete line yet. That is an empty result
    // and no error.
    if (static_cast<int64_t>(b->size()) < window || off + window >= size) return std::string();
    if (window >= kWindowMax) return Fail(Error(fmt::format("no line end in {} bytes at offset {}", window, off)));
    // Reads again from the same offset with four times the window: 32 MB, then 128, then 512,
    // after which the line is given up. A line longer than the limit can therefore still be sent,
    // and a chunk may exceed the caller's budget.
    window = std::min({window * 4, size - off, kWindowMax});
  }
}

// ---- the archive ----

// A POSIX ustar stream of regular files with one modification time.
class Tar {
 public:
  explicit Tar(int64_t mtime) : mtime_(mtime) {}
  // Appends one member: a 512-byte header, the data and its padding. The name field holds 100
  // bytes, which the names used here, such as d/12 and manifest, fit into.
  void add(std::string_view name, std::string_view data) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    auto octal = [&](size_t at, size_t width, uint64_t v) {
      // Pads to one digit less than the field, so the zeroed last byte ends the number: 0600 in a
      // field of 8 becomes 0000600.
      std::string s = fmt::format("{:0{}o}", v, width - 1);
      std::memcpy(h + at, s.data(), std::min(s.size(), width - 1));
    };
    octal(100, 8, 0600);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, data.size());
    octal(136, 12, static_cast<uint64_t>(mtime_));
    // The checksum is taken with its own field filled with blanks, so this and the sum must follow
    // the writing of the numeric fields.
    std::memset(h + 148, ' ', 8);
    h[156] = '0';
    // The literal is split because \0 directly followed by 00 would be read as one octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::string cs = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, cs.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out_.append(h, sizeof h);
    out_.append(data);
    // Fills the last block: 700 bytes of data get 324 zeros, and a multiple of 512 gets none
    // because of the outer remainder.
    out_.append((512 - data.size() % 512) % 512, '\0');
  }
  // The stream with its end-of-archive blocks (alone, an archive of no
  // members, which tar reads as empty rather than refusing).
  std::string finish() {
    out_.append(1024, '\0');
    // Moves the buffer out, so nothing may be added after this call.
    return std::move(out_);
  }

 private:
  int64_t mtime_;
  std::string out_;
};

// A local file whose size differs from its saved state, with a copy of that state. With reset set,
// the saved offsets no longer fit the file and its copy is written from the start.
struct Candidate {
  std::string key, agent, rel, path;
  int64_t size = 0;
  base::Time mtime{};
  FileState state{};
  bool reset = false;
};

// The state a file will have if the transfer succeeds. raw here is the length of this chunk and
// not an offset, so Mirror can take it off the total again.
struct Planned {
  std::string key;
  FileState state;
  int64_t raw = 0;
};

std::vector<Candidate> scan(const std::string& home, const State& st) {
  std::vector<Candidate> out;
  for (const auto& [agent, root] : Sources(home)) {
    auto listing = tokens::globJSONL(root, kWalkDepth);
    for (const auto& path : listing.Paths) {
      if (!base::HasPrefix(path, root + "/")) continue;
      const std::string rel = path.substr(root.size() + 1);
      // Tabs and line ends separate the fields of the manifest, so a name holding one could not be
      // read back by the remote loop.
      if (rel.find_first_of("\t\n\r") != std::string::npos) continue;
      struct stat info{};
      // lstat does not follow links, so a symbolic link is passed over even when it points to a
      // regular file.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      Candidate c;
      c.key = agent + "/" + rel;
      c.agent = agent;
      c.rel = rel;
      c.path = path;
      c.size = static_cast<int64_t>(info.st_size);
      c.mtime = base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
      auto it = st.files.find(c.key);
      if (it != st.files.end()) {
        c.state = it->second;
        // Size alone decides that there is nothing to do, without opening the file.
        if (c.size == c.state.raw) continue;
        // A file that shrank, or grew but starts differently, was replaced rather than appended
        // to. The hash is computed only when the file did not shrink.
        c.reset = c.size < c.state.raw || headHash(path, c.state.raw) != c.state.head;
      }
      out.push_back(std::move(c));
    }
  }
  // Newest first, so it is the older transcripts that wait when the pass budget runs out.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  return out;
}

// Held for the whole of Mirror: two passes in this process would otherwise start from the same
// offsets and overwrite each other's state.
std::mutex g_pass;
std::mutex g_ssh_mu;
// Both users hold g_ssh_mu while they touch this object.
SSHRunner& sshRunner() {
  static SSHRunner r;
  return r;
}

// A host that ssh would read as an option, or that holds blanks or NUL,
// is refused before anything runs.
bool plainHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  return std::none_of(host.begin(), host.end(), [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Whole bytes below 1024, then one decimal: 1023 gives 1023 B and 1536 gives 1.5 KB.
std::string sizeText(int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", d / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", d / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", d / 1024);
}

Result<std::string> runSSHProcess(const Context& ctx, const std::string& host, const std::string& script,
                                  const std::optional<std::string>& input) {
  if (!plainHost(host)) return Fail(Error(fmt::format("unusable ssh host {}", base::Quote(host))));
  proc::Command cmd;
  // BatchMode makes ssh fail instead of waiting for a password. Four unanswered probes 15 seconds
  // apart end a dead connection after about a minute.
  cmd.argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
              "ServerAliveCountMax=4", host, script};
  if (input) cmd.stdin_data = *input;
  cmd.max_output = kAnswerMax;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  if (out->exit_code != 0 || out->timed_out) {
    std::string first = base::TrimSpace(out->err);
    // Only the first line of the error output goes into the message; without a line end, find
    // gives npos and the whole text stays.
    first = first.substr(0, first.find('\n'));
    const std::string why = out->exit_code >= 0 ? fmt::format("exit status {}", out->exit_code) : fmt::format("signal {}", out->term_signal);
    return Fail(Error(fmt::format("{}: {}", why, first)));
  }
  // A copy or an index cut at the bound is no copy: it would be installed
  // or read as if it were whole.
  if (out->truncated && out->out.size() >= kAnswerMax) {
    return Fail(Error(fmt::format("the answer is more than {}", sizeText(static_cast<int64_t>(kAnswerMax)))));
  }
  return out->out;
}

}  // namespace

// The name becomes the first part of each key and so of the path in the mirror. Restore expects
// the same names and takes off the codex/ prefix.
std::vector<std::pair<std::string, std::string>> Sources(const std::string& home) {
  return {{"claude", home + "/.claude/projects"}, {"codex", home + "/.codex/sessions"}};
}

// An empty runner brings back the built-in ssh process, as RunSSH tests for it.
void SetSSHRunner(SSHRunner runner) {
  std::lock_guard lock(g_ssh_mu);
  sshRunner() = std::move(runner);
}

Result<std::string> RunSSH(const Context& ctx, const std::string& host, const std::string& script,
                           const std::optional<std::string>& input) {
  SSHRunner r;
  {
    std::lock_guard lock(g_ssh_mu);
    // Copied under the lock and called outside it, so a long transfer does not block SetSSHRunner.
    r = sshRunner();
  }
  return r ? r(ctx, host, script, input) : runSSHProcess(ctx, host, script, input);
}

// For each manifest line the script brings the copy to exactly the stated offset and then appends
// the chunk. A longer copy is cut first: if an earlier pass appended but its success was not
// recorded, a copy of 1000 bytes with offset 900 goes back to 900, so nothing is doubled. A
// shorter copy has lost data, so it is left alone and reported as short with its key. The index is
// replaced last, after the chunks it describes are in place.
std::string RemoteScript(std::string_view root, std::string_view device) {
  // Root and device enter the script through ShellQuote, while the keys travel in the manifest and
  // are used only as quoted variables. The temporary folder lies inside dest, so the final mv of
  // the index is a rename within one file system. The umask keeps new files private to the
  // account.
  return "set -e\n"
         "umask 077\n"
         "dest=" + base::ShellQuote(fmt::format("{}/transcripts/{}", root, device)) + "\n"
         "mkdir -p \"$dest\"\n"
         "tmp=$(mktemp -d \"$dest/.in.XXXXXX\")\n"
         "trap 'rm -rf \"$tmp\"' EXIT\n"
         "tar -x -f - -C \"$tmp\"\n"
         "[ -f \"$tmp/manifest\" ] || exit 0\n"
         "tab=$(printf '\\t')\n"
         "while IFS=\"$tab\" read -r n off key; do\n"
         "  copy=\"$dest/$key\"\n"
         "  mkdir -p \"$(dirname \"$copy\")\"\n"
         "  [ -f \"$copy\" ] || : > \"$copy\"\n"
         "  size=$(wc -c < \"$copy\" | tr -d ' ')\n"
         "  if [ \"$size\" -lt \"$off\" ]; then printf 'short\\t%s\\n' \"$key\"; continue; fi\n"
         "  if [ \"$size\" -gt \"$off\" ]; then head -c \"$off\" \"$copy\" > \"$copy.part\"; mv \"$copy.part\" \"$copy\"; fi\n"
         "  cat \"$tmp/d/$n\" >> \"$copy\"\n"
         "done < \"$tmp/manifest\"\n"
         "mv \"$tmp/index.jsonl\" \"$dest/index.jsonl\"\n";
}

// Runs one pass and returns its counts, with an error if it failed. Until the remote script has
// succeeded an early return leaves the state file as it was.
std::pair<PassResult, std::optional<Error>> Mirror(const Context& ctx, Options opts) {
  std::lock_guard lock(g_pass);
  if (opts.Host.empty()) return {{}, Error("no backup host")};
  if (opts.Device.empty()) return {{}, Error("no device name")};
  if (opts.Root.empty()) opts.Root = "qvl-backup";
  if (opts.StatePath.empty()) opts.StatePath = opts.Home + "/.qvl/transcripts-mirror.json";
  if (opts.PassBytes <= 0) opts.PassBytes = kPassBytes;
  if (opts.FileBytes <= 0) opts.FileBytes = kFileBytes;

  State st = loadState(opts.StatePath);
  // Offsets mean nothing at another destination, so everything is sent again there. broken is
  // carried over so that an unreadable file is still set aside before saving.
  if (st.host != opts.Host || st.root != opts.Root) {
    st = State{.host = opts.Host, .root = opts.Root, .files = {}, .broken = st.broken};
  }
  auto cands = scan(opts.Home, st);
  if (cands.empty()) return {{}, std::nullopt};

  PassResult res;
  std::vector<Planned> planned;
  Tar tar(base::Time::Now().Unix());
  std::string manifest;
  int64_t budget = opts.PassBytes;
  std::map<std::string, Entry> index;
  // index.jsonl is replaced as a whole, so it must also list files not sent in this pass,
  // including those that are gone from this disk.
  for (const auto& [key, fs] : st.files) {
    if (fs.remote > 0) index[key] = fs.entry;
  }
  for (auto& c : cands) {
    if (ctx.Done()) return {{}, ctx.Err()};
    // The budget can drop below zero, since a chunk with a very long line may exceed it. The
    // remaining files are only counted.
    if (budget <= 0) {
      ++res.Pending;
      continue;
    }
    FileState fs = c.state;
    // A remote offset of 0 makes the script cut the old copy to nothing before it appends. The
    // entry keeps its id and folder.
    if (c.reset) {
      fs.raw = 0;
      fs.remote = 0;
      fs.head.clear();
      ++res.Reset;
    }
    auto chunk = newLines(c.path, fs.raw, c.size, std::min(budget, opts.FileBytes));
    if (!chunk) {
      // One unreadable file does not stop the pass; its state is unchanged, so the next pass tries
      // it again.
      if (opts.Logf) opts.Logf(fmt::format("transcripts: {}: {}", c.path, chunk.error().Message()));
      continue;
    }
    if (chunk->empty()) continue;
    const std::string masked = MaskChunk(*chunk);
    const int64_t old_remote = fs.remote;
    fs.entry.Agent = c.agent;
    fs.entry.Device = opts.Device;
    fs.entry.Path = c.key;
    // Gets the text before masking, so a marker cannot take the place of an id or a folder.
    UpdateMeta(fs.entry, c.rel, *chunk);
    // Size is in masked bytes, the length of the copy, while Bytes in the result counts raw ones.
    fs.entry.Size = old_remote + static_cast<int64_t>(masked.size());
    fs.entry.Modified = c.mtime.UTC();
    const int64_t raw_len = static_cast<int64_t>(chunk->size());
    fs.raw += raw_len;
    fs.remote = fs.entry.Size;
    // Taken for the new raw length, because scan will hash that same length when it compares.
    fs.head = headHash(c.path, fs.raw);
    const size_t n = planned.size();
    tar.add(fmt::format("d/{}", n), masked);
    // n names the member d/n, and old_remote is the length the copy must have before the chunk is
    // appended.
    manifest += fmt::format("{}\t{}\t{}\n", n, old_remote, c.key);
    index[c.key] = fs.entry;
    planned.push_back(Planned{.key = c.key, .state = fs, .raw = raw_len});
    ++res.Files;
    res.Bytes += raw_len;
    // Something is left beyond this chunk, be it more whole lines or just an unfinished one.
    if (fs.raw < c.size) ++res.Pending;
    budget -= raw_len;
  }
  if (!planned.empty()) {
    tar.add("manifest", manifest);
    std::string lines;
    for (const auto& [key, e] : index) lines += EntryLine(e) + "\n";
    tar.add("index.jsonl", lines);
  }
  // Files that only grew by a line still being written have nothing to
  // send yet: no connection is made for them.
  if (planned.empty()) return {res, std::nullopt};
  auto out = RunSSH(ctx, opts.Host, RemoteScript(opts.Root, opts.Device), tar.finish());
  if (!out) return {{}, Error(fmt::format("mirror to {}: {}", opts.Host, out.error().Message()))};
  std::set<std::string> shorts;
  for (const auto& line : base::Split(*out, "\n")) {
    // Six is the length of the word short and its tab; what remains is the key.
    if (base::HasPrefix(line, "short\t")) shorts.insert(line.substr(6));
  }
  for (auto& p : planned) {
    // The copy was shorter than the state said, so nothing was appended. Zero offsets make the
    // next pass send the file in full, and its share is taken out of the counts again.
    if (shorts.contains(p.key)) {
      p.state.raw = 0;
      p.state.remote = 0;
      p.state.head.clear();
      --res.Files;
      res.Bytes -= p.raw;
      ++res.Pending;
    }
    st.files[p.key] = std::move(p.state);
  }
  // The chunks have arrived even if this fails; the next pass then starts from the old offsets and
  // the script cuts the copies back to them.
  if (auto s = saveState(opts.StatePath, st); !s) return {res, Error(fmt::format("state: {}", s.error().Message()))};
  return {res, std::nullopt};
}

std::pair<PassResult, std::optional<Error>> MirrorFor(const Context& ctx, const std::string& home, const std::string& host,
                                                      std::string root, Logger logf) {
  // Mirror compares the root with the saved one as text, so backup/ and backup must come out the
  // same or all files would be sent again.
  if (base::HasSuffix(root, "/")) root.pop_back();
  // The empty path and the zero limits are replaced by Mirror's defaults.
  return Mirror(ctx, Options{.Home = home, .Host = host, .Root = root.empty() ? "qvl-backup" : root,
                             .Device = wipguard::DeviceName(), .StatePath = "", .PassBytes = 0, .FileBytes = 0,
                             .Logf = std::move(logf)});
}

// Returns 2 for bad flags, 1 for a missing home, missing configuration or failed pass, and 0
// otherwise.
int RunMirror(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("sessions mirror");
  fs.SetOutput(err);
  bool* all = fs.Bool("all", false, "keep going until every transcript is on the backup machine");
  if (auto r = fs.Parse(args); !r) return 2;
  auto home = base::UserHomeDir();
  if (!home) {
    err << "sessions mirror: no home directory: " << home.error().Message() << "\n";
    return 1;
  }
  const wipguard::Config cfg = wipguard::LoadConfig(wipguard::DefaultConfigPath(*home));
  if (!cfg.Backup || cfg.Backup->Host.empty()) {
    err << "sessions mirror: no backup machine: add \"backup\": {\"host\": \"<ssh name>\"} to ~/.quorvel/guard.json\n";
    return 1;
  }
  for (;;) {
    // Each pass gets its own 30 minutes, so a long run with --all is not cut as a whole.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(30));
    auto [res, fail] = MirrorFor(ctx, *home, cfg.Backup->Host, cfg.Backup->Dir, nullptr);
    cancel();
    if (fail) {
      // The failure quotes what ssh and the backup machine answered.
      err << "sessions mirror: " << term::Visible(fail->Message()) << "\n";
      return 1;
    }
    out << fmt::format("{} transcripts, {} sent to {}; {} still waiting\n", res.Files, sizeText(res.Bytes), cfg.Backup->Host, res.Pending);
    // Files at 0 must end the loop as well: when nothing was sent but something is still pending,
    // another round could repeat without progress.
    if (!*all || res.Pending == 0 || res.Files == 0) return 0;
  }
}

}  // namespace qvl::transcripts
