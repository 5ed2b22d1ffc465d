/*
 * Runs language servers as child processes and speaks framed JSON-RPC with them over their
 * standard input and output. A call registers a pending entry under its id, writes a frame and
 * waits; one reader thread per client cuts the server's output into messages, answers the server's
 * own requests and completes the entry with the matching id. A table maps a language to its
 * program, from which the command, its environment and its private temporary folder are prepared.
 * On top of that a pool keeps one started connection per root and language, and closes those not
 * asked for lately.
 */
#include "runner/internal/codemap/lspclient/lspclient.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/sigpipe.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::lspclient {
namespace {

// Bounds the whole header of one message, not a single line, so a stream that never ends its
// header cannot grow the buffer without end.
constexpr size_t kMaxHeader = 8 * 1024;
// The longest a new server may take to answer "initialize" in StartLanguageServer.
constexpr auto kGreeting = std::chrono::seconds(60);

// One call waiting for its answer. The caller and the map in Client::State share it, so it
// outlives a caller that gives up while the reader is finishing it.
struct Pending {
  std::string method;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Json result;
  std::optional<Error> err;

  void Finish(base::Json r, std::optional<Error> e) {
    {
      std::lock_guard lock(mu);
      // The first outcome stands: a later one must not change a result the caller may already be
      // taking.
      if (done) return;
      done = true;
      result = std::move(r);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

}  // namespace

// ---- framing ----

std::string Frame(std::string_view body) {
  // The length counts bytes of the body, not characters: "{}" becomes "Content-Length: 2", a blank
  // line and the two bytes.
  return fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body);
}

// Hands over each message that `bytes` completes and keeps the unfinished rest for the next call.
// False means either that the stream is malformed or that `each` refused a message; in both cases
// the caller has to stop feeding.
bool FrameReader::FeedEach(std::string_view bytes, const std::function<bool(const std::string&)>& each) {
  Feed(bytes);
  while (true) {
    auto next = Next();
    if (!next) return false;
    if (!*next) return true;
    if (!each(**next)) return false;
  }
}

// Needs a non-blocking descriptor: only a write that reports a full pipe gets to the checks of
// `ctx` and `alive`. Both are looked at again at least about every `poll`, which bounds how late a
// cancelled write returns.
Result<> WriteAll(int fd, std::string_view data, const Context& ctx, std::chrono::milliseconds poll,
                  const std::function<bool()>& alive) {
  // A server that died leaves a pipe without a reader: the write fails,
  // the process goes on.
  proc::SigpipeGuard no_sigpipe;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // A pipe may take only part of the data; the loop goes on with what is left.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ctx.Done()) return Fail(*ctx.Err());
      if (alive && !alive()) return Fail(Error(ErrExited));
      // Waits for room in the pipe instead of spinning. The result is not needed, since the next
      // write tells what happened.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(poll.count()));
      continue;
    }
    // Any other failure, a broken pipe above all, is reported as the server having exited.
    return Fail(Error(ErrExited));
  }
  return Ok();
}

