#include "runner/internal/office/crosswork/crosswork.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "platform/base/crypto.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::crosswork {

namespace {

const std::set<std::string>& stopWords() {
  static const std::set<std::string> words = {
      "делаю",   "делаем",  "правлю",  "правка",   "правки",  "пишу",    "чиню",     "строю",   "добавляю", "смотрю",
      "проверяю", "проверка", "тесты",  "тестов",   "теста",   "файла",   "файлы",    "файлов",  "работа",   "работаю",
      "задача",  "задачу",  "задачи",  "сессия",   "сессии",  "агент",   "агента",   "агенты",  "агентов",  "проект",
      "проекта", "нужно",   "нового",  "новый",    "новая",   "после",   "перед",    "вместо",  "через",    "tests",
      "testing", "files",   "fixing",  "adding",   "update",  "updates", "updating", "check",   "checks",   "working",
      "refactor", "cleanup", "small",  "after",    "before",  "instead", "should",   "which",   "there"};
  return words;
}

// The dirty paths that lie in one of the held places, once each, sorted.
std::vector<std::string> inside(const std::vector<std::string>& dirty, const std::vector<std::string>& held) {
  std::set<std::string> kept;
  if (dirty.empty() || held.empty()) return {};
  for (const auto& d : dirty) {
    for (const auto& h : held) {
      if (agenthub::SamePlace(d, h)) {
        kept.insert(d);
        break;
      }
    }
  }
  return {kept.begin(), kept.end()};
}

// Where two lists of places meet: the shorter of each meeting pair, once, sorted.
std::vector<std::string> common(const std::vector<std::string>& p, const std::vector<std::string>& q) {
  std::set<std::string> out;
  for (const auto& a : p) {
    for (const auto& b : q) {
      if (agenthub::SamePlace(a, b)) out.insert(b.size() < a.size() ? b : a);
    }
  }
  return {out.begin(), out.end()};
}

std::string phrase(const std::vector<std::string>& places) {
  if (places.empty()) return "the same place";
  if (places.size() == 1) return places[0];
  if (places.size() == 2) return places[0] + " and " + places[1];
  return fmt::format("{} and {} more places", places[0], places.size() - 1);
}

bool expired(const Intent& i, base::Time now) {
  agenthub::Claim c;
  c.Lease = i.Lease;
  return c.Expired(now);
}

std::optional<Link> pairRule(const Intent* a, const Intent* b, base::Time now) {
  if (a->AgentID > b->AgentID) std::swap(a, b);
  Link l{.A = a->AgentID, .B = b->AgentID, .Source = "floor"};
  if (auto both = common(a->Dirty, b->Dirty); !both.empty()) {
    l.Kind = "collision";
    l.Reason = "Both have uncommitted edits in " + phrase(both);
    l.Paths = std::move(both);
    return l;
  }
  const bool ea = expired(*a, now), eb = expired(*b, now);
  if (!ea && !eb) {
    if (auto held = common(a->Paths, b->Paths); !held.empty()) {
      l.Kind = "overlap";
      l.Reason = "Both hold " + phrase(held);
      l.Paths = std::move(held);
      return l;
    }
    return std::nullopt;
  }
  if (ea != eb) {
    const Intent& ghost = ea ? *a : *b;
    const Intent& live = ea ? *b : *a;
    if (auto met = common(ghost.Paths, live.Dirty); !met.empty()) {
      l.Kind = "ghost";
      l.Reason = ghost.AgentID + " still holds " + phrase(met) + " on an expired lease";
      l.Paths = std::move(met);
      return l;
    }
  }
  return std::nullopt;
}

std::vector<std::string> segments(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = p.find_last_not_of('/');
  return base::Split(p.substr(b, e - b + 1), "/");
}

bool neighbours(const Intent& x, const Intent& y) {
  auto places = [](const Intent& i) {
    std::vector<std::string> out = i.Paths;
    out.insert(out.end(), i.Dirty.begin(), i.Dirty.end());
    return out;
  };
  for (const auto& p : places(x)) {
    const auto ps = segments(p);
    for (const auto& q : places(y)) {
      const auto qs = segments(q);
      size_t n = 0;
      while (n < ps.size() && n < qs.size() && ps[n] == qs[n]) ++n;
      if (n >= 2) return true;
    }
  }
  return false;
}

constexpr std::string_view kRelated = "QOR reads this as work that meets: whoever lands second accounts for the first";
constexpr std::string_view kConflict = "QOR reads these two as pulling the same thing in opposite directions";
constexpr std::string_view kDuplicate = "QOR reads this as the same work approached from two ends";

}  // namespace

