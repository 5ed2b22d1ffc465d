/*
 * Checks finding, installing and unpacking of engines against a temporary folder and a local file
 * server, with a shell script in place of each engine program. EnginesTest wires an Engines value
 * to the server and to a map that replaces the tool search; ToolStoreTest adds a signing key and
 * publishes tools the way a store does. UnpackTest builds small archives and looks at what reaches
 * the disk, above all that nothing lands outside the folder. The expected texts name linux/amd64,
 * so the tests hold only on that build.
 */
#include "runner/internal/models/engines/engines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"
#include "runner/internal/models/catalog/signer_test.hpp"
#include "runner/internal/models/engines/tar_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::engines {
namespace {

using tartest::Member;
using tartest::Tar;

// Runs a program for at most 60 seconds and gives its standard output. A program that cannot be
// run fails the test and gives ""; a nonzero exit fails the test too, but its output is still
// returned.
std::string RunOut(std::vector<std::string> argv, std::string stdin_data = "", std::string dir = "") {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdin_data = std::move(stdin_data);
  cmd.dir = std::move(dir);
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (!out) return "";
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

using tartest::TarGz;

// A stand-in for an engine program: a script that says who it is.
const std::string kStandIn = "#!/bin/sh\necho stand-in engine \"$@\"\n";

// ASSERT_TRUE leaves only this helper, so a failed write is reported but the calling test goes on.
void WriteExe(const std::string& path, mode_t mode = 0755) {
  ASSERT_TRUE(testutil::WriteFixture(path, kStandIn, mode));
}

class EnginesTest : public ::testing::Test {
 protected:
  // The slash at the end of ToolStore must be trimmed by the code under test, or the expected
  // addresses would hold two. Search answers from `searched` alone, so tools installed on the host
  // cannot change a result.
  EnginesTest() {
    eng.Dir = dir.sub("engines");
    eng.HTTP = &client;
    eng.GitHub = server.URL();
    eng.ToolStore = server.URL() + "/tools/";
    eng.Search = [this](const std::string& name) { return searched.count(name) ? searched[name] : std::string(); };
  }
  testutil::TempDir dir{"engines-"};
  catalog::testing::FileServer server;
  net::Client client;
  Engines eng;
  std::map<std::string, std::string> searched;
};

TEST_F(EnginesTest, FindLooksInTheEnginesFolderThenTheBundleThenTheToolSearch) {
  const std::string home = eng.Dir + "/llama-server";
  // The highest release folder wins among the release folders.
  WriteExe(home + "/llama-b11350/build/bin/llama-server");
  WriteExe(home + "/llama-b11351/build/bin/llama-server");
  WriteExe(home + "/llama-b11349/bin/llama-server");
  Engine e = eng.Find("llama-server");
  EXPECT_TRUE(e.Present);
  EXPECT_EQ(e.Source, "engines");
  EXPECT_EQ(e.Bin, home + "/llama-b11351/build/bin/llama-server");
  // A binary directly in the engine folder comes before any release folder.
  WriteExe(home + "/bin/llama-server");
  EXPECT_EQ(eng.Find("llama-server").Bin, home + "/bin/llama-server");

  // Without execute permission a file is not an engine.
  WriteExe(eng.Dir + "/qvl-voice/qvl-voice", 0644);
  e = eng.Find("qvl-voice");
  EXPECT_FALSE(e.Present);
  EXPECT_EQ(e.Source, "absent");
  EXPECT_EQ(e.Bin, "");
  EXPECT_EQ(e.Install, eng.DescribeInstall("qvl-voice"));

  searched["qvl-voice"] = "/usr/local/bin/qvl-voice";
  e = eng.Find("qvl-voice");
  EXPECT_EQ(e.Source, "path");
  EXPECT_EQ(e.Bin, "/usr/local/bin/qvl-voice");

  // `searched` still knows the tool, so this shows that the runner's folder comes before the
  // search.
  eng.ExeDir = dir.sub("bundle");
  WriteExe(eng.ExeDir + "/qvl-voice");
  e = eng.Find("qvl-voice");
  EXPECT_EQ(e.Source, "bundle");
  EXPECT_EQ(e.Bin, eng.ExeDir + "/qvl-voice");
  // Compared as one text, which also fixes the order of the keys and shows that `install` is kept
  // for an engine that is present.
  EXPECT_EQ(base::Marshal(ToJSON(e)), "{\"name\":\"qvl-voice\",\"bin\":\"" + e.Bin +
                                          "\",\"present\":true,\"source\":\"bundle\",\"install\":\"" + e.Install +
                                          "\"}");
}

TEST_F(EnginesTest, InstallSentencesNameTheBuildKey) {
  // The sentences below hold this key, so on another system this line fails first and tells why.
  EXPECT_EQ(BuildKey(), "linux/amd64");
  EXPECT_FALSE(eng.LlamaBuildPinned());
  EXPECT_EQ(eng.DescribeInstall("llama-server"),
            "no llama.cpp build is pinned for linux/amd64: build llama.cpp yourself and put llama-server under " +
                eng.Dir + "/llama-server");
  eng.LlamaSHA256["linux/amd64"] = std::string(64, 'a');
  EXPECT_TRUE(eng.LlamaBuildPinned());
  EXPECT_EQ(eng.DescribeInstall("llama-server"),
            "downloads llama.cpp b11351 (llama-b11351-bin-ubuntu-x64.tar.gz, about 20 MB) from "
            "github.com/ggml-org/llama.cpp/releases into " +
                eng.Dir + "/llama-server");
  EXPECT_EQ(eng.DescribeInstall("qvl-voice"), "downloads qvl-voice for linux/amd64 from " + server.URL() +
                                                  "/tools into " + eng.Dir +
                                                  "/qvl-voice, if it is published there; otherwise build apps/voice "
                                                  "with cmake and put the binary there yourself");
}

TEST_F(EnginesTest, InstallOfAPresentEngineDownloadsNothingAndAnUnknownOneIsRefused) {
  WriteExe(eng.Dir + "/qvl-embed/qvl-embed");
  auto e = eng.Install(Context::Background(), "qvl-embed");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Source, "engines");
  // An empty request list shows that Find answered before any address was asked.
  EXPECT_TRUE(server.Requests().empty());
  auto bad = eng.Install(Context::Background(), "whisper");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown engine \"whisper\"");
}

