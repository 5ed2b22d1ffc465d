/*
 * Exercises the registry code against a loopback file server, with manifests signed on the spot by
 * a test signer whose public key is pinned through the key setting. The fixture's Serve publishes
 * a manifest with its signature and fetches both back, while faults inside a manifest go straight
 * to VerifyRegistry without the server. Error texts are largely compared word for word, so
 * rewording a message in the code means changing it here as well. The server's request log shows
 * whether a call touched the network.
 */
#include "runner/internal/models/catalog/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"
#include "runner/internal/models/catalog/signer_test.hpp"

namespace qvl::catalog {
namespace {

// Entry urls are only compared with this address; nothing is fetched from it. It has no trailing
// "/", yet the expected errors show one because ParseRegistry adds it.
constexpr std::string_view kDownloads = "https://dl.example";

// `entries` is the inside of the JSON array, already joined with commas. The result must end in
// "}", since two tests below edit the text at that last character.
std::string Manifest(const std::string& entries, int version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"issued":"2026-12-01T00:00:00Z","entries":[)" + entries +
         "]}";
}

// The first test accepts this entry, so the `extra` object must not make the reader refuse it. A
// digest as short as "aa" will do because the entry checks only ask that one is present.
const std::string kLLMEntry =
    R"({"id":"tiny-coder","kind":"llm","label":"Tiny coder","repo":"org/tiny","file":"tiny.gguf",)"
    R"("size":10,"sha256":"aa","license":"Apache-2.0","extra":{"ignored":true}})";
// The source here is a url instead of a repo, and it passes only because it lies under kDownloads.
const std::string kEmbedEntry =
    R"({"id":"vec","kind":"embed","label":"Vectors","url":"https://dl.example/models/vec.gguf","file":"vec.gguf",)"
    R"("size":3,"sha256":"bb","license":"MIT"})";
// The base is named by id and digest but is not an entry of the manifest; the checks do not look
// it up there.
const std::string kAdapterEntry =
    R"({"id":"style","kind":"adapter","label":"Style","repo":"org/style","file":"style.gguf","size":4,)"
    R"("sha256":"cc","license":"MIT","requiresBase":{"id":"qwen2.5-0.5b","sha256":"dd"}})";

// GoogleTest builds a new fixture object for each test, so the request log starts empty and no
// served file carries over from another test.
class RegistryTest : public ::testing::Test {
 protected:
  // std::nullopt selects the built-in keys, while a vector, even an empty one, replaces them.
  RegistryTrust Trust(std::optional<std::vector<std::string>> setting) {
    return RegistryTrust{.Keys = KeysFromSetting(setting), .Downloads = std::string(kDownloads)};
  }
  // Put replaces what was served before, so a test can call this repeatedly with other bytes. Each
  // call asks for both documents again, as nothing is cached.
  Result<Registry> Serve(const std::string& manifest, const std::string& sig, const RegistryTrust& trust) {
    server.Put("/models/manifest.json", manifest);
    server.Put("/models/manifest.json.sig", sig);
    return FetchRegistry(Context::Background(), client, server.URL("/models/manifest.json"), trust);
  }

  testing::Signer signer;
  testing::FileServer server;
  net::Client client;
};

TEST_F(RegistryTest, SignedManifestPassesThroughTheKeySettingAndResolves) {
  const std::string m = Manifest(kLLMEntry + "," + kEmbedEntry + "," + kAdapterEntry);
  // DecodeKeys drops "not a key", so the signer's key is the only one left and one bad item does
  // not spoil the setting.
  auto reg = Serve(m, signer.Sign(m), Trust(std::vector<std::string>{"not a key", signer.PublicBase64()}));
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->Entries.size(), 3u);
  EXPECT_EQ(reg->Issued, "2026-12-01T00:00:00Z");

