/*
 * Checks the local image providers from the outside: which model comes first, what reason Info
 * gives when one is not ready, which command line starts a sidecar, and how a running sidecar is
 * used, cancelled, refused and ended. LocalTest builds providers over a fake Machine whose fields
 * answer their questions about GPU, tools and environment. SidecarTest adds shell programs that
 * take the place of uv, so Generate and Prepare talk to real child processes. SidecarProgram
 * leaves the C++ provider out and runs the embedded Python program directly, reading its events
 * and exit status. The tests share one temporary folder per test, and providers are closed before
 * their tasks are joined and the folder is removed.
 */
#include "features/image-gen/runner/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "features/image-gen/runner/png.hpp"
#include "features/image-gen/runner/test_support.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::image_gen {
namespace {

using namespace std::chrono_literals;

// The machine a provider believes it runs on. Providers hold references to it, not copies, so a
// test can change a field after building a provider and the next call sees the change. It must
// stay alive as long as a provider may still ask it something.
struct Machine {
  std::string os = "darwin", arch = "arm64";
  featurehost::GPUInfo gpu{.Kind = "apple", .Name = "Apple M2", .MemoryMiB = 8192};
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> tools = {{"uv", "/opt/uv"}, {"sandbox-exec", "/usr/bin/sandbox-exec"},
                                              {"unshare", "/usr/bin/unshare"}};
  bool trial_ok = true;
  int trials = 0;
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("imagegen-local"); }
  void TearDown() override {
    // Closing comes before joining, because a background task may be waiting on a sidecar that
    // would otherwise run on; some test programs sleep for 600 seconds. The folder goes last,
    // since sidecars and tasks work inside it.
    for (auto& p : made_) (void)p->Close();
    tasks_.Join();
    made_.clear();
    (void)base::RemoveAll(dir_);
  }
  // Builds one provider in its own subfolder of the test folder and keeps it in made_ for
  // TearDown. The lambdas capture `m` by reference, so two providers built from one Machine share
  // its trial counter, and a tool that is not in the map is answered with an empty path.
  std::shared_ptr<Local> local(Machine& m, LocalModel model) {
    const std::string folder = base::Join(dir_, model.Folder);
    auto p = Local::New(LocalConfig{
        .Model = std::move(model),
        .Dir = folder,
        .OS = m.os,
        .Arch = m.arch,
        .GPU = [&m] { return m.gpu; },
        .LookPath = [&m](std::string_view n) { return m.tools.contains(std::string(n)) ? m.tools[std::string(n)] : ""; },
        .Env = [&m](std::string_view n) { return m.env.contains(std::string(n)) ? m.env[std::string(n)] : ""; },
        .Log = base::Logger(),
        .Trial = [&m](const std::vector<std::string>&) {
          // Counted so that a test can tell whether isolation was tried at all, and how often. No
          // program is run here; trial_ok alone decides the outcome.
          ++m.trials;
          return m.trial_ok;
        },
        .Go = tasks_.starter(),
        .Stall = base::Duration(0),
        .WarmLimit = base::Duration(0),
        .BaseEnv = {"PATH=/usr/bin:/bin"},
    });
    made_.push_back(p);
    return p;
  }
  // Returns the providers in registration order, so the order the tests expect comes from
  // BestFirst and not from this loop.
  std::vector<std::shared_ptr<Local>> all(Machine& m) {
    std::vector<std::shared_ptr<Local>> out;
    for (const auto& model : Models()) out.push_back(local(m, model));
    return out;
  }
  // Asks Info of each provider, which is more than reading a name: it also goes through the
  // readiness checks and can set off the isolation trial.
  static std::vector<std::string> ids(const std::vector<std::shared_ptr<Local>>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->Info().ID);
    return out;
  }

  std::string dir_;
  testing::Tasks tasks_;
  std::vector<std::shared_ptr<Local>> made_;
};

// With 8192 MiB the Apple model misses its 16000 MiB minimum and sorts last, even behind two
// models that this operating system rules out. Memory therefore weighs more in the order than the
// system does. Registration order is zimage-mlx, zimage, infinity2b, so ps[0] corresponds to
// Models()[1].
TEST_F(LocalTest, SmallMacOrdersAndExplains) {
  Machine m;
  auto ps = BestFirst(all(m), 8192, "darwin");
  EXPECT_EQ(ids(ps), (std::vector<std::string>{"node-local/zimage", "node-local/infinity2b", "node-local/zimage-mlx"}));
  auto mlx = ps[2]->Info();
  EXPECT_FALSE(mlx.Ready);
  EXPECT_EQ(mlx.Unready, "not_enough_vram");
  EXPECT_EQ(mlx.Detail, "Apple M2 has 8192 MiB of memory, the model is registered from 16000 MiB");
  EXPECT_EQ(mlx.HasVramMb, 8192);
  EXPECT_EQ(mlx.NeedsVramMb, 16000);
  EXPECT_EQ(ps[0]->Info().Unready, "unsupported_os");
  EXPECT_EQ(ps[0]->Info().Detail, Models()[1].Detail);
  EXPECT_EQ(ps[1]->Info().Unready, "unsupported_os");
  EXPECT_EQ(mlx.ModelID, "z-image-turbo");
  EXPECT_EQ(mlx.Title, "Z-Image Turbo (Apple Silicon)");
  EXPECT_EQ(mlx.Kind, "node-local");
}

