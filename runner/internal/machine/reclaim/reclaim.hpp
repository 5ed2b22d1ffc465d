// Disk reclaim: what on this disk can go, how much room that gives back,
// and why the rest stays; then the removal of what can go, each one
// recorded in a receipt before it happens.
//
// Only the sources the caller names are looked at: build folders
// (node_modules, target, .next, .turbo) inside the project folders in
// `Options::Roots`; nothing is found by walking the disk at large. A build
// folder may go only when it lies strictly inside a root, is no link and no
// mount point, has its project manifest beside it, git says it is ignored
// and holds nothing tracked or changed, it and its repository have been
// quiet long enough, and no process of the user holds a file inside it.
//
//   reclaim::Options opts;
//   opts.Roots = {"/home/me/code"};
//   opts.ReceiptPath = reclaim::defaultReceiptPath().value_or("");
//   auto items = reclaim::Scan(ctx, opts);          // never removes anything
//   if (!items) return Fail(items.error());
//   reclaim::Applied done = reclaim::Apply(ctx, *items, opts);
//   for (const auto& s : done.skips) std::cout << s.Label << ": " << s.Why << "\n";
//
// `Apply` judges every item again at the last moment, appends its receipt
// line (synced) before removing it, and refuses to run as the superuser.
// The models of the local Ollama server and the toolchain caches of the
// home folder have their places in `Options`; their readers are not part
// of this library yet, so a model or cache item handed to `Apply` stays
// with "this run was not asked to look there".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::reclaim {

// The client of the local Ollama server and the set of toolchain caches;
// declared here so that `Options` keeps their places.
class Ollama;
class Caches;

// One thing that occupies the disk: a build folder, a cache or a model.
struct Item {
  // "" for a build folder, "cache" for a toolchain cache, "ollama" for a
  // model or the Ollama server entry.
  std::string Provider{};
  // The absolute path of a build folder or cache; "" for Ollama entries.
  std::string Path{};
  // A model's name as Ollama lists it; "ollama" for the server entry.
  std::string Ref{};
  // A model's digest as Ollama lists it.
  std::string Digest{};
  // The build folder's own name (node_modules, target, .next, .turbo), a
  // cache kind, "model" or "server".
  std::string Kind{};
  // Apparent size: the sum of the sizes of the regular files inside.
  int64_t Bytes = 0;
  // What a removal would really give back: files with a single link.
  int64_t Frees = 0;
  // The latest sign of activity found; the zero time when the item was
  // refused before any time was read.
  base::Time LastTouched{};
  // How it comes back after removal: a sentence or a command.
  std::string Restore{};
  // A remark (today only the finished-worktree note).
  std::string Note{};
  // Why it stays; empty means it can go.
  std::string Keep{};

  // "cache", "restorable" or "judgment".
  [[nodiscard]] std::string Class() const;
  // The name of the item in every message: its path, "ollama" or
  // "ollama model <ref>".
  [[nodiscard]] std::string Label() const;
};

// The item as the command's JSON output and the receipts write it (empty
// optional keys left out).
[[nodiscard]] base::Json ToJson(const Item& item);

// The input of a scan and of the removal that follows it.
struct Options {
  // Project folders, or folders of projects, to look inside; absolute.
  std::vector<std::string> Roots{};
  // How long something must have been quiet before it is offered (see idle).
  base::Duration OlderThan{0};
  // Where `Apply` records removals; a scan does not use it.
  std::string ReceiptPath{};
  // Absent: models are not looked at.
  std::shared_ptr<reclaim::Ollama> Ollama{};
  // Absent: caches are not looked at.
  std::shared_ptr<reclaim::Caches> Caches{};

  // The quiet time: 14 days for zero, one day for anything below one day
  // (negative included), else OlderThan. Nothing touched within the last
  // day is ever offered.
  [[nodiscard]] base::Duration idle() const;
};

// Every item of the named sources, those that can go and those that stay,
// largest `Frees` first (ties keep discovery order). Fails only when there
// is nothing to look at or a root is refused; anything wrong with one item
// becomes that item's `Keep`.
[[nodiscard]] Result<std::vector<Item>> Scan(const Context& ctx, const Options& opts);

// An item that was not removed, and why.
struct Skip {
  std::string Label{};
  std::string Why{};
};

// What `Apply` did: the items removed (as judged at the last moment), the
// skips, and the error that stopped it (absent when it ran to the end).
struct Applied {
  std::vector<Item> removed{};
  std::vector<Skip> skips{};
  std::optional<Error> error{};
};

// Removes what a scan offered. Refuses as the superuser and without a
// receipt path; judges each offered item again from the disk, appends its
// receipt line and then removes it; a failed removal gets a second line
// with `failed`. When a receipt line cannot be written nothing more is
// removed. Items with a `Keep` are skipped with it, unjudged.
[[nodiscard]] Applied Apply(const Context& ctx, const std::vector<Item>& items, const Options& opts);

// One line of the receipt file.
struct Receipt {
  // The cleanup this line belongs to (UTC start of Apply, 20250314T091502Z).
  std::string Run{};
  // When the line was written.
  base::Time At{};
  std::string Provider{};
  std::string Path{};
  std::string Ref{};
  std::string Digest{};
  std::string Kind{};
  int64_t Bytes = 0;
  int64_t Frees = 0;
  std::string Restore{};
  // Only on the second line of a removal that failed: the error's text.
  std::string Failed{};

  // "ollama model <ref>" for a model, else the path.
  [[nodiscard]] std::string Label() const;
};

// The receipt as one JSON line (no newline).
[[nodiscard]] std::string EncodeReceipt(const Receipt& r);

// ~/.quorvel/reclaim/receipts.jsonl, or the error of finding the home folder.
[[nodiscard]] Result<std::string> defaultReceiptPath();

// A size for people: "512 B", "1.5 KiB", ... up to TiB (larger sizes stay
// in TiB).
[[nodiscard]] std::string human(int64_t bytes);

// A quiet time for people: whole days from 48 hours up ("14d"), else whole
// hours ("47h").
[[nodiscard]] std::string roundDays(base::Duration d);

}  // namespace qvl::reclaim
