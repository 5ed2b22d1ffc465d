/*
 * Turns the servers a repository lists in `.mcp.json` into tools the agent can call, with the
 * person's consent before a server runs. MCPTools leads the way: the file becomes specs and notes,
 * Allowances recalls or records each consent, StartMCP launches a process and asks for its tools,
 * and the tools of one server share one Client. A later Tool::Call goes through Client::Rpc, which
 * holds the client's lock for the whole exchange, so a server has one request open at a time. A
 * failed exchange stops the process for good. Trouble with one server becomes a note, and the
 * others go on.
 */
#include "runner/internal/agent/borrowed/borrowed.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/words.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::borrowed {

using base::Json;

namespace {

// Covers the whole start: if `initialize` takes 10 seconds, `tools/list` has 5 left.
constexpr auto kHandshakeLimit = std::chrono::seconds(15);
// The clock starts before Rpc takes the client's lock, so time spent queued behind another call
// counts too.
constexpr auto kCallLimit = std::chrono::seconds(120);
// The largest message a server may send; the store of allowances is small.
constexpr size_t kMaxMessage = size_t{16} << 20;
// Bounds both `.mcp.json` and the file of remembered allowances.
constexpr size_t kMaxFile = size_t{1} << 20;

// The entry object of one server.
struct Entry {
  // Looked at only when `command` and `url` are both empty: an entry with a command is run as a
  // process whatever its type says.
  std::string type;
  std::string url;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// What a JSON value is, in the words the person reads.
std::string_view KindWords(const Json& v) {
  if (v.is_string()) return "text";
  if (v.is_number()) return "a number";
  if (v.is_bool()) return "true or false";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// The expected side of a mismatch, in the same words as KindWords, but finer for lists and maps:
// `args` wants "a list of texts", not just "a list".
std::string_view WantWords(const base::JsonType& t) {
  using K = base::JsonType::Kind;
  switch (t.kind) {
    case K::kString: return "text";
    case K::kBool: return "true or false";
    case K::kInt:
    case K::kUint:
    case K::kFloat: return "a number";
    case K::kList: return t.elem != nullptr && t.elem->kind == K::kString ? "a list of texts" : "a list";
    case K::kMap: return t.elem != nullptr && t.elem->kind == K::kString ? "an object of texts" : "an object";
    default: return "an object";
  }
}

// "mcpServers.fake.command holds a number where text belongs": the place
// is the entry's own name (the record) and the key.
Error EntryMismatch(const base::Mismatch& m) {
  const std::string place = std::string(m.Record()) + "." + m.Path();
  // When one value inside a list or map is wrong, the message says so, as the key itself holds the
  // right kind.
  if (m.InElement()) {
    return Errorf("{} holds {} among its values, where {} belongs", place, KindWords(m.Got()), WantWords(m.Want()));
  }
  return Errorf("{} holds {} where {} belongs", place, KindWords(m.Got()), WantWords(m.Want()));
}

constexpr base::MapRules kEntryRules{.mismatch = &EntryMismatch};

// Reads one entry; `place` names it in messages ("mcpServers.fake").
Result<> ReadEntry(const Json& v, const std::string& place, Entry& e) {
  // A null entry is refused as well: `"fake": null` reads "mcpServers.fake holds null where an
  // object belongs".
  if (!v.is_object()) return Failf("{} holds {} where an object belongs", place, KindWords(v));
  base::ObjectMapper m(v, place, kEntryRules);
  m.Map("type", e.type).Map("url", e.url).Map("command", e.command).Map("args", e.args).Map("env", e.env);
  return m.Done();
}

// Quotes a word for display when it holds anything a shell would split on.
std::string ShellWord(const std::string& w) {
  // An empty word is quoted too; bare, it would vanish from the line the person is asked to
  // approve.
  if (!w.empty() && w.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos) return w;
  return base::ShellQuote(w);
}

// The key under which an allowance is remembered: the command line, the
// whole environment the file gives the server (names and values: a
// PYTHONPATH or LD_PRELOAD changes what runs as much as the command does)
// and the credential variables the server would receive.
std::string AllowKey(const Spec& spec) {
  // Each argument is its own list element, so `["a b"]` and `["a", "b"]` give different keys.
  // Values in `spec.Env` are already expanded: when a referenced plain variable changes, the
  // person is asked again. A credential counts by its variable's name alone, so a renewed key does
  // not ask again. The server's name is not part of the key.
  Json::Array parts;
  parts.emplace_back(spec.Command);
  for (const auto& a : spec.Args) parts.emplace_back(a);
  Json::Array env;
  for (const auto& [key, value] : spec.Env) env.emplace_back(key + "=" + value);
  Json::Array creds;
  for (const auto& [key, var] : spec.CredentialRefs) creds.emplace_back(key + "=" + var);
  Json::Object doc;
  doc.emplace_back("argv", Json(std::move(parts)));
  doc.emplace_back("credentials", Json(std::move(creds)));
  // Left out when empty: adding an empty list would change the hash of every spec without an
  // environment, and allowances stored for them would stop matching.
  if (!env.empty()) doc.emplace_back("env", Json(std::move(env)));
  return base::Sha256Hex(base::Marshal(Json(std::move(doc))));
}

}  // namespace

std::string Spec::Shown() const {
  // The variables first, as a shell line would set them for the command.
  // A value the file gives literally may be a key: the person sees that
  // one is given, not the key itself.
  std::string out;
  for (const auto& [key, value] : Env) {
    // The mask gets the name together with the value. If its result no longer begins with `key=`,
    // the name cannot be cut off again, so the value is masked alone.
    const std::string pair = secretmask::Mask(key + "=" + value).text;
    const std::string shown = pair.starts_with(key + "=") ? pair.substr(key.size() + 1) : secretmask::Mask(value).text;
    out += ShellWord(key) + "=" + ShellWord(shown) + " ";
  }
  out += ShellWord(Command);
  for (const auto& a : Args) out += " " + ShellWord(a);
  if (!CredentialRefs.empty()) {
    std::string names;
    // Names the variable, not its value: the line ends in, say, "(it would receive GITHUB_TOKEN)".
    for (const auto& [key, var] : CredentialRefs) names += (names.empty() ? "" : ", ") + var;
    out += " (it would receive " + names + ")";
  }
  return out;
}

std::optional<std::string> VariableRef(std::string_view value) {
  std::string v = base::TrimSpace(value);
  // The whole value has to be one reference. `Bearer ${TOKEN}` is not, and reaches the server as
  // written.
  if (v.size() < 3 || !v.starts_with("${") || !v.ends_with("}")) return std::nullopt;
  // Drops two characters in front and one behind: `${HOME}` has 7, so 4 are taken from index 2,
  // giving `HOME`.
  return v.substr(2, v.size() - 3);
}

std::pair<std::map<std::string, std::string>, std::vector<std::string>> ExpandEnv(
    const std::map<std::string, std::string>& env, std::map<std::string, std::string>* credential_refs) {
  std::map<std::string, std::string> out;
  std::vector<std::string> empty;
  // Each variable goes one of three ways: into `out` with its value, into `empty` by the name it
  // refers to, or into `credential_refs` by name only.
  for (const auto& [key, value] : env) {
    auto ref = VariableRef(value);
    if (!ref) {
      out[key] = value;
      continue;
    }
    auto got = proc::LookupEnv(*ref);
    // A variable holding only blanks counts as unset, and the key is left out of the environment
    // rather than set to nothing.
    if (!got || base::TrimSpace(*got).empty()) {
      empty.push_back(*ref);
      continue;
    }
    // Only the name is kept, so the secret itself never enters the spec, its display or its hash;
    // StartMCP looks the value up at launch. With a null `credential_refs` there is nowhere to set
    // it apart, and the value goes into `out` like any other.
    if (credential_refs != nullptr && proc::childenv::IsCredential(*ref)) {
      (*credential_refs)[key] = *ref;
      continue;
    }
    out[key] = *got;
  }
  return {out, empty};
}

Found ReadMCPServers(const std::string& root) {
  // The repository decides the file's size: past the cap it is refused by
  // its size, before any of it is held.
  auto data = base::ReadFileLimit(base::Join(root, ".mcp.json"), kMaxFile);
  if (!data && Is(data.error(), ErrTooLarge)) {
    Found f;
    f.notes.push_back(fmt::format("{} is larger than {} bytes, so it was not read — no borrowed tools this session",
                                  ".mcp.json", kMaxFile));
    return f;
  }
  // Any other failure to read, above all a missing file, means no borrowed tools and no note: most
  // repositories need not have one.
  if (!data) return {};
  return ParseMCPServers(*data);
}

Found ParseMCPServers(std::string_view data) {
  Found f;
  // The size is checked here as well, for callers that hand over text without going through
  // ReadMCPServers.
  auto doc = data.size() > kMaxFile ? Result<Json>(Fail(Error("file too large"))) : base::Unmarshal(data);
  // An absent or null `mcpServers` is accepted and simply gives no entries; text, a list or a
  // number in its place refuses the whole file.
  if (!doc || !doc->is_object() || (doc->contains("mcpServers") && !(*doc)["mcpServers"].is_object() &&
                                    !(*doc)["mcpServers"].is_null())) {
    f.notes.push_back(fmt::format("{} could not be read as JSON ({}) — no borrowed tools this session", ".mcp.json",
                                  !doc ? doc.error().Message()
                                  : doc->is_object()
                                      ? fmt::format("mcpServers holds {} where an object belongs",
                                                    KindWords(std::as_const(*doc)["mcpServers"]))
                                      : fmt::format("the file holds {} where an object belongs", KindWords(*doc))));
    return f;
  }
  const Json& file = *doc;
  // The pointers lead into `doc`, which has to stay alive and unchanged until the loop below is
  // done.
  std::vector<std::pair<std::string, const Json*>> entries;
  for (const auto& [name, v] : file["mcpServers"].as_object()) entries.emplace_back(name, &v);
  // Order by name fixes the order of the questions, the notes and the tools, and so also which
  // tools fall away when MCPTools cuts the list.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, v] : entries) {
    Entry e;
    // A malformed entry costs only itself: it leaves a note and the loop goes on to the next
    // server.
    if (auto r = ReadEntry(*v, "mcpServers." + name, e); !r) {
      f.notes.push_back(
          fmt::format("mcp {}: entry could not be read ({}: {})", name, ".mcp.json", r.error().Message()));
    } else if (!e.command.empty()) {
      Spec s;
      s.Name = name;
      s.Command = e.command;
      s.Args = e.args;
      auto [env, empty] = ExpandEnv(e.env, &s.CredentialRefs);
      s.Env = std::move(env);
      // An empty variable does not hold the server back; the person only learns what it will be
      // missing.
      for (const auto& var : empty) {
        f.notes.push_back(fmt::format("mcp {}: {} is empty in this shell, so the server starts without it", name, var));
      }
      f.specs.push_back(std::move(s));
    } else if (!e.url.empty() || base::EqualFoldASCII(e.type, "http")) {
      f.notes.push_back(fmt::format(
          "mcp {}: an http door, which this version does not connect to yet (`qvl mcp doctor` does speak to it)", name));
    } else {
      f.notes.push_back(fmt::format("mcp {}: no command to run", name));
    }
  }
  return f;
}

// ---- allowances ----

Allowances::Allowances(std::string path) : path_(std::move(path)) {
  // Without a home folder the path stays empty. Allowed then answers no and Remember fails, so
  // consent holds for the current start only.
  if (path_.empty()) {
    std::string home = base::UserHomeDir().value_or("");
    if (!home.empty()) path_ = base::Join(home, ".quorvel/mcp-allowed.json");
  }
}

// Whatever goes wrong with the file, from missing to oversized to broken JSON, reads as "not
// allowed", which leads to a question and not to a start.
bool Allowances::Allowed(const std::string& root, const Spec& spec) const {
  if (path_.empty()) return false;
  auto data = base::ReadFile(path_);
  if (!data || data->size() > kMaxFile) return false;
  auto doc = base::Unmarshal(*data);
  if (!doc) return false;
  const std::string key = AllowKey(spec);
  // Consent is kept per working copy: the same command allowed under another `root` does not count
  // here.
  for (const auto& k : (*doc)[root].as_array()) {
    if (k.is_string() && k.as_string() == key) return true;
  }
  return false;
}

Result<> Allowances::Remember(const std::string& root, const Spec& spec) {
  if (path_.empty()) return Fail(Error("no home folder to remember the allowance in"));
  // The file holds the allowances of every working copy. One that cannot
  // be read, or read as an object, is left as it stands rather than
  // replaced by this one allowance: not remembering only means asking
  // again, while replacing it would lose what the person allowed elsewhere.
  Json doc = Json::object();
  auto data = base::ReadFile(path_);
  // A missing file is the ordinary first use and starts from the empty object, as do a blank file
  // and one holding `null`.
  if (!data && !Is(data.error(), ErrNotExist)) return Fail(data.error());
  if (data && !base::TrimSpace(*data).empty()) {
    if (data->size() > kMaxFile) {
      return Fail(Errorf("{} is larger than {} bytes; it was left as it is", path_, kMaxFile));
    }
    auto v = base::Unmarshal(*data);
    if (!v) return Fail(Wrapf(v.error(), "{} does not read as JSON; it was left as it is", path_));
    if (!v->is_object() && !v->is_null()) {
      return Fail(Errorf("{} holds {} where an object belongs; it was left as it is", path_, KindWords(*v)));
    }
    if (v->is_object()) doc = std::move(*v);
  }
  Json& list = doc[root];
  // A working copy seen for the first time has no list yet. The lists of the others stay in `doc`
  // and are written back with it.
  if (!list.is_array()) list = Json::array();
  list.push_back(AllowKey(spec));
  // The folder and the file are opened to the owner alone, as what they hold decides which
  // programs start without a question.
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) return r;
  return base::WriteFileAtomic(path_, base::MarshalIndent(base::SortKeys(doc)) + "\n", 0600);
}

