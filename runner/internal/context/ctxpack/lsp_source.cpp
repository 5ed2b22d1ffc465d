/*
 * Answers questions about symbols, calls and references by asking language servers and turning
 * their JSON answers into the engine's own types. A question about a file goes through DocFor,
 * which picks the language and gets a connection from the pool on a separate thread, then through
 * Open, which makes sure the server holds the file's present text, and then to the request itself.
 * Classify sorts the URIs that come back into repository files, outside code and unresolved
 * targets. A Live record per connection remembers what was shown and the symbol kinds under its
 * own mutex, while mu_ guards the map of these records.
 */
#include "runner/internal/context/ctxpack/lsp_source.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/context/ctxpack/ending_threads.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {

using base::Json;

// State tied to one connection. LiveFor makes a fresh record when the pool hands out another
// connection, because a new server has been shown nothing yet. Callers still working with the old
// record keep it alive through their shared pointer.
struct PooledSource::Live {
  std::shared_ptr<lspclient::Conn> rpc;
  // Guards opened and kinds. It is released before any message goes to the server, so a slow
  // answer does not block other callers.
  std::mutex mu;
  // What each shown document held when it was last shown, and its version:
  // a document that changed on disk since is sent again before any
  // question about it, so the server never answers from an old text.
  struct Shown {
    std::string hash;
    int version = 1;
  };
  std::map<std::string, Shown> opened;
  // URI, then qualified symbol name, then kind. DocSymbols fills it, and Open drops a document's
  // entry whenever it sends new text. OutgoingCalls reads it to skip questions whose answer is
  // known to be empty.
  std::map<std::string, std::map<std::string, int>> kinds;
};

// Steps that may start a language server run on tasks of their own; a
// caller whose context ends goes, the step runs on, and its thread is
// joined once it ends (or when the source goes).
struct PooledSource::Steps {
  std::mutex mu;
  EndingThreads running;
};