// The same Mac with 32768 MiB clears the 16000 MiB minimum, so the Apple model moves to the front
// and its remaining obstacle is the missing weights.
TEST_F(LocalTest, LargeMacWithoutWeights) {
  Machine m;
  m.gpu.MemoryMiB = 32768;
  auto ps = BestFirst(all(m), 32768, "darwin");
  EXPECT_EQ(ids(ps), (std::vector<std::string>{"node-local/zimage-mlx", "node-local/zimage", "node-local/infinity2b"}));
  auto mlx = ps[0]->Info();
  EXPECT_EQ(mlx.Unready, "weights_missing");
  EXPECT_EQ(mlx.Detail, "z-image-turbo-mflux-q4/text_encoder/0.safetensors is not downloaded");
  ASSERT_TRUE(mlx.Prepare);
  EXPECT_EQ(mlx.Prepare->State, "idle");
  // The sum of the file sizes in the model's manifest, the same number as the first total in the
  // Manifests test. It is known before a download has begun.
  EXPECT_EQ(mlx.Prepare->TotalBytes, 5902983962);
  (void)ps[0]->Info();
  // By now the Apple model was asked for Info three times, once inside ids. The counter is shared
  // by all three providers, so a total of 1 also shows that the two others stopped at
  // unsupported_os before isolation was tried.
  EXPECT_EQ(m.trials, 1) << "isolation is tried once per provider";
}

TEST_F(LocalTest, RuntimeAndOverrides) {
  Machine m;
  // Without the map entry LookPath answers with an empty path. The result is runtime_missing
  // although the weights are absent too, so the runtime is checked ahead of the weights.
  m.tools.erase("uv");
  m.gpu.MemoryMiB = 32768;
  auto mlx = local(m, Models()[0]);
  EXPECT_EQ(mlx->Info().Unready, "runtime_missing");
  EXPECT_EQ(mlx->Info().Detail, std::string(kUvMessage));
  // The blanks around the path are trimmed, as the first word of the command line shows below. The
  // file does not exist, and neither Info nor Command minds.
  m.env["QVL_UV"] = " /somewhere/uv ";
  EXPECT_EQ(mlx->Info().Unready, "weights_missing") << "QVL_UV is taken without a search";
  auto argv = mlx->Command(false);
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)[0], "/somewhere/uv");

  // The variable lowers the Apple model's minimum from 16000 to 4000, so 8192 MiB is now enough
  // and Info goes on to the weights. BestFirst still ranks by the registered 16000, which keeps
  // the model last.
  Machine small;
  small.env["QVL_IMAGE_MIN_VRAM_MB"] = "4000";
  auto ps = BestFirst(all(small), 8192, "darwin");
  EXPECT_EQ(ids(ps)[2], "node-local/zimage-mlx") << "the override plays no part in the order";
  EXPECT_EQ(ps[2]->Info().Unready, "weights_missing");
  EXPECT_EQ(ps[2]->Info().NeedsVramMb, 4000);

  // sandbox-exec is found on the path but the trial run fails. The code is the same
  // runtime_missing as for an absent uv, so Detail is what tells a person which of the two it is.
  Machine shut;
  shut.trial_ok = false;
  shut.gpu.MemoryMiB = 32768;
  auto p = local(shut, Models()[0]);
  EXPECT_EQ(p->Info().Unready, "runtime_missing");
  EXPECT_EQ(p->Info().Detail, std::string(kIsolationMessageMac));
}

