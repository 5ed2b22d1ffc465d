/*
 * Lists and opens a repository's issues, and lists its notifications and the changed files and
 * commits of a pull request, through the forge's web API. Each call builds a path below
 * repoPathOf, sends it with forgeCall and hands the answer to a read function, which turns JSON
 * into structs without using the network. Issues and notifications take a single page, while files
 * and commits go through paged. A failed request or unreadable answer is returned as the error,
 * and nothing is kept between calls.
 */
#include "runner/internal/forge/forge/hubissues.hpp"

#include <charconv>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::forge {

namespace {

using base::Json;

// This and the next limit match the per_page=50 of their requests.
constexpr size_t kIssueLimit = 50;
constexpr size_t kNotificationLimit = 50;
// Must equal per_page in the paths given to paged, which takes a page shorter than this for the
// last one.
constexpr size_t kPageSize = 100;
// At 100 a page, at most 3000 files; the next line allows 300 commits. Anything beyond is left off
// without an error.
constexpr int kFilePages = 30;
constexpr int kCommitPages = 3;

// The `key` member of each object of list member `list`, in order.
std::vector<std::string> names(const Json& j, std::string_view list, std::string_view key) {
  // A missing list, or a member that is no array, gives an empty result. Elements that are not
  // objects are skipped, but an object without the key still adds an empty string.
  std::vector<std::string> out;
  const Json* v = j.find(list);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : v->as_array()) {
    if (e.is_object()) out.push_back(e.value(key, ""));
  }
  return out;
}

// Used for listed and newly created issues alike, so both have the same fields.
Issue issueOf(const Json& g) {
  Issue i;
  i.Number = memberInt(g, "number");
  i.Title = g.value("title", "");
  i.State = g.value("state", "");
  i.URL = g.value("html_url", "");
  i.Author = nestedText(g, "user", "login");
  i.Labels = names(g, "labels", "name");
  i.Assignees = names(g, "assignees", "login");
  i.Comments = memberInt(g, "comments");
  i.UpdatedAt = g.value("updated_at", "");
  i.Body = g.value("body", "");
  return i;
}

// Reads `pages` pages of `path` + "&page=N" through `read`; any failure
// ends the whole list.
template <class T, class Read>
Result<std::vector<T>> paged(const Context& ctx, const prContext& pc, const std::string& path, int pages, Read read) {
  // `path` must already hold a query, because the page is added with "&". For 230 files the pages
  // bring 100, 100 and 30, and the third ends the loop; for exactly 200 it takes a third, empty
  // page to find the end.
  std::vector<T> out;
  for (int page = 1; page <= pages; ++page) {
    auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET", path + "&page=" + std::to_string(page));
    if (!body) return Fail(body.error());
    auto items = read(*body);
    if (!items) return Fail(items.error());
    // Counted before the items are moved out, as the size decides whether another page is asked
    // for.
    const size_t got = items->size();
    for (auto& it : *items) out.push_back(std::move(it));
    if (got < kPageSize) break;
  }
  return out;
}

}  // namespace

constexpr auto kIssueFields = base::JsonFields(
    base::Key("number", &Issue::Number), base::Key("title", &Issue::Title), base::Key("state", &Issue::State),
    base::Key("url", &Issue::URL), base::Key("author", &Issue::Author), base::Key("labels", &Issue::Labels),
    base::Key("assignees", &Issue::Assignees), base::Key("comments", &Issue::Comments),
    base::Key("updatedAt", &Issue::UpdatedAt), base::OmitEmpty("body", &Issue::Body));
Json ToJSON(const Issue& i) { return base::EncodeFields(i, kIssueFields); }

// Number is left out when 0, which is what htmlURLOf gives for subjects other than issues and
// pulls.
constexpr auto kNotificationFields =
    base::JsonFields(base::Key("id", &Notification::ID), base::Key("reason", &Notification::Reason),
                     base::Key("title", &Notification::Title), base::Key("kind", &Notification::Kind),
                     base::Key("url", &Notification::URL), base::OmitEmpty("number", &Notification::Number),
                     base::Key("updatedAt", &Notification::UpdatedAt), base::Key("unread", &Notification::Unread));