// Goes through three rounds with the same archive: no digest, a wrong digest and the right one, of
// which only the last leaves an engine behind.
TEST_F(EnginesTest, LlamaIsInstalledOnlyWithAPinnedDigest) {
  // A member is its path, its tar type, its bytes, its mode and its link target; type 5 is a
  // folder, 0 a file and 2 a symbolic link.
  const std::string archive = TarGz({{"build", '5', "", 0755, ""},
                                     {"build/bin/llama-server", '0', kStandIn, 0755, ""},
                                     {"build/bin/libggml.so", '0', "lib", 0644, ""}});
  server.Put("/ggml-org/llama.cpp/releases/download/b11351/llama-b11351-bin-ubuntu-x64.tar.gz", archive);

  auto e = eng.Install(Context::Background(), "llama-server");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), eng.DescribeInstall("llama-server"));
  // Without a digest the refusal comes before the first request, though the server has the
  // archive.
  EXPECT_TRUE(server.Requests().empty());

  eng.LlamaSHA256["linux/amd64"] = std::string(64, 'b');
  e = eng.Install(Context::Background(), "llama-server");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "llama.cpp b11351: sha256 mismatch: got " + base::Sha256Hex(archive) + ", expected " +
                                     std::string(64, 'b') + "; the file was discarded");
  // The digest is compared before anything is unpacked, so the wrong one leaves nothing for Find.
  EXPECT_FALSE(eng.Find("llama-server").Present);

  eng.LlamaSHA256["linux/amd64"] = base::Sha256Hex(archive);
  std::vector<std::string> labels;
  e = eng.Install(Context::Background(), "llama-server",
                  [&](const std::string& label, int64_t, int64_t, bool) { labels.push_back(label); });
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Bin, eng.Dir + "/llama-server/build/bin/llama-server");
  EXPECT_EQ(e->Source, "engines");
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "llama.cpp b11351 for linux/amd64 from github.com/ggml-org/llama.cpp/releases");
  EXPECT_FALSE(base::Exists(eng.Dir + "/llama-server/llama-b11351-bin-ubuntu-x64.tar.gz"));
  EXPECT_EQ(RunOut({e->Bin, "--port", "1"}), "stand-in engine --port 1\n");
}