// Has three outcomes: a message, an empty optional when more bytes are needed, or an error. An
// error does not move `pos_`, so the same bytes fail again on the next call and the stream cannot
// be resumed.
Result<std::optional<std::string>> FrameReader::Next() {
  // Drops consumed bytes only once they make up about half of the buffer, so many small messages
  // in one chunk do not each shift the rest. This comes before `all` is taken, because erasing
  // would move the bytes under that view.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::string_view all = std::string_view(buf_).substr(pos_);
  std::optional<size_t> length;
  size_t at = 0;
  while (true) {
    const size_t nl = all.find('\n', at);
    // `nl` is counted from the start of the message, so many short header lines reach the limit
    // just as one long line does.
    if (nl == std::string_view::npos || nl > kMaxHeader) {
      if (all.size() > kMaxHeader) return Failf("language server header longer than {} bytes", kMaxHeader);
      // The header is still incomplete. Nothing is consumed, and the next call parses it again
      // from its start.
      return std::optional<std::string>();
    }
    std::string_view line = all.substr(at, nl - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    at = nl + 1;
    // The blank line ends the header, and `at` now points at the first byte of the body.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // Lines without a colon and other headers, such as Content-Type, are skipped rather than
    // refused.
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "Content-Length")) continue;
    const std::string_view value = line.substr(colon + 1);
    auto n = base::ParseInt(base::TrimSpace(value), 10, 64);
    if (!n || *n < 0) return Failf("invalid Content-Length {}", base::Quote(value));
    // When the header is repeated, the last value counts.
    length = static_cast<size_t>(*n);
  }
  if (!length) return Fail(Error("message without Content-Length"));
  // Checked before waiting for the body, so an announced length over the limit fails at once
  // instead of making the buffer collect it.
  if (*length > max_body_) return Failf("language server message of {} bytes is over the limit", *length);
  if (all.size() - at < *length) return std::optional<std::string>();
  std::string body(all.substr(at, *length));
  // Steps over header and body together: for "Content-Length: 2", a blank line and "{}", `at` is
  // 21 and `pos_` moves by 23, to the start of the next message.
  pos_ += at + *length;
  return std::optional<std::string>(std::move(body));
}

std::string RequestError::Error() const {
  if (!Message.empty()) return fmt::format("{}: {} (code {})", Method, Message, Code);
  return fmt::format("{}: language server returned error {}", Method, Code);
}

qvl::Error RequestError::AsError() const {
  // The text names the method and code, while the second argument lets callers tell a method the
  // server does not support from a request that failed.
  return qvl::Error(Error(), Unsupported() ? ErrUnsupported : ErrRequest);
}

// ---- the client ----

Result<> Conn::DidOpen(std::string_view uri, std::string_view language_id, std::string_view text) {
  base::Json doc = base::Json::object();
  doc["uri"] = uri;
  doc["languageId"] = language_id;
  // The first version of the document.
  doc["version"] = 1;
  doc["text"] = text;
  base::Json params = base::Json::object();
  params["textDocument"] = std::move(doc);
  return Notify("textDocument/didOpen", std::move(params));
}

// What the client and its reader thread work on. The thread holds a plain pointer to it, so it
// must be joined before any member goes away.
struct Client::State {
  explicit State(proc::Child c) : child(std::move(c)) {}
  ~State() {
    (void)child.Kill();
    // A killed server's output ends, which lets the reader leave its loop; joining without the
    // kill could wait for as long as the server runs.
    if (reader.joinable()) reader.join();
    RunCleanup();
  }
  // Called from both Close and the destructor. Swapping the function out under the lock makes it
  // run at most once, and it runs unlocked because it may take a while, as when it removes a
  // folder.
  void RunCleanup() {
    std::function<void()> c;
    {
      std::lock_guard lock(mu);
      c.swap(cleanup);
    }
    if (c) c();
  }

  proc::Child child;
  std::function<void()> cleanup;
  // Held for a whole frame, so that calls, notifications and the reader's replies do not mix their
  // bytes in the pipe.
  std::mutex write_mu;
  // Guards `pending`, `next_id` and `cleanup`. It is not held while a Pending is finished or
  // waited on.
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  int64_t next_id = 1;
  // Cleared when the server's output ends or Close begins; a write waiting on a full pipe watches
  // it.
  std::atomic<bool> alive{true};
  std::atomic<bool> closed{false};
  std::jthread reader;

  // Writes all of `data`, giving up when the context ends: a server that
  // stops reading must not hold the caller.
  Result<> Write(const Context& ctx, std::string_view data) {
    std::lock_guard lock(write_mu);
    int fd = child.StdinFd();
    if (fd < 0) return Fail(Error(ErrExited));
    return WriteAll(fd, data, ctx, std::chrono::milliseconds(20), [this] { return alive.load(); });
  }

  // Writes one message, giving up after `limit` whoever asked for it.
  Result<> WriteWithin(const base::Json& msg, std::chrono::seconds limit) {
    // Based on a context of its own, since replies and notifications have no caller's context to
    // end them.
    Context bg;
    auto [ctx, cancel] = WithTimeout(bg, limit);
    auto r = Write(ctx, Frame(base::Marshal(msg)));
    cancel();
    return r;
  }