Json ToJSON(const Notification& n) { return base::EncodeFields(n, kNotificationFields); }

// previousPath is there only for files that have an earlier name, and patch only when the forge
// sent one.
constexpr auto kPullFileFields =
    base::JsonFields(base::Key("path", &PullFile::Path), base::OmitEmpty("previousPath", &PullFile::PreviousPath),
                     base::Key("status", &PullFile::Status), base::Key("additions", &PullFile::Additions),
                     base::Key("deletions", &PullFile::Deletions), base::OmitEmpty("patch", &PullFile::Patch));
Json ToJSON(const PullFile& f) { return base::EncodeFields(f, kPullFileFields); }

constexpr auto kPullCommitFields = base::JsonFields(
    base::Key("sha", &PullCommit::SHA), base::Key("message", &PullCommit::Message),
    base::Key("author", &PullCommit::Author), base::Key("at", &PullCommit::At), base::Key("url", &PullCommit::URL));
Json ToJSON(const PullCommit& c) { return base::EncodeFields(c, kPullCommitFields); }

bool FromJSON(const Json& j, IssueSpec& out) {
  return readBody(j, {{"title", &out.Title}, {"body", &out.Body}, {"labels", &out.Labels}});
}

Result<std::vector<Issue>> readIssues(std::string_view body) {
  return readObjects<Issue>(body, "a list of issues", kIssueLimit, [](const Json& g) -> std::optional<Issue> {
    // The forge lists pull requests among the issues.
    if (g.contains("pull_request")) return std::nullopt;
    return issueOf(g);
  });
}

Result<Issue> readIssue(std::string_view body) {
  auto j = decodeAnswer(body, "an issue", false);
  if (!j) return Fail(j.error());
  return issueOf(*j);
}

// Turns the API address in a notification into a page a person can open, plus the issue or pull
// number. Only the last path segment of the subject address is used and joined to the repository's
// web address: one ending in "/pulls/42" with type "PullRequest" gives repo + "/pull/42" and 42.
// The number is 0 for other types.
std::pair<std::string, int64_t> htmlURLOf(const Json& n) {
  const std::string repo = nestedText(n, "repository", "html_url");
  const std::string subject_url = nestedText(n, "subject", "url");
  const std::string type = nestedText(n, "subject", "type");
  const size_t slash = subject_url.rfind('/');
  const bool has_tail = slash != std::string::npos;
  const std::string tail = has_tail ? subject_url.substr(slash + 1) : std::string();
  // A commit's tail is its hash, so it is kept as text and no number is read from it.
  if (type == "Commit") return {has_tail ? repo + "/commit/" + tail : repo, 0};
  if (type == "Issue" || type == "PullRequest") {
    // A subject without an address still links to the repository.
    if (!has_tail) return {repo, 0};
    int64_t v = 0;
    auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
    // from_chars stops at the first character that is no digit and reports success, so the end
    // pointer is checked too: "12ab" does not count as 12.
    if (ec != std::errc() || p != tail.data() + tail.size()) v = 0;
    return {repo + (type == "Issue" ? "/issues/" : "/pull/") + std::to_string(v), v};
  }
  // Other subject types have no page worked out here and lead to the repository's notifications.
  // The test for an empty repo avoids a bare "/notifications".
  return {repo.empty() ? std::string() : repo + "/notifications", 0};
}

Result<std::vector<Notification>> readNotifications(std::string_view body) {
  return readObjects<Notification>(body, "a list of notifications", kNotificationLimit, [](const Json& g) {
    Notification n;
    // Forgejo numbers its threads; GitHub names them as text.
    const Json* id = g.find("id");
    // Both forms end up as text, so users of the ID need not know which forge it came from.
    if (id != nullptr && id->is_number()) {
      n.ID = std::to_string(id->as_int());
    } else {
      n.ID = g.value("id", "");
    }
    n.Reason = g.value("reason", "");
    n.Title = nestedText(g, "subject", "title");
    n.Kind = nestedText(g, "subject", "type");
    n.UpdatedAt = g.value("updated_at", "");
    const Json* unread = g.find("unread");
    // Only a real true counts as unread; a missing member or another type reads as false.
    n.Unread = unread != nullptr && unread->is_bool() && unread->as_bool();
    std::tie(n.URL, n.Number) = htmlURLOf(g);
    return n;
  });
}

