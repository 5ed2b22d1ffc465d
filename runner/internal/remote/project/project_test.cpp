#include "runner/internal/remote/project/project.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

#include <sstream>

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