  // FromRegistry trims the name before comparing, so the padding does not prevent the match.
  auto llm = FromRegistry(*reg, " tiny-coder ", "");
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->Engine, "llama-server");
  EXPECT_EQ(llm->Note, "from the Quorvel model registry, Apache-2.0");
  EXPECT_EQ(llm->Size, 10);
  auto vec = FromRegistry(*reg, "vec", "embed");
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->Engine, "qvl-embed");
  // The manifest entry gives no dimension, so the field stays at 0.
  EXPECT_EQ(vec->Dim, 0);
  EXPECT_EQ(vec->URL, "https://dl.example/models/vec.gguf");
  auto style = FromRegistry(*reg, "style", "");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->Base, "qwen2.5-0.5b");
  EXPECT_EQ(style->BaseSHA256, "dd");

  // The id exists but the kind differs, which gives its own message rather than ErrNotInRegistry.
  // The format string puts "a" before every kind, hence "a embed".
  auto wrong = FromRegistry(*reg, "vec", "llm");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "vec is a embed model, not llm");
  EXPECT_TRUE(Is(FromRegistry(*reg, "absent", "").error(), ErrNotInRegistry));
}

TEST_F(RegistryTest, EachFaultRefusesTheWholeManifest) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  // Puts a good entry ahead of the faulty one, so a refusal shows that the good entry does not
  // survive on its own.
  const auto with = [](std::string entry) { return Manifest(kLLMEntry + "," + entry); };
  // Each manifest has a single fault, because ParseRegistry stops at the first check that fails
  // and a second fault would go unseen. The order of the checks therefore matters when a case is
  // added: an entry with both an unknown kind and no digest would report only the kind.
  const std::vector<Case> cases = {
      {"version 2", Manifest(kLLMEntry, 2), "registry version 2 is not one this runner reads"},
      {"repeated id after good entries", Manifest(kLLMEntry + "," + kEmbedEntry + "," + kLLMEntry),
       "registry entry \"tiny-coder\" has no id or repeats one"},
      {"no id", with(R"({"kind":"llm","repo":"o/r","file":"f","size":1,"sha256":"a"})"),
       "registry entry \"\" has no id or repeats one"},
      {"unknown kind", with(R"({"id":"v","kind":"vision","repo":"o/r","file":"f","size":1,"sha256":"a"})"),
       "registry entry v has kind \"vision\", which no engine runs"},
      {"no digest", with(R"({"id":"v","kind":"llm","repo":"o/r","file":"f","size":1})"),
       "registry entry v has no sha256 or size: its bytes could not be checked"},
      {"no size", with(R"({"id":"v","kind":"llm","repo":"o/r","file":"f","size":0,"sha256":"a"})"),
       "registry entry v has no sha256 or size: its bytes could not be checked"},
      {"url elsewhere",
       with(R"({"id":"v","kind":"llm","url":"https://evil.example/models/v","file":"f","size":1,"sha256":"a"})"),
       "registry entry v points outside https://dl.example/: only our own files come by url"},
      {"url that looks like ours", with(R"({"id":"v","kind":"llm","url":"https://dl.example.evil/v","file":"f","size":1,"sha256":"a"})"),
       "registry entry v points outside https://dl.example/: only our own files come by url"},
      {"url climbing out", with(R"({"id":"v","kind":"llm","url":"https://dl.example/../v","file":"f","size":1,"sha256":"a"})"),
       "registry entry v points outside https://dl.example/: only our own files come by url"},
      {"file with a folder", with(R"({"id":"v","kind":"llm","repo":"o/r","file":"dir/f","size":1,"sha256":"a"})"),
       "registry entry v has no usable source"},
      {"file with a backslash", with(R"({"id":"v","kind":"llm","repo":"o/r","file":"a\\b","size":1,"sha256":"a"})"),
       "registry entry v has no usable source"},
      {"no repo or url", with(R"({"id":"v","kind":"llm","file":"f","size":1,"sha256":"a"})"),
       "registry entry v has no usable source"},
      {"adapter without base", with(R"({"id":"v","kind":"adapter","repo":"o/r","file":"f","size":1,"sha256":"a"})"),
       "registry adapter v does not name the base it was trained on"},
      {"adapter with half a base",
       with(R"({"id":"v","kind":"adapter","repo":"o/r","file":"f","size":1,"sha256":"a","requiresBase":{"id":"b"}})"),
       "registry adapter v does not name the base it was trained on"},
  };
  const RegistryTrust trust = Trust(std::vector<std::string>{signer.PublicBase64()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every manifest is signed with the pinned key, so the refusal has to come from the version
    // and entry checks, not from the signature.
    auto reg = VerifyRegistry(c.manifest, signer.Sign(c.manifest), trust);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(), c.error);
  }
  // One text is cut off and the other has a size of 8e80, far beyond a 64-bit integer; both fail
  // while decoding. Only the start of the message is compared, since the rest comes from the JSON
  // reader.
  for (const std::string& bad : {std::string("{\"version\":1,"), std::string(R"({"version":1,"entries":[{"id":"x","size":8e80}]})")}) {
    auto reg = VerifyRegistry(bad, signer.Sign(bad), trust);
    ASSERT_FALSE(reg);
    EXPECT_TRUE(base::HasPrefix(reg.error().Message(), "the registry is not valid JSON: ")) << reg.error().Message();
  }
}

TEST_F(RegistryTest, SignatureAndKeyRefusals) {
  const std::string m = Manifest(kLLMEntry);
  const RegistryTrust pinned = Trust(std::vector<std::string>{signer.PublicBase64()});
  testing::Signer stranger;
  // The stranger's signature is well formed, so it passes the length check and fails only when
  // tried against the pinned key.
  auto reg = Serve(m, stranger.Sign(m), pinned);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the registry signature does not match a pinned key: the manifest is refused");

  // The bytes as served are what is signed: one changed byte is refused.
  std::string changed = m;
  // The final "}" becomes a space and is added again below, so the text ends in "] }" instead of
  // "]}". It is still JSON with the same meaning, which leaves the signature as the only reason to
  // refuse it.
  changed.back() = ' ';
  reg = Serve(changed + "}", signer.Sign(m), pinned);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the registry signature does not match a pinned key: the manifest is refused");

  auto raw = base::Base64Decode(base::TrimSpace(signer.Sign(m)));
  ASSERT_TRUE(raw);
  // 63 of the 64 bytes, encoded again: the base64 is valid and only the length is wrong.
  reg = Serve(m, base::Base64Encode(raw->substr(0, 63)), pinned);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the registry signature is not an ed25519 signature in base64");
  // This text fails in the base64 decoder instead, but gets the same message as a wrong length.
  reg = Serve(m, "not base64 at all!", pinned);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the registry signature is not an ed25519 signature in base64");

  // An empty key setting pins nothing, and so does the built-in list here;
  // both documents are fetched before any key is looked at.
  for (const auto& setting : {std::optional<std::vector<std::string>>(std::vector<std::string>{}),
                              std::optional<std::vector<std::string>>()}) {
    // The log keeps growing through the test, so only the difference counts: two more requests,
    // one for the manifest and one for the signature.
    const size_t before = server.Requests().size();
    reg = Serve(m, signer.Sign(m), Trust(setting));
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(),
              "no registry key is pinned in this runner yet: models come from the compiled catalog");
    EXPECT_EQ(server.Requests().size(), before + 2);
  }

  server.Put("/models/manifest.json", m);
  // Nothing was put under this path, so the first of the two fetches gets a 404 and its error
  // names the address and the status.
  auto missing = FetchRegistry(Context::Background(), client, server.URL("/models/other.json"), pinned);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "GET " + server.URL("/models/other.json") + ": 404 Not Found");
}

