// Loading the registry: the card folder, the observations, each card's
// entry and stage; and the one write, the confirmation block.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/product/product/internal.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

// Builds the registry of product cards in memory and writes confirmations back to single cards.
// Load lists the card files, reads the observations once, then parses each card and hands it to
// entryOf, which hashes its contract and code and lets Stage pick one word from those facts. Cards
// and observations are joined by card id. WriteConfirmation computes no hash: the caller supplies
// both, and a later Load compares them with fresh ones to see whether the card is stale.
constexpr std::string_view kCardFolder = ".quorvel/product";

// An absent or null key is no error and leaves `into` as it was, so the Observation keeps its
// default there.
Result<> field(const base::Json& obj, std::string_view id, std::string_view key, std::string& into) {
  const base::Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into the field {} of {} (want a string)", v->type_name(), key,
                 base::Quote(id));
  }
  into = v->as_string();
  return Ok();
}

}  // namespace

// Matches the id exactly, case included, unlike Registry::ByID. The pointer refers into byID, so
// it lasts only while that container is left unchanged.
const Observation* Observations::Find(std::string_view id) const {
  for (const auto& [k, v] : byID) {
    if (k == id) return &v;
  }
  return nullptr;
}

// Names the same folder as kCardFolder, which is the form relative to the root that the
// OpenBeneath and ReadFileBeneath calls need. The two must change together.
std::string Dir(std::string_view root) { return base::Join(root, ".quorvel", "product"); }
std::string ObservationsPath(std::string_view root) { return base::Join(Dir(root), "observations.json"); }

Result<Observations> DecodeObservations(std::string_view path, std::string_view data) {
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(Wrap(doc.error(), path));
  Observations out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return Failf("{}: json: cannot unmarshal {} into the observations (want an object of card ids)", path,
                 doc->type_name());
  }
  for (const auto& [id, v] : doc->items()) {
    Observation o;
    // A null entry still records the id, with an observation left at its defaults.
    if (!v.is_null()) {
      if (!v.is_object()) {
        return Failf("{}: json: cannot unmarshal {} into the observation of {} (want an object)", path,
                     v.type_name(), base::Quote(id));
      }
      for (auto [key, into] : {std::pair<std::string_view, std::string*>{"shipped_sha", &o.ShippedSHA},
                               {"shipped_at", &o.ShippedAt},
                               {"proof_run", &o.ProofRun},
                               {"proof_build", &o.ProofBuild}}) {
        if (auto r = field(v, id, key, *into); !r) return Fail(Wrap(r.error(), path));
      }
      if (const base::Json* g = v.find("proof_green"); g != nullptr && !g->is_null()) {
        if (!g->is_bool()) {
          return Failf("{}: json: cannot unmarshal {} into the field proof_green of {} (want a boolean)", path,
                       g->type_name(), base::Quote(id));
        }
        o.ProofGreen = g->as_bool();
      }
    }
    // A repeated key: the last one counts, as a JSON object decoder keeps it.
    bool replaced = false;
    // Replacing in place keeps each id once in byID, which matters because Find returns the first
    // match. Items A, B, A end as A, B, with A holding the values read last.
    for (auto& [k, old] : out.byID) {
      if (k == id) {
        old = o;
        replaced = true;
      }
    }
    if (!replaced) out.byID.emplace_back(id, std::move(o));
  }
  return out;
}

Result<Observations> LoadObservations(std::string_view root) {
  const std::string path = ObservationsPath(root);
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  auto data = base::ReadFileBeneath(*abs, std::string(kCardFolder) + "/observations.json", kMaxObservationsBytes);
  if (!data) {
    // Having no observations file is normal, and the cards then load without any.
    if (Is(data.error(), ErrNotExist)) return Observations{};
    return Fail(data.error());
  }
  return DecodeObservations(path, *data);
}

// The first test that holds decides. Staleness comes first, so a confirmed card whose code has
// vanished is stale and not idea: its NowImpl is empty and differs from the confirmed hash. A
// confirmation with an empty ImplHash does not make a card stale, even when the contract changed.
std::string Stage(const StageFacts& f) {
  if (f.Confirm != nullptr && !f.Confirm->ImplHash.empty() &&
      (f.Confirm->ImplHash != f.NowImpl || f.Confirm->ContractHash != f.NowContract)) {
    return "stale";
  }
  if (f.Built) {
    // The proof must belong to the shipped build: with ShippedSHA b2 and a green proof whose
    // ProofBuild is a1, the card is only shipped.
    if (f.Obs != nullptr && !f.Obs->ShippedSHA.empty() && f.Obs->ProofGreen && f.Obs->ProofBuild == f.Obs->ShippedSHA) {
      return "verified";
    }
    if (f.Obs != nullptr && !f.Obs->ShippedSHA.empty()) return "shipped";
    return "built";
  }
  if (f.HasAC) return "spec";
  return "idea";
}

std::string Why(std::string_view stage) {
  if (stage == "idea") return "обещание есть, кода нет";
  if (stage == "spec") return "AC написаны, кода нет";
  if (stage == "built") return "код на месте, на проде его нет";
  if (stage == "stale") return "код или обещание изменились с последней сверки";
  if (stage == "shipped") return "выложено, доказательство не гонялось на этой сборке";
  if (stage == "verified") return "выложено и доказано на этой сборке";
  return std::string(stage);
}

