// Feeds arbitrary bytes to the readers of what forges answer: pull-request,
// comment and repository lists, Link headers, Actions runs, jobs, check
// runs and statuses, job logs, error bodies, the scope and single-sign-on
// headers, addresses (verification links, remotes) and the request bodies of the
// pull-request routes; issues, notifications, a pull request's files and
// commits, GraphQL pull lists; a pull request in full, conversation comments,
// merge answers and the merge body, and the git log of a draft and branch
// names made into titles. None may crash, and what they give back holds
// together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/net/link.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/actions.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/hubissues.hpp"
#include "runner/internal/forge/forge/hubpulls.hpp"
#include "runner/internal/forge/forge/listing.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/forge/forge/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view kind : {"github", "forgejo"}) {
    if (auto pulls = qvl::forge::readPulls(in, kind)) {
      if (pulls->size() > 20) std::abort();
      for (const auto& p : *pulls) (void)qvl::forge::ToJSON(p);
    }
    if (auto p = qvl::forge::readPull(in, kind)) (void)qvl::forge::ToJSON(*p);
  }
  if (auto comments = qvl::forge::readComments(in)) {
    if (comments->size() > 100) std::abort();
    for (const auto& c : *comments) (void)qvl::forge::ToJSON(c);
  }
  if (auto data = qvl::forge::readGraphQL(in)) {
    const qvl::forge::prContext pc{.token = "", .owner = "o", .repo = "r", .api = "", .kind = "github", .branchKnown = false, .defaultBranch = ""};
    auto [pulls, def] = qvl::forge::hubPullsOf(*data, pc, "ann");
    if (pulls.size() > 30 || def.size() > size) std::abort();
    for (const auto& p : pulls) (void)qvl::forge::ToJSON(p);
  }
  (void)qvl::forge::graphqlEndpoint(in);
  {
    const qvl::forge::prContext pc{
        .token = "", .owner = "o", .repo = "r", .api = "", .kind = "forgejo", .branchKnown = false, .defaultBranch = ""};
    if (auto pulls = qvl::forge::readHubPullsForgejo(in, pc, "ann")) {
      if (pulls->size() > 30) std::abort();
      for (const auto& p : *pulls) (void)qvl::forge::ToJSON(p);
    }
  }
  {
    const qvl::forge::prContext pc{
        .token = "", .owner = "o", .repo = "r", .api = "", .kind = "github", .branchKnown = false, .defaultBranch = ""};
    if (auto d = qvl::forge::readPullDetail(in, pc)) (void)qvl::forge::ToJSON(*d);
  }
  if (auto comments = qvl::forge::readConversation(in)) {
    if (comments->size() > 100) std::abort();
    for (const auto& c : *comments) (void)qvl::forge::ToJSON(c);
  }
  if (auto c = qvl::forge::readConversationComment(in)) (void)qvl::forge::ToJSON(*c);
  if (auto m = qvl::forge::readMergeResult(in)) (void)qvl::forge::ToJSON(*m);
  {
    const qvl::forge::PullDraft d = qvl::forge::draftOfLog(in, in.substr(0, 40));
    if (d.Commits < 0 || d.Body.size() > 3 * size + 64) std::abort();
    (void)qvl::forge::ToJSON(d);
    if (qvl::forge::titleFromBranch(in).size() > 3 * size + 3) std::abort();
  }
  if (auto issues = qvl::forge::readIssues(in)) {
    if (issues->size() > 50) std::abort();
    for (const auto& i : *issues) (void)qvl::forge::ToJSON(i);
  }
  if (auto issue = qvl::forge::readIssue(in)) (void)qvl::forge::ToJSON(*issue);
  if (auto threads = qvl::forge::readNotifications(in)) {
    if (threads->size() > 50) std::abort();
    for (const auto& n : *threads) (void)qvl::forge::ToJSON(n);
  }
  if (auto files = qvl::forge::readPullFiles(in)) {
    if (files->size() > 100) std::abort();
    for (const auto& f : *files) (void)qvl::forge::ToJSON(f);
  }
  if (auto commits = qvl::forge::readPullCommits(in)) {
    if (commits->size() > 100) std::abort();
    for (const auto& c : *commits) (void)qvl::forge::ToJSON(c);
  }
  if (auto runs = qvl::forge::readRuns(in)) {
    for (const auto& r : *runs) (void)qvl::forge::ToJSON(r);
  }
  if (auto jobs = qvl::forge::readJobs(in)) {
    for (const auto& j : *jobs) (void)qvl::forge::ToJSON(j);
  }
  for (auto checks : {qvl::forge::readCheckRuns(in), qvl::forge::readStatuses(in)}) {
    if (!checks) continue;
    for (const auto& c : *checks) (void)qvl::forge::ToJSON(c);
  }
  if (qvl::forge::logTail(std::string(in)).text.size() > size) std::abort();
  (void)qvl::forge::githubMessage(in, "418 I'm a teapot");
  for (const auto& s : qvl::forge::parseScopes(in)) {
    if (s.empty() || s.size() > size) std::abort();
  }
  if (auto sso = qvl::forge::ssoFromHeader(in)) {
    if (qvl::forge::ssoURLOf(*sso).size() > size) std::abort();
  }
  const auto u = qvl::forge::urlHost(in);
  if (u.host.size() > size || u.scheme.size() > size) std::abort();
  // A next page is only ever on the forge's own scheme and host.
  const std::string next = qvl::net::NextPageLink(in, "https://git.example:8443/api/v1");
  if (!next.empty() && qvl::forge::urlHost(next).host != "git.example") std::abort();
  if (next.size() > size) std::abort();
  (void)qvl::forge::safeVerificationURI(in);
  (void)qvl::forge::parseRemoteURL(in);
  if (auto j = qvl::base::Unmarshal(in)) {
    if (j->is_array()) {
      std::vector<qvl::forge::githubRepo> repos;
      for (const auto& rec : j->as_array()) repos.push_back(qvl::forge::repoOf(rec));
      for (const auto& r : qvl::forge::reposMatching(repos, in.substr(0, 8))) (void)qvl::forge::ToJSON(r);
    }
    qvl::forge::IssueSpec issue;
    (void)qvl::forge::FromJSON(*j, issue);
    qvl::forge::PullRequestSpec spec;
    (void)qvl::forge::FromJSON(*j, spec);
    qvl::forge::MergeSpec merge;
    if (qvl::forge::FromJSON(*j, merge)) (void)qvl::forge::mergeRequestOf(merge);
    qvl::forge::ReviewCommentSpec comment;
    (void)qvl::forge::FromJSON(*j, comment);
    qvl::forge::ReviewVerdict verdict;
    if (qvl::forge::FromJSON(*j, verdict)) (void)qvl::forge::reviewDraftPayload(verdict.Comments);
  }
  return 0;
}
