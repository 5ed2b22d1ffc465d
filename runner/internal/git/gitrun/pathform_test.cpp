/*
 * Checks the path helpers from both ends. The writer tests compare whole marshalled objects, so an
 * unexpected second key fails them as surely as a missing one. The reader tests feed in base64
 * spellings and mixed JSON lists, then compare the resulting bytes or the exact error text.
 */
#include "runner/internal/git/gitrun/pathform.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::gitrun {
namespace {

using base::Json;

TEST(PathForm, ANameThatIsNotUTF8GetsItsBytesBeside) {
  Json j = Json::object();
  PutPath(j, "path", "plain.txt");
  EXPECT_EQ(base::Marshal(j), R"({"path":"plain.txt"})");
  Json odd = Json::object();
  // The dot ends the hex escape; a hex digit right after \xe9 would be read as part of it.
  PutPath(odd, "path", "caf\xe9.txt");
  EXPECT_EQ(base::Marshal(odd), R"({"path":"caf\ufffd.txt","pathB64":"Y2Fm6S50eHQ="})");
  // A line feed is exact JSON text: no second key.
  Json feed = Json::object();
  PutPath(feed, "path", "new\nline");
  EXPECT_EQ(base::Marshal(feed), R"({"path":"new\nline"})");
}

TEST(PathForm, ListsGetAParallelListOnlyWhenNeeded) {
  Json plain = Json::object();
  PutPaths(plain, "files", {"a", "b"});
  EXPECT_EQ(base::Marshal(plain), R"({"files":["a","b"]})");
  Json mixed = Json::object();
  PutPaths(mixed, "files", {"a", "\xff"});
  EXPECT_EQ(base::Marshal(mixed), R"({"files":["a","\ufffd"],"filesB64":["","/w=="]})");
  Json none = Json::object();
  PutPaths(none, "files", {});
  EXPECT_EQ(base::Marshal(none), R"({"files":[]})");
}

TEST(PathForm, TakesTheBytesInEitherAlphabetWithOrWithoutPadding) {
  const struct {
    std::string_view text;
    std::string_view b64;
    Result<std::string> want;
  } cases[] = {
      {"a.txt", "", std::string("a.txt")},
      {"ignored", "Y2Fm6S50eHQ=", std::string("caf\xe9.txt")},
      {"", "Y2Fm6S50eHQ", std::string("caf\xe9.txt")},
      {"", "_w", std::string("\xff")},
      {"", "/w==", std::string("\xff")},
      {"", "+w==", std::string("\xfb")},
      {"", " w==", std::string("\xfb")},  // a '+' read from a query as a blank
      {"", "-w", std::string("\xfb")},
      {"", "!!", Fail(Error("pathB64 must be the name's bytes in base64"))},
      {"", "Y2Fm6", Fail(Error("pathB64 must be the name's bytes in base64"))},  // no length base64 has
  };
  for (const auto& c : cases) {
    auto got = TakePath(c.text, c.b64, "path");
    // Stops the test on a mismatch, because the branches below read the value or the error from
    // both results and need them to agree on which one is there.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.b64;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.b64;
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message()) << c.b64;
    }
  }
}

TEST(PathForm, BodyListsJoinBothForms) {
  // The number 3 is skipped without an error, and the base64 name lands after both texts although
  // it is the first entry of its own list.
  auto body = base::Unmarshal(R"({"paths":["a",3,"b"],"pathsB64":["Y2Fm6S50eHQ="]})");
  ASSERT_TRUE(body);
  auto got = TakePaths(*body, "paths");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "caf\xe9.txt"}));
  auto bad = base::Unmarshal(R"({"pathsB64":["%%"]})");
  // Padding turns "%%" into "%%==", which has a valid length, so the refusal comes from the
  // characters.
  EXPECT_FALSE(TakePaths(*bad, "paths"));
  // With neither key present the result is a success holding an empty list.
  EXPECT_EQ(TakePaths(Json::object(), "paths")->size(), 0u);
}

}  // namespace
}  // namespace qvl::gitrun