// Adds a tool store on the same server. The signer's public key is the only pinned one, so a list
// passes only with its signature.
class ToolStoreTest : public EnginesTest {
 protected:
  // Publishes `name` at `version` with an archive built around a stand-in
  // binary that has no execute permission, and a signed checksum list.
  void Publish(const std::string& name, const std::string& version, bool sign = true) {
    // The file sits in dist/ with mode 0644, so Find alone misses it and Install has to search by
    // name and set the mode.
    archive = TarGz({{"dist/" + name, '0', kStandIn, 0644, ""}});
    const std::string file = name + "_" + version + "_linux_amd64.tar.gz";
    server.Put("/tools/" + name + "/stable.txt", "v" + version + "\n");
    server.Put("/tools/" + name + "/" + file, archive);
    // The first line is for another system and the second has the "*" before the name, so the
    // right digest is found only by matching names and dropping the star.
    sums = std::string(64, '0') + "  " + name + "_" + version + "_darwin_arm64.tar.gz\n" + base::Sha256Hex(archive) +
           " *" + file + "\n";
    server.Put("/tools/" + name + "/" + name + "_" + version + "_checksums.txt", sums);
    if (sign) server.Put("/tools/" + name + "/" + name + "_" + version + "_checksums.txt.sig", signer.Sign(sums));
  }

  ToolStoreTest() {
    auto keys = base::Base64Decode(signer.PublicBase64());
    if (keys) eng.ToolKeys = {*keys};
  }

  catalog::testing::Signer signer;
  std::string archive;
  std::string sums;
};

TEST_F(ToolStoreTest, InstallsAVerifiedToolAndMakesItExecutable) {
  Publish("qvl-embed", "1.2.3");
  auto e = eng.Install(Context::Background(), "qvl-embed");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Bin, eng.Dir + "/qvl-embed/dist/qvl-embed");
  EXPECT_TRUE(e->Present);
  auto st = base::Stat(e->Bin);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0755u);
  EXPECT_EQ(RunOut({e->Bin}), "stand-in engine\n");
  EXPECT_EQ(eng.Find("qvl-embed").Bin, e->Bin);
}

// The cases share one server and run in order: the first needs stable.txt to be absent, and each
// later one has its own version so that no list or signature of an earlier case answers for it.
TEST_F(ToolStoreTest, UnverifiableOrUnpublishedToolsAreRefused) {
  const std::string base_url = server.URL() + "/tools";
  const std::string target = eng.Dir + "/qvl-voice/qvl-voice";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"nothing published", [] {},
       "qvl-voice is not published at " + base_url + " for this system yet (" + base_url +
           "/qvl-voice/stable.txt answered 404 Not Found); build apps/voice with cmake --build --preset dev --target "
           "qvl-voice and put the binary at " + target},
      {"a version that is not one",
       [&] { server.Put("/tools/qvl-voice/stable.txt", "1.0/../../x\n"); },
       "qvl-voice names version \"1.0/../../x\""},
      {"no checksum list",
       [&] { server.Put("/tools/qvl-voice/stable.txt", "2.0\n"); },
       "qvl-voice 2.0 has no checksums published: refusing to install unverified bytes"},
      {"an unsigned checksum list", [&] { Publish("qvl-voice", "3.0", false); },
       "qvl-voice 3.0 has no checksum list signed by a pinned key: refusing to install unverified bytes"},
      {"a list signed by another key",
       [&] {
         Publish("qvl-voice", "4.0", false);
         catalog::testing::Signer other;
         server.Put("/tools/qvl-voice/qvl-voice_4.0_checksums.txt.sig", other.Sign(sums));
       },
       "qvl-voice 4.0 has no checksum list signed by a pinned key"},
      {"a list without this build",
       [&] {
         // Publish puts a complete tool first; its list is then replaced by a signed one that
         // names only the darwin archive, so the signature passes and the digest lookup gives "".
         Publish("qvl-voice", "5.0");
         const std::string other = std::string(64, '1') + "  qvl-voice_5.0_darwin_arm64.tar.gz\n";
         server.Put("/tools/qvl-voice/qvl-voice_5.0_checksums.txt", other);
         server.Put("/tools/qvl-voice/qvl-voice_5.0_checksums.txt.sig", signer.Sign(other));
       },
       "qvl-voice 5.0 is not published for linux/amd64; build apps/voice with cmake --build --preset dev --target "
       "qvl-voice and put the binary at " + target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto e = eng.Install(Context::Background(), "qvl-voice");
    ASSERT_FALSE(e);
    EXPECT_TRUE(base::HasPrefix(e.error().Message(), c.prefix)) << e.error().Message();
    EXPECT_FALSE(eng.Find("qvl-voice").Present);
  }
  // The files of version 5.0 are still on the server, but an empty ToolStore fails before any
  // request is made.
  eng.ToolStore = "";
  auto e = eng.Install(Context::Background(), "qvl-voice");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::HasPrefix(e.error().Message(), "qvl-voice is not published at the maker's tool store for this "
                                                   "system yet (no tool store is set)"))
      << e.error().Message();
}

