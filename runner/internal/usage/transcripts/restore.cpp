// Bringing one conversation back from the transcript mirror.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::transcripts {

namespace {

// The largest copy or index read back.
constexpr size_t kReadMax = size_t{512} << 20;

// Follows the same slash rule and default as MirrorFor, so restoring looks in the folder that
// mirroring wrote to.
std::string trimRoot(std::string root) {
  if (base::HasSuffix(root, "/")) root.pop_back();
  return root.empty() ? "qvl-backup" : root;
}

// Hides where the mirror lies from Restore. A non-empty dir decides for the local disk, and host
// and root are then unused.
struct Source {
  // Either a folder here or a host and root there.
  std::string dir{};
  std::string host{};
  std::string root{};

  [[nodiscard]] Result<std::vector<Entry>> index(const Context& ctx) const {
    if (!dir.empty()) {
      std::vector<Entry> out;
      // Each device has its own folder and index, and all of them are joined into one list. Find
      // sorts out the device later.
      auto files = base::Glob(base::Join(dir, "*", "index.jsonl"));
      if (!files) return out;
      for (const auto& f : *files) {
        const std::string rel = base::Base(base::Dir(f)) + "/index.jsonl";
        auto text = base::ReadFileBeneath(dir, rel, kReadMax);
        // One index that cannot be read is passed over, so the sessions of other devices can still
        // be found.
        if (!text) continue;
        for (auto& e : ReadIndex(*text)) out.push_back(std::move(e));
      }
      return out;
    }
    auto text = RunSSH(ctx, host, "cat " + base::ShellQuote(root + "/transcripts") + "/*/index.jsonl 2>/dev/null || true", std::nullopt);
    if (!text) return Fail(Error(fmt::format("read index on {}: {}", host, text.error().Message())));
    return ReadIndex(*text);
  }

  [[nodiscard]] Result<std::string> read(const Context& ctx, const Entry& e) const {
    // Both values come from the index text and become part of a path, so each is checked before it
    // is joined, for the local and the remote way alike.
    if (!SafeRel(e.Device) || !SafeRel(e.Path)) return Fail(Error("unsafe path in index"));
    if (!dir.empty()) return base::ReadFileBeneath(dir, e.Device + "/" + e.Path, kReadMax);
    auto text = RunSSH(ctx, host, "cat " + base::ShellQuote(fmt::format("{}/transcripts/{}/{}", root, e.Device, e.Path)), std::nullopt);
    if (!text) return Fail(Error(fmt::format("read {} on {}: {}", e.Path, host, text.error().Message())));
    return std::move(*text);
  }
};

// Chooses the mirror in a fixed order: the folder given by the caller, then a transcripts folder
// under home on this disk, then the host. The middle step lets the command work on the backup
// machine itself without ssh.
Result<Source> sourceOf(const RestoreOptions& o) {
  if (!o.MirrorDir.empty()) return Source{.dir = o.MirrorDir, .host = "", .root = ""};
  const std::string root = trimRoot(o.Root);
  const std::string here = base::Join(o.Home, root, "transcripts");
  struct stat st{};
  if (!o.Home.empty() && ::stat(here.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Source{.dir = here, .host = "", .root = ""};
  if (!o.Host.empty()) return Source{.dir = "", .host = o.Host, .root = root};
  return Fail(Error("no backup host in ~/.quorvel/guard.json and no mirror on this disk"));
}

// An empty path counts as no folder; a link to a folder counts as one, since stat follows links.
bool isDir(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& p) {
  if (p.empty() || base::IsAbs(p)) return p;
  char buf[4096];
  // If the current folder cannot be told, the path is returned as it was, still relative.
  if (::getcwd(buf, sizeof buf) == nullptr) return p;
  return base::Join(buf, p);
}

}  // namespace

base::Json ToJSON(const Restored& r) {
  return base::Json::object({{"entry", ToJSON(r.entry)}, {"dest", r.Dest}, {"project", r.Project}, {"resume", r.Resume}, {"already", r.Already}});
}

// Finds the newest copy of a session, rebuilds it as the log its agent expects and installs that
// under the agent's folder in home. The bytes first go into a temporary folder, from which
// NativeLogs works out destination and content. Any failure on the way returns an error, and the
// agent's folders are not touched before the content is ready.
Result<Restored> Restore(const Context& ctx, const RestoreOptions& opts, std::string_view id) {
  auto src = sourceOf(opts);
  if (!src) return Fail(src.error());
  auto entries = src->index(ctx);
  if (!entries) return Fail(entries.error());
  auto found = Find(*entries, id, opts.Device);
  if (!found) return Fail(found.error());
  // Find returns at least one entry, newest first, so this is the latest copy when several devices
  // hold the session.
  const Entry entry = found->front();
  // The id names files here: it must be one plain name.
  if (!SafeRel(entry.ID) || base::Contains(entry.ID, "/")) return Fail(Error("unsafe path in index"));
  auto bytes = src->read(ctx, entry);
  if (!bytes) return Fail(bytes.error());

  std::string project = opts.Cwd;
  // The folder asked for wins, then the conversation's own if it exists on this machine, then the
  // current one.
  if (project.empty() && isDir(entry.Cwd)) project = entry.Cwd;
  if (project.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) project = buf;
  }
  project = absolute(project);

  auto tmp = base::MakeTempDir("qvl-restore-");
  if (!tmp) return Fail(tmp.error());
  // Removes the temporary folder on each return below, so it is set up as soon as the folder
  // exists.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)base::RemoveAll(dir); }
  } cleanup{*tmp};
  const std::string agent = entry.Agent == "codex" ? "codex" : entry.Agent;
  if (agent != "claude" && agent != "codex") return Fail(Error(fmt::format("prepare {}: unsupported session provider", entry.ID)));
  // The file is laid out as sessions/<agent>/<id>.jsonl, with the same agent and id that the
  // manifest below names.
  auto folder = base::MkdirAllBeneath(*tmp, "sessions/" + agent, 0700);
  if (!folder) return Fail(folder.error());
  if (auto w = base::CreateFileAt(folder->get(), entry.ID + ".jsonl", *bytes, 0600); !w) return Fail(w.error());