TEST_F(LocalTest, LinuxCardsAndCommandLines) {
  Machine m;
  m.os = "linux";
  m.arch = "amd64";
  m.gpu = {.Kind = "nvidia", .Name = "RTX 4060", .MemoryMiB = 8188};
  auto ps = BestFirst(all(m), 8188, "linux");
  EXPECT_EQ(ids(ps), (std::vector<std::string>{"node-local/zimage", "node-local/infinity2b", "node-local/zimage-mlx"}));
  EXPECT_EQ(ps[2]->Info().Unready, "unsupported_os");
  EXPECT_EQ(ps[0]->Info().Unready, "weights_missing");
  auto inf = ps[1];
  auto serve = inf->Command(true);
  ASSERT_TRUE(serve) << serve.error().Message();
  const std::string folder = base::Join(dir_, "infinity2b");
  // Read in three parts: the isolation prefix up to the bare "--", then uv with --offline, then
  // the sidecar's own arguments. --net gives the process an empty network namespace, and
  // --map-root-user is what lets an ordinary user create one. The script path has to follow
  // --script directly, with the mode right behind it.
  const std::vector<std::string> want = {"/usr/bin/unshare", "--map-root-user", "--net", "--", "/opt/uv", "run",
                                         "--offline", "--script", folder + "/sidecar.py", "serve", "--manifest",
                                         folder + "/weights.json", "--weights", folder + "/weights", "--code",
                                         folder + "/code", "--t5-device", "cpu"};
  EXPECT_EQ(*serve, want);
  auto fetch = inf->Command(false);
  ASSERT_TRUE(fetch);
  // A fetch needs the network, so the prefix is gone and uv comes first. The mode at index 4 also
  // shows that --offline is gone: uv, run, --script, the path, fetch. With --offline it would
  // stand at index 5.
  EXPECT_EQ((*fetch)[0], "/opt/uv");
  EXPECT_EQ((*fetch)[4], "fetch");
  struct stat st {};
  // Command has written the script as a side effect. The mask drops the file type bits, leaving
  // the permissions: the script is readable and writable by its owner alone, and the folder is
  // open to its owner alone.
  ASSERT_EQ(::stat((folder + "/sidecar.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*base::ReadFile(folder + "/sidecar.py"), std::string(SidecarScript())) << "infinity keeps the script's block";
  // Called for what it writes: the file read next does not exist until zimage's own Command has
  // run. Its model brings a dependency block, so this script differs from the one in the
  // infinity2b folder.
  ASSERT_TRUE(ps[0]->Command(false));
  const std::string zimage = *base::ReadFile(base::Join(dir_, "zimage", "sidecar.py"));
  EXPECT_NE(zimage.find("# /// script\n# requires-python = \"==3.12.*\"\n"), std::string::npos);
  EXPECT_NE(zimage.find("diffusers==0.43.0"), std::string::npos) << "zimage writes its own dependency block";
  EXPECT_EQ(zimage.find("flash-attn"), std::string::npos);
  // The script and the manifest now lie in the provider folder, but they do not count as weights,
  // so building a command line leaves the state as it was.
  EXPECT_EQ(ps[1]->Info().Unready, "weights_missing");

  m.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
  Machine open = m;
  open.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
  // The copy took over the count from `m`, whose providers were already asked for Info. It is
  // reset so that the zero expected below speaks for this provider alone.
  open.trials = 0;
  auto z = local(open, Models()[1]);
  auto argv = z->Command(true);
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)[0], "/opt/uv") << "no isolation prefix";
  // The flag must go along when the prefix is left out: a sidecar that can reach the network
  // refuses to serve unless it is given this flag, as AReachableNetworkIsRefused shows.
  EXPECT_NE(std::find(argv->begin(), argv->end(), "--allow-network"), argv->end());
  (void)z->Info();
  EXPECT_EQ(open.trials, 0) << "no isolation is looked for";
}

// Plays a runner that crashed: a plain sleep carries the mark of the zimage folder in its
// environment, and LocalProviders over the same data folder has to find and end it by that mark.
TEST_F(LocalTest, LeftoverSidecarsAreEndedAtRegistration) {
  struct Host : runnerkit::testing::Host {
    std::string root;
    std::string DataDir(std::string_view name) override { return base::Join(root, std::string(name)); }
  } host;
  // Points the host's data folder into the test folder, so the provider folder is the one the
  // sleeping process is marked with. Another root would give another mark, and the process would
  // be left alone.
  host.root = dir_;
  auto left = proc::Start(Context::Background(),
                          proc::Command{.argv = {"/bin/sleep", "600"},
                                        .env = std::vector<std::string>{SidecarMark(base::Join(dir_, "image-gen", "zimage"))}});
  ASSERT_TRUE(left);
  auto providers = LocalProviders(host, nullptr);
  EXPECT_EQ(providers.size(), 3u);
  // Returns once the process has ended. If the process were not found, this would wait out the 600
  // seconds and then report a normal exit instead of a signal.
  auto st = left->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL) << "the sidecar an earlier runner left was ended";
  for (const auto& p : providers) {
    const auto info = p->Info();
    // A null port means no accelerator, hence no_gpu. The Apple model reports the operating system
    // instead, so that check comes before the one for a GPU. The expected codes are those of a
    // Linux machine, because LocalProviders goes by the running system.
    EXPECT_EQ(info.Unready, std::string(info.ID == "node-local/zimage-mlx" ? "unsupported_os" : "no_gpu")) << info.ID;
  }
}

TEST(WithDeps, ReplacesTheBlock) {
  const std::string script = "#!x\n# /// script\n# old\n# ///\nbody\n";
  // What stands before and after the block is kept, here the first line and the body. The new
  // block's surplus line ends are dropped: it ends in three, and one remains before the body.
  EXPECT_EQ(WithDeps(script, "# /// script\n# new\n# ///\n\n\n"), "#!x\n# /// script\n# new\n# ///\nbody\n");
  EXPECT_EQ(WithDeps(script, ""), script);
}

TEST(Manifests, SumsAndShapes) {
  // Byte totals in registration order, so a new or reordered model needs its entry moved here as
  // well. They catch a manifest whose file list or sizes changed unnoticed.
  const int64_t totals[] = {5902983962, 32848305533, 21778992547};
  for (size_t i = 0; i < Models().size(); ++i) {
    auto m = ParseManifest(Models()[i].Manifest);
    ASSERT_TRUE(m) << Models()[i].ID;
    EXPECT_EQ(m->Provider, Models()[i].ID);
    int64_t sum = 0;
    for (const auto& f : m->Files) sum += f.Bytes;
    EXPECT_EQ(sum, totals[i]) << Models()[i].ID;
  }
}

// ---- with a sidecar program of our own ----