// Reads one page; paged joins the pages. previous_filename is sent for renamed files and stays
// empty for the others.
Result<std::vector<PullFile>> readPullFiles(std::string_view body) {
  return readObjects<PullFile>(body, "a list of files", kPageSize, [](const Json& g) {
    return PullFile{.Path = g.value("filename", ""),
                    .PreviousPath = g.value("previous_filename", ""),
                    .Status = g.value("status", ""),
                    .Additions = memberInt(g, "additions"),
                    .Deletions = memberInt(g, "deletions"),
                    .Patch = g.value("patch", "")};
  });
}

Result<std::vector<PullCommit>> readPullCommits(std::string_view body) {
  return readObjects<PullCommit>(body, "a list of commits", kPageSize, [](const Json& g) {
    PullCommit c;
    c.SHA = g.value("sha", "");
    c.URL = g.value("html_url", "");
    // The nested commit object holds what git recorded, while the outer one holds what the forge
    // knows. Without it the message and date stay empty, but the sha and link are kept.
    const Json* commit = g.find("commit");
    if (commit != nullptr && commit->is_object()) {
      c.Message = commit->value("message", "");
      c.Author = nestedText(*commit, "author", "name");
      c.At = nestedText(*commit, "author", "date");
    }
    // The forge login replaces the name git recorded when the commit is tied to an account: name
    // "Ann Lee" with login "ann" gives "ann". With no login the git name stays. This must run
    // after the block above, which would otherwise overwrite it.
    if (std::string login = nestedText(g, "author", "login"); !login.empty()) c.Author = std::move(login);
    return c;
  });
}

// Asks for open issues, the latest updated first, so what a single page leaves out is the longest
// untouched.
Result<std::vector<Issue>> listIssues(const Context& ctx, const prContext& pc) {
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET",
                        repoPathOf(pc) + "/issues?state=open&per_page=50&sort=updated&direction=desc");
  if (!body) return Fail(body.error());
  return readIssues(*body);
}

// The title is trimmed and must not be blank, which is checked before any request. The body is
// sent as given, even when empty, and labels only when there are some.
Result<Issue> createIssue(const Context& ctx, const prContext& pc, const IssueSpec& spec) {
  const std::string title = base::TrimSpace(spec.Title);
  if (title.empty()) return Fail(gitops::inputErr("an issue needs a title"));
  Json req = Json::object();
  req["title"] = title;
  req["body"] = spec.Body;
  if (!spec.Labels.empty()) req["labels"] = Json(spec.Labels);
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "POST", repoPathOf(pc) + "/issues", req);
  if (!body) return Fail(body.error());
  return readIssue(*body);
}

Result<std::vector<Notification>> listNotifications(const Context& ctx, const prContext& pc, std::string_view since) {
  std::string path = repoPathOf(pc) + "/notifications?per_page=50";
  const std::string s = base::TrimSpace(since);
  // Escaped because a time with an offset such as "+02:00" holds a plus sign, which a query would
  // otherwise read as a space. A blank `since` leaves the filter out.
  if (!s.empty()) path += "&since=" + net::QueryEscape(s);
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", path);
  if (!body) return Fail(body.error());
  return readNotifications(*body);
}

Result<std::vector<PullFile>> listPullFiles(const Context& ctx, const prContext& pc, int64_t number) {
  return paged<PullFile>(ctx, pc, repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/files?per_page=100",
                         kFilePages, readPullFiles);
}

// Shares the loop of listPullFiles but stops after three pages, so a very long pull shows its
// first 300 commits at most.
Result<std::vector<PullCommit>> listPullCommits(const Context& ctx, const prContext& pc, int64_t number) {
  return paged<PullCommit>(ctx, pc, repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/commits?per_page=100",
                           kCommitPages, readPullCommits);
}

}  // namespace qvl::forge