namespace {

// With three tries there are at most two waits, so a document that really has no symbols costs
// about 800 ms more.
constexpr auto kRetryWait = std::chrono::milliseconds(400);
// The most of a symbol's detail that is kept (it may become part of its id).
constexpr size_t kMaxDetail = 512;

Error Refusal(const Error& e) {
  // Errors of kind ErrUnsupported already read "language server does not
  // support this request: ..."; others pass unchanged.
  return e;
}

// Reads a number two levels down, such as range.start.line. Protocol positions count from zero and
// are passed on unchanged.
int IntAt(const Json& v, std::string_view a, std::string_view b) { return static_cast<int>(v[a][b].as_int()); }

// Decides by the protocol's symbol kinds. Classes, methods, constructors, enums, interfaces,
// functions and structs are kept at every level that is visited. Variables (13) and constants (14)
// are kept at the top level or directly inside a module (2) or namespace (3), so a class field or
// a local variable is left out.
bool Collectable(int kind, int parent_kind, int level) {
  switch (kind) {
    case 5: case 6: case 9: case 10: case 11: case 12: case 23: return true;
    case 13: case 14: return level == 0 || parent_kind == 2 || parent_kind == 3;
    default: return false;
  }
}

// Kinds whose children are visited. Functions are not among them, so what is declared inside a
// function body is not listed.
bool Container(int kind) { return kind == 2 || kind == 3 || kind == 5 || kind == 10 || kind == 11 || kind == 23; }

// Depth first, in the server's order; false once the cap is reached. With
// `want`, only the symbols it keeps are collected, and there is no cap.
bool Collect(const Json& list, const std::string& container, int parent_kind, int level, std::vector<LspSymbol>& out,
             const std::function<bool(const LspSymbol&)>* want = nullptr) {
  for (const auto& s : list.as_array()) {
    // The check comes before each entry, whatever its kind. A list that ends exactly at the cap
    // counts as complete, but one more entry, or a first child of the last symbol, makes it cut.
    if (want == nullptr && out.size() >= kMaxDocumentSymbols) return false;
    const int kind = static_cast<int>(s["kind"].as_int());
    const std::string& own = s["name"].as_string();
    const std::string name = container.empty() ? own : container + "." + own;
    if (Collectable(kind, parent_kind, level)) {
      // The selection range covers the symbol's name, the place where a later question about the
      // symbol must point. The end is taken from the full range below, so the two together run
      // from the name to the end of the body.
      const Json& sel = s["selectionRange"].is_object() ? s["selectionRange"] : s["range"];
      LspSymbol sym;
      sym.Name = name;
      sym.Container = container;
      sym.Kind = kind;
      sym.Line = IntAt(sel, "start", "line");
      sym.Char = IntAt(sel, "start", "character");
      sym.EndLine = IntAt(s["range"], "end", "line");
      sym.EndChar = IntAt(s["range"], "end", "character");
      if (s["detail"].is_string()) sym.Detail = s["detail"].as_string().substr(0, kMaxDetail);
      if (want == nullptr || (*want)(sym)) out.push_back(std::move(sym));
    }
    // Levels 0 to 3 are visited. In mod > Outer > Inner > Deep, Deep is at level 3 and is
    // collected, but its children are not looked at. A module is descended into though it is not
    // collected itself, and its name still prefixes its children, as in "mod.V".
    if (Container(kind) && level < 3 && s["children"].is_array()) {
      if (!Collect(s["children"], name, kind, level + 1, out, want)) return false;
    }
  }
  return true;
}

Json DocParams(const std::string& uri) {
  Json p = Json::object();
  p["textDocument"] = Json{{"uri", uri}};
  return p;
}

Json PosParams(const std::string& uri, int line, int ch) {
  Json p = DocParams(uri);
  p["position"] = Json{{"line", line}, {"character", ch}};
  return p;
}

// Shows a document to the server, or shows it again when its text has
// changed since (the whole text as a new version): every question is then
// answered from what the file holds now.
Result<> Open(PooledSource::Live& live, const PooledSource::ReadFunc& read, const std::string& abs,
              const std::string& uri) {
  // The file is read before every question. The hash then tells whether the server already has
  // this text, in which case nothing is sent.
  auto text = read(abs);
  if (!text) return Fail(text.error());
  const std::string hash = recall::Hash(*text);
  int version = 0;
  {
    std::lock_guard lock(live.mu);
    auto it = live.opened.find(uri);
    if (it != live.opened.end()) {
      if (it->second.hash == hash) return Ok();
      version = it->second.version + 1;
    }
  }
  // Zero means that the document is not recorded as shown on this connection. It is then opened as
  // version 1, and each later change is sent with the recorded version plus one.
  if (version == 0) {
    if (auto r = live.rpc->DidOpen(uri, internal::LanguageID(abs), *text); !r) return r;
    version = 1;
  } else {
    Json doc = Json::object();
    doc["uri"] = uri;
    doc["version"] = version;
    Json change = Json::object();
    change["text"] = std::move(*text);
    Json params = Json::object();
    params["textDocument"] = std::move(doc);
    params["contentChanges"] = Json::array({std::move(change)});
    if (auto r = live.rpc->Notify("textDocument/didChange", std::move(params)); !r) return r;
  }
  std::lock_guard lock(live.mu);
  auto& shown = live.opened[uri];
  shown.hash = hash;
  // Another caller may have recorded a higher version while the lock was released, so the number
  // is never moved back.
  shown.version = std::max(shown.version, version);
  // The kinds were read from the earlier text and may no longer hold.
  live.kinds.erase(uri);
  return Ok();
}

// The document-symbol answer for an open file, asked up to `tries` times
// while it comes back empty.
Result<Json> DocAnswer(const Context& ctx, PooledSource::Live& live, const PooledSource::ReadFunc& read,
                       const std::string& abs, const std::string& uri, int tries) {
  if (auto r = Open(live, read, abs, uri); !r) return Fail(r.error());
  // An empty answer can mean that the server is still loading the project. After the last try it
  // is returned as it is, as a file without symbols. An error ends the loop at once, and so does
  // the end of the context during a wait.
  for (int attempt = 1;; ++attempt) {
    auto ans = live.rpc->Call(ctx, "textDocument/documentSymbol", DocParams(uri));
    if (!ans) return Fail(Refusal(ans.error()));
    if (!ans->empty() || attempt >= tries) return std::move(*ans);
    if (ctx.WaitFor(kRetryWait)) return Fail(*ctx.Err());
  }
}

Result<std::pair<std::vector<LspSymbol>, bool>> DocSymbols(const Context& ctx, PooledSource::Live& live,
                                                           const PooledSource::ReadFunc& read, const std::string& abs,
                                                           const std::string& uri, int tries) {
  auto ans = DocAnswer(ctx, live, read, abs, uri, tries);
  if (!ans) return Fail(ans.error());
  auto collected = internal::CollectSymbols(*ans);
  std::map<std::string, int> kinds;
  // Keyed by the qualified name, such as "Engine.run", which is the form OutgoingCalls looks up.
  // Of two symbols with the same name, the later one's kind stays.
  for (const auto& s : collected.first) kinds[s.Name] = s.Kind;
  {
    std::lock_guard lock(live.mu);
    live.kinds[uri] = std::move(kinds);
  }
  return collected;
}

}  // namespace