// A stand-in for uv: runs the sidecar script with python3 and the stub
// painter, its network probe on a closed loopback port, and logs every
// argument line and every request line it was given.
class SidecarTest : public LocalTest {
 protected:
  // The base class comes first because it creates the folder that the programs are written to.
  // GTEST_SKIP in SetUp leaves the function and skips the test body, so no test runs with an empty
  // python_.
  void SetUp() override {
    LocalTest::SetUp();
    auto python = proc::LookPath("python3");
    if (!python) GTEST_SKIP() << "no python3 on this machine";
    python_ = *python;
  }
  // Writes a program at `name` in the test folder and returns its path.
  std::string program(std::string_view name, std::string_view body) {
    return testutil::WriteScript(base::Join(dir_, std::string(name)), body);
  }
  std::string standInUv() {
    // The loop drops uv's own arguments up to and including --script. From "run --offline --script
    // X serve --manifest M" it leaves X as the script and "serve --manifest M" as what is logged
    // and passed on. When serving, tee copies the requests to stdin.log on their way to Python,
    // which lets a test read what the provider sent.
    return program("uv", "while [ \"$1\" != \"--script\" ]; do shift; done; shift\nscript=\"$1\"; shift\n"
                         "echo \"$@\" >> " + base::Join(dir_, "uv.log") + "\n"
                         "echo \"$QVL_IMAGE_SIDECAR\" >> " + base::Join(dir_, "mark.log") + "\n"
                         "if [ \"$1\" = fetch ]; then exec " + python_ + " \"$script\" \"$@\" --stub; fi\n"
                         "tee -a " + base::Join(dir_, "stdin.log") + " | exec " + python_ +
                         " \"$script\" \"$@\" --stub --net-probe 127.0.0.1:9\n");
  }
  // A model whose manifest names one small file, present with its digest.
  LocalModel testModel(bool with_weights) {
    const std::string folder = base::Join(dir_, "test-model");
    const std::string bytes = "weights of the test model";
    if (with_weights) {
      EXPECT_TRUE(base::MkdirAll(folder + "/weights/w", 0700));
      EXPECT_TRUE(base::WriteFileAtomic(folder + "/weights/w/one.bin", bytes));
    }
    // The text lives in the fixture because LocalModel holds only a view of it. A second call
    // replaces the string and leaves an earlier model's view dangling, so one test uses one such
    // model. TearDown lets go of the providers before the member itself is destroyed.
    manifest_ = R"({"provider":"node-local/test","model":"test-model","title":"Test","licence":"MIT",)"
                R"("sources":{"s":{"base":"https://example.invalid/","licence":"MIT"}},)"
                R"("files":[{"path":"w/one.bin","source":"s","name":"one.bin","bytes":)" +
                std::to_string(bytes.size()) + R"(,"sha256":")" + base::Sha256Hex(bytes) + R"("}]})";
    // The two marks allow three cases: below 7000 MiB the model is refused, from there to 16000 it
    // runs in its reduced form, and above that in full. A card of 8188 MiB is reduced, one of
    // 24000 is not.
    return LocalModel{.ID = "node-local/test", .Folder = "test-model", .MinMiB = 7000, .FullMiB = 16000,
                      .NeedsCode = false, .AppleOnly = false, .Manifest = manifest_, .Deps = {}, .Detail = "linux only"};
  }
  // A card above the test model's full mark. uv is left empty, so a test has to put in its own
  // program before it can expect a sidecar to start.
  Machine linux() {
    Machine m;
    m.os = "linux";
    m.arch = "amd64";
    m.gpu = {.Kind = "nvidia", .Name = "Card", .MemoryMiB = 24000};
    m.tools = {{"uv", ""}, {"unshare", "/usr/bin/unshare"}};
    return m;
  }
  // A machine whose painter loads, fails every picture and waits to be
  // told to quit, with the idle time `idle`.
  Machine idlePainter(std::string_view idle) {
    Machine m = linux();
    // Takes the isolation prefix out of the command line, so the shell program is started directly
    // and the test does not depend on what the machine allows.
    m.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
    m.env["QVL_IMAGE_IDLE_SECONDS"] = std::string(idle);
    // The reply carries the id "p" because that is the id the provider gives its requests. The
    // loop ends on a quit request or when its input is closed.
    m.tools["uv"] = program("idle", "echo '{\"event\":\"ready\"}'\nwhile read line; do case \"$line\" in *generate*) "
                                    "echo '{\"event\":\"error\",\"id\":\"p\",\"kind\":\"failed\",\"message\":\"x\"}';; "
                                    "*quit*) exit 0;; esac; done\n");
    return m;
  }

  std::string python_;
  std::string manifest_;
};