  continuity::Manifest m;
  m.version = 1;
  // The manifest records the folder the conversation came from, while project is the one where it
  // continues; the two differ when it moves to another place. If the origin is unknown, both are
  // the same.
  m.project = entry.Cwd.empty() ? project : entry.Cwd;
  m.created = base::FormatRFC3339Nano(entry.Modified.UTC());
  m.sessions = std::vector<continuity::Session>{{.agent = agent, .id = entry.ID, .Path = ""}};
  const std::string claude_root = base::Join(opts.Home, ".claude", "projects");
  const std::string codex_root = base::Join(opts.Home, ".codex", "sessions");
  auto logs = continuity::NativeLogs(*tmp, project, claude_root, codex_root, m);
  if (!logs) return Fail(Error(fmt::format("prepare {}: {}", entry.ID, logs.error().Message())));
  // The manifest names one session, so exactly one log is expected; the lines below rely on there
  // being a first element.
  if (logs->size() != 1) return Fail(Error(fmt::format("prepare {}: no conversation to place", entry.ID)));
  std::string dest = logs->begin()->first;
  std::string data = logs->begin()->second;
  std::string agent_root = agent == "codex" ? codex_root : claude_root;
  if (agent == "codex") {
    const std::string rel(base::TrimPrefix(entry.Path, "codex/"));
    // A codex log goes back to the relative path it had: codex/a/b.jsonl lands in a/b.jsonl below
    // the sessions folder. If the path in the index does not fit, the destination from NativeLogs
    // stays.
    if (SafeRel(rel) && base::HasSuffix(rel, ".jsonl")) dest = base::Join(codex_root, rel);
  }
  Restored r;
  r.entry = entry;
  r.Dest = dest;
  r.Project = project;
  // Reads up to one byte more than the data, so a longer file that merely begins with the same
  // text does not count as equal. The flag only changes what is reported; the install step runs in
  // both cases.
  if (auto have = base::ReadFileLimit(dest, data.size() + 1); have && *have == data) r.Already = true;
  // The destination's folders are made beneath the agent's own folder,
  // never through a link that leads out of it.
  if (!base::HasPrefix(dest, agent_root + "/")) return Fail(Error(fmt::format("install {}: outside {}", dest, agent_root)));
  if (auto made = base::MkdirAll(agent_root, 0700); !made) return Fail(Error(fmt::format("install {}: {}", dest, made.error().Message())));
  // The prefix check above guarantees that the cut falls behind the slash. A file directly in the
  // root has the parent ".", which is passed on as an empty path.
  const std::string rel_parent = base::Dir(dest.substr(agent_root.size() + 1));
  if (auto made = base::MkdirAllBeneath(agent_root, rel_parent == "." ? "" : rel_parent, 0700); !made) {
    return Fail(Error(fmt::format("install {}: {}", dest, made.error().Message())));
  }
  // Comes last, once the folders exist and the destination is known to lie below the agent's root.
  auto installed = continuity::InstallLogs({{dest, data}});
  if (!installed) return Fail(Error(fmt::format("install {}: {}", dest, installed.error().Message())));
  r.Resume = "cd " + base::ShellQuote(project) + (agent == "codex" ? " && codex resume " : " && claude --resume ") + entry.ID;
  return r;
}

