// Removal with receipts: every offered item is judged again from the disk,
// its receipt line is on the disk before the removal starts, and a removal
// that fails leaves a second line that says so.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

Receipt ReceiptOf(const std::string& run, const Item& it) {
  return Receipt{.Run = run,
                 .At = base::Time::Now().UTC(),
                 .Provider = it.Provider,
                 .Path = it.Path,
                 .Ref = it.Ref,
                 .Digest = it.Digest,
                 .Kind = it.Kind,
                 .Bytes = it.Bytes,
                 .Frees = it.Frees,
                 .Restore = it.Restore,
                 .Failed = ""};
}

// Creates the receipt file's folder (0700) and the file itself (0600).
Result<> OpenReceipts(const std::string& path) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

Result<> AppendReceipt(const std::string& path, const Receipt& r) {
  return base::AppendLine(path, EncodeReceipt(r), 0600, /*sync=*/true);
}

}  // namespace

std::string runID(base::Time t) {
  const base::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string Receipt::Label() const { return Provider == "ollama" ? "ollama model " + Ref : Path; }

std::string EncodeReceipt(const Receipt& r) {
  base::Json::Object o;
  putIfSet(o, "run", r.Run);
  o.emplace_back("at", base::FormatRFC3339Nano(r.At.UTC()));
  putThing(o, r);
  o.emplace_back("restore", r.Restore);
  putIfSet(o, "failed", r.Failed);
  return base::Marshal(base::Json(std::move(o)));
}

Result<std::string> defaultReceiptPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "reclaim", "receipts.jsonl");
}

Result<> remove(const wall* w, const std::string& path) {
  if (w == nullptr) return Fail(Errorf("refused {}: no wall to check it against", base::Quote(path)));
  if (auto r = w->Check(path); !r) return r;
  return base::RemoveTreeNoFollow(path);
}

Applied Apply(const Context& ctx, const std::vector<Item>& items, const Options& opts) {
  Applied out;
  if (effectiveUid() == 0) {
    out.error = Error("reclaim: refusing to remove anything as root");
    return out;
  }
  std::optional<Guard> guard;
  if (!opts.Roots.empty()) {
    auto g = NewGuard(opts.Roots);
    if (!g) {
      out.error = g.error();
      return out;
    }
    guard = std::move(*g);
  }
  if (opts.ReceiptPath.empty()) {
    out.error = Error("reclaim: no receipt path, and nothing is removed without a record");
    return out;
  }
  if (auto r = OpenReceipts(opts.ReceiptPath); !r) {
    out.error = Wrap(r.error(), "reclaim: receipt");
    return out;
  }
  const std::string run = runID(base::Time::Now());

  for (const Item& offered : items) {
    if (!offered.Keep.empty()) {
      out.skips.push_back(Skip{.Label = offered.Label(), .Why = offered.Keep});
      continue;
    }
    // Judged again from the disk as it is now, never from the scan.
    Item now;
    if (offered.Provider == "ollama" && opts.Ollama) {
      now = reevaluateModel(ctx, *opts.Ollama, offered.Ref, opts);
    } else if (offered.Provider == "cache" && opts.Caches) {
      now = reevaluateCache(ctx, *opts.Caches, offered.Path, opts);
    } else if (offered.Provider.empty() && guard) {
      const OpenFiles open = openFilesNow(ctx);
      now = evaluate(ctx, *guard, offered.Path, opts, open.paths, open.err);
    } else {
      // An unknown provider, a model or cache without its reader, or a
      // build folder without roots.
      now = offered;
      now.Keep = "this run was not asked to look there";
    }
    if (!now.Keep.empty()) {
      out.skips.push_back(Skip{.Label = now.Label(), .Why = now.Keep});
      continue;
    }

    Receipt line = ReceiptOf(run, now);
    if (auto r = AppendReceipt(opts.ReceiptPath, line); !r) {
      out.error = Wrap(r.error(), "reclaim: receipt");
      return out;
    }
    Result<> gone;
    if (now.Provider == "cache") {
      const cacheWall w = wallOf(*opts.Caches);
      gone = remove(&w, now.Path);
    } else if (now.Provider == "ollama") {
      // The server deletes the model; its files are never touched here.
      gone = removeModel(ctx, *opts.Ollama, now.Ref);
    } else {
      gone = remove(guard ? &*guard : nullptr, now.Path);
    }
    if (!gone) {
      line.Failed = gone.error().Message();
      out.skips.push_back(Skip{.Label = now.Label(), .Why = "removal failed: " + line.Failed});
      // Without its second line the record would claim a removal that did
      // not happen: stop as when the first line cannot be written.
      if (auto r = AppendReceipt(opts.ReceiptPath, line); !r) {
        out.error = Wrap(r.error(), "reclaim: receipt");
        return out;
      }
      continue;
    }
    out.removed.push_back(std::move(now));
  }
  return out;
}

Cleaned CleanCache(const Context& ctx, const Options& opts) {
  Cleaned out;
  auto items = Scan(ctx, opts);
  if (!items) {
    out.error = items.error();
    return out;
  }
  std::vector<Item> offered;
  for (auto& it : *items) {
    if (it.Class() == "cache" && it.Keep.empty()) {
      offered.push_back(std::move(it));
    } else {
      out.left.push_back(std::move(it));
    }
  }
  Applied done = Apply(ctx, offered, opts);
  out.removed = std::move(done.removed);
  out.skips = std::move(done.skips);
  out.error = std::move(done.error);
  return out;
}

}  // namespace qvl::reclaim