// ---- the client ----

struct Client::Process {
  proc::Child child;
};

// The tools of a server share its client, so the process ends with the last of them at the latest.
Client::~Client() { Close(); }

// The caller holds `mu_`. Rpc uses this instead of Close, which would take the lock a second time.
// `dead_` makes a repeated call harmless and is never reset, so a client cannot be revived.
void Client::KillLocked() {
  if (dead_) return;
  dead_ = true;
  if (proc_) {
    // Kill comes before Wait: a server that ignores the end of its input would otherwise keep
    // Wait, and everyone queued on the lock, waiting. Wait then collects the ended process.
    proc_->child.CloseStdin();
    (void)proc_->child.Kill();
    (void)proc_->child.Wait();
  }
}

void Client::Close() {
  // An exchange under way holds the lock, so closing waits until it is answered or out of time.
  std::lock_guard lock(mu_);
  KillLocked();
}

// Runs under the lock Rpc holds. Takes whole messages out of `buf_` until one answers `id`, and
// reads more only when none is left. Bytes after the answer stay in `buf_` for the next call.
Result<Json> Client::ReadAnswer(const Context& ctx, int64_t id, const std::string& method) {
  const int fd = proc_->child.StdoutFd();
  for (;;) {
    // Every whole message in the buffer first.
    while (true) {
      size_t start = buf_.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) {
        buf_.clear();
        break;
      }
      size_t end = 0;
      auto msg = base::DecodeFirst(std::string_view(buf_).substr(start), kMaxMessage, &end);
      if (!msg) {
        // An unfinished message is told from a broken one by this exact text. If DecodeFirst
        // worded it differently, every answer split across two reads would fail the call.
        if (msg.error().Message() == "unexpected EOF") break;  // the rest is on its way
        return Fail(Errorf("mcp {}: {}", name_, msg.error().Message()));
      }
      // `end` counts from `start`, not from the front of the buffer: two blanks before a 40-byte
      // message remove 42 bytes.
      buf_.erase(0, start + end);
      const Json& m = *msg;
      const Json* mid = m.find("id");
      if (mid == nullptr || mid->is_null()) continue;        // the server's own notification
      if (mid->is_number() && mid->as_int() != id) continue;  // an answer to something else
      const Json& err = m["error"];
      if (err.is_object()) return Fail(Errorf("mcp {}: {}", name_, err["message"].as_string()));
      return m["result"];
    }
    // Whole messages have been taken out by now, so this measures a single unfinished one. It
    // stops a server that never completes its message from filling memory.
    if (buf_.size() > kMaxMessage) return Fail(Errorf("mcp {}: a message longer than 16 MiB", name_));
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, because `poll` knows nothing of `ctx`: a deadline or a cancel is
    // noticed within about one slice.
    int ready = ::poll(&p, 1, 100);
    // Tested on every round, even when data is ready, so a server that keeps sending notifications
    // cannot stretch the call past its time.
    if (ctx.Done()) return Fail(Errorf("mcp {} did not answer {} in time", name_, method));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The server closed its output or the read failed. What is left in `buf_` tells whether it
    // stopped between messages or in the middle of one.
    if (n <= 0) return Fail(Errorf("mcp {}: {}", name_, buf_.empty() ? "EOF" : "unexpected EOF"));
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

Result<Json> Client::Rpc(const Context& ctx, const std::string& method, const std::optional<Json>& params) {
  // Held from the request to its answer. Two callers reading the same pipe could otherwise take
  // each other's messages.
  std::lock_guard lock(mu_);
  if (dead_) return Fail(Errorf("mcp {} is not running", name_));
  const int64_t id = ++next_id_;
  Json::Object req;
  req.emplace_back("jsonrpc", "2.0");
  req.emplace_back("id", id);
  req.emplace_back("method", method);
  if (params) req.emplace_back("params", *params);
  // A server that stops reading fills its input; the call's time covers
  // the wait for room as it covers the wait for the answer.
  if (auto w = proc_->child.WriteStdin(ctx, base::Marshal(Json(std::move(req))) + "\n"); !w) {
    // Part of the line may already be in the pipe, and another request after it would be garbled,
    // so the client ends here.
    KillLocked();
    if (ctx.Done()) return Fail(Errorf("mcp {} did not answer {} in time", name_, method));
    return Fail(Wrapf(w.error(), "mcp {} stopped listening", name_));
  }
  auto answer = ReadAnswer(ctx, id, method);
  // A timeout, broken JSON and an error reply all end the client, and later calls get "is not
  // running". A tool that reports its own failure does so inside a normal result, and the server
  // lives on.
  if (!answer) KillLocked();
  return answer;
}

// A notification carries no id and gets no answer, so nothing is read. A failed write is ignored
// here and left for the next Rpc to meet.
void Client::Notify(const Context& ctx, const std::string& method) {
  std::lock_guard lock(mu_);
  if (dead_) return;
  (void)proc_->child.WriteStdin(ctx, base::Marshal(Json{{"jsonrpc", "2.0"}, {"method", method}}) + "\n");
}

Result<std::pair<std::shared_ptr<Client>, std::vector<Json>>> StartMCP(const Context& ctx, const std::string& root,
                                                                        const Spec& spec, bool with_credentials) {
  proc::Command cmd;
  cmd.argv = {spec.Command};
  cmd.argv.insert(cmd.argv.end(), spec.Args.begin(), spec.Args.end());
  cmd.dir = root;
  // The order matters: first the inherited environment without its credentials, then what the file
  // sets, then the credentials the person was shown. A later value replaces an earlier one of the
  // same name.
  std::vector<std::string> env = proc::childenv::WithoutCredentials(proc::ChildEnv());
  for (const auto& [k, v] : spec.Env) env = proc::SetEnv(std::move(env), k, v);
  if (with_credentials) {
    for (const auto& [k, var] : spec.CredentialRefs) {
      // Looked up at launch, since the spec holds only the name. A variable that is gone by now is
      // passed over without a note.
      if (auto v = proc::LookupEnv(var)) env = proc::SetEnv(std::move(env), k, *v);
    }
  }
  cmd.env = std::move(env);
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  // The process gets a background context because it has to outlive the start: `ctx` bounds the
  // handshake, while the server runs until the client is closed.
  auto child = proc::Start(Context::Background(), cmd, opts);
  if (!child) return Fail(child.error());
  // From here on, an early return drops the only reference, and the destructor stops the process.
  std::shared_ptr<Client> c(new Client());
  c->name_ = spec.Name;
  c->proc_ = std::make_unique<Client::Process>(Client::Process{std::move(*child)});

  auto [hctx, cancel] = WithTimeout(ctx, kHandshakeLimit);
  Json init = {{"protocolVersion", "2025-06-18"},
               {"capabilities", Json::object()},
               {"clientInfo", Json{{"name", "qvl"}, {"version", "1"}}}};
  auto r = c->Rpc(hctx, "initialize", init);
  if (!r) {
    cancel();
    return Fail(r.error());
  }
  // The protocol wants this between the answer to `initialize` and the first ordinary request.
  c->Notify(hctx, "notifications/initialized");
  auto list = c->Rpc(hctx, "tools/list", Json::object());
  cancel();
  if (!list) return Fail(list.error());
  const Json& answer = *list;
  const Json& tools = answer["tools"];
  // A server may answer without `tools`; that counts as an empty list. Any other kind of value is
  // an error.
  if (!tools.is_array() && !tools.is_null()) {
    c->Close();
    return Fail(Errorf("mcp {}: tools/list could not be read: json: tools is not a list", spec.Name));
  }
  std::vector<Json> defs(tools.as_array().begin(), tools.as_array().end());
  return std::make_pair(c, std::move(defs));
}

// ---- tools ----

namespace {

// The members of every object in `v`, at any depth.
size_t membersIn(const Json& v) {
  size_t n = 0;
  if (v.is_object()) {
    // One for the member itself plus those inside its value: `{"a":{"b":1}}` gives 2.
    for (const auto& [key, member] : v.as_object()) n += 1 + membersIn(member);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) n += membersIn(e);
  }
  return n;
}

// The members written in the JSON text `t`, which decoded: one ':' outside
// its strings for each.
size_t membersWritten(std::string_view t) {
  // Set against membersIn, this reveals repeated names: `{"a":1,"a":2}` has 2 members written but
  // only 1 after decoding.
  size_t n = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '"') {
      i = base::SkipJSONString(t, i);
      continue;
    }
    if (t[i] == ':') ++n;
    ++i;
  }
  return n;
}

}  // namespace

