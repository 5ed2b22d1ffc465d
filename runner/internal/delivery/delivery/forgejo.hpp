// The self-hosted build server: the CI board read straight out of a
// Forgejo server's database, the dispatcher that starts its CI workflow
// for a CI run or a deploy, and the promotion of a green dev commit to
// staging on GitHub.
//
// The board runs one read-only SQLite statement inside the Forgejo
// container (`docker exec ... sqlite3` on the database opened immutable),
// so the live database is never locked; answers are reused for 4 s. Only
// the repository setting (as quoted SQL literals) and cleaned commit ids
// (7 to 40 hex digits) enter the statement.
//
//   auto board = std::make_shared<qvl::delivery::Board>();
//   board->Container = "forgejo";
//   board->Repository = "owner/app";
//   auto json = board->Snapshot(ctx, {"abc1234,def5678"});
//
//   qvl::delivery::Forgejo f;
//   f.BaseURL = url;
//   f.Token = token;                // never logged
//   f.Repository = "owner/app";
//   auto done = f.Dispatch(ctx, {.Kind = "deploy", .Environment = "production", .Sha = ""});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::delivery {

// A delivery dispatch: `Kind` "ci", "deploy" or "promote".
struct Action {
  std::string Kind{};
  std::string Environment{};  // left out of JSON when empty
  std::string Sha{};          // left out of JSON when empty
};
[[nodiscard]] base::Json ToJSON(const Action& a);
// The members of one JSON object (unknown ones ignored); false when it is
// not an object or a member has the wrong kind.
[[nodiscard]] bool FromJSON(const base::Json& j, Action& out);

// What dispatches an action.
class Delivery {
 public:
  virtual ~Delivery() = default;
  [[nodiscard]] virtual Result<> Dispatch(const Context& ctx, const Action& action) = 0;
};

// The build server's board as JSON, for some commits (none: the board
// alone).
class CIBoard {
 public:
  virtual ~CIBoard() = default;
  [[nodiscard]] virtual Result<std::string> Snapshot(const Context& ctx, const std::vector<std::string>& shas) = 0;
};

// Moves a commit to staging.
class Promoter {
 public:
  virtual ~Promoter() = default;
  [[nodiscard]] virtual Result<> Promote(const Context& ctx, std::string_view sha) = 0;
};

// The SQLite statement of the board for `repository` ("owner/name") and
// the commit ids whose CI verdicts are asked for.
[[nodiscard]] Result<std::string> BoardSQL(std::string_view repository, const std::vector<std::string>& shas);

// The CI board of a Forgejo server in a Docker container.
class Board final : public CIBoard {
 public:
  std::string Container{};
  std::string Database{};    // empty: "/data/gitea/gitea.db"
  std::string Repository{};  // "owner/name"; empty: not configured
  std::string Public{};      // the public web address, may be empty
  base::Duration TTL{};      // 0 or less: 4 s
  // Runs the statement; unset: `docker exec` in the container.
  std::function<Result<std::string>(const Context&, const std::string& sql)> Query{};
  std::function<base::Time()> Now{};

  // The board's JSON (keys in alphabetical order, absent lists as []).
  [[nodiscard]] Result<std::string> Snapshot(const Context& ctx, const std::vector<std::string>& shas) override;

 private:
  struct Entry {
    base::Time at{};
    std::string body{};
  };
  [[nodiscard]] Result<std::string> dockerQuery(const Context& ctx, const std::string& sql) const;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

// Starts the repository's CI workflow on Forgejo, and hands a promotion
// to `Promote`.
class Forgejo final : public Delivery {
 public:
  std::string BaseURL{};
  std::string Token{};
  std::string Repository{};
  std::string Workflow{};  // empty: "ci.yml"
  std::shared_ptr<net::Client> Client{};
  std::shared_ptr<Promoter> Promote{};

  [[nodiscard]] Result<> Dispatch(const Context& ctx, const Action& action) override;
};

// Promotes a commit that is green in "quorvel-ci" and on dev to staging
// through the GitHub REST API: a fast-forward, else a merge.
class GitHubPromoter final : public Promoter {
 public:
  std::string APIBase{};  // empty: the public GitHub API
  std::string Repository{};
  // A program and its arguments that print a GitHub token.
  std::vector<std::string> TokenCommand{};
  std::shared_ptr<net::Client> Client{};
  std::string Token{};  // when set, TokenCommand is not used

  [[nodiscard]] Result<> Promote(const Context& ctx, std::string_view sha) override;

 private:
  [[nodiscard]] Result<std::string> token(const Context& ctx) const;
  struct Reply {
    int status = 0;
    std::string body{};
    bool cut = false;  // the body filled the bound: what follows was not read
  };
  [[nodiscard]] Result<Reply> call(const Context& ctx, const std::string& token, std::string_view method,
                                   const std::string& path, const base::Json* body) const;
};

}  // namespace qvl::delivery
