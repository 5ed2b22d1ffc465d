#include "runner/internal/blocks/thoughts/thoughts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"

namespace qvl::thoughts {

using base::Json;

namespace {

constexpr std::string_view kCanonDir = ".quorvel/thoughts-canon";

Json EvidenceList(const std::vector<Evidence>& items) {
  Json list = Json::array();
  for (const auto& e : items) list.push_back(ToJSON(e));
  return list;
}

bool CostEmpty(const Cost& c) { return c.In == 0 && c.Out == 0 && c.Model.empty(); }

// A card id names exactly one file of the shelf folder.
bool PlainName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos) return false;
  return static_cast<bool>(base::CheckRelPath(id));
}

std::string Under(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
}

std::string ContractHash(std::string_view question, const std::vector<Evidence>& sealed) {
  std::string text = fmt::format("q:{}\n", question);
  for (const auto& e : sealed) {
    text += Identity(e);
    text += '\n';
  }
  return base::Sha256Hex(text);
}

std::string ImplHash(const std::vector<Evidence>& sealed) {
  std::string text;
  for (const auto& e : sealed) text += fmt::format("{}={}\n", Identity(e), e.Hash);
  return base::Sha256Hex(text);
}

// The items of `fresh` that are not on the card as they are now: unknown
// to it, sealed differently, or never proven unchanged.
std::vector<Evidence> Drift(const std::vector<Evidence>& stored, const std::vector<Evidence>& fresh) {
  std::map<std::string, std::string, std::less<>> was;
  for (const auto& e : stored) was.emplace(Identity(e), e.Hash);
  std::vector<Evidence> drifted;
  for (const auto& e : fresh) {
    auto it = was.find(Identity(e));
    if (it == was.end() || it->second != e.Hash || e.Hash == "unverified") drifted.push_back(e);
  }
  return drifted;
}

}  // namespace

// ---- JSON ----

Json ToJSON(const Evidence& e) {
  Json j = Json::object();
  j["kind"] = e.Kind;
  if (!e.Path.empty()) j["path"] = e.Path;
  if (!e.ID.empty()) j["id"] = e.ID;
  if (!e.Cmd.empty()) j["cmd"] = e.Cmd;
  if (!e.Hash.empty()) j["hash"] = e.Hash;
  return j;
}

Json ToJSON(const Cost& c) {
  Json j = Json::object();
  if (c.In != 0) j["in"] = c.In;
  if (c.Out != 0) j["out"] = c.Out;
  if (!c.Model.empty()) j["model"] = c.Model;
  return j;
}

Json ToJSON(const Card& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["question"] = c.Question;
  j["answer"] = c.Answer;
  j["evidence"] = EvidenceList(c.Evidence);
  j["contract_hash"] = c.ContractHash;
  j["impl_hash"] = c.ImplHash;
  if (!c.By.empty()) j["by"] = c.By;
  j["at"] = base::FormatRFC3339Nano(c.At);
  if (!CostEmpty(c.Cost)) j["cost"] = ToJSON(c.Cost);
  j["size"] = c.Size;
  if (c.Confirmed) {
    j["confirmed"] = Json::object();
    j["confirmed"]["by"] = c.Confirmed->By;
    j["confirmed"]["at"] = base::FormatRFC3339Nano(c.Confirmed->At);
  }
  return j;
}

Json ToJSON(const Verdict& v) {
  Json j = Json::object();
  j["state"] = v.State;
  if (v.Card) j["card"] = ToJSON(*v.Card);
  if (!v.Drifted.empty()) j["drifted"] = EvidenceList(v.Drifted);
  if (!v.Unchecked.empty()) j["unchecked"] = EvidenceList(v.Unchecked);
  return j;
}

Result<> FromJSON(const Json& v, Evidence& e) {
  base::ObjectMapper m(v, "Evidence");
  m.Map("kind", e.Kind).Map("path", e.Path).Map("id", e.ID).Map("cmd", e.Cmd).Map("hash", e.Hash);
  return m.Done();
}

Result<> FromJSON(const Json& v, Cost& c) {
  base::ObjectMapper m(v, "Cost");
  m.Map("in", c.In).Map("out", c.Out).Map("model", c.Model);
  return m.Done();
}

Result<> FromJSON(const Json& v, Confirmed& c) {
  base::ObjectMapper m(v, "Confirmed");
  m.Map("by", c.By).Map("at", c.At);
  return m.Done();
}

Result<> FromJSON(const Json& v, Card& c) {
  base::ObjectMapper m(v, "Card");
  m.Map("id", c.ID)
      .Map("question", c.Question)
      .Map("answer", c.Answer)
      .Map("evidence", c.Evidence)
      .Map("contract_hash", c.ContractHash)
      .Map("impl_hash", c.ImplHash)
      .Map("by", c.By)
      .Map("at", c.At)
      .Map("cost", c.Cost)
      .Map("size", c.Size)
      .Map("confirmed", c.Confirmed);
  return m.Done();
}