constexpr auto kIntentFields =
    base::JsonFields(base::Key("agentId", &Intent::AgentID), base::OmitEmpty("task", &Intent::Task),
                     base::OmitEmpty("paths", &Intent::Paths), base::OmitEmpty("dirty", &Intent::Dirty),
                     base::OmitEmpty("lastSaid", &Intent::LastSaid), base::OmitEmpty("role", &Intent::Role),
                     base::OmitEmpty("room", &Intent::Room), base::OmitEmpty("lease", &Intent::Lease),
                     base::OmitEmpty("unclaimed", &Intent::Unclaimed));
base::Json ToJSON(const Intent& i) { return base::EncodeFields(i, kIntentFields); }

constexpr auto kLinkFields =
    base::JsonFields(base::Key("a", &Link::A), base::Key("b", &Link::B), base::Key("kind", &Link::Kind),
                     base::Key("source", &Link::Source), base::Key("reason", &Link::Reason),
                     base::OmitEmpty("paths", &Link::Paths), base::OmitEmpty("cost", &Link::Cost));
base::Json ToJSON(const Link& l) { return base::EncodeFields(l, kLinkFields); }

int Weight(std::string_view kind) {
  if (kind == "conflict" || kind == "duplicate") return 5;
  if (kind == "collision") return 4;
  if (kind == "overlap") return 3;
  if (kind == "related") return 2;
  if (kind == "ghost") return 1;
  return 0;
}

void SortLinks(std::vector<Link>& links) {
  std::stable_sort(links.begin(), links.end(), [](const Link& x, const Link& y) {
    const int wx = Weight(x.Kind), wy = Weight(y.Kind);
    if (wx != wy) return wx > wy;
    return std::tie(x.A, x.B) < std::tie(y.A, y.B);
  });
}

std::vector<Intent> Collect(const std::string& hub, const std::vector<std::string>& dirty) {
  auto claims = agenthub::Load(hub);
  if (!claims) return {};
  std::vector<Intent> out;
  for (const auto& c : *claims) {
    Intent i{.AgentID = c.ID, .Task = c.Task, .Paths = c.Paths, .Role = c.Role, .Room = c.RoomName(), .Lease = c.Lease};
    i.Dirty = inside(dirty, c.Paths);
    if (auto thread = agenthub::Thread(hub, i.Room)) {
      for (auto it = thread->rbegin(); it != thread->rend(); ++it) {
        if (it->From == c.ID) {
          i.LastSaid = it->Text;
          break;
        }
      }
    }
    out.push_back(std::move(i));
  }
  std::sort(out.begin(), out.end(), [](const Intent& x, const Intent& y) { return x.AgentID < y.AgentID; });
  return out;
}

std::vector<Link> Floor(const std::vector<Intent>& intents, base::Time now) {
  std::vector<Link> out;
  for (size_t i = 0; i < intents.size(); ++i) {
    for (size_t k = i + 1; k < intents.size(); ++k) {
      if (auto l = pairRule(&intents[i], &intents[k], now)) out.push_back(std::move(*l));
    }
  }
  SortLinks(out);
  return out;
}

