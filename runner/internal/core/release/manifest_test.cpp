/*
 * Checks fetching against a local recording server and artifact validation directly on manifests
 * built in memory. Each refusal case is served a body that passes the checks before the one under
 * test, so the message found names the check that refused it.
 */
#include "runner/internal/core/release/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/net/client.hpp"
#include "platform/testutil/recording_server.hpp"

namespace qvl::release {
namespace {

// The shortest valid sum to write: 64 digits, all lower-case hexadecimal.
const std::string kSum(64, 'a');

// A release host that serves fixed bodies by path, and 404 for any other.
struct Host : testutil::RecordingServer {
  explicit Host(const std::map<std::string, std::pair<int, std::string>>& files) {
    Answer(404, "404 page not found\n");
    for (const auto& [path, answer] : files) AnswerPath(path, answer.first, answer.second);
  }
  // Ends in a slash on purpose, so each fetch also covers its removal from the base.
  std::string Base() const { return URL("/rel/"); }
};

std::string Good() {
  return R"({"channel":"stable","version":"0.3.7","published":"2026-12-01T00:00:00Z",)"
         R"("artifacts":{"darwin-arm64":{"file":"qvl-node-0.3.7","sha256":")" +
         kSum + R"(","size":12}}})";
}

TEST(Fetch, ReadsAManifestAndFindsThePlatform) {
  Host host({{"/rel/0.3.7.json", {200, Good()}}});
  auto m = Fetch(Context::Background(), nullptr, host.Base(), "0.3.7");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->channel, "stable");
  auto [art, ok] = m->For("darwin", "arm64");
  ASSERT_TRUE(ok);
  EXPECT_EQ(art.file, "qvl-node-0.3.7");
  EXPECT_EQ(art.size, 12);
  EXPECT_FALSE(m->For("linux", "amd64").second);
}

TEST(Fetch, Refusals) {
  // The version is a string and the artifact map is not empty, so only the rule for version names
  // can refuse this one.
  std::string no_version = R"({"version":"..","artifacts":{"x-y":{"file":"f","sha256":")" + kSum + R"("}}})";
  Host host({{"/rel/gone.json", {500, "oops"}},
             {"/rel/text.json", {200, "not json"}},
             {"/rel/wrongtype.json", {200, R"({"version":7})"}},
             {"/rel/nover.json", {200, no_version}},
             {"/rel/noart.json", {200, R"({"version":"1.0","artifacts":{}})"}}});
  std::string base = host.Base();
  struct Case {
    std::string name, want;
  };
  // The names "../x", ".." and the one of 65 letters, one past the limit, are refused before any
  // request. "gone" expects the base without its last slash, and "wrongtype" fails because its
  // version is a number.
  const std::vector<Case> cases = {
      {"../x", "release: \"../x\" is not a manifest name"},
      {"..", "release: \"..\" is not a manifest name"},
      {std::string(65, 'a'), "is not a manifest name"},
      {"gone", "release: " + base.substr(0, base.size() - 1) + "/gone.json answered 500"},
      {"missing", "answered 404"},
      {"text", "/text.json is not a manifest: "},
      {"wrongtype", "/wrongtype.json is not a manifest: "},
      {"nover", "release: manifest without a usable version"},
      {"noart", "release: manifest lists no artifacts"},
  };
  for (const auto& c : cases) {
    auto m = Fetch(Context::Background(), nullptr, base, c.name);
    ASSERT_FALSE(m.has_value()) << c.name;
    // Matches a part of the message, since the decoder's own words may follow the expected text.
    EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << c.name << ": " << m.error().Message();
  }
}

TEST(For, ValidatesTheArtifact) {
  // Builds a manifest with one artifact and returns only the flag from For, so a refused entry
  // looks the same as a missing one.
  auto valid = [](std::string file, std::string sum) {
    Manifest m;
    m.artifacts["darwin-arm64"] = Artifact{std::move(file), std::move(sum), 1};
    return m.For("darwin", "arm64").second;
  };
  EXPECT_TRUE(valid("qvl-node-1", kSum));
  EXPECT_TRUE(valid(std::string(128, 'f'), kSum));
  for (const char* file : {"", ".hidden", "a/b", "a\\b", "a?b", "a#b", "a..b"}) {
    EXPECT_FALSE(valid(file, kSum)) << file;
  }
  EXPECT_FALSE(valid(std::string(129, 'f'), kSum));
  EXPECT_FALSE(valid("f", std::string(63, 'a')));
  EXPECT_FALSE(valid("f", std::string(64, 'A')));
  // The length is right and only the last character is wrong, so a check that stopped early would
  // miss it.
  std::string not_hex(64, 'a');
  not_hex.back() = 'g';
  EXPECT_FALSE(valid("f", not_hex));
}

}  // namespace
}  // namespace qvl::release