  // Runs on the reader thread, which reads nothing meanwhile. The time limit matters when the
  // server is itself stuck writing output and takes no input: without it the two would wait on
  // each other. The id goes back as it came, since a server may use a string such as "s1".
  void Reply(const base::Json& id, base::Json result) {
    base::Json msg = base::Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["result"] = std::move(result);
    (void)WriteWithin(msg, std::chrono::seconds(5));
  }

  void Dispatch(const std::string& body) {
    auto msg = base::Unmarshal(body);
    if (!msg || !msg->is_object()) return;
    const base::Json& m = *msg;
    const base::Json& id = m["id"];
    const base::Json& method = m["method"];
    if (method.is_string()) {
      if (id.is_null()) return;  // a notification: logs, diagnostics, progress
      // A request of the server's own: answer so it never waits on us.
      if (method.as_string() == "workspace/configuration") {
        // The answer must hold one value per item asked for, in order. A request for three
        // settings gets three empty values, meaning nothing is configured.
        base::Json items = base::Json::array();
        for (size_t i = 0; i < m["params"]["items"].size(); ++i) items.as_array().push_back(base::Json());
        Reply(id, std::move(items));
      } else {
        // Other requests, such as a capability registration, get an empty result, which is enough
        // for the server to go on.
        Reply(id, base::Json());
      }
      return;
    }
    // Call hands out integer ids only, so a response with another kind of id cannot belong to a
    // call.
    if (!id.is_integer()) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id.as_int());
      // The caller gave up and removed its entry, or the id was answered before; the late answer
      // is dropped.
      if (it == pending.end()) return;
      p = it->second;
      pending.erase(it);
    }
    if (m["error"].is_object()) {
      RequestError re{.Method = p->method, .Code = m["error"]["code"].as_int(), .Message = m["error"]["message"].as_string()};
      p->Finish(base::Json(), re.AsError());
    } else {
      p->Finish(m["result"], std::nullopt);
    }
  }

  // The reader thread's body. Calls still waiting when it ends are failed here, so none of those
  // is left to run until its own context ends.
  void Read() {
    FrameReader frames;
    while (true) {
      auto chunk = child.ReadStdout(64 * 1024);
      if (!chunk) break;
      const bool framed = frames.FeedEach(*chunk, [this](const std::string& body) {
        Dispatch(body);
        return true;
      });
      if (!framed) {
        (void)child.Kill();  // a stream we cannot read: the server is done
        break;
      }
    }
    // Cleared before the entries are collected, so that new calls are turned away from here on.
    alive = false;
    std::map<int64_t, std::shared_ptr<Pending>> left;
    {
      std::lock_guard lock(mu);
      left.swap(pending);
    }
    // Finished outside `mu`, on a private copy of the map, so the two locks are not nested.
    for (auto& [_, p] : left) p->Finish(base::Json(), Error(ErrExited));
  }
};

Client::Client(std::shared_ptr<State> st) : st_(std::move(st)) {}

Client::~Client() { (void)Close(); }

// Shared by the client and the editor bridge. The caller owns the child and has to end it and wait
// for it.
Result<proc::Child> StartServerProcess(const Context& ctx, std::vector<std::string> argv, std::string dir,
                                       std::optional<std::vector<std::string>> env) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = std::move(dir);
  cmd.env = std::move(env);
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  // Nobody reads the server's error output; with a pipe there, a talkative server would fill it
  // and stall.
  opts.stderr_mode = proc::Stdio::kNull;
  return proc::Start(ctx, cmd, opts);
}