TEST_F(SidecarTest, ServesPicturesFromTheRealSidecarWithoutANetwork) {
  Machine m = linux();
  // Between the test model's marks of 7000 and 16000, so the model is ready but reduced. That is
  // what puts the pixel tier 0.25M into the request checked below.
  m.gpu.MemoryMiB = 8188;
  m.tools["uv"] = standInUv();
  auto p = local(m, testModel(true));
  auto info = p->Info();
  ASSERT_TRUE(info.Ready) << info.Unready.value_or("") << ": " << info.Detail.value_or("");
  EXPECT_EQ(info.Prepare->State, "done");
  std::vector<std::pair<int64_t, int64_t>> steps;
  auto pic = p->Generate(Context::Background(), Ask{.Prompt = "a fox", .NegativePrompt = "", .Width = 1024,
                                                     .Height = 1024, .Seed = 99},
                         [&](int64_t s, int64_t of) { steps.emplace_back(s, of); });
  ASSERT_TRUE(pic) << pic.error().Message();
  EXPECT_EQ(pic->Seed, 99);
  EXPECT_EQ(pic->Width, 1024);
  auto head = ReadPNGHeader(pic->PNG);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Width, 1024u);
  // The stub painter reports 13 steps for a picture, each passed on through the callback, and the
  // last one says 13 of 13.
  ASSERT_EQ(steps.size(), 13u);
  EXPECT_EQ(steps.back(), std::make_pair(int64_t{13}, int64_t{13}));
  EXPECT_TRUE(p->Info().Warm);

  // The stub makes one size: an ask error, and the model stays warm.
  auto small = p->Generate(Context::Background(), Ask{.Prompt = "a fox", .NegativePrompt = "", .Width = 512, .Height = 512},
                           nullptr);
  ASSERT_FALSE(small);
  EXPECT_TRUE(Is(small.error(), ErrAsk));
  EXPECT_EQ(small.error().Message(), "this model makes 1024x1024 only");
  auto again = p->Generate(Context::Background(), Ask{.Prompt = "a cat", .NegativePrompt = "", .Width = 1024,
                                                       .Height = 1024},
                           nullptr);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->PNG, pic->PNG);
  const std::string args = *base::ReadFile(base::Join(dir_, "uv.log"));
  EXPECT_EQ(base::Split(base::TrimSpace(args), "\n").size(), 1u) << "one warm sidecar served all three: " << args;
  const std::string sent = *base::ReadFile(base::Join(dir_, "stdin.log"));
  EXPECT_NE(sent.find(R"("op":"generate","id":"p","prompt":"a fox","width":1024,"height":1024)"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("pixels":"0.25M")"), std::string::npos) << "a card below the full mark asks the small tier";
  EXPECT_NE(sent.find(R"("seed":99)"), std::string::npos);
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(base::Join(dir_, "mark.log"))), base::Join(dir_, "test-model"))
      << "every sidecar carries the mark of its folder";
  // The sidecar writes a picture to a file in the provider folder and the provider reads it back.
  // An empty match means that nothing stays behind, also from the ask that failed.
  auto left = base::Glob(base::Join(dir_, "test-model", "picture-*"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the picture files are removed";
  ASSERT_TRUE(p->Close());
  EXPECT_FALSE(p->Info().Warm);
}

TEST_F(SidecarTest, FetchRefusalIsKeptUntilTheNextPrepare) {
  Machine m = linux();
  m.tools["uv"] = standInUv();
  auto p = local(m, testModel(false));
  EXPECT_EQ(p->Info().Unready, "weights_missing");
  ASSERT_TRUE(p->Prepare(Context::Background()));
  ASSERT_TRUE(p->Prepare(Context::Background())) << "a second prepare while one runs returns at once";
  contract::ImageGenProvider info;
  // Polls for at most 600 times 20 ms, about 12 seconds. The download runs in the background, so
  // Prepare returning says nothing about its outcome. If the time runs out, the state is still
  // "running" and the expectations below fail.
  for (int i = 0; i < 600; ++i) {
    info = p->Info();
    if (info.Prepare && info.Prepare->State != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(info.Prepare->State, "failed");
  // The file is still absent, yet the refusal takes the place of weights_missing: the person
  // learns why the download failed instead of being asked to start it once more.
  EXPECT_EQ(info.Unready, "weights_refused");
  EXPECT_EQ(info.Detail, "w/one.bin: the source is not the pinned host");
  // One start for two Prepare calls: the second joined the running download instead of beginning
  // another into the same folder.
  EXPECT_EQ(base::Split(base::TrimSpace(*base::ReadFile(base::Join(dir_, "uv.log"))), "\n").size(), 1u);
}

TEST_F(SidecarTest, AStubbornSidecarIsKilledWithItsChildren) {
  Machine m = linux();
  m.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
  const std::string pidfile = base::Join(dir_, "child.pid");
  // Ignores the polite signals, and its sleeping child inherits that. Closing its input does not
  // end it either, since a failed read leads into another long sleep. Only a kill works, and it
  // must reach the child as well, whose process id is written down for the check below.
  m.tools["uv"] = program("stubborn", "trap '' TERM INT HUP\nsleep 600 &\necho $! > " + pidfile +
                                          "\necho 'not json'\necho '{\"kind\":\"no event\"}'\n"
                                          "echo '{\"event\":\"hello\",\"model\":\"x\",\"netIsolated\":false}'\n"
                                          "echo '{\"event\":\"ready\",\"verifyMs\":1,\"loadMs\":2}'\n"
                                          "while true; do read line || sleep 600; case \"$line\" in *generate*) "
                                          "echo '{\"event\":\"scale\",\"id\":\"p\",\"scale\":1,\"scales\":2}';; esac; done\n");
  auto p = local(m, testModel(true));
  auto cancel_after_scale = WithCancel(Context::Background());
  int scales = 0;
  auto pic = p->Generate(cancel_after_scale.first, Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64},
                         [&](int64_t, int64_t) {
                           ++scales;
                           // Cancels from inside the progress callback, while the picture is being
                           // made. The program sends one scale per request and no done, so
                           // Generate can return only because of the cancellation.
                           cancel_after_scale.second();
                         });
  ASSERT_FALSE(pic);
  EXPECT_TRUE(Is(pic.error(), ErrCanceled)) << pic.error().Message();
  EXPECT_EQ(scales, 1) << "junk lines did not disturb the protocol";
  const auto child = base::ParseInt(base::TrimSpace(*base::ReadFile(pidfile)));
  ASSERT_TRUE(child);
  // Gone, or a zombie waiting for init to reap it. A kill is delivered
  // when the process next runs: on a loaded machine it may still wait for
  // a core, runnable ("R"), and only then die. Left alive, it sleeps ("S").
  std::string state;
  EXPECT_TRUE(testutil::Eventually([&] {
    const auto stat = base::ReadFile("/proc/" + std::to_string(*child) + "/stat");
    if (!stat) return true;
    // The line reads like "123 (sleep) S 1 ...". The program name may itself contain brackets, so
    // the search is for the last closing one; two characters further on is the state letter. A
    // file that cannot be read counts as a process that is gone.
    const size_t paren = stat->rfind(')');
    state = paren == std::string::npos ? *stat : stat->substr(paren + 2, 1);
    return state == "Z";
  })) << "the sidecar's own child is gone too, not " << state;
}

TEST_F(SidecarTest, LoadingCancelledAndRefusalsPassedOn) {
  Machine m = linux();
  m.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
  const std::string starts = base::Join(dir_, "starts");
  // Says hello but not ready, so the model stays in loading until the cancel 300 ms later. The
  // starts file gains a line per run, which is how the test counts processes.
  m.tools["uv"] = program("slow", "echo start >> " + starts + "\necho '{\"event\":\"hello\",\"model\":\"x\"}'\nexec sleep 600\n");
  auto p = local(m, testModel(true));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread later([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto pic = p->Generate(ctx, Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64}, nullptr);
  ASSERT_FALSE(pic);
  EXPECT_TRUE(Is(pic.error(), ErrCanceled));
  EXPECT_FALSE(p->Info().Warm);

  // The provider looks uv up anew for each start, so changing the map is enough to give the next
  // job another program.
  m.tools["uv"] = program("open", "echo start >> " + starts +
                                      "\necho '{\"event\":\"hello\",\"model\":\"x\",\"netIsolated\":false}'\n"
                                      "echo '{\"event\":\"error\",\"kind\":\"network_open\",\"message\":\"the sidecar can "
                                      "reach the network; it serves only without one\"}'\n");
  auto refused = p->Generate(Context::Background(), Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64}, nullptr);
  ASSERT_FALSE(refused);
  // A refusal by the sidecar reaches the caller in its own words. The program that just exits has
  // said nothing, so the last case gets the general kCouldNotStart.
  EXPECT_EQ(refused.error().Message(), "the sidecar can reach the network; it serves only without one");
  EXPECT_EQ(base::Split(base::TrimSpace(*base::ReadFile(starts)), "\n").size(), 2u) << "the next job started anew";

  m.tools["uv"] = program("gone", "exit 1\n");
  auto gone = p->Generate(Context::Background(), Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64}, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), std::string(kCouldNotStart));
}


