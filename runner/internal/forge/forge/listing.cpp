/*
 * Lists the repositories a token can reach, page by page, over a forge's REST API. listRepos
 * builds the first address from the API base and the kind; fetchRepoPage reads one page, turns its
 * records into githubRepo values through repoOf and hands back the Link header, from which the
 * next address is taken. The loop ends when there is no next page or at kMaxPages, and an error on
 * any page discards the pages already read. reposMatching then narrows a list in memory, and
 * ToJSON writes one entry.
 */
#include "runner/internal/forge/forge/listing.hpp"

#include <cctype>
#include <set>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/link.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/call.hpp"

namespace qvl::forge {

namespace {

// Ten pages make at most 1000 repositories at per_page=100, or 500 at the Forgejo limit of 50,
// when the forge keeps to the size asked for.
constexpr int kMaxPages = 10;
constexpr size_t kPageLimit = size_t{8} << 20;
// An error body is cut to 64 KiB before a message is looked for in it.
constexpr size_t kErrorLimit = size_t{64} << 10;

// "scheme://authority" of an absolute URL, lower-cased; empty when `url` is
// not one (no scheme, no host, or bytes no URL holds).
std::string originOf(std::string_view url) {
  // The bytes are taken as unsigned: with a signed char, each byte from 0x80 up would be negative
  // and fail the test against 0x20.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return "";
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (char c : url.substr(0, sep)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return "";
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops a user and password, up to the last '@': u:p@Host:8443 becomes Host:8443.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // ":8443" is a port without a host.
  if (authority.empty() || authority.front() == ':') return "";
  return base::ToLower(std::string(url.substr(0, sep)) + "://" + std::string(authority));
}

}  // namespace

base::Json ToJSON(const githubRepo& r) {
  base::Json j = base::Json::object({{"fullName", r.fullName},
                                     {"owner", r.owner},
                                     {"name", r.name},
                                     {"private", r.isPrivate},
                                     {"cloneUrl", r.cloneUrl},
                                     {"sshUrl", r.sshUrl},
                                     {"defaultBranch", r.defaultBranch}});
  // The two optional members are left out when empty, not written as "".
  if (!r.pushedAt.empty()) j.as_object().emplace_back("pushedAt", base::Json(r.pushedAt));
  if (!r.description.empty()) j.as_object().emplace_back("description", base::Json(r.description));
  return j;
}

githubRepo repoOf(const base::Json& j) {
  githubRepo r;
  if (!j.is_object()) return r;
  r.fullName = j.value("full_name", "");
  if (const base::Json* o = j.find("owner"); o != nullptr && o->is_object()) r.owner = o->value("login", "");
  r.name = j.value("name", "");
  // If either part is missing, both are taken from the full name, cut at its first slash: "a/b"
  // gives owner "a" and name "b".
  if ((r.owner.empty() || r.name.empty()) && base::Contains(r.fullName, "/")) {
    const size_t slash = r.fullName.find('/');
    r.owner = r.fullName.substr(0, slash);
    r.name = r.fullName.substr(slash + 1);
  }
  // A missing or non-boolean value leaves isPrivate at its default.
  if (const base::Json* p = j.find("private"); p != nullptr && p->is_bool()) r.isPrivate = p->as_bool();
  r.cloneUrl = j.value("clone_url", "");
  r.sshUrl = j.value("ssh_url", "");
  r.defaultBranch = j.value("default_branch", "");
  r.pushedAt = j.value("pushed_at", "");
  // Falls back to the last update when the forge gives no push time.
  if (r.pushedAt.empty()) r.pushedAt = j.value("updated_at", "");
  r.description = j.value("description", "");
  return r;
}

Result<std::string> fetchRepoPage(const Context& ctx, std::string_view kind, std::string_view page_url,
                                  std::string_view token, std::vector<githubRepo>& out) {
  auto resp = forgeGet(ctx, kind, page_url, token, "", kPageLimit);
  if (!resp) return Fail(resp.error());
  // Kept apart from other failures so that callers can recognise a refused token with Is.
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status != 200) {
    std::string body = resp->body.substr(0, kErrorLimit);
    return Fail(Error(githubMessage(body, resp->status_text)));
  }
  auto j = base::Unmarshal(resp->body);
  if (!j) return Fail(Wrap(j.error(), "read the forge's repository list"));
  if (!j->is_array()) return Failf("read the forge's repository list: not a list");
  for (const auto& rec : j->as_array()) {
    // `out` may already hold the entries before the bad one; listRepos passes a fresh vector for
    // each page and drops it on error.
    if (!rec.is_object()) return Failf("read the forge's repository list: an entry is not an object");
    out.push_back(repoOf(rec));
  }
  return resp->header.Get("Link");
}

Result<RepoListing> listRepos(const Context& ctx, std::string_view api, std::string_view kind, std::string_view token) {
  const std::string path = kind == "forgejo"
                               ? "/user/repos?limit=50"
                               : "/user/repos?affiliation=owner,collaborator,organization_member&sort=pushed&per_page=100";
  // Only the check matters here; the origin itself is not used.
  if (originOf(api).empty()) return Failf("parse {}: not an absolute address", base::Quote(api));
  RepoListing listing;
  std::string url = std::string(base::TrimSuffix(api, "/")) + path;
  // The list is ordered by the last push: a push while the pages are read
  // moves a repository to the front and the last of one page comes again
  // at the top of the next. Each repository is listed once, where it came
  // first.
  std::set<std::string> listed;
  for (int page = 1; !url.empty(); ++page) {
    std::vector<githubRepo> got;
    auto link = fetchRepoPage(ctx, kind, url, token, got);
    if (!link) return Fail(link.error());
    for (auto& repo : got) {
      // The key is lower-cased, so names differing only in case are one repository. An entry
      // without a full name has no key and is always kept.
      if (!repo.fullName.empty() && !listed.insert(base::ToLower(repo.fullName)).second) continue;
      listing.repos.push_back(std::move(repo));
    }
    url = net::NextPageLink(*link, api);
    // Tested after the next address is known: a list that ends exactly on page ten is not marked
    // truncated.
    if (page == kMaxPages) {
      listing.truncated = !url.empty();
      break;
    }
  }
  return listing;
}

std::vector<githubRepo> reposMatching(const std::vector<githubRepo>& list, std::string_view filter) {
  const std::string f = base::ToLower(base::TrimSpace(filter));
  if (f.empty()) return list;
  std::vector<githubRepo> out;
  for (const auto& r : list) {
    // The full name includes the owner, so a filter of "ann" also finds "Ann/tools".
    if (base::Contains(base::ToLower(r.fullName), f)) out.push_back(r);
  }
  return out;
}

}  // namespace qvl::forge