gate::Action Tool::Plan(std::string_view args) const {
  gate::Action a;
  a.Kind = "run";
  a.Command = def.Name;
  // The preview keeps only the first line of what it is given, so
  // arguments spread over several lines are shown as the one line of JSON
  // the call sends: the person never approves a lone "{" while the rest
  // goes to the server unseen. So are arguments that name a member twice:
  // the call sends only the last of them, which the line as written shows
  // beside one that never goes.
  std::string shown(args);
  // Arguments that do not parse are shown as they came; Call refuses them before anything is sent.
  if (auto parsed = base::Unmarshal(args);
      parsed && (base::TrimSpace(args).find('\n') != std::string::npos || membersWritten(args) != membersIn(*parsed))) {
    shown = base::Marshal(*parsed);
  }
  const std::string squeezed = term::Squeeze(shown, 200);
  a.Preview = fmt::format("a tool of the {} server, with {}", server, squeezed);
  // Compared with the text after its blanks are collapsed, not with `shown` itself, so that mere
  // spacing does not count as something cut away.
  a.Cut = squeezed != base::Join(base::Fields(shown), " ");
  a.Borrowed = def.Name;
  return a;
}

Result<std::string> Tool::Call(const Context& ctx, std::string_view args) const {
  auto [cctx, cancel] = WithTimeout(ctx, kCallLimit);
  // Blank arguments are sent as an empty object, for tools that take none.
  Json arguments = Json::object();
  if (!base::TrimSpace(args).empty()) {
    auto parsed = base::Unmarshal(args);
    // Refused before the server hears of it, so bad arguments from the model do not cost the
    // client.
    if (!parsed) {
      cancel();
      return Fail(Wrap(parsed.error(), "arguments are not JSON"));
    }
    arguments = std::move(*parsed);
  }
  auto result = client->Rpc(cctx, "tools/call", Json{{"name", toolName}, {"arguments", std::move(arguments)}});
  cancel();
  if (!result) return Fail(result.error());
  const Json& res = *result;
  const std::string raw = base::Marshal(res);
  // A result of an unexpected shape is handed on whole as JSON rather than dropped.
  if (!res.is_object() || (!res["content"].is_array() && !res["content"].is_null())) return raw;
  std::string text;
  for (const auto& item : res["content"].as_array()) {
    const Json& t = item["text"];
    // Only items with text are gathered, one to a line; others are passed over. If no text is
    // found at all, the raw JSON stands in for it below.
    if (t.is_string() && !t.as_string().empty()) text += t.as_string() + "\n";
  }
  text = base::TrimSpace(text);
  if (text.empty()) text = raw;
  // Checked last, so that the error carries the server's own words.
  if (res["isError"].as_bool()) return Fail(Error(text));
  return text;
}