TEST(Engines, ChecksumListMatchesTheLastExactLine) {
  const std::string list =
      "aaa  tool_1_linux_amd64.tar.gz\n"
      "bbb *tool_1_linux_amd64.tar.gz\n"
      "ccc tool_1_linux_amd64.tar.gz extra\n"
      "ddd  tool_1_linux_amd64.tar.gz.sig\n";
  // Both the aaa and the bbb line match and the later one wins; the ccc line has three fields, and
  // the ddd line names a longer file.
  EXPECT_EQ(ChecksumFor(list, "tool_1_linux_amd64.tar.gz"), "bbb");
  EXPECT_EQ(ChecksumFor(list, "tool_1_darwin_arm64.tar.gz"), "");
}

// Unpacks a tar made on the spot into `out`. Both the archive path and `out` are used again by
// each call, so a test that needs an empty folder removes `out` first.
class UnpackTest : public ::testing::Test {
 protected:
  Result<> UnpackTar(const std::vector<Member>& members) {
    const std::string a = dir.sub("a.tar.gz");
    EXPECT_TRUE(base::WriteFileAtomic(a, TarGz(members)));
    return Unpack(a, out);
  }
  testutil::TempDir dir{"unpack-"};
  std::string out = dir.sub("out");
};

TEST_F(UnpackTest, EntriesThatLeaveTheFolderStopTheUnpack) {
  // Each name ends one step above the folder: "a/b/../../../x" goes two down and three up. A file
  // written there would be dir/x.
  for (const char* name : {"../x", "a/../../x", "a/b/../../../x"}) {
    SCOPED_TRACE(name);
    auto r = UnpackTar({{name, '0', "evil", 0644, ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "archive entry \"" + std::string(name) + "\" escapes the folder");
    EXPECT_FALSE(base::Exists(dir.sub("x")));
  }
}

TEST_F(UnpackTest, LinksAreMadeOnlyInsideAndNeverWrittenThrough) {
  // The links etc and up point out of the folder and are skipped without an error, while the other
  // two resolve inside it: lib/current is read from lib, so its target is lib/libx.dylib.
  auto r = UnpackTar({{"lib", '5', "", 0755, ""},
                      {"lib/libx.dylib", '0', "lib bytes", 0644, ""},
                      {"etc", '2', "", 0777, "/etc"},
                      {"up", '2', "", 0777, "../../x"},
                      {"lib/current", '2', "", 0777, "libx.dylib"},
                      {"top", '2', "", 0777, "lib/libx.dylib"},
                      {"suid", '0', "s", 04755, ""}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(base::Lstat(out + "/etc").has_value());
  // Lstat looks at the link itself; its target may not exist, so a lookup that follows links could
  // find nothing even if the link had been made.
  EXPECT_FALSE(base::Lstat(out + "/up").has_value());
  auto cur = base::ReadFile(out + "/lib/current");
  ASSERT_TRUE(cur);
  EXPECT_EQ(*cur, "lib bytes");
  EXPECT_TRUE(base::Lstat(out + "/top")->is_symlink);
  // No mask here: the whole mode must be 0755, which shows that the setuid bit of 04755 is gone.
  EXPECT_EQ(base::Stat(out + "/suid")->mode, 0755u);

  // A second link through the first, and a file through a link: refused.
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string error;
  };
  // In the first case d is the folder itself, so d/e would be a link at the top of the folder that
  // points above it, and d/e/evil would land outside. In the second the link stays inside, and
  // writing through it is refused all the same.
  const std::vector<Case> cases = {
      {"chained links", {{"d", '2', "", 0777, "."}, {"d/e", '2', "", 0777, ".."}, {"d/e/evil", '0', "x", 0644, ""}},
       "archive entry \"d/e\" goes through a link it made"},
      {"file through a link", {{"sub", '5', "", 0755, ""}, {"s", '2', "", 0777, "sub"}, {"s/f", '0', "x", 0644, ""}},
       "archive entry \"s/f\" goes through a link it made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(out));
    r = UnpackTar(c.members);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(base::Exists(dir.sub("evil")));
  }

  // A link already in place is replaced by the file, not written through.
  ASSERT_TRUE(base::RemoveAll(out));
  ASSERT_TRUE(base::MkdirAll(out));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("outside"), "keep"));
  // Planted on disk rather than listed in the archive, so the check for links the archive made
  // does not apply to it.
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), (out + "/f").c_str()), 0);
  r = UnpackTar({{"f", '0', "new", 0644, ""}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(dir.sub("outside")), "keep");
  EXPECT_EQ(*base::ReadFile(out + "/f"), "new");
}

