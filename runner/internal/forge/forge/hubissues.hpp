// Beside its pull requests, the hub shows a working copy's open issues
// (and opens new ones), the repository's notifications for the person,
// and the changed files and commits of one pull request. Each call takes
// the request's `prContext` and goes through `forgeCall`; the paged lists
// are all or nothing, and the readers bound how many entries they keep.
//
//   auto issues = qvl::forge::listIssues(ctx, pc);
//   auto files = qvl::forge::listPullFiles(ctx, pc, 7);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {

struct Issue {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string URL;
  std::string Author;
  std::vector<std::string> Labels;
  std::vector<std::string> Assignees;
  int64_t Comments = 0;
  std::string UpdatedAt;
  std::string Body;  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const Issue& i);

struct IssueSpec {
  std::string Title;
  std::string Body;
  std::vector<std::string> Labels;
};
// False when a member has the wrong kind.
[[nodiscard]] bool FromJSON(const base::Json& j, IssueSpec& out);

struct Notification {
  std::string ID;
  std::string Reason;
  std::string Title;
  std::string Kind;
  std::string URL;
  int64_t Number = 0;  // left out when 0
  std::string UpdatedAt;
  bool Unread = false;
};
[[nodiscard]] base::Json ToJSON(const Notification& n);

struct PullFile {
  std::string Path;
  std::string PreviousPath;  // left out when empty
  std::string Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  std::string Patch;  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const PullFile& f);

struct PullCommit {
  std::string SHA;
  std::string Message;
  std::string Author;
  std::string At;
  std::string URL;
};
[[nodiscard]] base::Json ToJSON(const PullCommit& c);

// The readers of one reply each (the issue list skips pull requests and
// keeps at most 50; notifications at most 50; files and commits at most
// 100 a page).
[[nodiscard]] Result<std::vector<Issue>> readIssues(std::string_view body);
[[nodiscard]] Result<Issue> readIssue(std::string_view body);
[[nodiscard]] Result<std::vector<Notification>> readNotifications(std::string_view body);
[[nodiscard]] Result<std::vector<PullFile>> readPullFiles(std::string_view body);
[[nodiscard]] Result<std::vector<PullCommit>> readPullCommits(std::string_view body);
// The web page and number of a notification's subject.
[[nodiscard]] std::pair<std::string, int64_t> htmlURLOf(const base::Json& notification);

// The newest 50 open issues (pull requests left out).
[[nodiscard]] Result<std::vector<Issue>> listIssues(const Context& ctx, const prContext& pc);
// Opens an issue; a blank title is an input error and sends nothing.
[[nodiscard]] Result<Issue> createIssue(const Context& ctx, const prContext& pc, const IssueSpec& spec);
// The repository's newest 50 notification threads (since `since` when set).
[[nodiscard]] Result<std::vector<Notification>> listNotifications(const Context& ctx, const prContext& pc,
                                                                  std::string_view since);
// Every changed file of pull request `number` (at most 30 pages of 100).
[[nodiscard]] Result<std::vector<PullFile>> listPullFiles(const Context& ctx, const prContext& pc, int64_t number);
// Every commit of pull request `number` (at most 3 pages of 100).
[[nodiscard]] Result<std::vector<PullCommit>> listPullCommits(const Context& ctx, const prContext& pc,
                                                              int64_t number);

}  // namespace qvl::forge
