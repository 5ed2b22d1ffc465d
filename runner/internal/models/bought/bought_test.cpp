#include "runner/internal/models/bought/bought.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/bought/fake_security_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::bought {
namespace {

TEST(ActiveIn, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

TEST(Access, Host) {
  struct Case {
    const char* base;
    const char* host;
  } cases[] = {
      {"https://api.seller.example/v1", "api.seller.example"},
      {"https://user:pw@api.seller.example:8443/v1", "api.seller.example:8443"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"api.seller.example", "api.seller.example"},
      {"https:///nohost", "https:///nohost"},
  };
  for (const auto& c : cases) {
    Access a;
    a.BaseURL = c.base;
    EXPECT_EQ(a.Host(), c.host) << c.base;
  }
}

TEST(Active, ReadsTheChosenItem) {
  testutil::TempHome home;
  EXPECT_FALSE(Active());  // no store
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"), "{not json", 0600));
  EXPECT_FALSE(Active());
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"a1","label":"A","baseUrl":"https://a.example","auth":"bearer"},)"
                                    R"({"id":"b2","label":"B","baseUrl":"https://b.example/v1","auth":"x-api-key",)"
                                    R"("model":"claude-opus-5","rpm":40,"addedAt":"2026-12-01T10:00:00Z"}],"active":"b2"})",
                                    0600));
  auto a = Active();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "b2");
  EXPECT_EQ(a->Model, "claude-opus-5");
  EXPECT_EQ(a->RPM, 40);
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"), R"({"items":[{"id":"a1"}],"active":"zz"})", 0600));
  EXPECT_FALSE(Active());
}

TEST(Views, ListStoredAccessesAndReleaseKeepsThem) {
  testutil::TempHome home;
  EXPECT_EQ(base::Marshal(Views()), "[]");
  EXPECT_TRUE(Release());  // nothing to release
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"a1","label":"A","baseUrl":"https://u:pw@a.example:8443/v1",)"
                                    R"("auth":"bearer","model":"m","rpm":5}],"active":"a1"})",
                                    0600));
  EXPECT_EQ(base::Marshal(Views()),
            R"([{"id":"a1","label":"A","host":"a.example:8443","model":"m","rpm":5,"active":true}])");
  ASSERT_TRUE(Release());
  EXPECT_FALSE(Active());
  EXPECT_EQ(base::Marshal(Views()),
            R"([{"id":"a1","label":"A","host":"a.example:8443","model":"m","rpm":5,"active":false}])");
}

TEST(Key, ReadsTheKeyFileAndRefusesBadIds) {
  testutil::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-keys"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-keys/b2"), "sk-bought\n", 0600));
  auto k = Key(Context::Background(), "b2");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(*k, "sk-bought");
  for (const char* bad : {"../m2m.token", "", ".hidden", "a/b", "x y"}) {
    auto r = Key(Context::Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad id");
  }
  // No key stored is no key, not a failure.
  auto none = Key(Context::Background(), "missing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
}

Draft draft(std::string id = "seller-1") {
  Draft d;
  d.id = std::move(id);
  d.baseUrl = "https://api.seller.example/v1/messages/";
  d.key = "sk-ant-abcdefgh";
  return d;
}

TEST(Choose, RefusesEachFaultInOrderAndStoresNothing) {
  testutil::TempHome home;
  struct Case {
    std::function<void(Draft&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](Draft& d) { d.id = "../x"; d.format = "openai"; }, "id: 1 to 64 letters, digits, dots, dashes or underscores"},
      {[](Draft& d) { d.format = "openai"; d.baseUrl = "ftp://x"; }, std::string(ErrFormatUnsupported.message)},
      {[](Draft& d) { d.baseUrl = "not a url"; d.auth = "basic"; }, "the seller address \"not a url\" is not a URL"},
      {[](Draft& d) { d.baseUrl = "http://seller.example"; }, "the seller address must be https: the key travels in a header"},
      {[](Draft& d) { d.baseUrl = "https://u:p@seller.example"; }, "the seller address must not carry a login: the key goes separately"},
      {[](Draft& d) { d.auth = "Bearer"; d.key = "short"; }, "auth must be \"bearer\" or \"x-api-key\""},
      {[](Draft& d) { d.key = "sk-ant-1"; d.key.pop_back(); }, "the key does not look like a key: 8 to 2048 letters, digits and -_.~+/=:"},
      {[](Draft& d) { d.key = "sk-ant abcdefgh"; }, "the key does not look like a key: 8 to 2048 letters, digits and -_.~+/=:"},
      {[](Draft& d) { d.rpm = 10001; }, "rpm must be between 1 and 10000, or 0 for none"},
      {[](Draft& d) { d.rpm = -1; }, "rpm must be between 1 and 10000, or 0 for none"},
      {[](Draft& d) { d.model = "claude 'x'"; }, "the model name has spaces or quotes"},
      {[](Draft& d) { d.model = std::string(201, 'm'); }, "the model name has spaces or quotes"},
  };
  for (const auto& c : cases) {
    Draft d = draft();
    c.change(d);
    auto r = Choose(Context::Background(), d);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(Is(r.error(), ErrStore));
  }
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-access.json")));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-keys")));
}

