// Reading one card file: the split into front matter and body, the YAML
// of the front matter and the checks a card must pass.
#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/product/product/internal.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

std::string_view kindWord(const yaml::Node& n) {
  switch (n.kind) {
    case yaml::Node::Kind::kNull: return "nothing";
    case yaml::Node::Kind::kScalar: return "a text";
    case yaml::Node::Kind::kSequence: return "a list";
    case yaml::Node::Kind::kMap: return "a mapping";
  }
  // Reached only when kind holds none of the four values above; without it the function would run
  // off its end.
  return "something else";
}

Error wrongType(std::string_view key, std::string_view want, const yaml::Node& got) {
  return Errorf("`{}` must be {}, not {}", key, want, kindWord(got));
}

// A scalar's text; null reads as empty.
Result<std::string> text(const yaml::Node& m, std::string_view key) {
  const yaml::Node* n = m.Find(key);
  // An absent key and a null value look the same to the caller. Whether a field may be empty is
  // decided later, in ParseCard and checkProof.
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Fail(wrongType(key, "a text", *n));
  return n->text;
}

Result<std::vector<std::string>> texts(const yaml::Node& m, std::string_view key) {
  std::vector<std::string> out;
  const yaml::Node* n = m.Find(key);
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsSequence()) return Fail(wrongType(key, "a list of texts", *n));
  for (const auto& item : n->items) {
    if (item.IsNull()) {
      // A null item stays in the list as an empty text, so length and positions match the card:
      // [a, null, b] gives three texts.
      out.emplace_back();
      continue;
    }
    // The message names the key of the list but the kind of the item, as in "`code` must be a list
    // of texts, not a mapping".
    if (!item.IsScalar()) return Fail(wrongType(key, "a list of texts", item));
    out.push_back(item.text);
  }
  return out;
}

// A mapping value of `key`: null when absent or empty-valued.
Result<const yaml::Node*> mapping(const yaml::Node& m, std::string_view key) {
  const yaml::Node* n = m.Find(key);
  // A typed null is a success that means "nothing here"; textRecord turns it into an empty
  // optional.
  if (n == nullptr || n->IsNull()) return static_cast<const yaml::Node*>(nullptr);
  if (!n->IsMap()) return Fail(wrongType(key, "a mapping", *n));
  // The pointer is borrowed from `m` and holds only as long as the parsed document does.
  return n;
}

// Reads the text members of `m` named in `fields`, in their order, into
// those members of `into`; the first that is not a text is the error.
template <class T>
Result<> textMembers(const yaml::Node& m, T& into,
                     std::initializer_list<std::pair<std::string_view, std::string T::*>> fields) {
  for (auto [key, member] : fields) {
    auto v = text(m, key);
    if (!v) return Fail(v.error());
    // Members read before a failure stay written in `into`; the callers here return the error and
    // drop the half-filled object.
    into.*member = std::move(*v);
  }
  return Ok();
}

// The mapping of `key` as a T whose text members are `fields`; absent when
// the key is absent or null.
template <class T>
Result<std::optional<T>> textRecord(const yaml::Node& doc, std::string_view key,
                                    std::initializer_list<std::pair<std::string_view, std::string T::*>> fields) {
  auto m = mapping(doc, key);
  if (!m) return Fail(m.error());
  // `bet:` without a value is the same as no bet, while an empty mapping `{}` gives a present
  // record whose texts are all empty.
  if (*m == nullptr) return std::optional<T>();
  T out;
  if (auto r = textMembers(**m, out, fields); !r) return Fail(r.error());
  return std::optional<T>(std::move(out));
}

// The front matter as decoded, before the rules of a card are applied. `stage` is read only so
// that ParseCard can refuse it. All values are copies, so nothing here depends on the YAML
// document.
struct FrontMatter {
  std::string id, name, domain, why, promised, stage;
  std::vector<std::string> code;
  std::vector<Proof> proof;
  std::optional<Bet> bet;
  std::optional<Confirmation> confirmed;
};

