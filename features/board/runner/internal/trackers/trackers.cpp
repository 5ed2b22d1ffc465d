/*
 * Turns a person's open Jira and Linear tickets into board cards by the landing rules, and keeps
 * the tracker keys on this machine. ReadKey finds a key; the Mine of a Jira or Linear source sends
 * one request with its own key and gives the answer to ParseJira or ParseLinear, which fill the
 * same Issue type. LoadRules reads the rules file, and ParseRules refuses it whole if any rule is
 * malformed. Pull joins both sides: it asks a Source for issues, drops closed ones, takes the
 * first rule that matches and lets Mirror build the card.
 */
#include "features/board/runner/internal/trackers/trackers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/loopback.hpp"

namespace qvl::trackers {

namespace {

using base::Json;

constexpr auto kCallLimit = std::chrono::seconds(20);
// WriteKey applies this to the trimmed value; ReadKey accepts a file of twice the size, which
// leaves room for white space around the key.
constexpr size_t kMaxKey = 4096;
constexpr size_t kMaxRulesFile = 1u << 20;
constexpr std::string_view kLinearAPI = "https://api.linear.app/graphql";

// Doubles as the list of known providers: "" means unknown, and ReadKey, WriteKey and ForgetKey
// then stop before the provider's name becomes part of a file path. A new provider is refused by
// all three until it has a line here.
std::string credentialName(std::string_view provider) {
  if (provider == "linear") return "LINEAR_API_KEY";
  if (provider == "jira") return "JIRA_API_KEY";
  return "";
}

std::string keyPath(const std::string& keyDir, std::string_view provider) {
  return base::Join(keyDir, std::string(provider) + ".token");
}

// An issue assigned to the caller: the fields both trackers fill alike, from
// the objects that hold them in each one's answer.
Issue assigned(std::string_view provider, const Json& team, const Json& project, const Json& state, std::string key,
               std::string title) {
  Issue i;
  i.Provider = provider;
  i.Team = team.value("key", "");
  i.Project = project.value("name", "");
  // Both queries ask for the caller's own tickets, so this is a fixed word and not a person's
  // name. A rule with any other `assignee` matches nothing that the two parsers produce.
  i.Assignee = "me";
  i.Key = std::move(key);
  i.State = state.value("name", "");
  i.Title = std::move(title);
  return i;
}

// The fallback is static so that the returned reference outlives the call; it is built once and
// shared. A reference to the caller's client is good only while that client lives.
const net::Client& clientOf(const std::shared_ptr<net::Client>& c) {
  static const net::Client fallback;
  return c ? *c : fallback;
}

// One request with the answer cut at `kMaxAnswer` (a longer one then fails
// to decode).
Result<net::ClientResponse> send(const std::shared_ptr<net::Client>& client, const Context& ctx,
                                 net::ClientRequest req) {
  // Only requests through the fallback get the 20 second limit; with a client from the caller the
  // request's timeout is left as it came.
  if (!client) req.timeout = kCallLimit;
  std::string kept;
  // The handler collects the body in `kept` while Do runs, so `kept` is moved into the response
  // only after Do has returned.
  req.on_body = net::KeepUpTo(kept, kMaxAnswer);
  auto resp = clientOf(client).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  resp->body = std::move(kept);
  return resp;
}

// One such label is enough. "client:" is 7 bytes long, so the bare prefix does not count and
// "client:a" does. Validate spells the same forms, so a new private label has to be added in both
// places.
bool heldBack(const std::vector<std::string>& labels) {
  for (const std::string& l : labels) {
    if (l == "secret" || (base::HasPrefix(l, "client:") && l.size() > 7)) return true;
  }
  return false;
}

// An empty field of the rule accepts anything, and the others must all be equal, case included:
// provider "jira" with team "ABC" takes a Jira ticket of ABC but not one of "abc".
bool matches(const Match& m, const Ticket& t) {
  return (m.Provider.empty() || m.Provider == t.Provider) && (m.Team.empty() || m.Team == t.Team) &&
         (m.Project.empty() || m.Project == t.Project) && (m.Assignee.empty() || m.Assignee == t.Assignee);
}

// A member that must be text when present.
Result<> textField(const Json& obj, std::string_view key, std::string& out) {
  // A missing or null member leaves `out` as it was; a number or a list is an error and is not
  // read as empty text.
  const Json& v = obj[key];
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Failf("json: cannot unmarshal {} into field {} of type string", v.type_name(), key);
  out = v.as_string();
  return Ok();
}

}  // namespace

Json ToJSON(const Issue& i) {
  return Json{{"provider", i.Provider}, {"team", i.Team},     {"project", i.Project},  {"assignee", i.Assignee},
              {"key", i.Key},           {"state", i.State},   {"title", i.Title},      {"body", i.Body},
              {"url", i.URL},           {"updatedAt", i.UpdatedAt}};
}

Json ToJSON(const Rule& r) {
  Json when = Json::object();
  // Empty fields are left out, so a rule that names only Jira gives {"provider":"jira"}.
  // ParseRules reads an absent field back as empty, which `matches` takes as "any".
  for (auto [k, v] : {std::pair{"provider", &r.When.Provider}, {"team", &r.When.Team}, {"project", &r.When.Project},
                      {"assignee", &r.When.Assignee}}) {
    if (!v->empty()) when[k] = *v;
  }
  return Json{{"when", when}, {"board", r.Board}, {"labels", Json(r.Labels)}};
}

// An empty body is omitted from the object, as happens for each card whose title is held back.
Json ToJSON(const Card& c) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("board", &Card::Board), base::Key("labels", &Card::Labels), base::Key("title", &Card::Title),
      base::OmitEmpty("body", &Card::Body), base::Key("link", &Card::Link),
      base::Key("titleHeldBack", &Card::TitleHeldBack), base::Key("ok", &Card::OK));
  return base::EncodeFields(c, kFields);
}

