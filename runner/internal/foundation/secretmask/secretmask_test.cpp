#include "runner/internal/foundation/secretmask/secretmask.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::secretmask {
namespace {

const std::string H(kMarker);

TEST(MaskTest, MarkerIsTenBytes) {
  EXPECT_EQ(kMarker.size(), 10u);
  EXPECT_EQ(H, "«hidden»");
}

struct Case {
  std::string in;
  std::string want;
};

TEST(MaskTest, TokenShapes) {
  const std::string tail16 = "abcdEFGH12345678";
  const Case cases[] = {
      {"key sk-ant-api03-abc_DEF-1 end", "key " + H + " end"},
      {"sk-ant-12345678", H},
      {"sk-ant-1234567", "sk-ant-1234567"},          // too short for either shape
      {"sk-abcdefghijklmnop", H},                    // 16 after "sk-"
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"},  // 15
      {"ghp_" + tail16, H},
      {"ghp_" + tail16.substr(0, 15), "ghp_" + tail16.substr(0, 15)},
      {"gho_" + tail16 + " ghu_" + tail16 + " ghs_" + tail16 + " ghr_" + tail16, H + " " + H + " " + H + " " + H},
      {"ghx_" + tail16, "ghx_" + tail16},
      {"github_pat_11ABCDEFG0123456789_abcdef", H},
      {"xoxb-1234567890-abc", H},
      {"xoxc-1234567890-abc", "xoxc-1234567890-abc"},
      {"AKIAABCDEFGHIJKL", H},
      {"AKIAabcdefghijkl", "AKIAabcdefghijkl"},
      {"AIzaSyA-1234567890abcdefghi", H},
      {"dp.pt.abcdefghij dp.st.abcdefghij dp.sa.abcdefghij dp.ct.abcdefghij", H + " " + H + " " + H + " " + H},
      {"dp.xx.abcdefghij", "dp.xx.abcdefghij"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.abcde_-", "jwt " + H},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.abcd", "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.abcd"},
  };
  for (const Case& c : cases) {
    Masked m = Mask(c.in);
    EXPECT_EQ(m.text, c.want) << c.in;
    EXPECT_EQ(m.changed, c.in != c.want) << c.in;
  }
}

TEST(MaskTest, AuthorizationSchemes) {
  const Case cases[] = {
      {"Authorization: Bearer abc.def_123", "Authorization: Bearer " + H},
      {"authorization: bearer abcdefgh", "authorization: bearer " + H},
      {"BASIC\tdXNlcjpwYXNz", "BASIC " + H},
      {"Bearer abcdefg", "Bearer abcdefg"},      // 7 characters
      {"xBearer abcdefgh", "xBearer abcdefgh"},  // not at a word boundary
  };
  for (const Case& c : cases) EXPECT_EQ(Mask(c.in).text, c.want) << c.in;
}

TEST(MaskTest, NamedSecrets) {
  const Case cases[] = {
      {"DB_PASSWORD=hunter22", "DB_PASSWORD=" + H},
      {"db_password=abc", "db_password=abc"},
      {"GITHUB_TOKEN: \"abcd1234\" rest", "GITHUB_TOKEN: \"" + H + "\" rest"},
      {"client_secret = s3cr3t!", "client_secret = " + H},
      {"my-api-key xyz123", "my-api-key " + H},
      {"privateKey=PEMDATA", "privateKey=" + H},
      {"access_key:abcd", "access_key:" + H},
      {"credentials=aaaa bb", "credentials=" + H + " bb"},
      {"credentials=aa bb", "credentials=aa bb"},
      {"hello world", "hello world"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mask(c.in).text, c.want) << c.in;
}

TEST(MaskTest, AlreadyHiddenValuesStayAndDoNotCount) {
  Masked m = Mask("api_key: " + H);
  EXPECT_EQ(m.text, "api_key: " + H);
  EXPECT_FALSE(m.changed);
  // A token behind a secret name is replaced once by the token step.
  m = Mask("TOKEN=ghp_abcdEFGH12345678");
  EXPECT_EQ(m.text, "TOKEN=" + H);
  EXPECT_TRUE(m.changed);
  m = Mask("Authorization: Bearer sk-ant-api03-abcdefgh");
  EXPECT_EQ(m.text, "Authorization: Bearer " + H);
}

TEST(MaskTest, PasswordsInAddresses) {
  Masked m = Mask("fatal: unable to access 'https://me:hunter2@git.example.com/r.git/': 403");
  EXPECT_EQ(m.text, "fatal: unable to access 'https://me:" + H + "@git.example.com/r.git/': 403");
  EXPECT_TRUE(m.changed);
  m = Mask("https://oauth2:glpat-abc@host/x and ssh://git@host:22/y");
  EXPECT_EQ(m.text, "https://oauth2:" + H + "@host/x and ssh://git@host:22/y");
  m = Mask("https://me:" + H + "@host/");
  EXPECT_FALSE(m.changed);
}

TEST(MaskTest, CleanTextIsUntouched) {
  Masked m = Mask("git push origin main\nnothing to see");
  EXPECT_EQ(m.text, "git push origin main\nnothing to see");
  EXPECT_FALSE(m.changed);
}

// A secret-sounding word at the end of one line hides nothing of the
// next: the next line is whatever a program printed.
TEST(MaskTest, ANameNeverReachesIntoTheNextLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"the password\nAUDIT_42", "the password\nAUDIT_42"},
      {"password:\nAUDIT_42", "password:\nAUDIT_42"},
      {"export GH_TOKEN\nAUDIT_42", "export GH_TOKEN\nAUDIT_42"},
      {"export GH_TOKEN=\nAUDIT_42", "export GH_TOKEN=\nAUDIT_42"},
      {"Authorization: Bearer\nabcdefgh12345", "Authorization: Bearer\nabcdefgh12345"},
      {"password:\thunter22\nAUDIT_42", "password:\t" + H + "\nAUDIT_42"},
      {"api_key hunter22\r\nAUDIT_42", "api_key " + H + "\r\nAUDIT_42"},
      {"Authorization: Bearer abcdefgh12345\nAUDIT_42", "Authorization: Bearer " + H + "\nAUDIT_42"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in).text, c.want) << c.in;
}

