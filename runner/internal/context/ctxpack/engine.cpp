#include "runner/internal/context/ctxpack/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <list>
#include <set>
#include <tuple>
#include <system_error>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/context/ctxpack/ending_threads.hpp"
#include "runner/internal/context/ctxpack/lsp_source.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::ctxpack {

// The background jobs of one engine: counted for Wait, and each on a
// std::jthread that is joined once it has ended (never detached).
struct Engine::Jobs {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  EndingThreads threads;
};

// A first read of a root under way, and its outcome once done.
struct Engine::Opening {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<ctxpack::Index> index;
  Error err{"the index could not be read"};
};

namespace {

constexpr auto kJobLimit = std::chrono::seconds(60);
// How many files one symbol job reads at once.
constexpr size_t kSymbolReaders = 8;
// The largest file whose symbols are read (as the symbol source reads it).
constexpr size_t kMaxSymbolFile = 64u << 20;

// Done signal shared by a job and the caller that waits for it.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

std::mutex g_default_mu;
std::function<std::shared_ptr<LspSource>()> g_default_source;

}  // namespace

std::string_view KindWord(int kind) {
  switch (kind) {
    case 2: return "module";
    case 3: return "namespace";
    case 5: return "class";
    case 6: return "method";
    case 9: return "constructor";
    case 10: return "enum";
    case 11: return "interface";
    case 12: return "func";
    case 13: return "var";
    case 14: return "const";
    case 23: return "struct";
    default: return "symbol";
  }
}

namespace {

// The parameter list of a signature and what follows it, blanks collapsed:
// "() const" of "shared_ptr<const T>  () const"; "" when it has none.
std::string SignatureKey(std::string_view detail) {
  std::string d;
  bool blank = false;
  for (char c : detail) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !d.empty()) d += ' ';
    blank = false;
    d += c;
  }
  int angle = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '<') {
      ++angle;
    } else if (d[i] == '>' && angle > 0) {
      --angle;
    } else if (d[i] == '(' && angle == 0) {
      return d.substr(i);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> SymbolIDs(std::string_view path, const std::vector<LspSymbol>& syms) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> ids(syms.size());
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < syms.size(); ++i) {
    ids[i] = "sym:" + p + "#" + syms[i].Name;
    by_name[ids[i]].push_back(i);
  }
  std::set<std::string> taken;
  for (const auto& [base, members] : by_name)
    if (members.size() == 1) taken.insert(base);
  for (auto& [base, members] : by_name) {
    if (members.size() == 1) continue;
    // In the order of the text, so that the same text gives the same ids.
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      return std::tie(syms[a].Line, syms[a].Char) < std::tie(syms[b].Line, syms[b].Char);
    });
    std::map<std::string, int> alike;
    std::vector<std::string> with_key(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      with_key[k] = base + SignatureKey(syms[members[k]].Detail);
      ++alike[with_key[k]];
    }
    std::map<std::string, int> seen;
    for (size_t k = 0; k < members.size(); ++k) {
      std::string id = with_key[k];
      // Still alike, or no signature to tell it by: its place among those alike.
      if (alike[id] > 1 || id == base || taken.count(id)) {
        do {
          id = with_key[k] + "~" + std::to_string(++seen[with_key[k]]);
        } while (taken.count(id));
      }
      taken.insert(id);
      ids[members[k]] = std::move(id);
    }
  }
  return ids;
}

bool HasSymbolServer(std::string_view lang) {
  return lang == "go" || lang == "js" || lang == "ts" || lang == "python" || lang == "rust" || lang == "c" ||
         lang == "cpp";
}

Engine::Engine(std::shared_ptr<LspSource> src, base::Duration soft)
    : src_(std::move(src)), soft_(soft), jobs_(std::make_shared<Jobs>()) {}

Engine::~Engine() {
  Wait();
  std::lock_guard lock(jobs_->mu);
  (void)jobs_->threads.TakeAll();  // joins
}

Engine& Engine::WithDeadline(base::Duration d) {
  soft_ = d;
  return *this;
}

void Engine::Wait() {
  std::unique_lock lock(jobs_->mu);
  jobs_->cv.wait(lock, [&] { return jobs_->running == 0; });
}