// A ".." after a link reads as one step up on paper but climbs from
// wherever the link points: "sub/up" is the folder itself, so
// "sub/up/.." is the folder above it. Such a link is never made, in
// whichever order the archive lists the two links, nor over a link
// already in the folder.
TEST_F(UnpackTest, ALinkWhosePathClimbsThroughAnotherLinkIsNotMade) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    bool link_on_disk;
  };
  // On paper sub/up/../evil is sub/evil. Followed on disk, sub/up is `out`, the ".." after it is
  // `dir`, and the link would read dir/evil.
  const std::vector<Case> cases = {
      {"link made first",
       {{"sub", '5', "", 0755, ""}, {"sub/up", '2', "", 0777, ".."}, {"out-there", '2', "", 0777, "sub/up/../evil"}},
       false},
      {"link made last",
       {{"sub", '5', "", 0755, ""}, {"out-there", '2', "", 0777, "sub/up/../evil"}, {"sub/up", '2', "", 0777, ".."}},
       false},
      {"from a nested folder",
       {{"sub", '5', "", 0755, ""}, {"sub/up", '2', "", 0777, ".."}, {"sub/out-there", '2', "", 0777, "up/../evil"}},
       false},
      {"link already in the folder", {{"out-there", '2', "", 0777, "sub/up/../evil"}}, true},
  };
  // The file has to exist, or reading through a wrongly made link would fail anyway and the check
  // below would prove nothing.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("evil"), "outside"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "strict" : "lenient");
      ASSERT_TRUE(base::RemoveAll(out));
      if (c.link_on_disk) {
        ASSERT_TRUE(base::MkdirAll(out + "/sub"));
        ASSERT_EQ(::symlink("..", (out + "/sub/up").c_str()), 0);
      }
      const std::string a = dir.sub("a.tar.gz");
      ASSERT_TRUE(base::WriteFileAtomic(a, TarGz(c.members)));
      auto r = Unpack(a, out, {.Strict = strict, .MaxBytes = 0, .Private = false});
      if (strict) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrUnsafeEntry)) << r.error().Message();
      } else {
        EXPECT_TRUE(r) << r.error().Message();
      }
      // Neither link may read the file outside; at most one of them is made.
      for (const std::string& p : {out + "/out-there", out + "/sub/out-there"}) {
        EXPECT_FALSE(base::ReadFile(p).has_value()) << p;
      }
    }
  }
  // A link that merely points at another link, or a ".." after a real
  // folder, is still made.
  ASSERT_TRUE(base::RemoveAll(out));
  // back goes through sub, a real folder, so its ".." really leads back to `out`, and top reaches
  // f by way of sub/cur.
  auto r = UnpackTar({{"sub", '5', "", 0755, ""},
                      {"sub/f", '0', "inside", 0644, ""},
                      {"sub/cur", '2', "", 0777, "f"},
                      {"top", '2', "", 0777, "sub/cur"},
                      {"back", '2', "", 0777, "sub/../sub/f"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(out + "/top"), "inside");
  EXPECT_EQ(*base::ReadFile(out + "/back"), "inside");
}

TEST_F(UnpackTest, ZipArchivesUnpackFilesAndFolders) {
  // The archive is made by the host's zip program, run inside src so that the member names begin
  // with llama-b11351.
  const std::string src = dir.sub("src");
  WriteExe(src + "/llama-b11351/llama-server.exe");
  ASSERT_TRUE(base::WriteFileAtomic(src + "/llama-b11351/ggml.dll", "dll", 0600));
  (void)RunOut({"zip", "-q", "-r", dir.sub("a.zip"), "llama-b11351"}, "", src);
  auto r = Unpack(dir.sub("a.zip"), out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(out + "/llama-b11351/llama-server.exe"), kStandIn);
  EXPECT_EQ(base::Stat(out + "/llama-b11351/llama-server.exe")->mode & 0777, 0755u);
  EXPECT_EQ(base::Stat(out + "/llama-b11351/ggml.dll")->mode & 0777, 0600u);

  (void)RunOut({"zip", "-q", dir.sub("bad.zip"), "-"}, "zip bytes", src);
  // zip names a member read from standard input "-": a plain file.
  r = Unpack(dir.sub("bad.zip"), out);
  EXPECT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("junk.zip"), "not a zip at all"));
  EXPECT_FALSE(Unpack(dir.sub("junk.zip"), out));
}

// Runs the saved inputs through the fuzz entry point, so they are checked with the ordinary tests
// too.
TEST(Engines, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::engines