TEST(MaskAllTest, MasksEachAndReportsAny) {
  MaskedAll e = MaskAll({});
  EXPECT_TRUE(e.texts.empty());
  EXPECT_FALSE(e.changed);
  MaskedAll m = MaskAll({"plain", "password=abcd", "also plain"});
  EXPECT_EQ(m.texts, (std::vector<std::string>{"plain", "password=" + H, "also plain"}));
  EXPECT_TRUE(m.changed);
  EXPECT_FALSE(MaskAll({"a", "b"}).changed);
}

// Every string is masked wherever it sits, as deep as the decoder lets a
// document go, and the document keeps its shape and its keys.
TEST(MaskStringsTest, MasksEveryStringAtAnyDepthAndKeepsTheShape) {
  auto doc = base::Unmarshal(R"({"password=a1b2c3d4":["token=ghp_0123456789abcdefXYZ0123",7,{"x":"plain"}],"n":null})");
  ASSERT_TRUE(doc);
  MaskStrings(*doc);
  EXPECT_EQ(base::Marshal(*doc), R"({"password=a1b2c3d4":["token=)" + H + R"(",7,{"x":"plain"}],"n":null})");

  const std::string secret = "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx1234";
  for (int depth : {1, 250, 9000}) {
    auto nested = base::Unmarshal(std::string(depth, '[') + "\"" + secret + "\"" + std::string(depth, ']'));
    ASSERT_TRUE(nested) << depth;
    MaskStrings(*nested);
    const base::Json* at = &*nested;
    for (int i = 0; i < depth; ++i) at = &at->as_array()[0];
    EXPECT_EQ(at->as_string(), "OPENAI_API_KEY=" + H) << depth;
  }
}

}  // namespace
}  // namespace qvl::secretmask