TEST_F(SidecarTest, APictureThatIsNoPNGOrALinkOutIsRefused) {
  Machine m = linux();
  m.env["QVL_IMAGE_ALLOW_NETWORK"] = "1";
  const std::string secret = base::Join(dir_, "secret.png");
  ASSERT_TRUE(base::WriteFileAtomic(secret, testing::TinyPNG()));
  // Builds a painter that takes the output path from the request with sed, runs `write` on it and
  // then claims success. The claim is the same in all three cases, so the outcome depends on the
  // file alone.
  auto fake = [&](std::string_view write) {
    return program("fake", "echo '{\"event\":\"ready\"}'\n"
                           "while read line; do out=$(echo \"$line\" | sed 's/.*\"out\":\"\\([^\"]*\\)\".*/\\1/')\n" +
                               std::string(write) +
                               "\necho '{\"event\":\"done\",\"id\":\"p\",\"seed\":1,\"width\":1,\"height\":1}'; done\n");
  };
  const Ask ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64};
  m.tools["uv"] = fake("printf 'GIF89a' > \"$out\"");
  auto p = local(m, testModel(true));
  auto gif = p->Generate(Context::Background(), ask, nullptr);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message(), std::string(kCouldNotMake));
  // Close is needed between the cases. The warm sidecar still runs the previous body, and only a
  // new start picks up the rewritten program. The provider can be used again after it.
  ASSERT_TRUE(p->Close());
  // The link leads to a valid PNG, so a refusal can only be due to the link. The last case
  // confirms it: the same bytes as an ordinary file are accepted.
  m.tools["uv"] = fake("rm -f \"$out\"; ln -s " + secret + " \"$out\"");
  auto linked = p->Generate(Context::Background(), ask, nullptr);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), std::string(kCouldNotMake));
  ASSERT_TRUE(p->Close());
  m.tools["uv"] = fake("cp " + secret + " \"$out\"");
  auto copied = p->Generate(Context::Background(), ask, nullptr);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->PNG, testing::TinyPNG());
}

