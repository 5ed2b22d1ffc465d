#include "runner/internal/service/relay/identity.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/relay/node_state.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::relay {
namespace {

using namespace std::chrono_literals;

TEST(Fingerprint, FoldsCaseAndSpaceAndKeepsThePairsApart) {
  const std::string fp = fingerprintFrom("ABC-123", "Desk");
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fingerprintFrom("  abc-123\n", "DESK "), fp);
  EXPECT_NE(fingerprintFrom("ab", "c"), fingerprintFrom("a", "bc"));
  EXPECT_EQ(fingerprintFrom(" ", ""), "");
  EXPECT_NE(fingerprintFrom("", "host"), "");
}

TEST(Fingerprint, SetsPerSystem) {
  // Elsewhere than macOS: Stable is Legacy, no alternates whatever the names.
  auto linux_set = printsFor("linux", "uuid-1", "box", {"other", "names"});
  EXPECT_EQ(linux_set.Legacy, fingerprintFrom("uuid-1", "box"));
  EXPECT_EQ(linux_set.Stable, linux_set.Legacy);
  EXPECT_TRUE(linux_set.Alt.empty());

  // macOS: Stable from the UUID alone; alternates without Legacy, blanks or
  // repeats.
  auto mac = printsFor("darwin", "uuid-1", "box", {"box", "Box.local", " ", "box.local", "studio"});
  EXPECT_EQ(mac.Stable, fingerprintFrom("uuid-1", ""));
  EXPECT_EQ(mac.Alt, (std::vector<std::string>{fingerprintFrom("uuid-1", "box.local"),
                                                fingerprintFrom("uuid-1", "studio")}));

  // No UUID: Stable falls back to the local host name, then the host name.
  EXPECT_EQ(printsFor("darwin", "", "box", {"loc"}).Stable, fingerprintFrom("", "loc"));
  EXPECT_EQ(printsFor("darwin", "", "box", {" "}).Stable, fingerprintFrom("", "box"));
  EXPECT_NE(printsFor("darwin", "", "box", {}).Legacy, "");
}

#ifdef __linux__
TEST(Fingerprint, LinuxNamesTheMachineByItsUUIDAndHostName) {
  auto read = [](const char* path) {
    auto data = base::ReadFileLimit(path, 4096);
    return data ? base::TrimSpace(*data) : std::string();
  };
  std::string uuid = read("/sys/class/dmi/id/product_uuid");
  if (uuid.empty()) uuid = read("/etc/machine-id");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const FingerprintSet& set = Fingerprints();
  EXPECT_EQ(set.Legacy, fingerprintFrom(uuid, host));
  EXPECT_EQ(set.Stable, set.Legacy);
  EXPECT_TRUE(set.Alt.empty());
  EXPECT_EQ(&Fingerprints(), &set);  // computed once
}
#endif

TEST(Fingerprint, MacReadersOnRecordedText) {
  const std::string ioreg =
      "+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000210, registered, matched, active, busy 0>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XX\"\n"
      "      \"IOPlatformUUID\" = \"  1A2B3C4D-0000-1111-2222-333344445555 \"\n"
      "    }\n";
  EXPECT_EQ(betweenQuotes(ioreg, "IOPlatformUUID"), "1A2B3C4D-0000-1111-2222-333344445555");
  EXPECT_EQ(betweenQuotes("IOPlatformUUID = none\n", "IOPlatformUUID"), "");
  EXPECT_EQ(betweenQuotes("", "IOPlatformUUID"), "");

  EXPECT_EQ(darwinNames(std::string("Studio\n"), std::string("studio.example.org\n")),
            (std::vector<std::string>{"Studio", "Studio.local", "studio.example.org"}));
  EXPECT_EQ(darwinNames(std::nullopt, std::nullopt), (std::vector<std::string>{""}));
  EXPECT_EQ(darwinNames(std::string("S"), std::string("")), (std::vector<std::string>{"S", "S.local", ""}));
}

class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = base::Join(home_.path(), ".quorvel", "node.json"); }
  void Creds(const std::string& device) {
    ASSERT_TRUE(saveCredentials(state_, Credentials{"https://plane.test", "h", device, "t0ken-value"}).has_value());
  }
  testutil::TempHome home_{"relay-identity-"};
  std::string state_;
};