namespace internal {

std::string FileURI(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    // The slash is kept so that the path stays divided into segments. The percent sign is not in
    // the list and becomes %25, so URIPath can tell it from an escape; a space becomes %20.
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string URIPath(std::string_view uri) {
  if (!base::HasPrefix(uri, "file://")) return {};
  std::string_view rest = uri.substr(7);
  if (!rest.empty() && rest.front() != '/') {  // file://host/path
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A percent sign that is not followed by two characters that parse as hex is copied as it
    // stands, instead of failing the whole URI.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      auto hex = base::ParseUint(rest.substr(i + 1, 2), 16, 8);
      if (hex) {
        out += static_cast<char>(*hex);
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return out;
}

// Looks at the last path segment alone, so a dot in a directory name is not taken for an
// extension. The extension's case does not matter, and an unknown one gives "".
std::string_view LanguageID(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLower(last.substr(dot + 1));
  if (ext == "go") return "go";
  if (ext == "py") return "python";
  if (ext == "ts") return "typescript";
  if (ext == "tsx") return "typescriptreact";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "javascript";
  if (ext == "jsx") return "javascriptreact";
  return "";
}

std::pair<std::vector<LspSymbol>, bool> CollectSymbols(const Json& answer) {
  std::vector<LspSymbol> out;
  bool complete = Collect(answer, "", 0, 0, out);
  return {std::move(out), !complete};
}

std::vector<LspSymbol> CollectSymbolsWhere(const Json& answer, const std::function<bool(const LspSymbol&)>& want) {
  std::vector<LspSymbol> out;
  (void)Collect(answer, "", 0, 0, out, &want);
  return out;
}

// Exactly one of three outcomes is set: Unresolved when the URI names no file path, File with a
// path relative to root, or External, with Module filled when it can be told.
CallTarget Classify(const std::string& root, const std::string& name, const std::string& detail,
                    const std::string& uri) {
  CallTarget t;
  t.Name = name;
  std::string path = URIPath(uri);
  if (path.empty()) {
    t.Unresolved = true;
    return t;
  }
  auto rel = base::Rel(root, path);
  // A path inside the root can still be outside code: root "/r" with "/r/node_modules/x/i.js"
  // gives a relative path without "..", and the dependency check is what makes it external.
  bool outside = !rel || *rel == ".." || base::HasPrefix(*rel, "../") || importer::IsDependencyPath(*rel);
  if (!outside) {
    t.File = *rel;
    return t;
  }
  t.External = true;
  std::string d = base::TrimSpace(detail);
  const std::string bullet = "\u2022";
  if (size_t b = d.find(bullet); b != std::string::npos) {
    t.Module = base::TrimSpace(d.substr(0, b));
  } else {
    t.Module = d;
  }
  if (t.Module.empty()) {
    // The last node_modules is used, so a nested dependency gets its own package's name:
    // "a/node_modules/b/node_modules/c/i.js" gives "c".
    size_t nm = path.rfind("node_modules/");
    if (nm != std::string::npos) {
      auto segs = base::Split(path.substr(nm + 13), "/");
      if (!segs.empty()) {
        t.Module = segs[0];
        // A scoped package needs two segments, as in "@scope/pkg".
        if (base::HasPrefix(segs[0], "@") && segs.size() > 1) t.Module += "/" + segs[1];
      }
    }
  }
  return t;
}

}  // namespace internal

PooledSource::PooledSource(std::shared_ptr<lspclient::Pool> pool, ReadFunc read)
    : pool_(std::move(pool)), read_(std::move(read)), steps_(std::make_shared<Steps>()) {
  if (!read_) read_ = [](const std::string& p) { return base::ReadFileLimit(p, 64u << 20); };
}

// The entries are taken out under the lock but destroyed after it is released, so joining their
// threads does not hold up a thread that needs the lock.
PooledSource::~PooledSource() {
  std::list<EndingThreads::Entry> all;
  {
    std::lock_guard lock(steps_->mu);
    all = steps_->running.TakeAll();
  }
}

// Gets the connection on a new thread, because the pool may block while a server starts, and waits
// for it no longer than ctx lasts. The result is then matched to the Live record of this root and
// language.
Result<std::shared_ptr<PooledSource::Live>> PooledSource::LiveFor(const Context& ctx, const std::string& root,
                                                                  const std::string& lang, const std::string& file) {
  // Bounded waiting: the pool may be starting the server.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::shared_ptr<lspclient::Conn>> conn = Fail(Error("not started"));
  };
  // Shared with the thread, which may finish long after this caller has given up and returned.
  auto slot = std::make_shared<Slot>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto pool = pool_;
  // Clears out threads of earlier calls that have ended, so the list does not grow with each
  // question.
  steps_->running.Reap(steps_->mu);
  {
    std::lock_guard lock(steps_->mu);
    steps_->running.Add(
        std::jthread([slot, ended, pool, root, lang] {
          // Starts as a failure, so a step that stops before the pool has answered still gives the
          // waiter an error.
          auto r = Result<std::shared_ptr<lspclient::Conn>>(Fail(Error("not started")));
          (void)safego::Run(Context::Background(), "context/lsp-start", [&](const Context& c) -> Result<> {
            r = pool->Get(c, root, lang);
            return Ok();
          });
          {
            std::lock_guard l(slot->mu);
            slot->conn = std::move(r);
            slot->done = true;
          }
          slot->cv.notify_all();
          // Set last, once the thread has nothing left to do but return.
          ended->store(true);
        }),
        ended);
  }
  std::shared_ptr<lspclient::Conn> conn;
  {
    std::unique_lock lock(slot->mu);
    // The end of ctx does not wake the condition variable, so the wait is cut into slices of 10
    // ms. The done flag is tested first, so a connection that is ready is used even if the context
    // has just ended.
    while (!slot->done) {
      if (ctx.Done()) {
        Error cause = *ctx.Err();
        // The new error keeps the kind, canceled or deadline exceeded, so callers can still test
        // for it with Is.
        const Sentinel& kind = Is(cause, ErrCanceled) ? ErrCanceled : ErrDeadlineExceeded;
        return Fail(Error(fmt::format("{}: the language server for {} is still warming", cause.Message(), file), kind));
      }
      slot->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (!slot->conn) return Fail(slot->conn.error());
    conn = *slot->conn;
  }
  // A path cannot hold a NUL, so root and language cannot run together, and WorkspaceSymbols can
  // match by prefix without taking "/r2" for "/r".
  const std::string key = root + std::string(1, '\0') + lang;
  std::lock_guard lock(mu_);
  auto& live = live_[key];
  if (!live || live->rpc != conn) {
    live = std::make_shared<Live>();
    live->rpc = conn;
  }
  return live;
}

// The server of one file of the workspace: the file's language, its path
// and URI, and the live connection of its language.
struct PooledSource::Doc {
  std::string lang;
  std::string abs;
  std::string uri;
  std::shared_ptr<Live> live;
};

// The language is settled from the path first, so a file that no server handles fails before any
// server is started.
Result<PooledSource::Doc> PooledSource::DocFor(const Context& ctx, const std::string& root, const std::string& file) {
  std::string lang(langs::ForPath(file));
  if (lang.empty()) return Failf("no language server handles {}", file);
  auto live = LiveFor(ctx, root, lang, file);
  if (!live) return Fail(live.error());
  std::string abs = base::Join(root, file);
  std::string uri = internal::FileURI(abs);
  return Doc{.lang = std::move(lang), .abs = std::move(abs), .uri = std::move(uri), .live = std::move(*live)};
}

Result<std::pair<std::vector<LspSymbol>, bool>> PooledSource::DocumentSymbolsBudget(const Context& ctx,
                                                                                    const std::string& root,
                                                                                    const std::string& file) {
  auto doc = DocFor(ctx, root, file);
  if (!doc) return Fail(doc.error());
  const auto& [lang, abs, uri, live] = *doc;
  return DocSymbols(ctx, *live, read_, abs, uri, 3);
}

Result<std::vector<LspSymbol>> PooledSource::DocumentSymbols(const Context& ctx, const std::string& root,
                                                             const std::string& file) {
  auto r = DocumentSymbolsBudget(ctx, root, file);
  if (!r) return Fail(r.error());
  return std::move(r->first);
}

Result<std::vector<LspSymbol>> PooledSource::DocumentSymbolsWhere(const Context& ctx, const std::string& root,
                                                                  const std::string& file,
                                                                  const std::function<bool(const LspSymbol&)>& want) {
  auto doc = DocFor(ctx, root, file);
  if (!doc) return Fail(doc.error());
  const auto& [lang, abs, uri, live] = *doc;
  auto ans = DocAnswer(ctx, *live, read_, abs, uri, 3);
  if (!ans) return Fail(ans.error());
  return internal::CollectSymbolsWhere(*ans, want);
}

Result<std::vector<CallTarget>> PooledSource::OutgoingCalls(const Context& ctx, const std::string& root,
                                                            const std::string& file, const std::string& name, int line,
                                                            int ch) {
  auto doc = DocFor(ctx, root, file);
  if (!doc) return Fail(doc.error());
  const auto& [lang, abs, uri, live] = *doc;
  // What the symbol is: interfaces, structs and Go constants call nothing.
  int kind = 0;
  // Gives -1 when no kinds are known for the document and 0 when they are known but this name is
  // not among them.
  auto kind_of = [&]() -> int {
    std::lock_guard lock(live->mu);
    auto it = live->kinds.find(uri);
    if (it == live->kinds.end()) return -1;
    auto k = it->second.find(name);
    return k == it->second.end() ? 0 : k->second;
  };
  kind = kind_of();
  // One try is enough here, and its failure is ignored: the kind then counts as 0, and the server
  // is asked about the calls anyway.
  if (kind < 0) {
    (void)DocSymbols(ctx, *live, read_, abs, uri, 1);
    kind = std::max(0, kind_of());
  }
  // The constant rule is kept to Go, since a constant elsewhere may hold a function, as "const f =
  // () => g()" does in TypeScript.
  if (kind == 11 || kind == 23 || (kind == 14 && lang == "go")) return std::vector<CallTarget>{};
  // Needed when the kinds came from the cache and nothing was shown in this call. After DocSymbols
  // it costs a read and a hash if the text is the same.
  if (auto r = Open(*live, read_, abs, uri); !r) return Fail(r.error());
  auto items = live->rpc->Call(ctx, "textDocument/prepareCallHierarchy", PosParams(uri, line, ch));
  if (!items) return Fail(Refusal(items.error()));
  // The server found nothing callable at this position. One unresolved target with the symbol's
  // own name is returned, so the caller can tell this from a symbol that calls nothing, which
  // gives an empty list.
  if (items->empty() || !items->is_array()) {
    CallTarget t;
    t.Name = name;
    t.Unresolved = true;
    return std::vector<CallTarget>{t};
  }
  Json params = Json::object();
  // When the server offers several items for the position, the first is followed.
  params["item"] = (*items)[0];
  auto calls = live->rpc->Call(ctx, "callHierarchy/outgoingCalls", std::move(params));
  if (!calls) return Fail(Refusal(calls.error()));
  std::vector<CallTarget> out;
  for (const auto& c : calls->as_array()) {
    const Json& to = c["to"];
    out.push_back(internal::Classify(root, to["name"].as_string(), to["detail"].as_string(), to["uri"].as_string()));
  }
  return out;
}

Result<std::vector<Reference>> PooledSource::References(const Context& ctx, const std::string& root,
                                                        const std::string& file, int line, int ch) {
  auto doc = DocFor(ctx, root, file);
  if (!doc) return Fail(doc.error());
  const auto& [lang, abs, uri, live] = *doc;
  if (auto r = Open(*live, read_, abs, uri); !r) return Fail(r.error());
  Json params = PosParams(uri, line, ch);
  params["context"] = Json{{"includeDeclaration", false}};
  auto locs = live->rpc->Call(ctx, "textDocument/references", std::move(params));
  if (!locs) return Fail(Refusal(locs.error()));
  std::vector<Reference> out;
  for (const auto& l : locs->as_array()) {
    Reference r;
    // A location carries no name or detail, so a module can be found here only from a node_modules
    // path.
    r.Target = internal::Classify(root, "", "", l["uri"].as_string());
    r.Line = IntAt(l["range"], "start", "line");
    r.Char = IntAt(l["range"], "start", "character");
    r.EndLine = IntAt(l["range"], "end", "line");
    r.EndChar = IntAt(l["range"], "end", "character");
    out.push_back(std::move(r));
  }
  return out;
}

// Asks the servers that already run for this root, and fails if there are none. One answer is
// enough for success, even if other languages gave errors.
Result<std::vector<LspSymbol>> PooledSource::WorkspaceSymbols(const Context& ctx, const std::string& root,
                                                              const std::string& query) {
  std::vector<std::string> warm;
  {
    std::lock_guard lock(mu_);
    const std::string prefix = root + std::string(1, '\0');
    for (auto it = live_.begin(); it != live_.end();) {
      if (!base::HasPrefix(it->first, prefix)) {
        ++it;
        continue;
      }
      // A dead connection is dropped here, so its language is neither asked nor started again by
      // this call.
      if (!it->second->rpc->Alive()) {
        it = live_.erase(it);
        continue;
      }
      warm.push_back(it->first.substr(prefix.size()));
      ++it;
    }
  }
  std::sort(warm.begin(), warm.end());
  if (warm.empty()) return Failf("no language server is warm for this workspace: {}", root);
  std::vector<LspSymbol> out;
  std::optional<Error> last;
  bool answered = false;
  for (const auto& lang : warm) {
    // The names were gathered first because LiveFor locks mu_ itself. It takes the root in place
    // of a file, which is used in the message about a server that is still warming.
    auto live = LiveFor(ctx, root, lang, root);
    if (!live) continue;
    Json params = Json::object();
    params["query"] = query;
    auto ans = (*live)->rpc->Call(ctx, "workspace/symbol", std::move(params));
    if (!ans) {
      // Once the context has ended, the other servers could not answer either, so the loop stops
      // with this error.
      if (ctx.Done()) return Fail(ans.error());
      last = ans.error();
      continue;
    }
    answered = true;
    for (const auto& s : ans->as_array()) {
      LspSymbol sym;
      sym.Name = s["name"].as_string();
      sym.Container = s["containerName"].as_string();
      sym.Kind = static_cast<int>(s["kind"].as_int());
      const Json& range = s["location"]["range"];
      sym.Line = IntAt(range, "start", "line");
      sym.Char = IntAt(range, "start", "character");
      sym.EndLine = IntAt(range, "end", "line");
      sym.EndChar = IntAt(range, "end", "character");
      CallTarget t = internal::Classify(root, sym.Name, "", s["location"]["uri"].as_string());
      sym.File = t.File;
      // A symbol without a resolvable path is marked external too, since it has no file in the
      // repository. Unlike the names Collect builds, Name here is not prefixed with the container.
      sym.External = t.External || t.Unresolved;
      out.push_back(std::move(sym));
    }
  }
  if (!answered && last) return Fail(*last);
  return out;
}

}  // namespace qvl::ctxpack
