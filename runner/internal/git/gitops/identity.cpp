/*
 * Settles which name and e-mail a commit is recorded under, and makes the commit. Git
 * configuration and the account lookup are the two sources: effectiveIdentity reports the winner
 * with its origin, while identityResolverFor wraps only the account part as a callback for the git
 * runner. Agent authors are built from the driver and model strings alone, with no git call.
 * commitAll takes such an author, or blank strings, in which case it passes no --author and the
 * identity is settled outside it.
 */
#include "runner/internal/git/gitops/identity.hpp"

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::gitops {

using gitrun::kDefaultTimeout;

// One blank part is enough: " " with "x@y" counts as no author, so commitAll ignores the pair
// instead of rejecting it.
bool commitAuthor::empty() const { return base::TrimSpace(Name).empty() || base::TrimSpace(Email).empty(); }

bool commitAuthor::valid() const {
  for (const std::string* s : {&Name, &Email}) {
    // Both parts end up in one "Name <email>" argument, where a bracket or line break would blur
    // where the name stops and the address starts.
    if (s->find_first_of("<>\r\n") != std::string::npos || base::TrimSpace(*s).empty()) return false;
  }
  return Email.find('@') != std::string::npos && !base::HasPrefix(Name, "-");
}

constexpr auto kGitIdentityFields =
    base::JsonFields(base::Key("name", &GitIdentity::Name), base::Key("email", &GitIdentity::Email),
                     base::Key("source", &GitIdentity::Source), base::OmitEmpty("account", &GitIdentity::Account));
base::Json ToJSON(const GitIdentity& id) { return base::EncodeFields(id, kGitIdentityFields); }

std::string gitConfigValue(const Context& ctx, std::string_view folder, std::string_view scope,
                           std::string_view key) {
  std::vector<std::string> args = {"config"};
  // Without a scope git looks through all its configuration levels; "--local" confines it to the
  // repository's own file.
  if (!scope.empty()) args.push_back(std::string(scope));
  args.insert(args.end(), {"--get", std::string(key)});
  gitrun::Text t = gitrun::gitOut(ctx, folder, kDefaultTimeout, args);
  // An unset key and a failed call look the same to callers, who simply move on to the next
  // source.
  return t ? t.text : "";
}

namespace {

std::optional<std::pair<std::string, ForgeIdentity>> fromAccount(const Context& ctx, std::string_view folder,
                                                                 const AccountLookup& accounts) {
  // Calling an empty std::function throws, so a missing lookup is answered here as "no account".
  if (!accounts) return std::nullopt;
  auto acct = accounts(ctx, folder);
  if (!acct || acct->gitEmail.empty()) return std::nullopt;
  std::string name = acct->gitName.empty() ? acct->login : acct->gitName;
  // The name is its own string by now, so moving the account out does not disturb it.
  return std::pair{std::move(name), std::move(*acct)};
}

}  // namespace

gitrun::IdentityResolver identityResolverFor(AccountLookup accounts) {
  // The closure owns the lookup and may outlive this call; anything the lookup captured by
  // reference has to live as long.
  return [accounts = std::move(accounts)](const Context& ctx, std::string_view folder) {
    auto a = fromAccount(ctx, folder, accounts);
    if (!a) return gitrun::Identity{};
    return gitrun::Identity{.name = a->first, .email = a->second.gitEmail, .found = true};
  };
}

GitIdentity effectiveIdentity(const Context& ctx, std::string_view folder, const AccountLookup& accounts) {
  // The e-mail alone decides. With a local e-mail but no local name the source is "repo" and Name
  // stays empty; no name is borrowed from the account or the wider configuration.
  if (std::string email = gitConfigValue(ctx, folder, "--local", "user.email"); !email.empty()) {
    return GitIdentity{.Name = gitConfigValue(ctx, folder, "--local", "user.name"),
                       .Email = email,
                       .Source = "repo",
                       .Account = ""};
  }
  if (auto a = fromAccount(ctx, folder, accounts)) {
    return GitIdentity{.Name = a->first, .Email = a->second.gitEmail, .Source = "profile", .Account = a->second.login};
  }
  // A name without an e-mail is not an identity: it is dropped and the source becomes "none".
  std::string name = gitConfigValue(ctx, folder, "", "user.name");
  std::string email = gitConfigValue(ctx, folder, "", "user.email");
  if (!email.empty()) return GitIdentity{.Name = name, .Email = email, .Source = "machine", .Account = ""};
  return GitIdentity{.Name = "", .Email = "", .Source = "none", .Account = ""};
}

std::string agentDisplayName(std::string_view driver) {
  if (base::HasPrefix(driver, "codex")) return "Codex";
  if (base::HasPrefix(driver, "google") || base::HasPrefix(driver, "gemini")) return "Gemini";
  if (base::HasPrefix(driver, "claude")) return "Claude";
  if (driver.empty()) return "Agent";
  std::string d(driver);
  // The decoded size is the first character's length in bytes, so a multi-byte letter is raised
  // whole: "opencode" splits after 1 byte into "O" and "pencode".
  auto [r, size] = base::DecodeRune(d);
  return base::ToUpper(d.substr(0, size)) + d.substr(size);
}

// Starting from the display name gives variants of a driver one slug: "codex-cli" becomes "Codex",
// then "codex".
std::string agentSlug(std::string_view driver) {
  std::string s = base::ToLower(agentDisplayName(driver));
  for (char& c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  }
  // A character that was several bytes became several dashes; runs stay as
  // they are, only the ends are trimmed.
  const size_t b = s.find_first_not_of('-');
  // A name with no ASCII letter or digit leaves only dashes; the fixed slug keeps the part before
  // the "@" from being empty.
  if (b == std::string::npos) return "agent";
  const size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

std::string shortModelName(std::string_view model) {
  const std::string m = base::ToLower(base::TrimSpace(model));
  // The list order breaks ties: "x-sonnet-gpt" gives "sonnet".
  for (std::string_view family : {"opus", "sonnet", "haiku", "fable", "gpt", "gemini"}) {
    if (m.find(family) != std::string::npos) return std::string(family);
  }
  return "";
}

std::pair<std::string, std::string> agentAuthorOf(std::string_view driver, std::string_view model) {
  std::string name = agentDisplayName(driver);
  if (std::string family = shortModelName(model); !family.empty()) name += " (" + family + ")";
  return {name, agentSlug(driver) + "@" + std::string(kAgentMailDomain)};
}

Result<std::string> commitAll(const Context& ctx, std::string_view folder, std::string_view message,
                              const std::vector<std::string>& paths, bool amend, std::string_view author_name,
                              std::string_view author_email) {
  const commitAuthor author{.Name = std::string(author_name), .Email = std::string(author_email)};
  // The author is checked before anything is staged, so bad input changes nothing.
  if (!author.empty() && !author.valid()) return Fail(inputErr("author must be a plain name and email"));
  // The "--" keeps a path that begins with a dash from being read as an option. An amend without
  // paths skips staging, so it can reword a commit without sweeping in other changes.
  if (!paths.empty()) {
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    if (auto r = gitrun::gitRun(ctx, folder, kDefaultTimeout, add); !r) return Fail(r.error());
  } else if (!amend) {
    if (auto r = gitrun::gitRun(ctx, folder, kDefaultTimeout, {"add", "-A"}); !r) return Fail(r.error());
  }
  // The message goes on standard input: an argument is capped by the
  // system (128 KiB), a message is not.
  std::vector<std::string> commit = {"commit", "-F", "-"};
  if (amend) commit.push_back("--amend");
  if (!author.empty()) commit.push_back("--author=" + author.Name + " <" + author.Email + ">");
  if (gitrun::Exec e = gitrun::gitExecInput(ctx, folder, kDefaultTimeout, {}, commit, std::string(message)); !e) {
    return Fail(*e.error);
  }
  return gitrun::gitText(ctx, folder, kDefaultTimeout, {"rev-parse", "--short", "HEAD"});
}

}  // namespace qvl::gitops