bool Engine::WaitFor(base::Duration d) {
  std::unique_lock lock(jobs_->mu);
  return jobs_->cv.wait_for(lock, d, [&] { return jobs_->running == 0; });
}

Result<std::shared_ptr<ctxpack::Index>> Engine::Index(const Context& ctx, std::string_view root) {
  return Index(ctx, root, {});
}

Result<std::shared_ptr<ctxpack::Index>> Engine::Indexed(const Context& ctx, std::string_view root) {
  auto idx = Index(ctx, root);
  if (!idx) return Fail(idx.error());
  if ((*idx)->Empty()) return Fail(NotIndexed(root));
  return idx;
}

Result<std::shared_ptr<ctxpack::Index>> Engine::Index(const Context& ctx, std::string_view root,
                                                      const std::function<void(const ctxpack::Index&)>& beside,
                                                      const std::shared_ptr<recall::StatMemo>& memo) {
  std::shared_ptr<ctxpack::Index> idx;
  std::shared_ptr<Opening> opening;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = indexes_.find(root); it != indexes_.end()) {
      idx = it->second;
    } else if (auto o = opening_.find(root); o != opening_.end()) {
      opening = o->second;
    } else {
      opening = std::make_shared<Opening>();
      opening_.emplace(std::string(root), opening);
      mine = true;
    }
  }
  if (opening && !mine) {
    // Another caller is reading it for the first time: a large tree read
    // once per caller of a burst holds that many copies at once. Its
    // caller leaving does not end the read, so what this caller gets is
    // the read's own answer or its own end.
    auto reg = WakeOnDone(ctx, opening->mu, opening->cv);
    std::unique_lock l(opening->mu);
    opening->cv.wait(l, [&] { return opening->done || ctx.Done(); });
    if (!opening->done) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    if (!opening->index) return Fail(opening->err);
    idx = opening->index;
    l.unlock();
    // Just read and refreshed: only this caller's own look remains.
    if (beside) beside(*idx);
    return idx;
  }
  if (mine) {
    // Read for the first time: the tree is walked while it is read.
    auto opened = ctxpack::Index::OpenRefreshed(WithoutCancel(ctx), root, beside, memo);
    {
      std::lock_guard lock(mu_);
      opening_.erase(std::string(root));
      if (opened) {
        // One engine serves a runner for weeks while projects and run trees
        // come and go: the index of a folder that is gone, and that no caller
        // holds, is dropped before another comes.
        base::DropGoneFolders(indexes_, root, [](const auto& held) { return held.use_count() > 1; });
        idx = indexes_.emplace(std::string(root), opened->index).first->second;
      }
    }
    {
      std::lock_guard l(opening->mu);
      opening->done = true;
      if (opened) {
        opening->index = idx;
      } else {
        opening->err = opened.error();
      }
    }
    opening->cv.notify_all();
    if (!opened) return Fail(opened.error());
    if (opened->changed) (void)idx->Save();  // a failed save is retried with the next change
    return idx;
  }
  std::optional<Result<bool>> refreshed;
  // A refresh that finds the tree as the manifest holds it takes no digest,
  // so the digest library is not opened ahead of it: opening a library
  // holds up every thread started meanwhile, `beside`'s among them.
  recall::OnWorkers(beside ? 2 : 1, [&](size_t w) {
    if (w == 0) {
      refreshed = idx->Refresh(memo);
    } else {
      beside(*idx);
    }
  });
  auto& changed = *refreshed;
  if (!changed) return Fail(changed.error());
  if (*changed) (void)idx->Save();  // a failed save is retried with the next change
  return idx;
}