Result<FrontMatter> decode(const yaml::Node& doc) {
  FrontMatter fm;
  // An empty block is no error at this point: all fields stay empty, and ParseCard then reports
  // the missing `id:`.
  if (doc.IsNull()) return fm;
  if (!doc.IsMap()) return Fail(Errorf("the frontmatter must be a mapping, not {}", kindWord(doc)));
  // Keys are looked up in this order, so with several wrong types the first one listed is
  // reported. Keys not asked for are ignored.
  if (auto r = textMembers(doc, fm,
                           {{"id", &FrontMatter::id},
                            {"name", &FrontMatter::name},
                            {"domain", &FrontMatter::domain},
                            {"why", &FrontMatter::why},
                            {"promised", &FrontMatter::promised},
                            {"stage", &FrontMatter::stage}});
      !r) {
    return Fail(r.error());
  }
  auto code = texts(doc, "code");
  if (!code) return Fail(code.error());
  fm.code = std::move(*code);
  if (const yaml::Node* p = doc.Find("proof"); p != nullptr && !p->IsNull()) {
    if (!p->IsSequence()) return Fail(wrongType("proof", "a list of proofs", *p));
    for (const auto& item : p->items) {
      Proof pr;
      if (item.IsNull()) {
        // A null item is kept as an empty proof, so later proofs keep their index. checkProof then
        // refuses it for its missing kind.
        fm.proof.push_back(pr);
        continue;
      }
      if (!item.IsMap()) return Fail(wrongType("proof", "a list of proofs", item));
      if (auto r = textMembers(item, pr, {{"kind", &Proof::Kind}, {"run", &Proof::Run}, {"scenario", &Proof::Scenario}});
          !r) {
        return Fail(r.error());
      }
      fm.proof.push_back(std::move(pr));
    }
  }
  auto bet = textRecord<Bet>(
      doc, "bet",
      {{"hypothesis", &Bet::Hypothesis}, {"cap", &Bet::Cap}, {"decide_by", &Bet::DecideBy}, {"if_no", &Bet::IfNo}});
  if (!bet) return Fail(bet.error());
  fm.bet = std::move(*bet);
  auto conf = textRecord<Confirmation>(doc, "confirmed",
                                       {{"contract_hash", &Confirmation::ContractHash},
                                        {"impl_hash", &Confirmation::ImplHash},
                                        {"by", &Confirmation::By},
                                        {"at", &Confirmation::At}});
  if (!conf) return Fail(conf.error());
  fm.confirmed = std::move(*conf);
  return fm;
}

Result<> checkProof(const Proof& p) {
  if (p.Kind.empty()) return Failf("`kind:` is required (go-test, vitest, command or qa)");
  // A qa proof is the one kind that names a scenario; the other three need a command in `run:`.
  // Kinds are compared exactly, so "QA" is unknown.
  if (p.Kind == "qa") {
    // Trimmed for the test only: a scenario of nothing but spaces counts as missing, while a real
    // one is stored as written.
    if (base::TrimSpace(p.Scenario).empty()) return Failf("kind \"qa\" needs `scenario:` naming the scenario");
    return Ok();
  }
  if (p.Kind == "go-test" || p.Kind == "vitest" || p.Kind == "command") {
    if (base::TrimSpace(p.Run).empty()) {
      return Failf("kind {} needs `run:` with the command in full", base::Quote(p.Kind));
    }
    return Ok();
  }
  return Failf("unknown kind {}: use go-test, vitest, command or qa", base::Quote(p.Kind));
}

}  // namespace

