#include "runner/internal/remote/project/project.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::project {
namespace {

TEST(NameOf, LastPieceOfTheAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://github.com/team/app.git", "app"}, {"git@host:team/app/", "app"}, {"scratch", "scratch"},
      {"  host:team/app.git/  ", "app"},          {"https://h/team/", "team"},    {"host:", "project"},
      {".git", "project"},                         {"a/.git", "project"},          {"", "project"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameOf(c.in), c.want) << c.in;
}

TEST(Size, ForPeople) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KiB"},
      {1048575, "1023 KiB"}, {1048576, "1.0 MiB"}, {2621440, "2.5 MiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Size(c.bytes), c.want) << c.bytes;
}

TEST(Refusal, MessageElseTheBody) {
  EXPECT_EQ(Refusal(502, ""), "HTTP 502 with no explanation");
  EXPECT_EQ(Refusal(502, " \n"), "HTTP 502 with no explanation");
  EXPECT_EQ(Refusal(500, std::string(500, 'x')), "HTTP 500: " + std::string(300, 'x'));
  EXPECT_EQ(Refusal(409, R"({"error":"restore_failed","message":"destination already exists"})"),
            "destination already exists");
  EXPECT_EQ(Refusal(409, R"( {"error":"x","message":"  "} )"), R"(HTTP 409: {"error":"x","message":"  "})");
  // What a proxy or the far machine echoes back is shown with its secrets
  // hidden, from a message as from a plain body.
  EXPECT_EQ(Refusal(502, R"({"message":"upstream saw Authorization: Bearer tok-0123456789abcdef"})"),
            "upstream saw Authorization: Bearer \u00abhidden\u00bb");
  EXPECT_EQ(Refusal(502, "echo: Authorization: Bearer tok-0123456789abcdef"),
            "HTTP 502: echo: Authorization: Bearer \u00abhidden\u00bb");
  // A token that runs past the 300 bytes kept shows none of its head.
  const std::string cut = Refusal(502, std::string(290, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with("HTTP 502: " + std::string(290, 'x') + " ")) << cut;
}

// The control plane on loopback, reached through Run as the command is: one
// machine whose name carries an escape sequence, and a refused clone.
TEST(Run, WhatTheMachinesSayIsShownNotActedOn) {
  net::testing::TestServer server{[](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/api/nodes") {
      w.WriteHeader(200);
      (void)w.Write(R"({"devices":[{"id":"d1","name":"stu\u001b[2Jdio","online":true,"status":"approved"}]})");
      return;
    }
    if (r.Path() == "/api/nodes/d1/proxy/workspaces") {
      w.WriteHeader(500);
      (void)w.Write(R"({"message":"clone failed \u001b]0;owned\u0007"})");
      return;
    }
    w.WriteHeader(404);
  }};
  ::setenv("QUORVEL_CONTROL_URL", server.URL("").c_str(), 1);
  ::setenv("QUORVEL_M2M_TOKEN", "t", 1);
  std::ostringstream out, err;
  EXPECT_EQ(project::Run({"put", "d1", "--empty", "scratch"}, out, err), 1);
  ::unsetenv("QUORVEL_CONTROL_URL");
  ::unsetenv("QUORVEL_M2M_TOKEN");
  EXPECT_EQ(out.str(), "Putting scratch on stu\\e[2Jdio\u2026 a clone of a large repository takes minutes.\n");
  EXPECT_EQ(err.str(), "project: stu\\e[2Jdio could not take it: clone failed \\e]0;owned\\x07\n");
}

TEST(Run, HelpNeedsNoTokenAndUsageErrors) {
  std::ostringstream out, err;
  EXPECT_EQ(project::Run({"help"}, out, err), 0);
  EXPECT_EQ(out.str().rfind("qvl project — your projects across your machines\n", 0), 0u);
  EXPECT_TRUE(err.str().empty());
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/project", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::project