// Returns 2 for wrong usage, 1 when the restore fails or there is no home folder, and 0 on
// success, also when the conversation was already in place.
int RunRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("sessions restore");
  fs.SetOutput(err);
  std::string* cwd = fs.String("cwd", "", "folder where the conversation continues (default: its own folder if it exists here, else the current one)");
  std::string* from = fs.String("from", "", "ssh name of the backup machine (default: backup.host of ~/.quorvel/guard.json)");
  std::string* mirror = fs.String("mirror", "", "read the mirror from this folder on this disk");
  std::string* device = fs.String("device", "", "take the copy of this machine when several have the id");
  bool* json = fs.Bool("json", false, "print the result as JSON");
  // Flags may stand before or after the id.
  std::vector<std::string> ids;
  std::vector<std::string> rest = args;
  for (;;) {
    // Parsing leaves the words from the first non-flag on. That word is kept as an id and the rest
    // is parsed again: with <id> --json, the first round yields the id and the second sets the
    // flag. Each round takes one word away, so the loop ends.
    if (auto r = fs.Parse(rest); !r) return 2;
    auto left = fs.Args();
    if (left.empty()) break;
    ids.push_back(left[0]);
    rest.assign(left.begin() + 1, left.end());
  }
  if (ids.size() > 1) {
    err << "sessions restore: one session id at a time\n";
    return 2;
  }
  if (ids.empty()) {
    err << "usage: qvl sessions restore <id> [--cwd folder] [--from host] [--mirror folder]\n";
    return 2;
  }
  auto home = base::UserHomeDir();
  if (!home) {
    err << "sessions restore: no home directory: " << home.error().Message() << "\n";
    return 1;
  }
  const wipguard::Config cfg = wipguard::LoadConfig(wipguard::DefaultConfigPath(*home));
  RestoreOptions o;
  o.Home = *home;
  // The host from the command line wins over the configured one, while the root is taken from the
  // configuration in either case.
  o.Host = !from->empty() ? *from : (cfg.Backup ? cfg.Backup->Host : "");
  o.Root = trimRoot(cfg.Backup ? cfg.Backup->Dir : "");
  o.MirrorDir = *mirror;
  o.Cwd = *cwd;
  o.Device = *device;
  // One limit of ten minutes covers the reading of the indexes and of the copy together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(10));
  auto r = Restore(ctx, o, ids[0]);
  cancel();
  if (!r) {
    err << "sessions restore: " << term::Visible(r.error().Message()) << "\n";
    return 1;
  }
  if (*json) {
    out << base::MarshalIndent(ToJSON(*r)) << "\n";
    return 0;
  }
  // The id, device, branch and task are what the mirror's index and the
  // conversation say, written on another machine: shown, never obeyed.
  std::string text = fmt::format("{}: {} session {} from {}\n  -> {}\n", r->Already ? "already in place" : "restored",
                                 r->entry.Agent, r->entry.ID, r->entry.Device, r->Dest);
  if (!r->entry.Branch.empty() || !r->entry.Task.empty()) text += fmt::format("  branch {} {}\n", r->entry.Branch, r->entry.Task);
  text += "continue with:\n  " + r->Resume + "\n";
  out << term::Visible(text);
  return 0;
}

}  // namespace qvl::transcripts
