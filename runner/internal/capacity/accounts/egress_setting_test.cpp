#include "runner/internal/capacity/accounts/egress_setting.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"

namespace qvl::accounts {
namespace {

Setting http(std::string host, int port, std::string cred = "") {
  return Setting{.Kind = "http", .Host = std::move(host), .Port = port, .CredentialRef = std::move(cred)};
}

TEST(Egress, NormalizeKeepsADirectSettingBare) {
  EXPECT_EQ(Normalize(Setting{}).Kind, "direct");
  EXPECT_EQ(Normalize(Setting{.Kind = " HTTP ", .Host = " h ", .Port = 1, .CredentialRef = ""}).Host, "h");
  const Setting direct = Normalize(Setting{.Kind = "direct", .Host = "h", .Port = 8, .CredentialRef = "X_Y"});
  EXPECT_EQ(base::Marshal(ToJSON(direct)), R"({"kind":"direct"})");
}

TEST(Egress, ValidateRefusals) {
  struct Case {
    Setting s;
    std::string want;  // "" for valid
  };
  const std::string host_msg = "proxy host: a name or an IPv4 address, without a scheme, a login or a path";
  const std::string cred_msg =
      "credential: the NAME of a Doppler secret, like PROXY_WORK (capital letters, digits, underscores)";
  const std::vector<Case> cases = {
      {http("proxy.lan", 65535), ""},
      {http("proxy.lan", 0), "proxy port: 1 to 65535"},
      {http("proxy.lan", 65536), "proxy port: 1 to 65535"},
      {http("http://proxy", 80), host_msg},
      {http("user@proxy", 80), host_msg},
      {http("proxy/path", 80), host_msg},
      {http("proxy:80", 80), host_msg},
      {http("-proxy", 80), host_msg},
      {http(std::string(253, 'a'), 80), ""},
      {http(std::string(254, 'a'), 80), host_msg},
      {http("p", 80, "proxy_work"), cred_msg},
      {http("p", 80, "P"), cred_msg},
      {http("p", 80, "PROXY_WORK"), ""},
      // The runner's own credentials are never a proxy login.
      {http("p", 80, "TERMINAL_TOKEN"), cred_msg},
      {http("p", 80, "QUORVEL_M2M_TOKEN"), cred_msg},
      {http("p", 80, "QVL_ANYTHING"), cred_msg},
      {http("p", 80, "RUNNER_LOG_FILE"), cred_msg},
      {http("p", 80, "ANTHROPIC_API_KEY"), cred_msg},
      {http("p", 80, "CLAUDE_CODE_OAUTH_TOKEN"), cred_msg},
      {http("p", 80, "OPENAI_API_KEY"), cred_msg},
      {http("p", 80, "GITHUB_TOKEN"), cred_msg},
      {http("p", 80, "PROXY_TERMINAL_TOKEN"), ""},
      {Setting{.Kind = "ftp", .Host = "p", .Port = 1, .CredentialRef = ""},
       "egress kind must be \"direct\", \"http\" or \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.Host + " " + std::to_string(c.s.Port) + " " + c.s.CredentialRef);
    auto r = Validate(c.s);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

TEST(Egress, URLTakesTheLoginFromTheRunnersEnvironment) {
  testutil::ScopedEnv env;
  env.Set("PROXY_WORK", "me:pa:ss@");
  env.Set("PROXY_USER", "solo");
  env.Set("PROXY_EMPTY", "");
  auto with = URL(http("proxy.lan", 3128, "PROXY_WORK"));
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, "http://me:pa%3Ass%40@proxy.lan:3128");
  EXPECT_EQ(*URL(http("proxy.lan", 3128, "PROXY_USER")), "http://solo@proxy.lan:3128");
  EXPECT_EQ(*URL(Setting{.Kind = "socks5", .Host = "s", .Port = 1080, .CredentialRef = ""}), "socks5://s:1080");
  auto missing = URL(http("proxy.lan", 3128, "PROXY_EMPTY"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "the proxy credential PROXY_EMPTY is not on this computer: add it to the runner's Doppler config, or set "
            "the account to direct");
  // A proxy that cannot be built closes the path rather than opening it.
  const auto lines = SettingEnv(http("proxy.lan", 3128, "PROXY_EMPTY"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "HTTPS_PROXY=http://127.0.0.1:9");
  EXPECT_EQ(lines[5], "all_proxy=http://127.0.0.1:9");
  EXPECT_TRUE(lines[6].starts_with("NO_PROXY=localhost,127.0.0.1,::1"));
}

TEST(Egress, AStoredSettingNamingTheRunnersTokenNeverHandsItOut) {
  // A file edited by hand gets past the store's own check; the token must
  // still not reach the proxy, neither in the URL nor in a child's lines.
  testutil::ScopedEnv env;
  env.Set("TERMINAL_TOKEN", "runner-secret");
  const Setting s = http("proxy.example", 8080, "TERMINAL_TOKEN");
  EXPECT_FALSE(URL(s));
  for (const auto& line : SettingEnv(s)) EXPECT_EQ(line.find("runner-secret"), std::string::npos) << line;
  EXPECT_EQ(SettingEnv(s)[0], "HTTPS_PROXY=http://127.0.0.1:9");
  EXPECT_FALSE(ViewOf(s).Ready);
}

TEST(Egress, ViewShowsTheNormalizedSettingAndWhetherItIsReady) {
  testutil::ScopedEnv env;
  env.Set("PROXY_WORK", "me:pw");
  struct Case {
    Setting s;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Setting{}, R"({"kind":"direct","ready":true})"},
      {Setting{.Kind = " Direct", .Host = "h", .Port = 1, .CredentialRef = "X_Y"}, R"({"kind":"direct","ready":true})"},
      {http(" proxy.lan ", 3128, "PROXY_WORK"),
       R"({"kind":"http","host":"proxy.lan","port":3128,"credentialRef":"PROXY_WORK","ready":true})"},
      {http("proxy.lan", 3128, "PROXY_GONE"),
       R"({"kind":"http","host":"proxy.lan","port":3128,"credentialRef":"PROXY_GONE","ready":false})"},
      {http("proxy.lan", 0), R"({"kind":"http","host":"proxy.lan","ready":false})"},
      {Setting{.Kind = "gopher", .Host = "g", .Port = 70, .CredentialRef = ""},
       R"({"kind":"gopher","host":"g","port":70,"ready":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(ToJSON(ViewOf(c.s))), c.json);
  // The lookup is the caller's to replace.
  const View v = ViewOf(http("p", 1, "PROXY_ELSE"), [](std::string_view) { return std::optional<std::string>("u"); });
  EXPECT_TRUE(v.Ready);
}

TEST(Egress, DirectEmptiesEveryProxyVariableAndTheBypassListMerges) {
  const auto lines = SettingEnv(Setting{.Kind = "direct", .Host = "", .Port = 0, .CredentialRef = ""});
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTPS_PROXY=", "https_proxy=", "HTTP_PROXY=", "http_proxy=",
                                             "ALL_PROXY=", "all_proxy=", "NO_PROXY=", "no_proxy="}));
  EXPECT_EQ(SettingEnv(Setting{.Kind = "gopher", .Host = "", .Port = 0, .CredentialRef = ""}), lines);
  testutil::ScopedEnv env;
  env.Set("NO_PROXY", "LOCALHOST,, corp.lan ,");
  env.Set("no_proxy", "Corp.LAN,x");
  EXPECT_EQ(noProxyList(), "localhost,127.0.0.1,::1,corp.lan,x");
}

}  // namespace
}  // namespace qvl::accounts