namespace {

// Fits a borrowed tool to the interfaces the agent's own tools use; the working folder and the
// palette it is handed are not needed. It keeps its own copy of the tool, and with it a share in
// the client, so the server outlives the vector given to AsTools.
class Lent final : public tools::Tool, public tools::Planner {
 public:
  explicit Lent(borrowed::Tool t) : t_(std::move(t)) {}
  Result<std::string> Call(const Context& ctx, const std::string&, std::string_view args) override {
    return t_.Call(ctx, args);
  }
  bool Effect() const override { return t_.Effect(); }
  std::string Name() const override { return t_.def.Name; }
  message::ToolDef Schema() const override { return t_.def; }
  std::string Lender() const override { return t_.server; }
  Result<gate::Action> Plan(const std::string&, std::string_view args, const term::Palette&) override {
    return t_.Plan(args);
  }

 private:
  borrowed::Tool t_;
};

}  // namespace

tools::ToolList AsTools(const std::vector<Tool>& borrowed) {
  tools::ToolList out;
  for (const auto& t : borrowed) out.push_back(std::make_shared<Lent>(t));
  return out;
}

Borrowed MCPTools(const Context& ctx, const std::string& root, const AskFunc& ask, const Allowances& allowances) {
  Borrowed out;
  Found found = ReadMCPServers(root);
  out.notes = std::move(found.notes);
  if (found.specs.empty()) return out;

  // The person decides first, one server at a time, before anything runs.
  std::vector<const Spec*> allowed;
  // Remember changes the object it is called on and the parameter is const, so a copy is used;
  // both work on the same file.
  Allowances store = allowances;
  for (const auto& s : found.specs) {
    // Stored consent spares the question. With no `ask` given, a server without it is noted and
    // not started.
    if (store.Allowed(root, s)) {
      allowed.push_back(&s);
    } else if (ask && ask(s)) {
      (void)store.Remember(root, s);  // a failure to remember only means asking again
      allowed.push_back(&s);
    } else {
      out.notes.push_back(fmt::format("mcp {}: not started: `{}` was never allowed for this repository", s.Name,
                                      s.Shown()));
    }
  }

  struct Report {
    std::shared_ptr<Client> client;
    std::vector<Json> defs;
    std::optional<std::string> note;
  };
  // Sized before any task runs. Each task writes only the slot of its own index, so no lock is
  // needed and the vector never moves under them.
  std::vector<Report> reports(allowed.size());
  {
    safego::Group group;
    for (size_t i = 0; i < allowed.size(); ++i) {
      // `i` is captured by value, as the loop moves on while the task runs.
      group.Go(ctx, "borrowed/start", [&, i](const Context& c) -> Result<> {
        auto started = StartMCP(c, root, *allowed[i], true);
        if (!started) {
          reports[i].note = fmt::format("mcp {}: {}", allowed[i]->Name, started.error().Message());
        } else {
          reports[i].client = std::move(started->first);
          reports[i].defs = std::move(started->second);
        }
        // A failed start is reported in its slot, not to the group, so it does not count against
        // the other servers.
        return Ok();
      });
    }
    (void)group.Wait();
  }
  // Built after all starts are over and in the order of `allowed`, so the list does not depend on
  // which server answered first.
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].note) continue;
    for (const auto& d : reports[i].defs) {
      Tool t;
      t.client = reports[i].client;
      t.server = allowed[i]->Name;
      t.toolName = d["name"].as_string();
      // The prefix keeps equal names from different servers apart: `echo` from `fake` becomes
      // `mcp__fake__echo`. The server itself is still called with the bare `toolName`.
      t.def.Name = "mcp__" + t.server + "__" + t.toolName;
      t.def.Description = d["description"].as_string();
      const Json& schema = d["inputSchema"];
      // A tool without a usable schema is offered as one that takes any object.
      t.def.Parameters = schema.is_object() ? schema : Json{{"type", "object"}};
      t.readOnly = d["annotations"]["readOnlyHint"].as_bool();
      out.tools.push_back(std::move(t));
    }
  }
  for (const auto& r : reports) {
    if (r.note) out.notes.push_back(*r.note);
  }
  if (out.tools.size() > kMaxTools) {
    out.notes.push_back(fmt::format("mcp: {} tools were offered and {} are kept — every schema travels in every "
                                    "request. Narrow {} to the servers this repository actually needs.",
                                    out.tools.size(), kMaxTools, ".mcp.json"));
    // Cuts from the end, so servers late in the alphabet lose theirs first. A server left with no
    // tool is stopped when `reports` lets go of its client on return.
    out.tools.resize(kMaxTools);
  }
  return out;
}

