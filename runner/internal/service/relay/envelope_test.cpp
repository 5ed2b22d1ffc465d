#include "runner/internal/service/relay/envelope.hpp"

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "runner/internal/service/relay/relay.hpp"
#include "runner/internal/service/wake/lan.hpp"

namespace qvl::relay {
namespace {

TEST(Envelope, HelloKeepsItsObjectsAndLeavesOutWhatIsEmpty) {
  Config cfg;
  cfg.Name = "desk";
  cfg.Version = "1.2.3";
  envelope hello = helloFrame(base::Json::object(), "personal", cfg);
  hello.Fingerprint.clear();
  hello.FingerprintStable.clear();
  hello.FingerprintAlt.clear();
  hello.Host = "box";
  hello.OS = "linux";
  hello.Arch = "amd64";
  // The self-test's facts, measured here; an empty object is still sent.
  EXPECT_GT(hello.Facts["cpus"].as_int(), 0);
  EXPECT_GE(hello.Facts["benchMs"].as_int(), 1);
  hello.Facts = base::Json::object();
  // This machine's Wake-on-LAN address, whatever its network.
  auto [mac, bcast] = wake::SelfNet();
  EXPECT_EQ(base::Marshal(hello.Net), base::Marshal(wake::ToJSON(wake::Net{.MAC = mac, .Bcast = bcast})));
  hello.Net = base::Json::object();
  EXPECT_EQ(MarshalEnvelope(hello),
            R"({"type":"hello","name":"desk","os":"linux","arch":"amd64","providers":{},"version":"1.2.3",)"
            R"("host":"box","net":{},"privacy":"personal","caps":["pong","self-update","probe"],"facts":{}})"
            "\n");
}

TEST(Envelope, HelloTakesTheSetupNameAndTheRoles) {
  Config cfg;
  cfg.Name = "desk";
  std::string setup_name = "studio";
  cfg.SetupName = [&setup_name] { return setup_name; };
  cfg.Roles = [] { return std::vector<std::string>{"builds", "ci"}; };
  envelope hello = helloFrame(base::Json::object(), "work", cfg);
  EXPECT_EQ(hello.Name, "studio");
  EXPECT_EQ(hello.Roles, (std::vector<std::string>{"builds", "ci"}));
  EXPECT_NE(MarshalEnvelope(hello).find(R"("roles":["builds","ci"])"), std::string::npos);
  // No name in the setup: the configured one.
  setup_name.clear();
  EXPECT_EQ(helloFrame(base::Json::object(), "work", cfg).Name, "desk");
}

TEST(Envelope, SocketDataAndProbeStamps) {
  envelope data;
  data.Type = "socket_data";
  data.ID = "s1";
  data.Body = base::Base64Encode("hi");
  EXPECT_EQ(MarshalEnvelope(data), R"({"type":"socket_data","id":"s1","body":"aGk="})" "\n");
  data.Binary = true;
  EXPECT_EQ(MarshalEnvelope(data), R"({"type":"socket_data","id":"s1","body":"aGk=","binary":true})" "\n");

  envelope ack;
  ack.Type = "probe_ack";
  ack.ID = "p";
  ack.Probe = probeStamps{.Seq = 0, .SentAt = 5, .HubIn = 0, .RunnerAt = 9, .HubOut = 0};
  EXPECT_EQ(MarshalEnvelope(ack), R"({"type":"probe_ack","id":"p","probe":{"seq":0,"sentAt":5,"runnerAt":9}})" "\n");
}

TEST(Envelope, BusyAnswer) {
  envelope busy = relayBusy("r7");
  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Headers.at("content-type"), "application/json");
  EXPECT_EQ(*base::Base64Decode(busy.Body),
            R"({"error":"node_busy","message":"this machine is answering too many requests at once, try again"})");
}

TEST(Envelope, ParseReadsKnownFieldsAndRefusesWhatIsNoEnvelope) {
  auto ping = ParseEnvelope(R"({"TYPE":"ping","every":30000,"unknown":{"deep":[1]}})");
  ASSERT_TRUE(ping.has_value()) << ping.error().Message();
  EXPECT_EQ(ping->Type, "ping");
  EXPECT_EQ(ping->Every, 30000);

  auto req = ParseEnvelope(R"({"type":"request","id":"r","headers":{"content-type":"a/b"},"probe":null})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Headers.at("content-type"), "a/b");
  EXPECT_FALSE(req->Probe.has_value());

  auto probe = ParseEnvelope(R"({"type":"probe","id":"p","probe":{"seq":4,"hubIn":7}})");
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(probe->Probe.has_value());
  EXPECT_EQ(probe->Probe->Seq, 4);
  EXPECT_EQ(probe->Probe->HubIn, 7);

  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      "\"ping\"",
      R"({"type":7})",
      R"({"type":"ping","every":"later"})",
      R"({"type":"x","headers":{"a":1}})",
      R"({"type":"x","caps":"pong"})",
      R"({"type":"x","probe":[]})",
      R"({"type":"x"} {"type":"y"})",
      std::string(200000, '[') ,
  };
  for (const auto& text : bad) EXPECT_FALSE(ParseEnvelope(text).has_value()) << text.substr(0, 40);

  auto huge = ParseEnvelope(std::string(kMaxEnvelopeBytes + 1, ' '));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), ErrTooLarge));
}

}  // namespace
}  // namespace qvl::relay