TEST_F(SidecarTest, AWarmModelIsUnloadedAfterTheIdleTime) {
  Machine m = idlePainter(" 1 ");
  auto p = local(m, testModel(true));
  auto failed = p->Generate(Context::Background(), Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64},
                            nullptr);
  ASSERT_FALSE(failed);
  // The program's own message "x" does not reach the caller; a failure of the model is put into
  // the fixed sentence.
  EXPECT_EQ(failed.error().Message(), std::string(kCouldNotMake));
  EXPECT_TRUE(p->Info().Warm) << "a model error leaves the model warm";
  bool cold = false;
  // Waits up to 100 times 50 ms, five seconds, for an idle time of one. The blanks in " 1 " are
  // part of the test: the value is read with them trimmed.
  for (int i = 0; i < 100 && !cold; ++i) {
    std::this_thread::sleep_for(50ms);
    cold = !p->Info().Warm;
  }
  EXPECT_TRUE(cold) << "unloaded after one idle second";
}

// An idle time past what nanoseconds hold (some 292 years) is the longest
// wait, not a wrap into the past that unloads the model at once.
TEST_F(SidecarTest, AnIdleTimePastTheDurationRangeKeepsTheModelWarm) {
  // In nanoseconds this is 9.3e18, just above the 9.22e18 that a signed 64-bit count can hold.
  Machine m = idlePainter("9300000000");
  auto p = local(m, testModel(true));
  auto failed = p->Generate(Context::Background(), Ask{.Prompt = "p", .NegativePrompt = "", .Width = 64, .Height = 64},
                            nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(p->Info().Warm);
}

// The sidecar program on its own, with python3 and the stub painter.
class SidecarProgram : public SidecarTest {
 protected:
  struct Ran {
    int exit = -1;
    std::vector<SidecarEvent> events;
    std::string err;
  };
  // Writes the script, a manifest of `files` (path, bytes, digest) and runs
  // the mode with `extra` arguments and `input` on standard input.
  Ran run(std::string mode, const std::string& manifest, std::vector<std::string> extra, std::string input = "") {
    const std::string script = base::Join(dir_, "sidecar.py");
    EXPECT_TRUE(base::WriteFileAtomic(script, std::string(SidecarScript())));
    EXPECT_TRUE(base::WriteFileAtomic(base::Join(dir_, "weights.json"), manifest));
    std::vector<std::string> argv = {python_, script, std::move(mode), "--manifest", base::Join(dir_, "weights.json"),
                                     "--weights", base::Join(dir_, "weights")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto out = proc::Run(Context::Background(), proc::Command{.argv = argv, .stdin_data = std::move(input),
                                                              .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out);
    Ran r;
    if (!out) return r;
    r.exit = out->exit_code;
    r.err = out->err;
    for (const std::string& line : base::Split(out->out, "\n")) {
      // Lines that do not decode as an event are dropped, so other output on the same stream does
      // not shift the indexes the tests use.
      if (auto ev = DecodeSidecarEvent(line)) r.events.push_back(*ev);
    }
    return r;
  }
  // The text is joined without escaping, so the path must not contain quotes or backslashes.
  static std::string manifestOf(const std::string& path, int64_t bytes, const std::string& digest) {
    return R"({"model":"m","files":[{"path":")" + path + R"(","source":"s","name":"n","bytes":)" +
           std::to_string(bytes) + R"(,"sha256":")" + digest + R"("}]})";
  }
};

TEST_F(SidecarProgram, RefusesBadManifestsAndWrongWeights) {
  const std::string digest = base::Sha256Hex("abc");
  // Three ways out of the weights folder: a climb at the start, an absolute path, and one hidden
  // in the middle, where "x/../../y" goes down one level and up two. Each is refused with exit
  // status 3 and a single event.
  for (const std::string& bad : {std::string("../up.bin"), std::string("/abs.bin"), std::string("x/../../y")}) {
    auto r = run("fetch", manifestOf(bad, 3, digest), {});
    EXPECT_EQ(r.exit, 3) << bad;
    ASSERT_EQ(r.events.size(), 1u) << bad << r.err;
    EXPECT_EQ(r.events[0].Kind, "weights_refused");
    EXPECT_EQ(r.events[0].Message, "the manifest names a path outside the weights folder: " + bad);
  }
  auto unpinned = run("fetch", manifestOf("w.bin", 3, "abc"), {});
  EXPECT_EQ(unpinned.exit, 3);
  EXPECT_EQ(unpinned.events.at(0).Message, "w.bin: the pinned hash is not a sha256");

  ASSERT_TRUE(base::MkdirAll(base::Join(dir_, "weights"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "weights", "w.bin"), "ab"));
  const std::vector<std::string> serve = {"--stub", "--net-probe", "127.0.0.1:9"};
  auto shorter = run("serve", manifestOf("w.bin", 3, std::string(64, '0')), serve);
  EXPECT_EQ(shorter.exit, 3);
  ASSERT_EQ(shorter.events.size(), 2u) << shorter.err;
  EXPECT_EQ(shorter.events[0].Event, "hello");
  EXPECT_TRUE(shorter.events[0].NetIsolated);
  EXPECT_EQ(shorter.events[1].Kind, "weights_refused");
  EXPECT_EQ(shorter.events[1].Message, "w.bin: 2 bytes, the pinned size is 3") << "the size is checked before any digest";
  auto missing = run("serve", manifestOf("other.bin", 3, digest), serve);
  EXPECT_EQ(missing.events.at(1).Kind, "weights_missing");
  EXPECT_EQ(missing.events.at(1).Message, "other.bin is not downloaded");
  // Three bytes like the pinned content, so the size check passes and the digest has to find the
  // difference.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "weights", "w.bin"), "abd"));
  auto wrong = run("serve", manifestOf("w.bin", 3, digest), serve);
  EXPECT_EQ(wrong.events.at(1).Message, "w.bin: sha256 " + base::Sha256Hex("abd") + " is not the pinned " + digest);
}

TEST_F(SidecarProgram, ServesOneRequestAfterAnotherWhateverFails) {
  ASSERT_TRUE(base::MkdirAll(base::Join(dir_, "weights"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "weights", "w.bin"), "abc"));
  const std::string out = base::Join(dir_, "out.png");
  // The word is answered with error/failed and the empty line with nothing. Then 512x512 gives
  // error/ask, the unknown op error/failed, and the request with seed 5 a picture. The generate
  // after quit gets no answer, which shows that quit ends the loop at once.
  const std::string input = "word\n\n"
                            R"({"op":"generate","id":"a","prompt":"p","width":512,"height":512,"out":")" + out + "\"}\n" +
                            R"({"op":"dance","id":"b"})" "\n" +
                            R"({"op":"generate","id":"c","prompt":"p","width":1024,"height":1024,"seed":5,"out":")" +
                            out + "\"}\n" + R"({"op":"quit"})" "\n" + R"({"op":"generate"})" "\n";
  auto r = run("serve", manifestOf("w.bin", 3, base::Sha256Hex("abc")), {"--stub", "--net-probe", "127.0.0.1:9"}, input);
  EXPECT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> seen;
  for (const auto& ev : r.events) {
    if (ev.Event != "scale") seen.push_back(ev.Event + (ev.Kind.empty() ? "" : "/" + ev.Kind));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "ready", "error/failed", "error/ask", "error/failed", "done"}));
  // Fixed indexes work here because the stub's scale events come with the one picture that
  // succeeds, after all the errors.
  EXPECT_EQ(r.events[2].Message, "a line that is not JSON");
  EXPECT_EQ(r.events[3].Message, "this model makes 1024x1024 only");
  EXPECT_EQ(r.events[4].Message, "unknown op 'dance'");
  const SidecarEvent& done = r.events.back();
  EXPECT_EQ(done.Seed, 5);
  EXPECT_EQ(done.Width, 1024);
  auto png = base::ReadFile(out);
  ASSERT_TRUE(png);
  auto head = ReadPNGHeader(*png);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Width, 1024u);
  // The colour is the start of the digest of prompt|negative|seed.
  EXPECT_FALSE(base::Exists(out + ".part"));
}