namespace {

// Trouble with a card's code paths is kept in ResolveError and does not fail the load. NowImpl
// then stays empty and Built false, so a card without a confirmation falls back to spec or idea.
Entry entryOf(std::string_view root, Card card, const Observations& obs) {
  Entry e;
  e.NowContract = ContractHash(card);
  if (!card.Code.empty()) {
    auto files = Resolve(root, card.Code);
    if (!files) {
      e.ResolveError = files.error();
    } else {
      e.Files = static_cast<int64_t>(files->size());
      auto impl = ImplHash(root, card.Code);
      if (!impl) {
        e.ResolveError = impl.error();
      } else {
        e.NowImpl = *impl;
      }
    }
  }
  if (const Observation* o = obs.Find(card.ID)) e.Obs = *o;
  StageFacts f;
  f.Built = !e.ResolveError && e.Files > 0;
  f.HasAC = HasAC(card.Body);
  // The pointers in f look into card and e, so Stage has to run before card is moved into the
  // entry.
  f.Confirm = card.Confirm ? &*card.Confirm : nullptr;
  f.NowContract = e.NowContract;
  f.NowImpl = e.NowImpl;
  f.Obs = e.Obs ? &*e.Obs : nullptr;
  e.Stage = Stage(f);
  e.Card = std::move(card);
  return e;
}

}  // namespace

// All or nothing: the first card that cannot be read or parsed, a bad observations file or a
// repeated id fails the whole load. Subfolders are not searched.
Result<Registry> Load(std::string_view root) {
  const std::string dir = Dir(root);
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  auto folder = base::OpenBeneath(*abs, kCardFolder, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    if (Is(folder.error(), ErrNotExist)) {
      return Failf(
          "{} does not exist yet: `qvl product` reads feature contracts from there (see "
          "docs/archive/superpowers/specs/2026-09-25-product-registry-design.md)",
          dir);
    }
    return Fail(folder.error());
  }
  auto entries = base::EntriesAt(folder->get());
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.type == DT_DIR) continue;
    if (e.type == DT_UNKNOWN) {
      // Some file systems give no type in the directory entry, so it is looked up here. If that
      // fails too, a .md name is kept and the later read reports the trouble.
      auto st = base::Lstat(base::Join(dir, e.name));
      if (st && st->is_dir) continue;
    }
    if (!e.name.ends_with(".md") || base::EqualFold(e.name, "README.md")) continue;
    names.push_back(e.name);
  }
  // Directory order is arbitrary; sorting makes a failing load stop at the same card and name the
  // same two files each time.
  std::ranges::sort(names);
  auto obs = LoadObservations(root);
  if (!obs) return Fail(obs.error());
  Registry reg;
  reg.Root = std::string(root);
  std::vector<std::pair<std::string, std::string>> taken;  // id, file name
  for (const auto& name : names) {
    const std::string rel = std::string(kCardFolder) + "/" + name;
    auto data = base::ReadFileBeneath(*abs, rel, kMaxCardBytes);
    if (!data) return Fail(data.error());
    auto card = ParseCard(rel, *data);
    if (!card) return Fail(card.error());
    for (const auto& [id, file] : taken) {
      if (id == card->ID) {
        return Failf("id {} is used by both {} and {}: an id is how a work order, a bug and a run point at the same "
                     "feature",
                     base::Quote(id), file, name);
      }
    }
    // The id is copied here because the next statement moves the card away.
    taken.emplace_back(card->ID, name);
    reg.Entries.push_back(entryOf(root, std::move(*card), *obs));
  }
  std::ranges::stable_sort(reg.Entries, [](const Entry& a, const Entry& b) { return a.Card.ID < b.Card.ID; });
  return reg;
}

// Ignores case, so ab-1 finds AB-1. The pointer refers into Entries and may dangle once that
// vector changes.
const Entry* Registry::ByID(std::string_view id) const {
  for (const auto& e : Entries) {
    if (base::EqualFold(e.Card.ID, id)) return &e;
  }
  return nullptr;
}

// Removes an earlier confirmed block and appends the new one at the end of the front matter, so
// repeated confirmations do not pile up. Other keys keep their order.
Result<> WriteConfirmation(const std::string& path, std::string_view contract_hash, std::string_view impl_hash,
                           std::string_view by, std::string_view at) {
  auto data = base::ReadFileLimit(path, kMaxCardBytes);
  if (!data) return Fail(data.error());
  auto parts = splitCard(*data);
  if (!parts) return Fail(Wrap(parts.error(), path));
  std::vector<std::string> kept;
  bool dropping = false;
  for (auto& line : base::Split(parts->FrontMatter, "\n")) {
    if (line.starts_with("confirmed:")) {
      dropping = true;
      continue;
    }
    // The old block reaches to the first line that is neither blank nor indented. From `id: x`,
    // `confirmed:`, `  by: a`, a blank line and `code: y`, only `id: x` and `code: y` are kept.
    if (dropping && (line.empty() || line.starts_with(' ') || line.starts_with('\t') ||
                     base::TrimSpace(line).empty())) {
      continue;
    }
    dropping = false;
    kept.push_back(std::move(line));
  }
  std::string fm = base::Join(kept, "\n");
  while (!fm.empty() && (fm.back() == '\n' || fm.back() == '\r')) fm.pop_back();
  fm += "\nconfirmed:\n";
  fm += fmt::format("  contract_hash: {}\n", contract_hash);
  fm += fmt::format("  impl_hash: {}\n", impl_hash);
  fm += fmt::format("  by: {}\n", by);
  fm += fmt::format("  at: \"{}\"", at);
  // The body goes back exactly as it was read, so that the contract hash
  // the person just confirmed is the one the next load computes.
  const std::string out = "---\n" + fm + "\n---\n" + parts->Body;
  // Written in place, as a person's editor would; never through a link at
  // the card's own name. A write cut short leaves the card as it was.
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_RDWR | O_CREAT, 0644);
  if (!fd) return Fail(fd.error());
  if (auto w = base::OverwriteInPlace(fd->get(), out, path); !w) return w;
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (fd->Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace qvl::product