TEST_F(RefusalTest, OnlyA4423CloseRecordsAndAnEmptyReasonGetsTheDefault) {
  Creds("dev-1");
  const Credentials used{"https://plane.test", "h", "dev-1", "t0ken-value"};
  EXPECT_FALSE(noteIdentityRefusal(1000, "bye", used, state_).has_value());
  EXPECT_FALSE(loadRefusal(state_).has_value());

  auto err = noteIdentityRefusal(kCloseIdentityRefused, "  ", used, state_);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrIdentityRefused));
  EXPECT_EQ(err->Message(), std::string(ErrIdentityRefused.message) + ": " + std::string(kDefaultRefusalReason));
  auto rec = IdentityBlocked(state_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Reason, kDefaultRefusalReason);
  EXPECT_EQ(rec->Fingerprint, Fingerprints().Legacy);
  auto text = base::ReadFile(identityPath(state_));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("{\n  \"at\": ", 0), 0u) << *text;
  EXPECT_EQ(base::Stat(identityPath(state_))->mode & 0777, 0600u);
}

TEST_F(RefusalTest, StatusLines) {
  auto unpaired = StatusLines(state_);
  ASSERT_EQ(unpaired.size(), 2u);
  EXPECT_EQ(unpaired[0].rfind("fingerprint ", 0), 0u);
  EXPECT_EQ(unpaired[1], "machine    not paired — run `qvl onboard --node <code>` to connect it");

  Creds("dev-1");
  auto ok = StatusLines(state_);
  ASSERT_EQ(ok.size(), 4u);
  EXPECT_EQ(ok[1], "machine    paired as dev-1");
  EXPECT_EQ(ok[2], "control    https://plane.test");
  EXPECT_EQ(ok[3], "identity   ok — this machine holds its own credentials");
  EXPECT_FALSE(StatusRefused(ok));

  ASSERT_TRUE(saveRefusal(state_, IdentityRefusal{.At = 1767172500000, .DeviceID = "dev-1", .Fingerprint = "f",
                                                  .Reason = "it lives on the studio mac"})
                  .has_value());
  auto refused = StatusLines(state_);
  ASSERT_EQ(refused.size(), 8u);
  EXPECT_EQ(refused[3], "identity   REFUSED: it lives on the studio mac");
  ASSERT_EQ(refused[4].rfind("identity   recorded ", 0), 0u) << refused[4];
  auto at = base::ParseRFC3339(refused[4].substr(20));
  ASSERT_TRUE(at.has_value()) << refused[4];
  EXPECT_EQ(at->UnixMilli(), 1767172500000);
  EXPECT_EQ(refused[5], "identity   this node is NOT reconnecting. The credentials in " + state_ +
                            " belong to another");
  EXPECT_TRUE(StatusRefused(refused));

  // New credentials of another device end the refusal by themselves.
  Creds("dev-2");
  EXPECT_FALSE(loadRefusal(state_).has_value());  // saving cleared it
  ASSERT_TRUE(saveRefusal(state_, IdentityRefusal{.At = 1, .DeviceID = "dev-1", .Fingerprint = "", .Reason = "r"})
                  .has_value());
  EXPECT_FALSE(IdentityBlocked(state_).has_value());
  EXPECT_FALSE(base::Exists(identityPath(state_)));
}

// The hub's reason is its own text: a credential in it is hidden before
// the line is shown.
TEST_F(RefusalTest, StatusLinesHideACredentialInTheHubsReason) {
  Creds("dev-1");
  const Credentials used{"https://plane.test", "h", "dev-1", "t0ken-value"};
  EXPECT_TRUE(noteIdentityRefusal(kCloseIdentityRefused, "moved; Authorization: Bearer abc123def456ghi789", used,
                                  state_)
                  .has_value());
  const std::vector<std::string> lines = StatusLines(state_);
  EXPECT_TRUE(StatusRefused(lines));
  const std::string shown = "identity   REFUSED: moved; Authorization: Bearer \u00abhidden\u00bb";
  EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end());
}

TEST_F(RefusalTest, WaitIdentityClearedEndsOnADropOrTheContext) {
  Creds("dev-1");
  ASSERT_TRUE(saveRefusal(state_, IdentityRefusal{.At = 1, .DeviceID = "dev-1", .Fingerprint = "", .Reason = "r"})
                  .has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(WaitIdentityCleared(ctx, state_));

  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "code", 0600).has_value());
  auto [live, stop] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(WaitIdentityCleared(live, state_));
  stop();
}

}  // namespace
}  // namespace qvl::relay