TEST_F(SidecarProgram, AReachableNetworkIsRefused) {
  ASSERT_TRUE(base::MkdirAll(base::Join(dir_, "weights"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, "weights", "w.bin"), "abc"));
  // Port 0 lets the system pick a free one. The listener has to stay open through both runs, as it
  // is the network that the probe manages to reach.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string probe = "127.0.0.1:" + std::to_string(ln->Port());
  const std::string manifest = manifestOf("w.bin", 3, base::Sha256Hex("abc"));
  auto r = run("serve", manifest, {"--stub", "--net-probe", probe});
  EXPECT_EQ(r.exit, 3);
  ASSERT_EQ(r.events.size(), 2u) << r.err;
  EXPECT_FALSE(r.events[0].NetIsolated);
  EXPECT_EQ(r.events[1].Kind, "network_open");
  EXPECT_EQ(r.events[1].Message, "the sidecar can reach the network; it serves only without one");
  // The same probe still succeeds, but the flag turns the refusal off. Quit produces no event of
  // its own, so ready is the last one.
  auto allowed = run("serve", manifest, {"--stub", "--net-probe", probe, "--allow-network"}, R"({"op":"quit"})");
  EXPECT_EQ(allowed.exit, 0);
  EXPECT_EQ(allowed.events.back().Event, "ready");
}

// The download: resumed from a partial file, refused when the host does
// not resume, started anew over a partial file that is too large, skipped
// for a file already whole, refused for a wrong digest or another host;
// checked in Python against a host on the loopback address.
TEST_F(SidecarProgram, FetchResumesAndRefuses) {
  // The Python check gets the path of the script and the test folder to work in. Its exit status
  // is the verdict, and its output is shown when a case fails.
  const std::string script = base::Join(dir_, "sidecar.py");
  ASSERT_TRUE(base::WriteFileAtomic(script, std::string(SidecarScript())));
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {python_, base::BuiltPath("QVL_SOURCE_DIR") + "/sidecar/fetch_check.py", script, dir_},
                                     .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
}

}  // namespace
}  // namespace qvl::features::image_gen