Json ToJSON(const Landed& l) {
  return Json{{"issue", ToJSON(l.Issue_)}, {"board", l.Board}, {"labels", Json(l.Labels)}, {"card", ToJSON(l.Card_)}};
}

Result<std::vector<Issue>> ParseJira(std::string_view body, std::string_view site) {
  const auto j = base::Unmarshal(body);
  if (!j) return Fail(j.error());
  std::vector<Issue> out;
  const Json& issues = (*j)["issues"];
  // Valid JSON without an issue list gives an empty result; only text that does not parse is an
  // error.
  if (!issues.is_array()) return out;
  for (const Json& e : issues.as_array()) {
    const Json& f = e["fields"];
    // The project fills two roles: its key becomes the team and its name the project. A rule for
    // the tickets ABC-1, ABC-2 therefore says team "ABC".
    Issue i = assigned("jira", f["project"], f["project"], f["status"], e.value("key", ""),
                       f.value("summary", ""));
    // The slash is added here, so `site` must come without one at its end, as Mine passes it.
    i.URL = std::string(site) + "/browse/" + i.Key;
    i.UpdatedAt = f.value("updated", "");
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<Issue>> Jira::Mine(const Context& ctx) const {
  std::string site = base::TrimSpace(Site);
  while (!site.empty() && site.back() == '/') site.pop_back();
  const std::string key = base::TrimSpace(Key);
  const size_t colon = key.find(':');
  // Both sides of the first colon must hold something: ":tok" fails with colon at 0, and "me:"
  // fails because 2 + 1 is its size.
  if (site.empty() || colon == std::string::npos || colon == 0 || colon + 1 == key.size()) {
    return Failf("jira: need JIRA_SITE and a key shaped `email:token` on this machine");
  }
  // The key is the person's, while the site is named by a file of the
  // repository: the key goes only over TLS (or to this machine), and only
  // to a site written as a plain address, since a user part ("a@b") or a
  // fragment would hide where it really goes.
  const std::string scheme = base::ToLower(site.substr(0, std::min(site.find("://"), site.size())));
  // Without "://" the scheme is the whole site and fails the test below, while the min keeps
  // substr from starting past the end. With "https" the rest starts at byte 8 and includes any
  // path, so the characters refused below are refused there too.
  const std::string_view authority = std::string_view(site).substr(std::min(scheme.size() + 3, site.size()));
  if ((scheme != "https" && !(scheme == "http" && net::IsLoopbackURL(site))) ||
      authority.find_first_of("@?#") != std::string_view::npos || net::URLHost(site).empty()) {
    return Failf("jira: {} is not an https address of a Jira site, so the key on this machine is not sent there",
                 base::Quote(site));
  }
  net::ClientRequest req;
  // Sorted by latest update, so with more than 50 open tickets the most recently changed 50
  // arrive; no second page is asked for.
  req.url = site + "/rest/api/3/search?fields=" + net::QueryEscape("summary,description,status,project,updated") +
            "&jql=" + net::QueryEscape("assignee = currentUser() AND resolution = Unresolved ORDER BY updated DESC") +
            "&maxResults=50";
  // Basic authentication encodes the user and the secret joined by a colon, which is the shape
  // checked above.
  req.header.Set("Authorization", "Basic " + base::Base64Encode(key));
  req.header.Set("Accept", "application/json");
  auto resp = send(Client, ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  // Tested before the general status check, which would report a bare number and not tell the
  // person to replace the key.
  if (resp->status == 401 || resp->status == 403) {
    return Failf("jira: the credential on this machine was refused — replace JIRA_API_KEY in Doppler and deliver it again");
  }
  if (resp->status < 200 || resp->status > 299) return Failf("jira answered {}", resp->status);
  return ParseJira(resp->body, site);
}

Result<std::vector<Issue>> ParseLinear(std::string_view body) {
  const auto j = base::Unmarshal(body);
  if (!j) return Fail(j.error());
  const Json& errors = (*j)["errors"];
  // GraphQL can report a failure inside an answer with status 200, so the errors are looked at
  // before the data. An answer holding both is refused whole, with the first message only.
  if (errors.is_array() && !errors.as_array().empty()) {
    return Failf("linear: {}", errors.as_array().front().value("message", ""));
  }
  std::vector<Issue> out;
  const Json& nodes = (*j)["data"]["viewer"]["assignedIssues"]["nodes"];
  if (!nodes.is_array()) return out;
  for (const Json& n : nodes.as_array()) {
    Issue i = assigned("linear", n["team"], n["project"], n["state"], n.value("identifier", ""),
                       n.value("title", ""));
    i.Body = n.value("description", "");
    i.URL = n.value("url", "");
    i.UpdatedAt = n.value("updatedAt", "");
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<Issue>> Linear::Mine(const Context& ctx) const {
  const std::string key = base::TrimSpace(Key);
  if (key.empty()) return Failf("linear: no API key on this machine");
  // The filter goes by the type of a state, while Active goes by its name, so a ticket in a state
  // called "Duplicate" may be fetched here and still be dropped by Pull.
  static constexpr std::string_view kQuery =
      "query Mine($n: Int!) { viewer { assignedIssues(first: $n, filter: { state: { type: { nin: [\"completed\", "
      "\"canceled\"] } } }, orderBy: updatedAt) { nodes { identifier title description url updatedAt state { name } "
      "team { key } project { name } } } } }";
  net::ClientRequest req;
  req.method = "POST";
  req.url = Endpoint.empty() ? std::string(kLinearAPI) : Endpoint;
  req.header.Set("Authorization", Key);
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(Json{{"query", kQuery}, {"variables", Json{{"n", 50}}}});
  auto resp = send(Client, ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 401 || resp->status == 403) {
    return Failf("linear: the key on this machine was refused — replace LINEAR_API_KEY in Doppler and deliver it again");
  }
  if (resp->status < 200 || resp->status > 299) return Failf("linear answered {}", resp->status);
  return ParseLinear(resp->body);
}

Result<Key> ReadKey(std::string_view provider, const std::string& keyDir) {
  const std::string cred = credentialName(provider);
  if (cred.empty()) {
    return Failf("unknown tracker provider {}: no credential name is defined for it", base::Quote(provider));
  }
  // The environment wins over the key file. A variable holding only white space counts as unset,
  // and the file is tried.
  if (const char* env = std::getenv(cred.c_str()); env != nullptr && !base::TrimSpace(env).empty()) {
    return Key{.key = base::TrimSpace(env), .source = "env", .warning = ""};
  }
  const std::string path = keyPath(keyDir, provider);
  // Without a home folder there is no key file to read.
  auto data = keyDir.empty() ? Result<std::string>(Fail(Error(ErrNotExist))) : base::ReadFileLimit(path, kMaxKey * 2);
  if (!data) {
    return Failf("no {0} key on this machine: connect {0} in the Sources shelf above the board, or set {1} in the "
                 "runner environment (a Quorvel fleet machine gets the same file from Doppler)",
                 provider, cred);
  }
  // Also strips the line break that WriteKey puts after the key.
  std::string key = base::TrimSpace(*data);
  if (key.empty()) {
    return Failf("the {0} key file on this machine is empty: connect {0} again from the Sources shelf", provider);
  }
  auto info = base::Stat(path);
  // The mask picks the group and other bits: 0600 leaves 0 and no warning, 0640 leaves 040 and
  // warns. The warning never withholds the key, and a failed Stat gives none.
  if (!info || (info->mode & 077) == 0) return Key{.key = std::move(key), .source = "file", .warning = ""};
  return Key{.key = std::move(key),
             .source = "file",
             .warning = fmt::format("{} is 0{:o}: readable beyond you — chmod 600 it", path, info->mode & 0777)};
}

// All checks on the value come before the disk is touched, so a refused value leaves an earlier
// key file as it was.
Result<> WriteKey(std::string_view provider, const std::string& keyDir, std::string_view value) {
  if (credentialName(provider).empty()) return Failf("unknown tracker provider {}", base::Quote(provider));
  const std::string v = base::TrimSpace(value);
  if (v.empty()) return Failf("an empty value is not a key: paste the one {} gave you", provider);
  if (v.size() > kMaxKey) {
    return Failf("that is {} bytes and no tracker key is that long — did a whole file get pasted?", v.size());
  }
  // Trimming has already removed breaks at the ends, so one found here lies inside the value.
  if (v.find_first_of("\r\n") != std::string::npos) return Failf("a key is one line; this value has a line break in it");
  if (provider == "jira" && v.find(':') == std::string::npos) {
    return Failf("jira signs with `email:token`: paste the address you log in with, a colon, then the API token");
  }
  if (auto r = base::MkdirAll(keyDir, 0700); !r) return r;
  const std::string path = keyPath(keyDir, provider);
  // In place, never through a link and only into a regular file: a file
  // that existed keeps its mode.
  return base::WriteRegular(path, v + "\n", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, /*sync=*/false);
}

// Having no key file counts as success, so the call can be repeated. A key in the environment is
// untouched, and ReadKey goes on finding it.
Result<> ForgetKey(std::string_view provider, const std::string& keyDir) {
  if (credentialName(provider).empty()) return Failf("unknown tracker provider {}", base::Quote(provider));
  auto r = base::Remove(keyPath(keyDir, provider));
  if (!r && !Is(r.error(), ErrNotExist)) return r;
  return Ok();
}

Result<RulesFile> ParseRules(std::string_view data) {
  // Puts the rules file's name before each error, so the person can tell which file to correct.
  auto wrap = [](const Error& e) { return Error(std::string(kRulesFile) + ": " + e.Message()); };
  const auto j = base::Unmarshal(data);
  if (!j) return Fail(wrap(j.error()));
  if (!j->is_object()) return Fail(wrap(Error("json: cannot unmarshal " + std::string(j->type_name()) + " into rules")));
  RulesFile out;
  const Json& jira = (*j)["jira"];
  if (auto r = textField(jira, "site", out.jiraSite); !r) return Fail(wrap(r.error()));
  const Json& rules = (*j)["rules"];
  // No list at all is allowed and means no rules; any other type is refused, so a mistyped file is
  // not taken for an empty one.
  if (!rules.is_null() && !rules.is_array()) return Fail(wrap(Error("json: rules is not a list")));
  if (rules.is_array()) {
    for (const Json& e : rules.as_array()) {
      if (!e.is_object()) return Fail(wrap(Error("json: a rule is not an object")));
      Rule rule;
      const Json& when = e["when"];
      // The pairs hold pointers into `rule.When`, so textField writes straight into the rule being
      // built.
      for (auto [k, f] : {std::pair{"provider", &rule.When.Provider}, {"team", &rule.When.Team},
                          {"project", &rule.When.Project}, {"assignee", &rule.When.Assignee}}) {
        if (auto r = textField(when, k, *f); !r) return Fail(wrap(r.error()));
      }
      if (auto r = textField(e, "board", rule.Board); !r) return Fail(wrap(r.error()));
      const Json& labels = e["labels"];
      if (!labels.is_null() && !labels.is_array()) return Fail(wrap(Error("json: labels is not a list")));
      if (labels.is_array()) {
        for (const Json& l : labels.as_array()) {
          if (!l.is_string()) return Fail(wrap(Error("json: a label is not text")));
          rule.Labels.push_back(l.as_string());
        }
      }
      out.rules.push_back(std::move(rule));
    }
  }
  if (auto r = Validate(out.rules); !r) return Fail(wrap(r.error()));
  return out;
}

Result<RulesFile> LoadRules(const std::string& dir) {
  auto data = base::ReadFileBeneath(dir, kRulesFile, kMaxRulesFile);
  if (!data) {
    // A missing file is normal and yields no rules, so Pull reports each active ticket as
    // unrouted. Other read errors are passed on, and `path` is filled in only for a file that was
    // read and parsed.
    if (Is(data.error(), ErrNotExist)) return RulesFile{};
    return Fail(data.error());
  }
  auto rules = ParseRules(*data);
  if (!rules) return Fail(rules.error());
  rules->path = base::Join(dir, kRulesFile);
  return rules;
}

// Stops at the first bad rule and counts from 0: the second rule in the file is reported as "rule
// 1".
Result<> Validate(const std::vector<Rule>& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (base::TrimSpace(r.Board).empty()) return Failf("rule {}: `board` is required", i);
    if (r.Labels.empty()) {
      return Failf("rule {}: `labels` is required — an unlabelled foreign ticket is read as our own work", i);
    }
    // Such a rule would match every ticket and, as Pull takes the first match, hide all the rules
    // after it.
    if (r.When.Provider.empty() && r.When.Team.empty() && r.When.Project.empty() && r.When.Assignee.empty()) {
      return Failf("rule {}: `when` matches every ticket of every provider; name at least a provider", i);
    }
    for (const std::string& l : r.Labels) {
      // Labels are compared exactly, so "Secret" is refused here; let through, it would not count
      // as private in heldBack and the ticket's title and body would go on the card.
      const bool ok = l == "mine" || l == "money" || l == "secret" || (base::HasPrefix(l, "client:") && l.size() > 7);
      if (!ok) return Failf("rule {}: unknown label {}", i, base::Quote(l));
    }
  }
  return Ok();
}

// Compares the trimmed, lower-cased state name, so " Done " is closed. A name not listed, such as
// "Shipped" or an empty one, counts as active.
bool Active(const Ticket& t) {
  const std::string s = base::ToLower(base::TrimSpace(t.State));
  return s != "done" && s != "completed" && s != "canceled" && s != "cancelled" && s != "duplicate";
}

Card Mirror(const Ticket& t, std::string_view title, std::string_view body, std::string_view board,
            const std::vector<std::string>& labels) {
  Card c;
  c.Board = std::string(board);
  c.Labels = labels;
  const std::string key = base::TrimSpace(t.Key);
  // Without a key there is nothing to link to, so the card goes back with only its board and
  // labels, before OK is set.
  if (key.empty()) return c;
  c.Link = t.Provider + ":" + key;
  c.OK = true;
  // A private label puts the key in place of the title and leaves the body unset; the link is kept
  // either way.
  if (heldBack(labels)) {
    c.Title = key;
    c.TitleHeldBack = true;
  } else {
    c.Title = std::string(title);
    c.Body = std::string(body);
  }
  return c;
}

Result<Pulled> Pull(const Context& ctx, const Source& source, const std::vector<Rule>& rules) {
  auto issues = source.Mine(ctx);
  if (!issues) return Fail(issues.error());
  Pulled out;
  for (const Issue& i : *issues) {
    // Closed tickets are dropped before routing and so appear in neither list.
    if (!Active(i)) continue;
    const Rule* rule = nullptr;
    // Order decides: if rule 0 names only Jira and rule 1 names Jira with team "ABC", a ticket of
    // ABC lands by rule 0. Narrow rules have to stand before wide ones.
    for (const Rule& r : rules) {
      if (matches(r.When, i)) {
        rule = &r;
        break;
      }
    }
    // A ticket no rule claims gets no card; its key is returned so that the caller can show what
    // was left out.
    if (rule == nullptr) {
      out.unrouted.push_back(i.Key);
      continue;
    }
    out.landed.push_back(
        {.Issue_ = i, .Board = rule->Board, .Labels = rule->Labels, .Card_ = Mirror(i, i.Title, i.Body, rule->Board, rule->Labels)});
  }
  return out;
}

}  // namespace qvl::trackers