std::vector<std::string> SignificantWords(const Intent& in) {
  const std::string text = base::ToLower(in.Task + " " + in.LastSaid);
  std::set<std::string> words;
  std::string word;
  size_t runes = 0;
  auto flush = [&] {
    if (runes >= 5 && !stopWords().contains(word)) words.insert(word);
    word.clear();
    runes = 0;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    if (n == 0) break;
    if (base::IsLetter(r) || base::IsDigit(r)) {
      word.append(rest.substr(0, n));
      ++runes;
    } else {
      flush();
    }
    rest.remove_prefix(n);
  }
  flush();
  return {words.begin(), words.end()};
}

std::vector<Pair> Candidates(const std::vector<Intent>& intents, const std::vector<Link>& links) {
  std::set<std::pair<std::string, std::string>> linked;
  for (const auto& l : links) linked.insert({l.A, l.B});
  std::vector<std::vector<std::string>> words;
  for (const auto& i : intents) words.push_back(SignificantWords(i));
  std::vector<Pair> out;
  for (size_t i = 0; i < intents.size(); ++i) {
    for (size_t k = i + 1; k < intents.size(); ++k) {
      Pair p{intents[i].AgentID, intents[k].AgentID};
      if (p.A > p.B) std::swap(p.A, p.B);
      if (linked.contains({p.A, p.B})) continue;
      bool shared = false;
      for (const auto& w : words[i]) {
        if (std::binary_search(words[k].begin(), words[k].end(), w)) {
          shared = true;
          break;
        }
      }
      if (shared || neighbours(intents[i], intents[k])) out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end(), [](const Pair& x, const Pair& y) { return std::tie(x.A, x.B) < std::tie(y.A, y.B); });
  return out;
}

Result<Judge> NewJudge(std::optional<decide::Client> client) {
  auto contract = decide::Load("crosswork", 1);
  if (!contract) return Fail(contract.error());
  Judge j;
  j.client = std::move(client);
  j.contract = std::move(*contract);
  j.loaded = true;
  if (auto p = decide::LedgerPath()) j.ledger = *p;
  return j;
}

Result<std::pair<Link, bool>> Judge::Ask(const Context& ctx, const Intent& a_in, const Intent& b_in) const {
  if (!loaded || !client || !contract) return std::pair{Link{}, false};
  const Intent* a = &a_in;
  const Intent* b = &b_in;
  if (a->AgentID > b->AgentID) std::swap(a, b);
  auto write = [&](std::string_view verdict, std::string_view rule, const decide::Result* res,
                   std::string_view failure) {
    if (ledger.empty()) return;
    const bool shadow = res != nullptr && res->ModelMismatch;
    decide::Line line = decide::NewLine(*contract, shadow ? decide::kShadow : decide::kLive, "silent",
                                        decide::Decision{std::string(verdict), std::string(rule), ""}, res, failure);
    if (!verdict.empty()) line.Agreed = verdict == "silent";
    line.FinalAction = (!shadow && !verdict.empty()) ? std::string(verdict) : std::string("silent");
    (void)decide::Append(ledger, line);  // a lost ledger line changes no verdict
  };
  decide::State state{{"taskA", base::Json(a->Task)},
                      {"pathsA", base::Json(a->Paths)},
                      {"taskB", base::Json(b->Task)},
                      {"pathsB", base::Json(b->Paths)}};
  auto res = client->Ask(ctx, state, {"paths", "repo_names"}, *contract);
  if (!res) {
    write("", "", nullptr, decide::CodeOf(res.error()));
    return Fail(res.error());
  }
  auto rel = res->Answers.find("relation");
  if (rel == res->Answers.end() || rel->second.Type != "choice") {
    write("", "", &*res, "shape");
    return std::pair{Link{}, false};
  }
  int64_t cost = 0;
  if (auto c = res->Answers.find("cost"); c != res->Answers.end() && c->second.Type == "score") {
    const double s = std::round(c->second.Score);  // halves away from zero
    cost = s < 0 ? 0 : (s > 4 ? 4 : static_cast<int64_t>(s));
  }
  auto related_from = contract->Threshold("relatedFrom");
  if (!related_from) return Fail(related_from.error());
  auto duplicate_from = contract->Threshold("duplicateFrom");
  if (!duplicate_from) return Fail(duplicate_from.error());
  const std::string& relation = rel->second.Choice;
  Link l{.A = a->AgentID, .B = b->AgentID, .Source = "model", .Cost = cost};
  const auto c = static_cast<double>(cost);
  if (relation == "related" && c >= *related_from) {
    l.Kind = "related";
    l.Reason = kRelated;
  } else if (relation == "conflict" && c >= *duplicate_from) {
    l.Kind = "conflict";
    l.Reason = kConflict;
  } else if (relation == "duplicate" && c >= *duplicate_from) {
    l.Kind = "duplicate";
    l.Reason = kDuplicate;
  }
  if (l.Kind.empty()) {
    const bool known = relation == "related" || relation == "conflict" || relation == "duplicate";
    write("silent", known ? "model:below_threshold" : "model:unrelated", &*res, "");
    return std::pair{Link{}, false};
  }
  write(l.Kind, "model:" + relation, &*res, "");
  // A verdict from another model than the one asked is recorded, not shown.
  if (res->ModelMismatch) return std::pair{Link{}, false};
  return std::pair{std::move(l), true};
}

std::string MemoKey(const Intent& a_in, const Intent& b_in) {
  const Intent* a = &a_in;
  const Intent* b = &b_in;
  if (a->AgentID > b->AgentID) std::swap(a, b);
  const std::vector<std::string> parts = {a->AgentID, a->Task, base::Join(a->Paths, ","),
                                         b->AgentID, b->Task, base::Join(b->Paths, ",")};
  const std::string text = base::Join(parts, std::string_view("\0", 1));
  return base::Sha256Hex(text);
}

std::tuple<Link, bool, bool> Memo::Get(base::Time now, const Intent& a, const Intent& b) {
  const std::string key = MemoKey(a, b);
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second.until.Before(now)) return {Link{}, false, false};
  return {it->second.link, it->second.found, true};
}