Result<Card> DecodeCard(std::string_view data) {
  if (data.size() > kMaxCardBytes) {
    return Fail(Error(fmt::format("card is larger than {} bytes", kMaxCardBytes), ErrTooLarge));
  }
  auto v = base::Unmarshal(data);
  if (!v) return Fail(v.error());
  Card c;
  if (auto r = FromJSON(*v, c); !r) return Fail(r.error());
  return c;
}

std::string EncodeCard(const Card& c) { return base::MarshalIndent(ToJSON(c)); }

// ---- text ----

std::string Normalize(std::string_view text) { return base::Join(base::Fields(text), " "); }

bool SameQuestion(std::string_view a, std::string_view b) { return Normalize(a) == Normalize(b); }

std::string Identity(const Evidence& e) {
  if (e.Kind == "file") return "file:" + base::Clean(e.Path);
  if (e.Kind == "command") return "command:" + Normalize(e.Cmd);
  if (e.Kind == "decision") return "decision:" + e.ID;
  return e.Kind;
}

// ---- the shelf ----

Result<Shelf> Open(std::string_view dir, std::string_view root) {
  if (dir.empty()) return Failf("thoughts: пустой каталог полки");
  Shelf s;
  s.dir_ = std::string(dir);
  s.root_ = std::string(root);
  s.anchor_ = s.dir_;
  if (!s.root_.empty()) {
    // A folder inside the working copy is made and opened from the root
    // one component at a time, so a link planted in the repository (say
    // `.quorvel` pointing at another folder) cannot carry the shelf out.
    auto rel = base::Rel(s.root_, s.dir_);
    if (rel && *rel != ".." && !base::HasPrefix(*rel, "../")) {
      s.anchor_ = s.root_;
      s.rel_ = *rel == "." ? "" : *rel;
    }
  }
  if (s.rel_.empty() && s.anchor_ == s.dir_) {
    if (auto r = base::MkdirAll(s.dir_, 0700); !r) return Fail(Wrap(r.error(), "thoughts dir"));
  } else if (auto made = base::MkdirAllBeneath(s.anchor_, s.rel_, 0700); !made) {
    return Fail(Wrap(made.error(), "thoughts dir"));
  }
  auto fd = base::OpenBeneath(s.anchor_, s.rel_, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(Wrap(fd.error(), "thoughts dir mode"));
  if (::fchmod(fd->get(), 0700) != 0) {
    return Fail(Wrap(ErrnoError("chmod", s.dir_, errno), "thoughts dir mode"));
  }
  return s;
}

std::string Shelf::hashFile(std::string_view path) const {
  auto fd = base::OpenBeneath(root_, base::Clean(path), O_RDONLY);
  if (!fd) return "missing";
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return "missing";
  base::Sha256Stream h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "missing";
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, size_t(n)));
  }
  return "sha256:" + h.FinishHex();
}

Result<std::vector<Evidence>> Shelf::seal(const std::vector<Evidence>& items) const {
  std::vector<Evidence> sealed;
  sealed.reserve(items.size());
  for (Evidence e : items) {
    if (e.Kind == "file") {
      if (e.Path.empty()) return Failf("thoughts: улика-файл без пути");
      if (root_.empty()) return Failf("thoughts: файловую улику проверить нечем — полка не знает корня дерева");
      e.Hash = hashFile(e.Path);
    } else if (e.Kind == "command") {
      if (e.Cmd.empty()) return Failf("thoughts: улика-команда без команды");
      if (e.Hash.empty()) e.Hash = "unverified";
    } else if (e.Kind == "decision") {
      if (e.ID.empty()) return Failf("thoughts: улика-решение без id");
      e.Hash = "id:" + e.ID;
    } else {
      return Failf("thoughts: неизвестный вид улики {}", base::Quote(e.Kind));
    }
    sealed.push_back(std::move(e));
  }
  std::stable_sort(sealed.begin(), sealed.end(),
                   [](const Evidence& a, const Evidence& b) { return Identity(a) < Identity(b); });
  return sealed;
}

Result<Card> Shelf::read(std::string_view id) const {
  auto data = base::ReadFileBeneath(anchor_, Under(rel_, std::string(id) + ".json"), kMaxCardBytes);
  if (!data) return Fail(data.error());
  return DecodeCard(*data);
}

Result<Card> Shelf::readKnown(std::string_view id) const {
  static constexpr std::string_view kUnknown = "такого вывода на полке нет: ";
  if (!PlainName(id)) {
    return Failf("{}{} не имя карточки этой полки", kUnknown, base::Quote(id));
  }
  auto c = read(id);
  if (!c) return Fail(Wrap(c.error(), "такого вывода на полке нет"));
  return c;
}