bool Engine::Detached(const Context& ctx, std::string name, std::function<void(const Context&)> job) {
  auto sig = std::make_shared<Signal>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto jobs = jobs_;
  jobs->threads.Reap(jobs->mu);
  {
    std::lock_guard lock(jobs->mu);
    ++jobs->running;
  }
  Context detached = WithoutCancel(ctx);
  std::jthread t;
  try {
    t = std::jthread([jobs, sig, ended, detached, name, job] {
      auto [jctx, cancel] = WithTimeout(detached, kJobLimit);
      (void)safego::Run(jctx, name, [&](const Context& c) -> Result<> {
        job(c);
        return Ok();
      });
      cancel();
      {
        std::lock_guard lock(sig->mu);
        sig->done = true;
      }
      sig->cv.notify_all();
      {
        std::lock_guard lock(jobs->mu);
        --jobs->running;
        ended->store(true);
      }
      jobs->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // The system starts no thread now: the job runs here, within its limit,
    // and the caller waits for all of it, rather than be told it is still
    // under way when it never began (and the engine wait for it for ever).
    {
      std::lock_guard lock(jobs->mu);
      --jobs->running;
    }
    jobs->cv.notify_all();
    auto [jctx, cancel] = WithTimeout(detached, kJobLimit);
    (void)safego::Run(jctx, name, [&](const Context& c) -> Result<> {
      job(c);
      return Ok();
    });
    cancel();
    return true;
  }
  {
    std::lock_guard lock(jobs->mu);
    jobs->threads.Add(std::move(t), ended);
  }
  // Wait for the first of: the job's end, the soft deadline, the caller's end.
  const auto deadline = std::chrono::steady_clock::now() + soft_;
  std::unique_lock lock(sig->mu);
  while (!sig->done) {
    if (ctx.Done()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10));
    sig->cv.wait_for(lock, step);
  }
  return true;
}

std::vector<SymbolRec> SymbolRecords(std::string_view path, const std::vector<LspSymbol>& syms) {
  std::vector<SymbolRec> out;
  const std::vector<std::string> ids = SymbolIDs(path, syms);
  for (size_t i = 0; i < syms.size(); ++i) {
    const LspSymbol& s = syms[i];
    SymbolRec r;
    r.ID = ids[i];
    r.Kind = std::string(KindWord(s.Kind));
    r.Name = s.Name;
    r.Fold = recall::Fold(s.Name);
    r.Line = s.Line;
    r.Char = s.Char;
    r.EndLine = s.EndLine;
    r.EndChar = s.EndChar;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SymbolRec>> Engine::ReadSymbols(const Context& ctx, const std::string& root,
                                                   const std::string& file) {
  if (!src_) return std::vector<SymbolRec>{};
  auto syms = src_->DocumentSymbols(ctx, root, file);
  if (!syms) return Fail(syms.error());
  return SymbolRecords(file, *syms);
}

TierAnswer Engine::Symbols(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx,
                           const std::vector<std::string>& files) {
  TierAnswer ans;
  std::vector<std::string> kept;
  for (const auto& f : files) {
    FileRec rec;
    if (idx->File(f, &rec) && HasSymbolServer(rec.Lang)) kept.push_back(f);
  }
  if (!kept.empty() && src_) {
    std::vector<std::string> stale = idx->StaleSymbols(kept);
    if (!stale.empty()) {
      std::string root = idx->Root();
      bool finished = Detached(ctx, "context/symbols", [this, idx, stale, root](const Context& c) {
        // A few files at a time: servers answer requests in parallel, and a
        // large answer would otherwise read one file after another.
        std::atomic<size_t> next{0};
        std::atomic<bool> stored{false};
        // Each file's symbols are saved as soon as they land: a process that
        // asked without waiting may end before the job does, and what was
        // read by then is kept for the next question instead of lost. One
        // reader saves at a time; a file that lands meanwhile is taken by
        // that save's next round, or by the last save below.
        std::mutex save_mu;
        std::atomic<bool> unsaved{false};
        auto save = [&] {
          unsaved = true;
          std::unique_lock lock(save_mu, std::try_to_lock);
          if (!lock.owns_lock()) return;
          while (unsaved.exchange(false)) (void)idx->Save();
        };
        auto worker = [&] {
          while (!c.Done()) {
            size_t i = next.fetch_add(1);
            if (i >= stale.size()) return;
            // The ranges hold for the text the server was shown, which the
            // source read after the refresh that started this job: they are
            // kept only when the file still reads as that refresh saw it.
            auto syms = ReadSymbols(c, root, stale[i]);
            if (!syms) continue;
            auto after = base::ReadFileLimit(base::Join(root, stale[i]), kMaxSymbolFile);
            FileRec rec;
            if (!after || !idx->File(stale[i], &rec) || recall::Hash(*after) != rec.Hash) continue;
            idx->PutSymbols(stale[i], std::move(*syms), rec.Hash);
            stored = true;
            save();
          }
        };
        {
          const size_t n = std::min<size_t>(kSymbolReaders, stale.size());
          std::vector<std::jthread> helpers;
          for (size_t k = 1; k < n; ++k)
            helpers.emplace_back([&] {
              (void)safego::Run(c, "context/symbols-reader", [&](const Context&) -> Result<> {
                worker();
                return Ok();
              });
            });
          worker();
        }  // joins the helpers
        if (stored) {
          std::lock_guard lock(save_mu);
          (void)idx->Save();
        }
        idx->Release(stale);
      });
      ans.warming = !finished;
    }
  }
  if (idx->HasSymbols(kept)) ans.tier = std::string(kTierSymbols);
  return ans;
}

Engine& Default() {
  static Engine* engine = [] {
    std::shared_ptr<LspSource> src;
    {
      std::lock_guard lock(g_default_mu);
      if (g_default_source) src = g_default_source();
    }
    if (!src) {
      // Servers close after 300 s without use; the pool itself lives with the process.
      static std::shared_ptr<lspclient::Pool> pool =
          std::make_shared<lspclient::Pool>(lspclient::StartLanguageServer, std::chrono::seconds(300));
      // The servers end with the process, not after it: nothing else would
      // reap them once this process is gone.
      std::atexit([] { pool->CloseAll(); });
      src = std::make_shared<PooledSource>(pool);
    }
    // Never destroyed: its jobs may run to their limit past the last answer,
    // and the process's exit ends them.
    return new Engine(std::move(src), std::chrono::milliseconds(1500));
  }();
  return *engine;
}

void SetDefaultSource(std::function<std::shared_ptr<LspSource>()> make) {
  std::lock_guard lock(g_default_mu);
  g_default_source = std::move(make);
}

namespace internal {

std::vector<Package> SkeletonPackages(const Context& ctx, const std::string& root) {
  std::vector<Package> out;
  auto sk = importer::Skeleton(ctx, root);
  if (!sk) return out;
  for (const auto& n : sk->nodes)
    if (n.Level == "pkg") out.push_back({n.Path, n.Lang});
  std::stable_sort(out.begin(), out.end(), [](const Package& a, const Package& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.Lang < b.Lang;
  });
  return out;
}

namespace {
bool Under(std::string_view file, std::string_view path) {
  if (path.empty() || path == ".") return true;
  return file == path || (file.size() > path.size() && base::HasPrefix(file, path) && file[path.size()] == '/');
}
}  // namespace

std::vector<FileRec> PackageFiles(const std::vector<FileRec>& files, const std::vector<Package>& pkgs,
                                  std::string_view path, std::string_view lang) {
  const bool whole = path.empty() || path == ".";
  std::vector<FileRec> out;
  for (const auto& f : files) {
    if (!Under(f.Path, path)) continue;
    if (!lang.empty() && f.Lang != lang) continue;
    // The innermost package of the file's language that holds it.
    const Package* inner = nullptr;
    for (const auto& p : pkgs) {
      if (p.Lang != f.Lang || !Under(f.Path, p.Path)) continue;
      std::string_view pp = p.Path == "." ? std::string_view() : std::string_view(p.Path);
      std::string_view ip =
          inner ? (inner->Path == "." ? std::string_view() : std::string_view(inner->Path)) : std::string_view();
      if (!inner || pp.size() > ip.size()) inner = &p;
    }
    bool keep = true;
    if (inner) {
      std::string_view ip = inner->Path;
      bool same = ip == path || ((ip == "." || ip.empty()) && whole);
      if (!same) {
        if (whole) {
          keep = false;
        } else if (base::HasPrefix(ip, std::string(path) + "/")) {
          keep = false;
        }
      }
    }
    if (keep) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const FileRec& a, const FileRec& b) { return a.Path < b.Path; });
  return out;
}

std::vector<FileRec> DirFiles(const Index& idx, std::string_view dir) {
  std::vector<FileRec> out;
  for (auto& f : idx.Files()) {
    size_t i = f.Path.rfind('/');
    std::string_view parent = i == std::string::npos ? std::string_view(".") : std::string_view(f.Path).substr(0, i);
    if (parent == dir) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace internal
}  // namespace qvl::ctxpack
