// Restore of a recorded cleanup: models are pulled back and their digest
// checked against the receipt; folders are named with their recipe, never
// rebuilt here.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

// Turns the receipt file into cleanups and works through one of them, giving a result line for
// each receipt. Restore takes the list from Runs, picks a cleanup by id or as the newest, and
// sends its receipts down the model or the folder path by their provider. A model that cannot be
// brought back is reported in its own line and the rest go on, while an unreadable receipt file or
// an unknown id fails the whole call.
constexpr size_t kMaxReceiptLine = size_t{4} << 20;

// A digest shorter than 12 characters is returned whole.
std::string Short(std::string_view digest) { return std::string(digest.substr(0, 12)); }

}  // namespace

// Needs a JSON object with a valid time in "at"; anything else gives no receipt, and the caller
// skips the line.
std::optional<Receipt> decodeReceipt(std::string_view line) {
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::Json& at = (*doc)["at"];
  if (!at.is_string()) return std::nullopt;
  auto when = base::ParseRFC3339(at.as_string());
  if (!when) return std::nullopt;
  // Types are checked before the values are read below. An absent or null field passes; one of the
  // wrong type rejects the whole line.
  for (const char* key : {"run", "provider", "path", "ref", "digest", "kind", "restore", "failed"}) {
    if (const base::Json* v = doc->find(key); v != nullptr && !v->is_string() && !v->is_null()) return std::nullopt;
  }
  for (const char* key : {"bytes", "frees"}) {
    if (const base::Json* v = doc->find(key); v != nullptr && !v->is_number() && !v->is_null()) return std::nullopt;
  }
  return Receipt{.Run = doc->value("run", ""),
                 .At = *when,
                 .Provider = doc->value("provider", ""),
                 .Path = doc->value("path", ""),
                 .Ref = doc->value("ref", ""),
                 .Digest = doc->value("digest", ""),
                 .Kind = doc->value("kind", ""),
                 .Bytes = doc->value("bytes", int64_t{0}),
                 .Frees = doc->value("frees", int64_t{0}),
                 .Restore = doc->value("restore", ""),
                 .Failed = doc->value("failed", "")};
}

// Failures are collected during the read and applied after it, so a failed removal cancels its
// receipt whichever of the two lines comes first.
Result<std::vector<Cleanup>> Runs(const std::string& receipt_path) {
  std::vector<Cleanup> runs;
  std::map<std::string, size_t, std::less<>> index;
  std::set<std::pair<std::string, std::string>> failed;
  auto read = eachLine(receipt_path, kMaxReceiptLine, [&](std::string_view line) {
    auto r = decodeReceipt(line);
    if (!r) return;
    if (r->Run.empty()) r->Run = runID(r->At);
    if (!r->Failed.empty()) {
      failed.emplace(r->Run, r->Label());
      return;
    }
    // The map holds positions in the vector rather than pointers, which would dangle when the
    // vector grows. The first usable receipt of a run sets the time of its cleanup.
    auto [it, fresh] = index.try_emplace(r->Run, runs.size());
    if (fresh) runs.push_back(Cleanup{.ID = r->Run, .At = r->At, .Receipts = {}});
    runs[it->second].Receipts.push_back(std::move(*r));
  });
  if (!read) {
    if (Is(read.error(), ErrNotExist)) return std::vector<Cleanup>{};
    return Fail(read.error());
  }
  std::vector<Cleanup> kept;
  for (auto& c : runs) {
    // Run and label must both match, so a failure in one run leaves the same folder in another run
    // alone.
    std::erase_if(c.Receipts, [&](const Receipt& r) { return failed.contains({c.ID, r.Label()}); });
    if (!c.Receipts.empty()) kept.push_back(std::move(c));
  }
  // Newest first, which lets Restore take the front as "last"; cleanups with equal times keep
  // their file order.
  std::stable_sort(kept.begin(), kept.end(), [](const Cleanup& a, const Cleanup& b) { return a.At.After(b.At); });
  return kept;
}

// A model counts as restored only when its digest equals the recorded one, as a tag can point to a
// different build later.
RestoreLine restoreModel(const Context& ctx, const Ollama* o, const Receipt& r) {
  RestoreLine line{.Label = r.Label(), .Outcome = "", .OK = false, .Manual = false};
  if (o == nullptr) {
    line.Outcome = "not asked to talk to Ollama; run again with --ollama, or: " + r.Restore;
    return line;
  }
  // A failed listing is not reported; the code goes on to the pull. So does a model with the same
  // name but another digest.
  if (auto models = listModels(ctx, *o)) {
    for (const auto& m : *models) {
      if (m.Name == r.Ref && m.Digest == r.Digest) {
        line.Outcome = "already here, same digest as when it was removed";
        line.OK = true;
        return line;
      }
    }
  }
  auto got = pull(ctx, *o, r.Ref);
  if (!got) {
    line.Outcome = fmt::format("did not come back: {}", got.error().Message());
    return line;
  }
  if (*got == r.Digest) {
    line.Outcome = fmt::format("back, same digest as when it was removed ({})", Short(r.Digest));
    line.OK = true;
    return line;
  }
  line.Outcome = fmt::format(
      "came back different: the registry now serves another build under this tag (removed {}, got {})",
      Short(r.Digest), Short(*got));
  return line;
}

// Anything found at the path counts as back; its contents are not compared with the receipt.
RestoreLine restoreDir(const Receipt& r) {
  RestoreLine line{.Label = r.Label(), .Outcome = "", .OK = true, .Manual = false};
  if (base::Lstat(r.Path)) {
    line.Outcome = "already back";
    return line;
  }
  line.Manual = true;
  line.Outcome = fmt::format("yours to run in {}: {}", base::Dir(r.Path), r.Restore);
  return line;
}

Result<std::vector<RestoreLine>> Restore(const Context& ctx, const std::string& id, const std::string& only,
                                         const Options& opts) {
  auto runs = Runs(opts.ReceiptPath);
  if (!runs) return Fail(runs.error());
  // Points into the list held by runs, which must stay unchanged until the loop at the end is
  // done.
  const Cleanup* chosen = nullptr;
  if (id == "last") {
    if (!runs->empty()) chosen = &runs->front();
  } else {
    for (const auto& c : *runs) {
      if (c.ID == id) {
        chosen = &c;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    // With nothing recorded the error names the file, for "last" as for any other id.
    if (runs->empty()) return Fail(Errorf("reclaim: no cleanup has been recorded in {}", opts.ReceiptPath));
    std::vector<std::string> ids;
    for (const auto& c : *runs) ids.push_back(c.ID);
    return Fail(Errorf("reclaim: no cleanup {}; recorded: {}", base::Quote(id), base::Join(ids, ", ")));
  }
  std::vector<RestoreLine> lines;
  for (const auto& r : chosen->Receipts) {
    // A filter that matches no label gives an empty list, not an error.
    if (!only.empty() && r.Label().find(only) == std::string::npos) continue;
    if (r.Provider == "ollama") {
      lines.push_back(restoreModel(ctx, opts.Ollama.get(), r));
    } else {
      lines.push_back(restoreDir(r));
    }
  }
  return lines;
}

}  // namespace qvl::reclaim
