/*
 * Builds the replies for listing repository owners and for creating a repository. Creation runs in
 * a fixed order: read the body, check the names, ask the approvals gate, choose the endpoint, send
 * the POST, then translate GitHub's answer. A step that fails returns at once, so nothing goes to
 * GitHub before the gate has said allow. Both replies tell a transport error, a request that was
 * not sent and an HTTP status apart, and nothing is kept between calls.
 */
#include "features/from-github/runner/repos.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/forge/forge/client.hpp"

namespace qvl::features::from_github {

namespace {

using base::Json;

constexpr std::string_view kUnreachable = "GitHub did not answer. Try again in a moment.";

// The usual failure body: a fixed code for programs and a sentence for people. Replies that carry
// more, such as `ssoUrl`, are built by hand.
HubReply err(int status, std::string_view code, std::string message) {
  return HubReply{status, Json{{"error", std::string(code)}, {"message", std::move(message)}}};
}

// Plain ASCII ranges, so the answer does not depend on the locale and the bytes of an accented
// UTF-8 letter are refused.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The `login` of a JSON object body, or empty.
std::string loginOf(std::string_view body) {
  // Text that does not parse, a body that is not an object and a login that is not a string all
  // give empty, so callers have one case to test.
  auto j = base::Unmarshal(body);
  if (!j || !j->is_object()) return {};
  const Json* v = j->find("login");
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The refusal of a creation answer, or none when GitHub made the repository.
std::optional<HubReply> createRefusal(const SendAnswer& a, const std::string& name, const std::string& owner) {
  const std::string who = owner.empty() ? std::string("your account") : owner;
  // The caller has already returned on a transport error, so an unsent answer here means there was
  // no sign in to use. It is tested before the status, which GitHub never gave.
  if (!a.sent) return err(401, "not_signed_in", "Sign in to GitHub on this machine first.");
  if (a.status == 200 || a.status == 201) return std::nullopt;
  // Must stay ahead of the 403 branch: a 403 with a single sign-on link would otherwise become
  // not_allowed and the link would be lost.
  if (!a.ssoURL.empty()) {
    return HubReply{403, Json{{"error", "sso_required"},
                              {"message", who + " asks to authorize this sign in for single sign-on."},
                              {"ssoUrl", a.ssoURL}}};
  }
  if (a.status == 401) {
    return err(401, "needs_sign_in", "GitHub no longer accepts the sign in of this machine. Sign in again.");
  }
  // GitHub may answer 404 instead of 403 when a token lacks access, so both count as a missing
  // permission.
  if (a.status == 403 || a.status == 404) {
    if (owner.empty()) {
      return err(403, "not_allowed", "This sign in cannot make repositories. Sign in again with the repo permission.");
    }
    return err(403, "not_allowed", "This sign in cannot make repositories in " + owner + ". Ask an owner of " + owner +
                                       ", or make it in your account.");
  }
  // GitHub uses 422 for a taken name and for a malformed one. Only the text of the body tells them
  // apart, hence the lower-cased search.
  if (a.status == 422) {
    if (base::Contains(base::ToLower(a.body), "already exists")) {
      return err(409, "name_taken", who + " already has a repository named " + name + ". Pick another name.");
    }
    return err(400, "bad_name", "GitHub does not take " + name + " as a repository name. Pick another name.");
  }
  return err(502, "github_unreachable", "GitHub did not make the repository. Try again in a moment.");
}

}  // namespace

// The specific rules come first so the person gets the most useful reason: `tool.GIT` has only
// valid characters but is refused for its ending.
std::string repoNameProblem(std::string_view name) {
  if (name.empty()) return "give the repository a name";
  if (name == "." || name == "..") return "pick a name with letters or digits";
  if (name.size() >= 4 && base::ToLower(name.substr(name.size() - 4)) == ".git") {
    return "leave .git off the end of the name";
  }
  // 100 characters pass and 101 fail. Bytes can be counted as characters because only ASCII is
  // accepted.
  bool ok = name.size() <= 100;
  for (char c : name) ok = ok && nameChar(c);
  if (ok) return {};
  return "use letters, digits, dot, dash or underscore, up to 100 of them";
}

// Also protects the endpoint: createRepoReply pastes the owner into `/orgs/NAME/repos`, where a
// slash, `?` or `#` would change the path.
bool ownerNameOK(std::string_view owner) {
  if (owner.empty() || owner.size() > 39 || !alnum(owner[0])) return false;
  for (char c : owner.substr(1)) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

HubReply ownersReply(Port& port, const Context& ctx) {
  const SendAnswer me = port.GitHubSend(ctx, "GET", "/user", std::nullopt);
  if (me.error) return err(502, "github_unreachable", std::string(kUnreachable));
  // Not being signed in is an ordinary state, so it is a 200 with a reason and an empty list; 502
  // is kept for a GitHub that gave no usable answer.
  auto unconnected = [](std::string_view reason) {
    return HubReply{200, Json{{"connected", false}, {"reason", std::string(reason)}, {"owners", Json::array()}}};
  };
  if (!me.sent) return unconnected("no_token");
  if (me.status == 401) return unconnected("bad_token");
  const std::string login = me.status == 200 ? loginOf(me.body) : std::string();
  if (login.empty()) return err(502, "github_unreachable", std::string(kUnreachable));
  Json owners = Json::array();
  owners.push_back(Json{{"login", login}, {"kind", "user"}});
  const SendAnswer orgs = port.GitHubSend(ctx, "GET", "/user/memberships/orgs?state=active&per_page=100", std::nullopt);
  if (!orgs.error && orgs.sent && orgs.status == 200) {
    // A membership list that does not read leaves the person alone.
    if (auto j = base::Unmarshal(orgs.body); j && j->is_array()) {
      for (const Json& m : j->as_array()) {
        // An entry without an organization object or a login is skipped, and the rest of the list
        // is still used.
        const Json* org = m.is_object() ? m.find("organization") : nullptr;
        const std::string name = org != nullptr && org->is_object() ? org->value("login", "") : std::string();
        if (!name.empty()) owners.push_back(Json{{"login", name}, {"kind", "org"}});
      }
    }
  }
  return HubReply{200, Json{{"connected", true}, {"login", login}, {"owners", std::move(owners)}}};
}

HubReply createRepoReply(Port& port, const Context& ctx, std::string_view body,
                         const std::function<void(const Error&)>& gateFailed) {
  std::string name, owner, session;
  // A missing or null `private` keeps this value, so a public repository takes an explicit false.
  bool is_private = true;
  {
    auto j = base::Unmarshal(body);
    bool ok = j && j->is_object();
    if (ok) {
      runnerkit::Fields f{*j};
      name = f.str("name");
      owner = f.str("owner");
      session = f.str("session");
      const Json* p = j->find("private");
      if (p != nullptr && !p->is_null()) {
        if (p->is_bool()) {
          is_private = p->as_bool();
        } else {
          ok = false;
        }
      }
      ok = ok && f.ok;
    }
    if (!ok) return err(400, "bad_request", "send a name, and an owner if it is not you");
  }
  // Trimmed before the checks, so the name that is checked, approved and sent is the same one, and
  // a name of spaces counts as empty.
  name = base::TrimSpace(name);
  owner = base::TrimSpace(owner);
  if (std::string problem = repoNameProblem(name); !problem.empty()) return err(400, "bad_name", problem);
  if (!owner.empty() && !ownerNameOK(owner)) {
    return err(400, "bad_owner", "that is not a GitHub account or organization name");
  }
  const std::string target = std::string("make the ") + (is_private ? "private" : "public") + " GitHub repository " +
                             name + " in " + (owner.empty() ? std::string("your account") : owner);
  // Asked only after the names pass, so nobody is asked to approve a repository that cannot be
  // made. A public one is raised under its own risk.
  const GateAnswer g =
      port.Gate("network", target, "", is_private ? "send" : "public", base::TrimSpace(session));
  if (g.error) {
    // The callback may be empty, and calling an empty std::function throws.
    if (gateFailed) gateFailed(*g.error);
    return err(503, "gate_unavailable",
               "Making a repository needs your approval, and the approvals book is not answering. Try again in a "
               "moment.");
  }
  // Nothing waits here. The question goes back to the caller, and creation needs a later call for
  // which the gate answers allow.
  if (g.outcome == "ask") {
    return HubReply{202, Json{{"state", "ask"},
                              {"ask", Json{{"id", g.askID}, {"question", g.question}, {"expiresAt", g.expiresAt}}}}};
  }
  // Tested as "not allow" rather than "deny", so an outcome this code does not know stops the
  // creation too.
  if (g.outcome != "allow") {
    Json out{{"state", "denied"}};
    if (!g.reason.empty()) out["reason"] = g.reason;
    return HubReply{403, std::move(out)};
  }
  // Without auto_init GitHub makes no first commit, so existing local history can be pushed
  // without a clash.
  Json create{{"name", name}, {"private", is_private}, {"auto_init", false}};
  std::string endpoint = "/user/repos";
  if (!owner.empty()) {
    endpoint = "/orgs/" + owner + "/repos";
    // GitHub makes personal repositories through /user/repos, so an owner who is the signed-in
    // person must be recognised. Case is ignored: `Ann` matches the login `ann`.
    const SendAnswer me = port.GitHubSend(ctx, "GET", "/user", std::nullopt);
    if (!me.error && me.sent && me.status == 200) {
      const std::string login = loginOf(me.body);
      if (login.empty() || base::EqualFold(login, owner)) endpoint = "/user/repos";
    }
  }
  const SendAnswer made = port.GitHubSend(ctx, "POST", endpoint, create);
  if (made.error) return err(502, "github_unreachable", std::string(kUnreachable));
  if (auto refusal = createRefusal(made, name, owner)) return *refusal;
  auto j = base::Unmarshal(made.body);
  const std::string clone = j && j->is_object() ? j->value("clone_url", "") : std::string();
  // The repository exists by now, so the message sends the person to look for it; a second try
  // would meet a taken name.
  if (clone.empty()) {
    return err(502, "github_unreachable",
               "GitHub made the repository but its answer could not be read. Look for it on " + forge::githubHost() +
                   ".");
  }
  Json repo = Json::object();
  // A clone URL was found, so `j` is known to hold an object and needs no further check.
  repo["fullName"] = j->value("full_name", "");
  const Json* o = j->find("owner");
  repo["owner"] = o != nullptr && o->is_object() ? o->value("login", "") : std::string();
  repo["name"] = j->value("name", "");
  const Json* p = j->find("private");
  repo["private"] = p != nullptr && p->is_bool() && p->as_bool();
  repo["htmlUrl"] = j->value("html_url", "");
  repo["cloneUrl"] = clone;
  if (std::string b = j->value("default_branch", ""); !b.empty()) repo["defaultBranch"] = b;
  return HubReply{201, Json{{"state", "created"}, {"repo", std::move(repo)}}};
}

}  // namespace qvl::features::from_github