// Takes over `cleanup` whatever happens: it runs here when the process cannot be started,
// otherwise when the client closes. Callers must not run it themselves.
Result<std::shared_ptr<Client>> Client::Start(const Context& ctx, std::vector<std::string> argv, std::string dir,
                                              std::function<void()> cleanup,
                                              std::optional<std::vector<std::string>> env) {
  auto child = StartServerProcess(ctx, std::move(argv), std::move(dir), std::move(env));
  if (!child) {
    if (cleanup) cleanup();
    return Fail(child.error());
  }
  auto st = std::make_shared<State>(std::move(*child));
  st->cleanup = std::move(cleanup);
  int fd = st->child.StdinFd();
  // Without this a write to a full pipe would block inside the system call, and no context or
  // limit could end it. It has to be set before the reader starts, as the reader writes replies.
  if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  State* raw = st.get();
  // Captures a plain pointer: a shared one would let the thread keep its own state alive, and the
  // state's destructor would then not run while it reads.
  st->reader = std::jthread([raw] {
    (void)safego::Run(Context::Background(), "lsp/read", [raw](const Context&) -> Result<> {
      raw->Read();
      return Ok();
    });
  });
  return std::shared_ptr<Client>(new Client(std::move(st)));
}

Result<base::Json> Client::Call(const Context& ctx, std::string_view method, base::Json params) {
  if (!st_->alive) return Fail(Error(ErrExited));
  auto p = std::make_shared<Pending>();
  p->method = std::string(method);
  int64_t id = 0;
  {
    std::lock_guard lock(st_->mu);
    id = st_->next_id++;
    // Registered before the request is written, because the answer can reach the reader before the
    // write returns.
    st_->pending[id] = p;
  }
  base::Json msg = base::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  auto forget = [&] {
    std::lock_guard lock(st_->mu);
    st_->pending.erase(id);
  };
  if (auto w = st_->Write(ctx, Frame(base::Marshal(msg))); !w) {
    // A request that was not sent whole gets no answer, so its entry would stay in the map for the
    // life of the client.
    forget();
    return Fail(w.error());
  }
  std::unique_lock lock(p->mu);
  while (!p->done) {
    if (ctx.Done()) {
      // Lets go of the entry's lock before `forget` takes the state's, so this thread does not
      // hold both.
      lock.unlock();
      forget();
      return Fail(*ctx.Err());
    }
    // The context does not wake this condition variable, so the wait is cut into 10 ms steps to
    // notice its end; an answer wakes it at once.
    p->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (p->err) return Fail(*p->err);
  return std::move(p->result);
}

// Takes no context: it succeeds once the message is written, and the server sends no answer that
// could report a failure.
Result<> Client::Notify(std::string_view method, base::Json params) {
  if (!st_->alive) return Fail(Error(ErrExited));
  base::Json msg = base::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = std::move(params);
  return st_->WriteWithin(msg, std::chrono::seconds(10));
}

Result<> Client::Close() {
  // A second call returns at once, possibly while the first is still waiting for the server to go.
  if (st_->closed.exchange(true)) return Ok();
  // Set before asking for the write lock: a writer stuck on a full pipe holds that lock, sees the
  // flag within about 20 ms and releases it.
  st_->alive = false;
  {
    // Waiting calls end now; the write lock keeps a frame whole.
    std::lock_guard lock(st_->write_mu);
    st_->child.CloseStdin();
  }
  // The whole process group goes, whatever the server does at the end of
  // its input.
  (void)st_->child.Kill();
  // Ends once the killed server's output does, and fails the calls still waiting on the way. Close
  // must therefore not be called from the reader thread, which would join itself.
  if (st_->reader.joinable()) st_->reader.join();
  (void)st_->child.Wait();
  // Last, when the process is gone, so the server cannot write into the folder while it is being
  // removed.
  st_->RunCleanup();
  return Ok();
}

// Performs the greeting the protocol demands: "initialized" may follow only after "initialize" was
// answered, and other requests come after both.
Result<> Client::Initialize(const Context& ctx, const std::string& root) {
  const std::string uri = "file://" + root;
  auto no_dynamic = [] { return base::Json{{"dynamicRegistration", false}}; };
  base::Json td = base::Json::object();
  // Asks for symbols as a tree with children instead of a flat list.
  td["documentSymbol"] = base::Json{{"hierarchicalDocumentSymbolSupport", true}};
  td["callHierarchy"] = no_dynamic();
  td["references"] = no_dynamic();
  base::Json caps = base::Json::object();
  caps["textDocument"] = std::move(td);
  caps["workspace"] = base::Json{{"symbol", no_dynamic()}};
  base::Json folder = base::Json::object();
  folder["uri"] = uri;
  folder["name"] = base::Base(root);
  base::Json params = base::Json::object();
  params["processId"] = base::Json();
  params["rootUri"] = uri;
  params["capabilities"] = std::move(caps);
  params["workspaceFolders"] = base::Json::array({folder});
  if (auto r = Call(ctx, "initialize", std::move(params)); !r) return Fail(r.error());
  return Notify("initialized", base::Json::object());
}

bool Client::Alive() const { return st_->alive; }

// ---- the language table ----

namespace {

// The views point at string literals in the table, which live as long as the process.
struct Row {
  std::string_view lang;
  std::string_view program;
  std::vector<std::string> args;
  std::string_view hint;
};

// Never torn down: a server is started on a thread of its own, which the
// process may leave running as it exits after the last answer.
const std::vector<Row>& table() {
  // Language ids are written in lower case here, because ServerFor lowers what it is asked for
  // before comparing; an id with a capital letter would not be found.
  static const auto& kTable = *new std::vector<Row>{
      {"go", "gopls", {}, "go install golang.org/x/tools/gopls@latest"},
      {"rust", "rust-analyzer", {}, "rustup component add rust-analyzer rust-src"},
      {"c", "clangd", {}, "install clangd from LLVM; provide compile_commands.json for project flags"},
      {"cpp", "clangd", {}, "install clangd from LLVM; provide compile_commands.json for project flags"},
      {"csharp", "csharp-ls", {}, "dotnet tool install --global csharp-ls (requires a compatible .NET SDK)"},
      {"java", "jdtls", {}, "install Eclipse JDT LS and its jdtls launcher with a compatible JDK"},
      {"swift", "sourcekit-lsp", {}, "install the Swift toolchain with sourcekit-lsp (or Xcode command line tools)"},
      {"ruby", "ruby-lsp", {}, "gem install ruby-lsp; prepare the project's bundle before going offline"},
      {"lua", "lua-language-server", {}, "install LuaLS/lua-language-server (macOS: brew install lua-language-server)"},
      {"sql",
       "sqls",
       {},
       "go install github.com/sqls-server/sqls@latest; configure a connection for database-aware completion"},
      {"xml",
       "lemminx",
       {},
       "install Eclipse LemMinX and put a lemminx launcher on PATH (java -jar org.eclipse.lemminx-uber.jar)"},
      {"ts", "typescript-language-server", {"--stdio"}, "npm i -g typescript-language-server typescript"},
      {"python", "pyright-langserver", {"--stdio"}, "npm i -g pyright (or pip install pyright)"},
      {"kotlin",
       "kotlin-lsp",
       {"--stdio"},
       "install Kotlin/kotlin-lsp CLI (macOS: brew install JetBrains/utils/kotlin-lsp)"},
      {"php", "intelephense", {"--stdio"}, "npm i -g intelephense"},
      {"dart", "dart", {"language-server", "--protocol=lsp"}, "install the Dart or Flutter SDK and put dart on PATH"},
      {"json", "vscode-json-language-server", {"--stdio"}, "npm i -g vscode-langservers-extracted"},
      {"html", "vscode-html-language-server", {"--stdio"}, "npm i -g vscode-langservers-extracted"},
      {"css", "vscode-css-language-server", {"--stdio"}, "npm i -g vscode-langservers-extracted"},
      {"yaml", "yaml-language-server", {"--stdio"}, "npm i -g yaml-language-server"},
      {"toml", "taplo", {"lsp", "stdio"}, "cargo install taplo-cli --locked --features lsp"},
      {"markdown",
       "marksman",
       {"server"},
       "install marksman from its releases at github.com/artempyanykh/marksman (macOS: brew install marksman)"},
      {"shell", "bash-language-server", {"start"}, "npm i -g bash-language-server; install shellcheck for diagnostics"},
      {"dockerfile", "docker-langserver", {"--stdio"}, "npm i -g dockerfile-language-server-nodejs"},
  };
  return kTable;
}

// A candidate in an install folder: there, no folder, and runnable by
// someone (owner, group or other).
bool runnable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<ServerSpec> ServerFor(std::string_view lang) {
  // Accepts any case and surrounding blanks: " Rust " finds the row "rust".
  const std::string id = base::ToLower(base::TrimSpace(lang));
  for (const auto& r : table()) {
    if (r.lang == id) return ServerSpec{std::string(r.lang), std::string(r.program), r.args, std::string(r.hint)};
  }
  return std::nullopt;
}

std::vector<std::string> Languages() {
  std::vector<std::string> out;
  for (const auto& r : table()) out.emplace_back(r.lang);
  std::sort(out.begin(), out.end());
  return out;
}

// PATH wins over the install folders, which help when the runner was started with a short PATH.
// They are tried in the order they are added: GOPATH's bin first, then the folders under the home
// directory.
Result<std::string> FindProgram(const std::string& program) {
  if (auto p = proc::LookPath(program); p) return *p;
  std::vector<std::string> dirs;
  if (const char* gp = std::getenv("GOPATH"); gp && *gp) dirs.push_back(base::Join(gp, "bin"));
  if (auto home = base::UserHomeDir(); home) {
    for (const char* d : {"go/bin", ".local/bin", ".cargo/bin", ".dotnet/tools"}) dirs.push_back(base::Join(*home, d));
  }
  for (const auto& d : dirs) {
    std::string path = base::Join(d, program);
    if (runnable(path)) return path;
  }
  return Failf("{} not found on PATH or in the standard install locations", program);
}

// Prepares a start but runs nothing. On success a temporary folder exists and the caller owes one
// run of `cleanup`; on failure nothing is left to clean up.
Result<Prepared> CommandFor(const ServerSpec& spec) {
  auto path = FindProgram(spec.program);
  if (!path) return Fail(path.error());
  Prepared p;
  p.argv.push_back(*path);
  p.argv.insert(p.argv.end(), spec.args.begin(), spec.args.end());
  // The server's TMPDIR is a folder of its own, removed when it goes: a
  // server ended by a signal leaves behind what it made there.
  auto tmp = base::MakeTempDir("quorvel-lsp-");
  if (!tmp) return Fail(tmp.error());
  p.env = proc::SetEnv(proc::ChildEnv(), "TMPDIR", *tmp);
  if (spec.lang == "java") {
    // jdtls keeps its workspace state in a data folder: a fresh one per
    // start, so two servers never share one, removed when the server goes.
    const std::string data = base::Join(*tmp, "jdtls-data");
    if (auto made = base::MkdirAll(data, 0700); !made) {
      (void)base::RemoveAll(*tmp);
      // `cleanup` is not set yet at this point, so the folder had to be removed by hand.
      return Fail(made.error());
    }
    p.argv.insert(p.argv.end(), {"-data", data});
  }
  // Holds its own copy of the path, since it runs long after this function has returned. The java
  // data folder lies inside and goes with it.
  p.cleanup = [folder = *tmp] { (void)base::RemoveAll(folder); };
  return p;
}

Result<std::shared_ptr<Client>> StartClient(const Context& ctx, const std::string& folder, std::string_view lang) {
  auto spec = ServerFor(lang);
  if (!spec) return Failf("language {} has no language server in this runner", lang);
  auto prepared = CommandFor(*spec);
  if (!prepared) return Failf("{} is not installed: {}", spec->program, spec->hint);
  // Hands `cleanup` over with the command, so a failed start needs no cleaning up here.
  auto client = Client::Start(ctx, std::move(prepared->argv), folder, std::move(prepared->cleanup),
                              std::move(prepared->env));
  if (!client) return Fail(Wrapf(client.error(), "could not start {}", spec->program));
  return client;
}

// Returns a server that is ready for requests. The greeting ends after 60 seconds or with `ctx`,
// whichever comes first, and a server that fails it is closed before the error is returned.
Result<std::shared_ptr<Conn>> StartLanguageServer(const Context& ctx, const std::string& root, const std::string& lang) {
  auto client = StartClient(ctx, root, lang);
  if (!client) return Fail(client.error());
  auto [gctx, cancel] = WithTimeout(ctx, kGreeting);
  auto r = (*client)->Initialize(gctx, root);
  cancel();
  if (!r) {
    (void)(*client)->Close();
    return Fail(Wrapf(r.error(), "greeting the {} server", lang));
  }
  return std::shared_ptr<Conn>(*client);
}

// ---- the pool ----

Pool::Pool(StartFunc start, std::chrono::milliseconds idle) : start_(std::move(start)), idle_(idle) {
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
  // Started last, once the members set in this constructor are in place.
  janitor_ = std::jthread([this](std::stop_token stop) { Janitor(stop); });
}

Pool::~Pool() { CloseAll(); }

void Pool::Janitor(std::stop_token stop) {
  // Looks four times per idle period, but at least every second and at most every 5 ms: 100 ms of
  // idle time gives steps of 25 ms, one minute gives steps of 1 s. A connection may thus outlast
  // its time by about one step.
  const auto step = std::clamp(idle_ / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The condition is constantly false, so the wait ends only with the step or with a stop
    // request, which cuts it short.
    cv_.wait_for(lock, stop, step, [] { return false; });
    std::vector<std::shared_ptr<Conn>> idle;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      // The time runs from the last Get that returned the connection, not from the last call made
      // on it.
      if (now - it->second.used >= idle_) {
        idle.push_back(std::move(it->second.conn));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (idle.empty()) continue;
    // Closing waits for a process to end, and Get must not be held up by that.
    lock.unlock();
    for (auto& c : idle) (void)c->Close();
    // Drops the references while still unlocked, as the last one to go destroys the client.
    idle.clear();
    lock.lock();
  }
}

Result<std::shared_ptr<Conn>> Pool::Get(const Context& ctx, const std::string& root, const std::string& lang) {
  // The zero byte keeps pairs apart: without it root "/a" with "bc" and root "/ab" with "c" would
  // share a key. It is built by count because a "\0" literal would append nothing.
  const std::string key = root + std::string(1, '\0') + lang;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error(ErrPoolClosed));
    if (auto it = conns_.find(key); it != conns_.end()) {
      if (it->second.conn->Alive()) {
        it->second.used = std::chrono::steady_clock::now();
        return it->second.conn;
      }
      conns_.erase(it);  // a server that died is started again
    }
  }
  (void)ctx;
  // Started under the pool's context, as the server serves later requests too and must not depend
  // on the one that asked first. The lock is free meanwhile, so a slow start does not hold up
  // other keys.
  auto conn = start_(ctx_, root, lang);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<Conn> extra;
  std::shared_ptr<Conn> out;
  {
    std::lock_guard lock(mu_);
    // The pool was closed during the start. CloseAll has already taken its list and would miss
    // this server, so it is closed here.
    if (closed_) {
      extra = *conn;
    } else if (auto it = conns_.find(key); it != conns_.end() && it->second.conn->Alive()) {
      extra = *conn;  // another request started one meanwhile: keep that one
      it->second.used = std::chrono::steady_clock::now();
      out = it->second.conn;
    } else {
      // Also replaces an entry whose server has died since the first look.
      conns_[key] = {*conn, std::chrono::steady_clock::now()};
      out = *conn;
    }
  }
  if (extra) (void)extra->Close();
  if (!out) return Fail(Error(ErrPoolClosed));
  return out;
}

void Pool::CloseAll() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set in the same locked step that empties the map, so a Get that finishes later cannot add a
    // connection nobody would close.
    closed_ = true;
    all.swap(conns_);
  }
  janitor_.request_stop();
  // Joined without holding `mu_`, which the janitor needs to take again before it can leave its
  // loop.
  if (janitor_.joinable()) janitor_.join();
  // Ends starts still under way in Get, which run on this context.
  if (cancel_) cancel_();
  for (auto& [_, e] : all) (void)e.conn->Close();
}

}  // namespace qvl::lspclient
