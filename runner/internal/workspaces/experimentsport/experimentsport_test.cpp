/*
 * Drives ExperimentsPort and raisePlugin against real temporary folders, an approvals book and a
 * script registry, and checks results as well as the exact text of failures. Tests that need a
 * port build it with just the collaborators they use. Errors from Create pass through doorErrorOf,
 * and status, code and message are compared on what it returns. The approvals test works on the
 * book directly: raise, answer, raise again.
 */
#include "runner/internal/workspaces/experimentsport/experimentsport.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/flows/effects/effects.hpp"

namespace qvl::experimentsport {
namespace {

TEST(ExperimentsPort, CreateAndItsDoorErrors) {
  testutil::TempDir tmp{"exp"};
  const std::string parent = tmp.sub("exp");
  ASSERT_TRUE(base::MkdirAll(parent));
  ExperimentsPort port{.manager = workspace::Manager{.Root = tmp.sub("root")}, .runs = nullptr};
  // Create is called with a null runs, so making an experiment must not come to depend on the
  // script registry.
  auto made = port.Create(Context::Background(), parent, "try-1", {{"notes.md", "n"}});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->path, parent + "/try-1");
  EXPECT_EQ(made->branch, "main");
  EXPECT_FALSE(made->commit.empty());
  struct Case {
    std::string parent, name;
    int status;
    std::string code, message;
  };
  // The first row relies on the folder made above: the same parent and name now collide. The other
  // two fail on their input, a separator in the name and a parent that was not created.
  const std::vector<Case> cases = {
      {parent, "try-1", 409, "folder_exists", "an experiment with this name already exists: pick another name"},
      {parent, "a/b", 400, "bad_request", "name must be a single folder name without path separators"},
      {parent + "/none", "x", 404, "not_found", "no such folder: " + parent + "/none"},
  };
  for (const auto& c : cases) {
    auto got = port.Create(Context::Background(), c.parent, c.name, {});
    ASSERT_FALSE(got);
    auto d = doorErrorOf(got.error());
    ASSERT_TRUE(d) << got.error().Message();
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->message, c.message);
  }
  // An error with no door answer gives an empty result, so a caller has to test it before reading
  // the status.
  EXPECT_FALSE(doorErrorOf(Error("plain")));
}

TEST(ExperimentsPort, GateWithoutAnApprovalsBookRefuses) {
  ExperimentsPort port;
  auto v = port.Gate("run", "make", "p", "low", "s");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the approvals book is not open on this runner");
  EXPECT_FALSE(port.RunCancel("nope"));
}

TEST(ExperimentsPort, APluginsApprovalIsRaisedInTheBook) {
  auto book = effects::Book::Open("");
  ASSERT_TRUE(book);
  auto asked = raisePlugin(book->get(), "from-github", "network", "make repo x", "proj", "send", "s1");
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(asked->outcome, "ask");
  EXPECT_FALSE(asked->ask_id.empty());
  EXPECT_FALSE(asked->question.empty());
  EXPECT_GT(asked->expires_at, 0);
  const auto asks = (*book)->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].request.who.kind, "plugin");
  EXPECT_EQ(asks[0].request.who.id, "from-github");
  EXPECT_EQ(asks[0].request.who.session, "s1");
  EXPECT_EQ(asks[0].request.what.target, "make repo x");
  EXPECT_EQ(asks[0].request.where.project, "proj");
  EXPECT_EQ(asks[0].request.risk, "send");
  // A lasting refusal answers the same request at once, without a question.
  ASSERT_FALSE((*book)->Answer(asked->ask_id, "deny").error);
  // The arguments repeat the first call exactly, so the stored refusal applies. The empty ask id
  // and zero expiry show that no new question was opened.
  auto denied = raisePlugin(book->get(), "from-github", "network", "make repo x", "proj", "send", "s1");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->outcome, "deny");
  EXPECT_TRUE(denied->ask_id.empty());
  EXPECT_EQ(denied->expires_at, 0);
}

TEST(ExperimentsPort, RunsGoThroughTheScriptRuns) {
  testutil::TempDir tmp{"exp-run"};
  scriptruns::Registry runs;
  ExperimentsPort port{.manager = {}, .runs = &runs};
  auto started = port.RunStart(tmp.path(), "hello", "echo \"$GREETING\"", {{"GREETING", "hi there"}}, false);
  // The pointer leads into started, which must outlive it; get_if gives null when the variant
  // holds another alternative.
  auto* run = std::get_if<scriptruns::ScriptRun>(&started);
  ASSERT_NE(run, nullptr);
  std::vector<std::string> lines;
  // Lines arrive in batches, so they are appended; assigning would keep just the last batch.
  auto [status, ended] = port.RunFollow(Context::Background(), run->ID, [&](const std::vector<std::string>& l) {
    lines.insert(lines.end(), l.begin(), l.end());
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, "succeeded");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "hi there");
  EXPECT_FALSE(port.RunCancel("no-such-run"));
}

}  // namespace
}  // namespace qvl::experimentsport