Result<> Shelf::save(const Card& c) const {
  auto dir = base::OpenBeneath(anchor_, rel_, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return base::WriteFileAt(dir->get(), c.ID + ".json", EncodeCard(c), 0600);
}

Result<Card> Shelf::Note(Card c) const {
  c.Question = Normalize(c.Question);
  if (c.Question.empty()) return Failf("thoughts: пустой вопрос");
  if (base::TrimSpace(c.Answer).empty()) return Failf("thoughts: пустой вывод");
  if (c.Evidence.empty()) return Fail(Error(ErrNoEvidence));
  auto sealed = seal(c.Evidence);
  if (!sealed) return Fail(sealed.error());
  c.Evidence = std::move(*sealed);
  c.ContractHash = ContractHash(c.Question, c.Evidence);
  c.ImplHash = ImplHash(c.Evidence);
  if (c.At.IsZero()) c.At = base::Time::Now();
  c.Size = static_cast<int64_t>(c.Answer.size());
  c.ID = "th_" + c.ContractHash.substr(0, 12);
  if (auto r = save(c); !r) return Fail(r.error());
  return c;
}

Result<Verdict> Shelf::Recall(std::string_view question, const std::vector<Evidence>& evidence) const {
  const std::string q = Normalize(question);
  if (q.empty() || evidence.empty()) return Verdict{.State = "unknown"};
  auto sealed = seal(evidence);
  if (!sealed) return Fail(sealed.error());
  const std::string contract = ContractHash(q, *sealed);
  auto card = read("th_" + contract.substr(0, 12));
  if (!card || card->ContractHash != contract) return Verdict{.State = "unknown"};
  auto drifted = Drift(card->Evidence, *sealed);
  if (!drifted.empty()) return Verdict{.State = "stale", .Card = std::move(*card), .Drifted = std::move(drifted)};
  return Verdict{.State = "fresh", .Card = std::move(*card)};
}

Result<std::vector<Card>> Shelf::List() const {
  auto dir = base::OpenBeneath(anchor_, rel_, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  std::vector<Card> cards;
  for (const auto& e : *entries) {
    if (e.type == DT_DIR) continue;
    if (!e.name.ends_with(".json")) continue;
    if (!e.name.starts_with("th_") && !e.name.starts_with("pl_")) continue;
    auto data = base::ReadFileBeneath(anchor_, Under(rel_, e.name), kMaxCardBytes);
    if (!data) continue;
    auto card = DecodeCard(*data);
    if (!card || card->ID.empty()) continue;
    cards.push_back(std::move(*card));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return b.At < a.At; });
  return cards;
}

Verdict Shelf::Review(const Card& c) const {
  std::vector<Evidence> rechecked;
  std::vector<Evidence> unchecked;
  for (Evidence e : c.Evidence) {
    if (e.Kind == "file" && !root_.empty()) {
      e.Hash = hashFile(e.Path);
      rechecked.push_back(std::move(e));
    } else if (e.Kind == "decision") {
      e.Hash = "id:" + e.ID;
      rechecked.push_back(std::move(e));
    } else {
      unchecked.push_back(std::move(e));
    }
  }
  auto drifted = Drift(c.Evidence, rechecked);
  if (!drifted.empty()) {
    return Verdict{.State = "stale", .Card = c, .Drifted = std::move(drifted), .Unchecked = std::move(unchecked)};
  }
  if (!unchecked.empty()) return Verdict{.State = "unknown", .Card = c, .Drifted = {}, .Unchecked = std::move(unchecked)};
  return Verdict{.State = "fresh", .Card = c};
}

Result<std::vector<Verdict>> Shelf::Sweep() const {
  auto cards = List();
  if (!cards) return Fail(cards.error());
  std::vector<Verdict> out;
  out.reserve(cards->size());
  for (const auto& c : *cards) out.push_back(Review(c));
  return out;
}

// ---- confirmation and the canon ----

Result<Card> Shelf::Confirm(std::string_view id, std::string_view by) const {
  const std::string name = base::TrimSpace(by);
  if (name.empty()) return Failf("подтверждение без имени: неизвестно, кто согласился");
  auto card = readKnown(id);
  if (!card) return Fail(card.error());
  if (base::EqualFold(base::TrimSpace(card->By), name)) return Fail(Error(ErrSelfConfirm));
  card->Confirmed = thoughts::Confirmed{.By = name, .At = base::Time::Now()};
  // Saved in the place it was read from, whatever id the file itself holds.
  auto dir = base::OpenBeneath(anchor_, rel_, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  if (auto r = base::WriteFileAt(dir->get(), std::string(id) + ".json", EncodeCard(*card), 0600); !r) {
    return Fail(r.error());
  }
  return card;
}

Result<std::string> Shelf::Promote(std::string_view id) const {
  if (root_.empty()) return Failf("канон живёт в рабочей копии, а полка не знает её корня");
  auto card = readKnown(id);
  if (!card) return Fail(card.error());
  if (!card->Confirmed) return Fail(Error(ErrNotConfirmed));
  auto dir = base::MkdirAllBeneath(root_, kCanonDir, 0755);
  if (!dir) return Fail(dir.error());
  const std::string name = std::string(id) + ".json";
  if (auto r = base::WriteFileAt(dir->get(), name, EncodeCard(*card), 0644); !r) return Fail(r.error());
  return base::Join(kCanonDir, name);
}

}  // namespace qvl::thoughts
