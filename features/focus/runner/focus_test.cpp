/*
 * Drives the focus routes in process through a mux and a response recorder, checking status, error
 * code and what is left on disk. One test breaks the home folder and expects the same failure from
 * a reading and a changing route. The other checks the feature record's sample answers, then
 * serves an explicit state file.
 */
#include "features/focus/runner/focus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::focus {
namespace {

using TestHost = runnerkit::testing::Host;

// A body that is not JSON fails the test here and comes back as a null value, with `status`
// already set.
base::Json Serve(net::Mux& mux, const std::string& method, const std::string& target, int* status) {
  net::Request r(method, target);
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  *status = w.Code();
  auto j = base::Unmarshal(w.Body());
  EXPECT_TRUE(j) << w.Body();
  return j ? *j : base::Json();
}

TEST(FocusRoutes, AHomeThatCannotHoldTheFileIsFocusHome) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/file", "x"));
  struct Case {
    const char* name;
    std::optional<std::string> home;  // unset when absent
    std::string prefix;
  } cases[] = {
      {"no home", std::nullopt, "$HOME is not defined"},
      {"home under a file", dir.path() + "/file", "focus dir: "},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env;
    if (c.home) {
      env.Set("HOME", *c.home);
    } else {
      env.Unset("HOME");
    }
    TestHost host;
    net::Mux mux;
    // Mounting succeeds even without a home: an empty path is resolved only when a request asks
    // for its store.
    ASSERT_TRUE(RoutesAt(mux, host, ""));
    // An idle timer would answer stop with 409, but the store is opened first, so both routes give
    // 500.
    for (auto [method, path] : {std::pair{"GET", "/focus"}, {"POST", "/focus/stop"}}) {
      int status = 0;
      auto body = Serve(mux, method, path, &status);
      EXPECT_EQ(status, 500) << c.name << " " << path;
      EXPECT_EQ(body.value("error", ""), "focus_home") << c.name;
      EXPECT_TRUE(body.value("message", "").starts_with(c.prefix)) << c.name << ": " << base::Marshal(body);
    }
  }
}

TEST(FocusRoutes, TheFeatureAnswersItsSixRoutes) {
  runnerkit::Feature f = Feature();
  EXPECT_EQ(f.Name, "focus");
  ASSERT_EQ(f.Answers.size(), 6u);
  for (const char* key : {"GET /focus 200", "POST /focus/start 200", "POST /focus/pause 200",
                          "POST /focus/resume 200", "POST /focus/stop 200", "POST /focus/ack 200"}) {
    ASSERT_TRUE(f.Answers.contains(key)) << key;
    const base::Json& shape = f.Answers[key].shapes.at(0);
    // `left` is added only to a running focus; an idle state would have null here.
    EXPECT_TRUE(shape["running"].contains("left")) << key;
    EXPECT_TRUE(shape["closed"].is_array()) << key;
  }
  // An explicit file is the one served.
  testutil::TempDir dir;
  TestHost host;
  net::Mux mux;
  ASSERT_TRUE(RoutesAt(mux, host, dir.path() + "/f/focus.json"));
  int status = 0;
  (void)Serve(mux, "POST", "/focus/stop", &status);
  EXPECT_EQ(status, 409);
  // Opening the store made the folder, while the refused stop wrote no file.
  EXPECT_FALSE(base::Exists(dir.path() + "/f/focus.json"));
  EXPECT_TRUE(base::Exists(dir.path() + "/f"));
}

}  // namespace
}  // namespace qvl::features::focus