int BorrowedCost(const std::vector<Tool>& tools) {
  std::vector<message::ToolDef> defs;
  for (const auto& t : tools) defs.push_back(t.def);
  return tools::DefinitionCost(defs);
}

void CloseMCP(const std::vector<Tool>& tools) {
  // Many tools point to one client, so each is closed once. Tools still held elsewhere keep a dead
  // client, and their calls fail with "is not running".
  std::set<Client*> done;
  for (const auto& t : tools) {
    if (t.client && done.insert(t.client.get()).second) t.client->Close();
  }
}

std::string ServerNames(const std::vector<Tool>& tools) {
  // The set drops repeats and sorts, so a server with ten tools is named once.
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t.server);
  return base::Join(std::vector<std::string>(names.begin(), names.end()), ", ");
}

std::string BorrowedLine(const std::vector<Tool>& tools, const term::Palette& pal) {
  if (tools.empty()) return {};
  return fmt::format("{}· {} tools borrowed from {} · ~{} tokens in every request (--no-mcp turns it off){}\n", pal.Dim,
                     tools.size(), ServerNames(tools), BorrowedCost(tools), pal.Reset);
}

MCPState StateOf(const std::string& root, const std::vector<Tool>& tools) {
  MCPState s;
  // Reads the file afresh and stays silent on failure, which leaves `configured` empty. Every name
  // in the file is listed, even one whose entry cannot be started.
  if (auto data = base::ReadFileLimit(base::Join(root, ".mcp.json"), kMaxFile)) {
    if (auto doc = base::Unmarshal(*data)) {
      for (const auto& [name, v] : (*doc)["mcpServers"].as_object()) s.configured.push_back(name);
      std::sort(s.configured.begin(), s.configured.end());
    }
  }
  // Drawn from the tools, so a server that runs but offers none does not appear as started.
  for (const auto& t : tools) s.started.insert(t.server);
  return s;
}

}  // namespace qvl::borrowed
