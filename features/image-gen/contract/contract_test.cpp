/*
 * Pins the contract's wire format: which members appear and in what order, which request bodies
 * are accepted, that an asset card survives a round trip, and that the answers table shows
 * optional members.
 */
#include "features/image-gen/contract/contract.hpp"

#include <gtest/gtest.h>

namespace qvl::features::image_gen::contract {
namespace {

using base::Json;

TEST(Contract, OptionalFieldsAreLeftOut) {
  ImageGenJob job{.ID = "img-1", .State = "queued", .Request = {.Prompt = "p"}, .CreatedAt = "t"};
  const std::string wire = base::Marshal(ToJSON(job));
  // Comparing the whole text fixes the member order as well as the absence of unset fields such as
  // "startedAt" and "error".
  EXPECT_EQ(wire, R"({"id":"img-1","state":"queued","request":{"prompt":"p"},"createdAt":"t"})");
  ImageGenAsset card{.AssetRef = "sha256:x", .Mime = "image/png", .Bytes = 3, .CreatedAt = "t", .Prompt = "p"};
  EXPECT_FALSE(ToJSON(card).contains("negativePrompt"));
  card.NegativePrompt = "blur";
  EXPECT_EQ(ToJSON(card)["negativePrompt"].as_string(), "blur");
  ImageGenEvent ev{.Seq = 2, .JobID = "img-1", .Kind = "scale", .At = "t", .Scale = 1, .Scales = 13};
  EXPECT_EQ(base::Marshal(ToJSON(ev)), R"({"seq":2,"jobId":"img-1","kind":"scale","at":"t","scale":1,"scales":13})");
}

TEST(Contract, RequestReader) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The accepted bodies cover an unknown member, a negative seed, an integer for a double and null
  // for an absent value. Among the refused ones, 18446744073709551615 is an integer but lies
  // beyond int64_t.
  const Case cases[] = {
      {R"({"prompt":"a","width":512,"height":640,"seed":-3,"cfg":2,"tau":0.5,"actor":"agent","extra":[1]})", true},
      {R"({"prompt":"a","width":null})", true},
      {R"({"prompt":1})", false},
      {R"({"prompt":"a","width":"512"})", false},
      {R"({"prompt":"a","width":5.5})", false},
      {R"({"prompt":"a","seed":18446744073709551615})", false},
      {R"({"prompt":"a","cfg":"x"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    ImageGenRequest req;
    auto j = base::Unmarshal(c.body);
    ASSERT_TRUE(j) << c.body;
    EXPECT_EQ(FromJSON(*j, req).has_value(), c.ok) << c.body;
  }
  ImageGenRequest req;
  // An absent height must stay unset rather than become 0, and the integer 2 must arrive as the
  // double 2.0.
  ASSERT_TRUE(FromJSON(*base::Unmarshal(R"({"prompt":"a","width":512,"cfg":2})"), req));
  EXPECT_EQ(req.Width, 512);
  EXPECT_FALSE(req.Height);
  EXPECT_EQ(req.Cfg, 2.0);
  EXPECT_FALSE(req.NegativePrompt);
}

TEST(Contract, CardRoundTrip) {
  ImageGenAsset card{.AssetRef = "sha256:a", .Mime = "image/png", .Bytes = 9, .CreatedAt = "t", .Prompt = "p",
                     .NegativePrompt = "n",
                     .Result = {.AssetRef = "sha256:a", .Width = 1, .Height = 2, .Seed = -4, .ProviderID = "x",
                                .ModelID = "m", .DurationMs = 12}};
  ImageGenAsset back;
  ASSERT_TRUE(FromJSON(ToJSON(card), back));
  // The records declare no equality operator, so the two cards are compared by their JSON text.
  EXPECT_EQ(base::Marshal(ToJSON(back)), base::Marshal(ToJSON(card)));
}

TEST(Contract, AnswersTable) {
  auto a = Answers();
  EXPECT_EQ(a.size(), 7u);
  ASSERT_TRUE(a.contains("GET /image-gen/assets/{hex}/meta 200"));
  // Both "prepare" and "error" are optional members; they vanish from the samples if Answers stops
  // filling them.
  EXPECT_TRUE(a.at("GET /image-gen 200").shapes[0]["providers"][0].contains("prepare"));
  EXPECT_TRUE(a.at("POST /image-gen/jobs 200").shapes[0].contains("error"));
}

}  // namespace
}  // namespace qvl::features::image_gen::contract
