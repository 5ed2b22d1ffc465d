/*
 * Checks how a machine is picked, why it counts as unreachable, how the list request fails and
 * what counts as a service token. Picking and the offline reasons run on devices built in memory,
 * the list request against a loopback server, and the token lookup on a temporary home and
 * environment.
 */
#include "runner/internal/cli/machineupdate/devices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/client.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::machineupdate {
namespace {

// The device is online by default, and the offline cases overwrite that field themselves.
Device Dev(std::string id, std::string name) {
  Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Online = true;
  return d;
}

TEST(Pick, NamesAMachineByIdOrByPartOfItsName) {
  // Both names hold "lab", so without the id rule this list would be ambiguous.
  const std::vector<Device> two = {Dev("lab", "studio-lab"), Dev("d-2", "lab-linux")};
  struct Case {
    std::vector<Device> list;
    std::string typed;
    std::string id;     // the answer, or empty for a refusal
    std::string error;  // the refusal
  };
  // An empty id marks a refusal, and only then is the error text compared. The last row uses the
  // default words, so an empty list leaves nothing after "yours are: ".
  const std::vector<Case> cases = {
      // An exact id wins over a name that also holds the text.
      {two, "lab", "lab", ""},
      {{Dev("d-1", "lab-linux")}, "LAB", "d-1", ""},
      {{Dev("d-1", "lab-linux")}, "  lab ", "d-1", ""},
      {{Dev("d-1", "lab-linux"), Dev("d-2", "lab-mac")}, "lab", "",
       "\"lab\" matches lab-linux, lab-mac — say which one"},
      {{Dev("d-1", "lab-linux"), Dev("d-2", "attic")}, "desk", "", "no machine called \"desk\"; yours are: lab-linux, attic"},
      {{}, "desk", "", "no machine called \"desk\"; yours are: "},
  };
  for (const Case& c : cases) {
    auto got = pick(c.list, c.typed);
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().Message();
      EXPECT_EQ(got->ID, c.id);
    }
  }
}

TEST(OfflineReason, StatusComesBeforeTheLink) {
  struct Case {
    std::string status, state;
    bool online;
    std::string want;
  };
  // The revoked row is online and still refused. An online machine marked asleep counts as
  // reachable, and "Pending" with a capital is no known status, so it gives no reason.
  const std::vector<Case> cases = {
      {"pending", "", false, "waiting for approval"}, {"revoked", "", true, "revoked"},
      {"approved", "asleep", false, "asleep"},        {"approved", "", false, "not answering"},
      {"", "asleep", true, ""},                       {"Pending", "", true, ""},
  };
  for (const Case& c : cases) {
    Device d = Dev("d", "m");
    d.Status = c.status;
    d.State = c.state;
    d.Online = c.online;
    EXPECT_EQ(offlineReason(d), c.want) << c.status << "/" << c.state;
  }
}

TEST(Devices, ARefusalNamesTheStatus) {
  const std::string devices = R"({"devices":[{"id":"d-1","name":"lab","lastSeen":42}]})";
  testutil::RecordingServer plane;
  // The refusal carries a body that would read as a valid list, so the test shows that the status
  // decides and not the body.
  plane.Answer(403, devices);
  net::Client client;
  auto refused = Devices(Context::Background(), client, plane.URL("/"), "tok", std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the control plane answered HTTP 403");
  EXPECT_EQ(plane.Last().header.Get("Authorization"), "Bearer tok");
  plane.Answer(200, devices);
  auto got = Devices(Context::Background(), client, plane.URL(""), "tok", std::chrono::seconds(5));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].LastSeen, 42);
}

TEST(ServiceToken, AnEmptyBearerIsNoToken) {
  // The token may also come from a file under the home directory, so a temporary home keeps the
  // real one from being found.
  testutil::TempHome home;
  testutil::ScopedEnv env("QUORVEL_M2M_TOKEN", std::nullopt);
  // A model key of one's own is no service token. With the key set, and again with it removed, the
  // same message must come back.
  env.Set("QUORVEL_LLM_KEY", "sk-own-key");
  env.Unset("ANTHROPIC_API_KEY");
  auto none = serviceToken();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoServiceToken);
  env.Unset("QUORVEL_LLM_KEY");
  auto still = serviceToken();
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().Message(), kNoServiceToken);
  // The spaces around the value are trimmed before it is used as a bearer.
  env.Set("QUORVEL_M2M_TOKEN", " m2m ");
  auto got = serviceToken();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "m2m");
}

}  // namespace
}  // namespace qvl::machineupdate