TEST_F(RegistryTest, ManifestPastFourMiBIsCutAndFailsItsSignature) {
  std::string m = Manifest(kLLMEntry);
  // Inserted before the last "}", the padding keeps the JSON valid: the text now ends in
  // `],"pad":"ppp..."}`. The padding alone is 4 MiB, so the whole is over the limit. The signature
  // covers all of it while the client keeps only the first 4 MiB, so verification fails before any
  // parsing.
  m.insert(m.size() - 1, ",\"pad\":\"" + std::string(size_t{4} << 20, 'p') + "\"");
  auto reg = Serve(m, signer.Sign(m), Trust(std::vector<std::string>{signer.PublicBase64()}));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the registry signature does not match a pinned key: the manifest is refused");
}

TEST_F(RegistryTest, ResolveAsksTheRegistryOnlyForBareNamesTheCatalogLacks) {
  const std::string m = Manifest(kLLMEntry);
  server.Put("/models/manifest.json", m);
  server.Put("/models/manifest.json.sig", signer.Sign(m));
  const RegistryTrust trust = Trust(std::vector<std::string>{signer.PublicBase64()});
  const std::string url = server.URL("/models/manifest.json");
  const auto resolve = [&](std::string_view name, const RegistryTrust& t) {
    return ResolveWithRegistry(Context::Background(), client, name, "", nullptr, url, t);
  };
  // The first is a catalog id and the second an owner/repo:file name. Resolve places both by
  // itself, and the empty request log proves that the registry was not asked.
  ASSERT_TRUE(resolve("whisper-tiny", trust));
  ASSERT_TRUE(resolve("org/repo:m.gguf", trust));
  EXPECT_TRUE(server.Requests().empty());

  // The catalog does not have this name, so it is trimmed and looked up in the registry; the repo
  // shows that the registry's entry came back.
  auto e = resolve(" tiny-coder ", trust);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Repo, "org/tiny");
  // The "/" keeps this name from the registry, so the catalog's error comes back without the
  // registry suffix.
  e = resolve("org/none", trust);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "\"org/none\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog");
  // Here the registry is read and verified but has no such entry, and the message is again the
  // catalog's alone.
  e = resolve("absent", trust);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "\"absent\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog");
  // With no key pinned the registry cannot be used, so the message joins the catalog's error and
  // the registry's.
  e = resolve("absent", Trust(std::vector<std::string>{}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "\"absent\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog; the model "
            "registry was not read either: no registry key is pinned in this runner yet: models come from the "
            "compiled catalog");
  // Without a registry address nothing is fetched and the answer says so.
  const size_t asked = server.Requests().size();
  // An address of blanks counts as none: FetchRegistry returns ErrNoRegistry before it sends a
  // request.
  e = ResolveWithRegistry(Context::Background(), client, "absent", "", nullptr, "  ", trust);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "\"absent\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog; the model "
            "registry was not read either: no model registry is configured on this runner: models come from the "
            "compiled catalog");
  EXPECT_EQ(server.Requests().size(), asked);
}

TEST(Registry, DecodeKeysDropsWhatIsNotAKey) {
  // DecodeKeys looks only at the length, so any 32 bytes will do as a key here.
  const std::string k1(32, 'a');
  const std::string k2(32, 'b');
  // The first key survives its padding because it is trimmed, "%%%" is not base64, and the third
  // decodes to 31 bytes. The first and last remain, in their given order.
  auto keys = DecodeKeys({" " + base::Base64Encode(k1) + "\n", "%%%", base::Base64Encode(std::string(31, 'c')),
                          base::Base64Encode(k2)});
  EXPECT_EQ(keys, (std::vector<std::string>{k1, k2}));
  // The trailing "/" is removed before the path is added, so the address has no "//models" in it.
  EXPECT_EQ(DefaultRegistryURL("https://dl.example/"), "https://dl.example/models/manifest.json");
  EXPECT_EQ(DefaultRegistryURL(""), "");
}

}  // namespace
}  // namespace qvl::catalog