TEST(Choose, StoresTheRecordWithoutTheKeyAndTheKeyInAPrivateFile) {
  testutil::TempHome home;
  Draft d = draft();
  d.label = std::string(81, 'L');
  d.rpm = 10000;
  auto a = Choose(Context::Background(), d);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->BaseURL, "https://api.seller.example");
  EXPECT_EQ(a->Label, "api.seller.example");
  EXPECT_EQ(a->Auth, "x-api-key");
  const std::string records = home.sub(".quorvel/bought-access.json");
  EXPECT_EQ(base::Stat(records)->mode & 0777, 0600u);
  const std::string text = *base::ReadFile(records);
  EXPECT_EQ(text.find("sk-ant-abcdefgh"), std::string::npos);
  EXPECT_NE(text.find("\"active\": \"seller-1\""), std::string::npos) << text;
  EXPECT_EQ(*base::ReadFile(home.sub(".quorvel/bought-keys/seller-1")), "sk-ant-abcdefgh\n");
  EXPECT_EQ(base::Stat(home.sub(".quorvel/bought-keys/seller-1"))->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(home.sub(".quorvel/bought-keys"))->mode & 0777, 0700u);
  EXPECT_EQ(*Key(Context::Background(), "seller-1"), "sk-ant-abcdefgh");

  // Storing another and then the first again moves the first to the end.
  Draft other = draft("other");
  other.baseUrl = "http://localhost:8080/api/v1/messages?x=1#f";
  other.auth = "bearer";
  other.model = "claude-x";
  other.rpm = 0;
  auto b = Choose(Context::Background(), other);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->BaseURL, "http://localhost:8080/api");
  ASSERT_TRUE(Choose(Context::Background(), draft()));
  EXPECT_EQ(base::Marshal(Views()),
            R"([{"id":"other","label":"localhost:8080","host":"localhost:8080","model":"claude-x","active":false},)"
            R"({"id":"seller-1","label":"api.seller.example","host":"api.seller.example","active":true}])");

  // Forgetting deletes the record and its key; an unknown id still writes.
  ASSERT_TRUE(Forget(Context::Background(), "seller-1"));
  EXPECT_FALSE(Active());
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-keys/seller-1")));
  EXPECT_TRUE(Forget(Context::Background(), "never-stored"));
  EXPECT_EQ(Forget(Context::Background(), "../x").error().Message(), "bad id");
}

TEST(FileKeys, RefusesAKeyFileOthersCanReadOrALinkedOne) {
  testutil::TempDir dir("bought-keys-");
  auto keys = FileKeys(dir.sub("keys"));
  ASSERT_TRUE(keys->Set(Context::Background(), "a1", "sk-12345678"));
  EXPECT_EQ(*keys->Get(Context::Background(), "a1"), "sk-12345678");
  ASSERT_TRUE(base::Chmod(dir.sub("keys/a1"), 0640));
  auto r = keys->Get(Context::Background(), "a1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("can be read by others"), std::string::npos) << r.error().Message();
  ASSERT_TRUE(base::Chmod(dir.sub("keys/a1"), 0600));
  ASSERT_TRUE(base::Chmod(dir.sub("keys"), 0755));
  EXPECT_FALSE(keys->Get(Context::Background(), "a1"));
  // Storing again makes the folder private again.
  ASSERT_TRUE(keys->Set(Context::Background(), "a1", "sk-87654321"));
  EXPECT_EQ(base::Stat(dir.sub("keys"))->mode & 0777, 0700u);
  ASSERT_EQ(::symlink(dir.sub("keys/a1").c_str(), dir.sub("keys/b2").c_str()), 0);
  EXPECT_FALSE(keys->Get(Context::Background(), "b2"));
}

TEST(Choose, AFailedRecordsWriteDeletesTheStoredKey) {
  testutil::TempHome home;
  // The records file's place is taken by a folder, so the write fails.
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-access.json/x"), 0700));
  auto r = Choose(Context::Background(), draft());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStore));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-keys/seller-1")));
}