void Memo::Put(const Link& link, bool found, const Intent& a, const Intent& b, base::Time now) {
  const std::string key = MemoKey(a, b);
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const auto& kv) { return kv.second.until.Before(now); });
  items_[key] = item{link, found, now.Add(ttl_)};
}

std::pair<std::vector<Link>, bool> Engine::Links(const Context& ctx, const std::vector<Intent>& intents,
                                                 base::Time now) {
  std::vector<Link> links = Floor(intents, now);
  if (!judge.loaded || !judge.client) return {links, false};
  std::map<std::string, const Intent*> by_id;
  for (const auto& i : intents) by_id.emplace(i.AgentID, &i);
  const int cap = Cap <= 0 ? 3 : Cap;
  std::mutex mu;
  std::vector<Link> model;
  int started = 0;
  {
    safego::Group tasks;
    for (const Pair& p : Candidates(intents, links)) {
      const Intent* a = by_id[p.A];
      const Intent* b = by_id[p.B];
      if (memo != nullptr) {
        auto [link, found, remembered] = memo->Get(now, *a, *b);
        if (remembered) {
          if (found) model.push_back(link);
          continue;
        }
      }
      if (started >= cap) break;
      ++started;
      tasks.Go(ctx, "crosswork/judge", [this, a, b, now, &mu, &model](const Context& tctx) -> Result<> {
        auto verdict = judge.Ask(tctx, *a, *b);
        if (!verdict) return {};  // asked again by a later call
        if (memo != nullptr) memo->Put(verdict->first, verdict->second, *a, *b, now);
        if (verdict->second) {
          std::lock_guard lock(mu);
          model.push_back(std::move(verdict->first));
        }
        return {};
      });
    }
    (void)tasks.Wait();
  }
  links.insert(links.end(), model.begin(), model.end());
  SortLinks(links);
  return {links, true};
}

}  // namespace qvl::crosswork