Result<CardParts> splitCard(std::string_view data) {
  std::string s(data);
  // A UTF-8 byte order mark would hide the opening `---` from the check below.
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  // Has to come before the searches, which know only "\n". The body is normalised with it, so Body
  // can differ from the bytes of the file.
  s = base::ReplaceAll(s, "\r\n", "\n");
  if (!s.starts_with("---\n")) return Fail(Error("a card starts with a `---` frontmatter block"));
  // Skips the four bytes of "---\n". This is a view into `s`, so both parts are copied into `out`
  // before the return.
  const std::string_view rest = std::string_view(s).substr(4);
  // The first match closes the block, so a later `---` stays in the body. For "---\nid:
  // a\n---\nText" the match is at 5: the front matter is "id: a", and the body starts at 9 as
  // "\nText".
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return Fail(Error("the frontmatter block is never closed with `---`"));
  CardParts out;
  out.FrontMatter = std::string(rest.substr(0, end));
  std::string_view body = rest.substr(end + 4);
  // Drops only the newline that ends the closing line; blank lines after it stay in the body.
  if (body.starts_with('\n')) body.remove_prefix(1);
  out.Body = std::string(body);
  return out;
}

Result<Card> ParseCard(std::string_view path, std::string_view data) {
  auto split = splitCard(data);
  if (!split) return Fail(Wrap(split.error(), path));
  auto doc = yaml::Parse(split->FrontMatter);
  if (!doc) return Fail(Wrapf(doc.error(), "{}: frontmatter is not yaml", path));
  auto fm = decode(*doc);
  if (!fm) return Fail(Wrapf(fm.error(), "{}: frontmatter is not yaml", path));
  // Checked before the required fields, so a card that writes a stage gets this message even when
  // its id is missing too.
  if (!fm->stage.empty()) {
    return Failf(
        "{}: `stage:` is not a field. The stage is computed from the code, the hashes and the run; writing it here "
        "would make the registry say whatever its last author wanted",
        path);
  }
  // Trimmed before the test, so an id made of spaces is as good as none.
  if (base::TrimSpace(fm->id).empty()) {
    return Failf("{}: `id:` is required. Without a permanent id a card cannot be referenced by a work order, a bug "
                 "or a run",
                 path);
  }
  if (base::TrimSpace(fm->why).empty()) {
    return Failf("{}: `why:` is required. A feature without the loss it removes cannot be ranked against another one",
                 path);
  }
  // Either one is enough, and a card may have both. A bet counts as soon as its mapping is
  // present, whatever its texts say.
  if (fm->code.empty() && !fm->bet) {
    return Failf("{}: a card needs `code:` (what implements it) or `bet:` (what we are still testing). Neither means "
                 "there is nothing to check",
                 path);
  }
  // A card without proofs passes, as the loop has nothing to check. Indexes count from zero, so a
  // fault in the second proof is reported as proof[1].
  for (size_t i = 0; i < fm->proof.size(); ++i) {
    if (auto r = checkProof(fm->proof[i]); !r) return Fail(Wrapf(r.error(), "{}: proof[{}]", path, i));
  }
  // Built only after every check has passed, so the caller gets a complete card or an error. The
  // single texts are trimmed here; the lists, the records and the body are taken over as written.
  Card c;
  c.ID = base::TrimSpace(fm->id);
  c.Name = base::TrimSpace(fm->name);
  c.Domain = base::TrimSpace(fm->domain);
  c.Why = base::TrimSpace(fm->why);
  // Moves empty the decoded front matter, so any check on `code`, `proof` or `bet` has to come
  // before this point.
  c.Code = std::move(fm->code);
  c.Proof = std::move(fm->proof);
  c.Promised = base::TrimSpace(fm->promised);
  c.Bet = std::move(fm->bet);
  c.Confirm = std::move(fm->confirmed);
  c.Body = std::move(split->Body);
  c.Path = std::string(path);
  return c;
}

bool HasAC(std::string_view body) {
  for (const auto& line : base::Split(body, "\n")) {
    // Trimming lets indented items count: "  - [x] done" is found. "- [X]" and "* [ ]" are not,
    // since the text must match exactly.
    const std::string_view t = base::TrimSpaceView(line);
    // One box is enough, ticked or not; the answer says that criteria exist, not that they are
    // met.
    if (t.starts_with("- [ ]") || t.starts_with("- [x]")) return true;
  }
  return false;
}

}  // namespace qvl::product