TEST(Choose, ARecordsFileThatDoesNotReadIsKeptAsideBeforeANewOneIsWritten) {
  const std::string cut = R"({"items":[{"id":"old","baseUrl":"https://a.example","auth":"bearer","label":"a")";
  for (const std::string& broken : {cut, std::string("[1,2]"), std::string(size_t{2} << 20, ' ')}) {
    SCOPED_TRACE(broken.substr(0, 20));
    testutil::TempHome home;
    const std::string records = home.sub(".quorvel/bought-access.json");
    ASSERT_TRUE(base::MkdirAll(base::Dir(records), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(records, broken, 0600));
    EXPECT_EQ(base::Marshal(Views()), "[]");  // reads as no accesses, as before
    ASSERT_TRUE(Choose(Context::Background(), draft()));
    ASSERT_TRUE(Forget(Context::Background(), "never-stored"));
    auto kept = base::ReadFile(records + ".broken");
    ASSERT_TRUE(kept) << "the person's records were overwritten";
    EXPECT_EQ(*kept, broken);
    EXPECT_EQ(Active()->ID, "seller-1");
  }
  // A missing file is no broken one.
  testutil::TempHome home;
  ASSERT_TRUE(Choose(Context::Background(), draft()));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-access.json.broken")));
}

TEST(KeychainKeys, TheKeyGoesOnStandardInputAndIsReadBack) {
  testutil::TempDir dir("bought-keychain-");
  auto keys = KeychainKeys(FakeSecurity(dir.sub("security"), dir.path()));
  ASSERT_TRUE(keys->Set(Context::Background(), "seller-1", "sk-ant-abcdefgh"));
  const std::string account = KeychainAccount();
  EXPECT_EQ(*base::ReadFile(dir.sub("stdin")),
            "add-generic-password -U -s quorvel-bought-access/seller-1 -a " + account + " -w sk-ant-abcdefgh\n");
  EXPECT_EQ(*keys->Get(Context::Background(), "seller-1"), "sk-ant-abcdefgh");
  // No process ever had the key among its arguments.
  const std::string calls = *base::ReadFile(dir.sub("calls"));
  EXPECT_EQ(calls.find("sk-ant"), std::string::npos) << calls;
  EXPECT_NE(calls.find("find-generic-password -s quorvel-bought-access/seller-1 -a " + account + " -w"), std::string::npos);
  ASSERT_TRUE(keys->Delete(Context::Background(), "seller-1"));
  EXPECT_EQ(*keys->Get(Context::Background(), "seller-1"), "");
  EXPECT_TRUE(keys->Delete(Context::Background(), "seller-1"));  // already gone
  EXPECT_EQ(keys->Set(Context::Background(), "seller-1", "sk ant with spaces").error().Message(),
            "this key cannot be stored in the keychain");
}

TEST(KeychainKeys, AnItemItDoesNotHoldIsMissingInAnyLanguage) {
  for (std::string_view missing : {"The specified item could not be found in the keychain.",
                                   "Das angegebene Objekt wurde im Schlüsselbund nicht gefunden.",
                                   "キーチェーン内に指定された項目が見つかりませんでした。"}) {
    SCOPED_TRACE(missing);
    testutil::TempDir dir("bought-keychain-");
    auto keys = KeychainKeys(FakeSecurity(dir.sub("security"), dir.path(), missing));
    auto got = keys->Get(Context::Background(), "seller-1");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(keys->Delete(Context::Background(), "seller-1"));
  }
}

TEST(KeychainKeys, AWriteThatDoesNotStickFails) {
  testutil::TempDir dir("bought-keychain-");
  const std::string path = dir.sub("security");
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\ncat >/dev/null\nexit 0\n", 0755));
  EXPECT_EQ(KeychainKeys(path)->Set(Context::Background(), "a1", "sk-12345678").error().Message(),
            "keychain write did not stick");
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\nexit 1\n", 0755));
  EXPECT_EQ(KeychainKeys(path)->Set(Context::Background(), "a1", "sk-12345678").error().Message(),
            "keychain write failed");
  EXPECT_EQ(KeychainKeys(path)->Get(Context::Background(), "a1").error().Message(), "keychain read failed");
}

}  // namespace
}  // namespace qvl::bought
