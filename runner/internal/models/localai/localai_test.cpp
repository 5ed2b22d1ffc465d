/*
 * Checks how the machine's memory and accelerator become a weights budget, how that budget picks a
 * class of models, and how the result is reported as text and JSON. Hardware probes get a fake
 * program runner and a fake environment, so a test scripts what each command prints, while the
 * server tests talk to a recording HTTP server on loopback. Some values still come from the real
 * host: RAM in the "linux" cases, and the core count and platform name in the command-line tests.
 * The last tests cover the relay's permission table and replay the fuzz corpus.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/hardware.hpp"
#include "runner/internal/models/localai/llmproxy.hpp"
#include "runner/internal/models/localai/report.hpp"

// Declared at global scope with C linkage, as libFuzzer's entry point must be, so the corpus
// replay at the end can call the function by its usual name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::localai {
namespace {

// A runner that answers from a table of "program args..." and records what
// it was asked.
struct FakeRunner {
  // Keyed by the program and its arguments joined with single spaces, without quoting; the value
  // is the output and whether the run succeeded.
  std::map<std::string, std::pair<std::string, bool>> answers;
  // Commands in the order they were run, those without an answer included. It is not cleared
  // between runs, so counts are only meaningful on a fresh object.
  std::vector<std::string> asked;
  // The returned function captures `this`, so the FakeRunner must outlive it, and answers changed
  // later are seen by the next call. A command that is not in the table yields empty output and
  // false, the same pair ExecRunner gives for a program that does not exist.
  Runner fn() {
    return [this](const std::string& p, const std::vector<std::string>& args) -> std::pair<std::string, bool> {
      std::string key = p;
      for (const auto& a : args) key += " " + a;
      asked.push_back(key);
      auto it = answers.find(key);
      return it == answers.end() ? std::pair<std::string, bool>{"", false} : it->second;
    };
  }
};

// Must match the probe's command line character for character: a changed flag or order becomes a
// missing answer, and the probe then looks like an absent program.
const std::string kNvidia = "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits";
const std::string kLspci = "sh -c lspci | grep -iE 'vga|3d controller'";

// Holds its own copy of the map, so a temporary can be passed in. An unset variable gives nullopt,
// which is distinct from one set to an empty string.
Getenv Env(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The 8 GB Mac cases also use this 36 GB accelerator and still expect "8 GB unified memory", so on
// a Mac the budget must follow the RAM argument and not the accelerator's own figure.
Accel Apple() { return {"apple", "Apple M3 Max", 36, "metal", "system_profiler"}; }

TEST(Budget, WorkedValues) {
  struct Case {
    const char* name;
    double ram;
    Accel accel;
    const char* load;
    int wired;
    double budget;
    std::string reason;
  };
  const Accel none{"none", "CPU only", 0, "cpu", "none"};
  // On the 36 GB Mac, balanced keeps back 16.2 GB and leaves 19.8; max stops at 75 percent, 27; a
  // wired limit of 12288 MB lowers that to 12288 / 1024 = 12. On the 8 GB Mac under max, 8 - 2 and
  // 75 percent both give 6, and the reason must then name the reserve, not the cap. The 1 GB card
  // would come to -0.5 and is held at 0. With unknown VRAM and 6 GB of RAM the result is 2.4,
  // below the 4 GB cap.
  const Case cases[] = {
      {"36 GB Mac balanced", 36, Apple(), "balanced", 0, 19.8,
       "36 GB unified memory minus 16.2 GB for the system, load balanced (default Metal limit, about 75 percent of "
       "memory)"},
      {"36 GB Mac max", 36, Apple(), "max", 0, 27,
       "36 GB unified memory, capped by the default Metal limit, about 75 percent of memory, load max"},
      {"36 GB Mac max wired 12288", 36, Apple(), "max", 12288, 12,
       "36 GB unified memory, capped by the iogpu.wired_limit_mb=12288, load max"},
      {"8 GB Mac balanced", 8, Apple(), "balanced", 0, 2,
       "8 GB unified memory minus 6 GB for the system, load balanced (default Metal limit, about 75 percent of "
       "memory)"},
      {"8 GB Mac max", 8, Apple(), "max", 0, 6,
       "8 GB unified memory minus 2 GB for the system, load max (default Metal limit, about 75 percent of memory)"},
      {"24 GB card", 64, {"nvidia", "RTX 4090", 24, "cuda", "nvidia-smi"}, "balanced", 0, 22.5,
       "24 GB VRAM (RTX 4090) minus 1.5 GB headroom, load balanced"},
      {"1 GB card", 64, {"amd", "tiny", 1, "rocm", "rocm-smi"}, "balanced", 0, 0,
       "1 GB VRAM (tiny) minus 1.5 GB headroom, load balanced"},
      {"32 GB no accelerator", 32, none, "balanced", 0, 4,
       "CPU only: no accelerator found, so the weights budget is capped at 4 GB, load balanced"},
      {"8 GB no accelerator max", 8, none, "max", 0, 4.8 > 4 ? 4 : 4.8,
       "CPU only: no accelerator found, so the weights budget is capped at 4 GB, load max"},
      {"lspci nvidia", 6, {"nvidia", "GA102", 0, "cuda", "lspci"}, "balanced", 0, 2.4,
       "GA102: VRAM unknown (lspci cannot measure it), so the weights budget is capped at 4 GB, load balanced"},
  };
  for (const Case& c : cases) {
    auto [budget, reason] = BudgetFor(c.ram, c.accel, c.load, c.wired);
    // Tolerates the last few bits of rounding, since values such as 19.8 and 2.4 have no exact
    // binary form.
    EXPECT_DOUBLE_EQ(budget, c.budget) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(Parsers, AcceleratorPrograms) {
  // Two of the seven lines survive. The others are dropped for having no comma, zero memory,
  // memory that is not a number, no name, or a third field. Memory arrives in MiB, so 24576 / 1024
  // gives 24.
  auto cards = ParseNvidiaSmi("NVIDIA A, 8192\nbad line\nNVIDIA B, 24576\nX, 0\nY, z\n, 100\nA, B, 3\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].Name, "NVIDIA B");
  EXPECT_EQ(cards[1].MemoryGb, 24);

  // 25753026560 bytes is about 23.98 GiB and must be rounded to 24. The name comes from "Card
  // Model" because this card has no "Card Series", and the card reporting zero bytes is left out.
  auto rocm = ParseRocmSmi(R"j({"card0":{"Card Model":"0x744c","VRAM Total Memory (B)":"25753026560"},
                              "card1":{"VRAM Total Memory (B)":"0"}})j");
  ASSERT_EQ(rocm.size(), 1u);
  EXPECT_EQ(rocm[0].Name, "0x744c");
  EXPECT_EQ(rocm[0].MemoryGb, 24);
  EXPECT_TRUE(ParseRocmSmi(R"j({"card0":{"VRAM Total Memory (B)":5}})j").empty()) << "values are strings";
  EXPECT_TRUE(ParseRocmSmi("not json").empty());

  // PowerShell's ConvertTo-Json writes a single adapter as a bare object and several as an array,
  // so the parser has to take both shapes.
  auto one = ParseWindowsControllers(R"({"Name":"NVIDIA GeForce RTX 3060","AdapterRAM":1})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Kind, "nvidia");
  auto many = ParseWindowsControllers(R"([{"Name":"Microsoft Basic Display Adapter"},{"Name":" Intel UHD "},
                                         {"Name":"AMD Radeon 780M"}])");
  // The Microsoft fallback adapter is not counted, which moves the Intel one to the front, and the
  // spaces around its name are trimmed.
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].Kind, "intel");
  EXPECT_EQ(many[0].Name, "Intel UHD");
  EXPECT_EQ(many[1].API, "rocm");

  EXPECT_EQ(ParseAppleChip("Hardware:\n      Chip: Apple M3 Max\n      Memory: 36 GB\n"), "Apple M3 Max");
  EXPECT_EQ(ParseAppleChip("Processor Name: Intel"), "");
  // The fields are named in the system's language.
  EXPECT_EQ(ParseAppleChip("Hardware-Übersicht:\n      Modellname: MacBook Pro\n      Chip: Apple M2\n"), "Apple M2");
  // Here the label is "Puce" and a space stands before the colon, so neither the word "Chip" nor
  // the exact separator can be relied on.
  EXPECT_EQ(ParseAppleChip("Aperçu du matériel :\n      Nom du modèle : MacBook Pro\n      Puce : Apple M3 Pro\n"
                           "      Mémoire : 18 Go\n"),
            "Apple M3 Pro");
  // The model name line comes first and also has a value, "Mac mini", which must not be taken for
  // the chip.
  EXPECT_EQ(ParseAppleChip("      モデル名: Mac mini\n      チップ: Apple M4\n"), "Apple M4");
  EXPECT_EQ(ParseWiredLimitMb("iogpu.wired_limit_mb: 12288\n"), 12288);
  EXPECT_EQ(ParseWiredLimitMb("iogpu.wired_limit_mb: 0\n"), 0);
  // Unreadable output gives 0, the same as a limit of 0, so in both cases the budget falls back to
  // the default Metal limit.
  EXPECT_EQ(ParseWiredLimitMb("unknown oid"), 0);
  EXPECT_TRUE(IsVirtualDisplay("Red Hat, Inc. Virtio GPU"));
  EXPECT_FALSE(IsVirtualDisplay("NVIDIA Corporation GA102"));
}

TEST(Hardware, LoadMode) {
  // The environment value is trimmed and its case ignored, and an unknown word falls back to
  // balanced. The --load flag is stricter and rejects "MAX".
  EXPECT_EQ(ReadLoad(Env({{"QVL_LOAD", "  MAX "}})), "max");
  EXPECT_EQ(ReadLoad(Env({{"QVL_LOAD", "fast"}})), "balanced");
  EXPECT_EQ(ReadLoad(Env({})), "balanced");
}

TEST(Hardware, ProbesInOrder) {
  FakeRunner linux_box;
  // nvidia-smi succeeds here but lists a card with no memory, so the search must go on to the
  // later probes.
  linux_box.answers[kNvidia] = {"NVIDIA A, 0\n", true};
  linux_box.answers[kLspci] = {"00:02.0 VGA compatible controller: Red Hat, Inc. Virtio GPU (rev 01)\n", true};
  auto hw = ReadHardware("linux", linux_box.fn(), Env({}));
  EXPECT_EQ(hw.Accel.Kind, "none");
  // A virtual display does not count as an accelerator, but its name is kept so the reader can see
  // what was found.
  EXPECT_EQ(hw.Accel.Name, "CPU only (virtual display: Red Hat, Inc. Virtio GPU (rev 01))");
  EXPECT_TRUE(hw.Reason.starts_with("CPU only: no accelerator found")) << hw.Reason;
  EXPECT_GT(hw.RAMGb, 0) << "read from /proc/meminfo";
  EXPECT_EQ(linux_box.asked.size(), 4u) << "nvidia-smi, the WSL one, rocm-smi, lspci";

  FakeRunner nvidia_lspci;
  nvidia_lspci.answers[kLspci] = {"01:00.0 VGA compatible controller: NVIDIA Corporation GA102\n", true};
  hw = ReadHardware("linux", nvidia_lspci.fn(), Env({}));
  EXPECT_EQ(hw.Accel.Kind, "nvidia");
  EXPECT_EQ(hw.Accel.MemoryGb, 0);
  // Only an upper bound can be checked: RAM is the real host's, and a small host would get less
  // than the 4 GB cap.
  EXPECT_LE(hw.BudgetGb, 4);
  EXPECT_NE(hw.Reason.find("lspci cannot measure it"), std::string::npos);

  FakeRunner wsl;
  // Only the second probe answers, so the source shows that the WSL path is tried after plain
  // nvidia-smi fails.
  wsl.answers["/usr/lib/wsl/lib/nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits"] = {
      "NVIDIA RTX, 16384\n", true};
  EXPECT_EQ(ReadHardware("linux", wsl.fn(), Env({})).Accel.Source, "nvidia-smi (WSL)");

  FakeRunner mac;
  // 38654705664 / 1024^3 is exactly 36.
  mac.answers["sysctl -n hw.memsize"] = {"38654705664\n", true};
  mac.answers["system_profiler SPHardwareDataType"] = {"      Chip: Apple M3 Max\n", true};
  mac.answers["sysctl iogpu.wired_limit_mb"] = {"iogpu.wired_limit_mb: 0\n", true};
  hw = ReadHardware("darwin", mac.fn(), Env({{"QVL_LOAD", "max"}}));
  EXPECT_EQ(hw.RAMGb, 36);
  EXPECT_EQ(hw.Accel.Kind, "apple");
  EXPECT_EQ(hw.Accel.MemoryGb, 36);
  // 75 percent of 36 GB: a wired limit of 0 leaves the default Metal limit in force.
  EXPECT_EQ(hw.BudgetGb, 27);
  EXPECT_EQ(mac.asked.size(), 3u) << "no other probe runs on darwin";

  FakeRunner intel_mac;
  intel_mac.answers["system_profiler SPHardwareDataType"] = {"  Processor Name: Intel Core i9\n", true};
  hw = ReadHardware("darwin", intel_mac.fn(), Env({}));
  EXPECT_EQ(hw.Accel.Kind, "none");
  EXPECT_EQ(hw.Accel.Name, "CPU only");
  EXPECT_EQ(hw.Accel.Source, "system_profiler");
  // The memory command has no answer here, and a failed probe shows as 0 RAM and a 0 budget, not
  // as an error.
  EXPECT_EQ(hw.RAMGb, 0);
  EXPECT_EQ(hw.BudgetGb, 0);
}

TEST(Hardware, WindowsAndRocmProbes) {
  const std::string ram = "powershell -NoProfile -Command (Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory";
  const std::string controllers =
      "powershell -NoProfile -Command Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM | "
      "ConvertTo-Json -Compress";
  FakeRunner win;
  // Windows ends the line with a carriage return as well, which must not spoil the number:
  // 34359738368 / 1024^3 is 32.
  win.answers[ram] = {"34359738368\r\n", true};
  // The integrated adapter is listed first, yet the NVIDIA one must be chosen.
  win.answers[controllers] = {R"([{"Name":"Intel(R) UHD Graphics"},{"Name":"NVIDIA GeForce RTX 4060"}])", true};
  Hardware hw = ReadHardware("windows", win.fn(), Env({}));
  EXPECT_EQ(hw.RAMGb, 32);
  EXPECT_EQ(hw.Accel.Kind, "nvidia");
  EXPECT_EQ(hw.Accel.Name, "NVIDIA GeForce RTX 4060");
  EXPECT_EQ(hw.Accel.Source, "Win32_VideoController");
  // The adapter list gives no memory figure, so despite 32 GB of RAM the budget stays at the 4 GB
  // cap for unknown VRAM.
  EXPECT_EQ(hw.BudgetGb, 4);
  // No lspci on Windows, and no WSL path either.
  for (const auto& a : win.asked) {
    EXPECT_EQ(a.find("lspci"), std::string::npos) << a;
    EXPECT_EQ(a.find("/usr/lib/wsl"), std::string::npos) << a;
  }
  // Only an integrated adapter: the first entry.
  win.answers[controllers] = {R"({"Name":"Intel(R) UHD Graphics"})", true};
  EXPECT_EQ(ReadHardware("windows", win.fn(), Env({})).Accel.Kind, "intel");

  FakeRunner amd;
  amd.answers["rocm-smi --showproductname --showmeminfo vram --json"] = {
      R"j({"card0":{"Card Series":"Radeon RX 7900 XTX","VRAM Total Memory (B)":"25753026560"}})j", true};
  hw = ReadHardware("linux", amd.fn(), Env({{"QVL_LOAD", "max"}}));
  EXPECT_EQ(hw.Accel.Kind, "amd");
  EXPECT_EQ(hw.Accel.Source, "rocm-smi");
  // Load max leaves 0.5 GB of headroom on a card, where balanced leaves 1.5: 24 - 0.5 = 23.5.
  EXPECT_EQ(hw.BudgetGb, 23.5);
  EXPECT_EQ(hw.Reason, "24 GB VRAM (Radeon RX 7900 XTX) minus 0.5 GB headroom, load max");
}

// A program that exits with an error keeps its output, while a missing or timed-out one returns
// none. The last case makes this test last about as long as the time limit; its `exec` replaces
// the shell, so the kill hits the sleep itself.
TEST(ExecRunner, MissingAndFailingPrograms) {
  EXPECT_EQ(ExecRunner("qvl-no-such-program", {}), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(ExecRunner("sh", {"-c", "echo out; exit 3"}), (std::pair<std::string, bool>{"out\n", false}));
  EXPECT_EQ(ExecRunner("echo", {"a b"}), (std::pair<std::string, bool>{"a b\n", true}));
  // A program that outlives the 4 s limit is killed: no output, not ok.
  EXPECT_EQ(ExecRunner("sh", {"-c", "echo early; exec sleep 60"}), (std::pair<std::string, bool>{"", false}));
}

TEST(Classes, TableAndChoice) {
  const auto classes = Classes();
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes.back().ID, "local-s");
  EXPECT_EQ(classes[1].Heavy.Tag, "quorvel-code:latest");
  EXPECT_EQ(classes[1].Heavy.BuiltFrom, "ornith:9b");
  EXPECT_EQ(classes[1].Light.WeightsGb, 6.6);
  // The lower bound is inclusive: 19 gets local-xl and 18.9 already drops to local-l. A zero or
  // negative budget still gets the last class, so a caller always has a suggestion.
  for (auto [budget, id] : std::vector<std::pair<double, std::string>>{
           {19, "local-xl"}, {18.9, "local-l"}, {13, "local-l"}, {8.8, "local-m"}, {5.9, "local-s"}, {0, "local-s"},
           {-1, "local-s"}}) {
    EXPECT_EQ(ClassFor(budget).ID, id) << budget;
  }
}

TEST(Classes, PresentAndInstall) {
  // A missing tag means ":latest", whichever side lacks it. Beyond that the tag must match, so
  // "granite4" does not stand for "granite4:tiny-h".
  EXPECT_TRUE(Present({"granite4:tiny-h:latest"}, "granite4:tiny-h"));
  EXPECT_TRUE(Present({"quorvel-code"}, "quorvel-code:latest"));
  EXPECT_FALSE(Present({"granite4"}, "granite4:tiny-h"));
  EXPECT_EQ(InstallCommand({"granite4:tiny-h", 4.2, "", false, ""}), "ollama pull granite4:tiny-h");
  // A model built from another needs its base pulled first; the && keeps the create step from
  // running when the pull fails.
  EXPECT_EQ(InstallCommand({"quorvel-code:latest", 5.6, "ornith:9b", false, ""}),
            "ollama pull ornith:9b && ollama create quorvel-code -f src/packages/harness/models/quorvel-code.Modelfile");

  Hardware mac16;
  mac16.BudgetGb = 8.8;
  mac16.Load = "balanced";
  mac16.Reason = "why";
  auto s = Suggest(mac16, {});
  EXPECT_EQ(s.Class, "local-m");
  EXPECT_FALSE(s.Heavy.Present);
  EXPECT_EQ(s.Heavy.Install, InstallCommand(s.Heavy));
  EXPECT_EQ(s.Light.Install, "ollama pull granite4:tiny-h");
  // With the model present the install command is empty, and the JSON below then leaves the key
  // out.
  s = Suggest(mac16, {"granite4:tiny-h:latest"});
  EXPECT_TRUE(s.Light.Present);
  EXPECT_TRUE(s.Light.Install.empty());
  EXPECT_EQ(base::Marshal(ToJSON(s.Light)), R"({"tag":"granite4:tiny-h","weightsGb":4.2,"present":true})");
}

TEST(LocalTags, AsksTheServerAndReportsIt) {
  // An Ollama server on loopback.
  const std::string models = R"({"models":[{"name":"granite4:tiny-h:latest","size":1},{"name":"qwen3.5:9b"}]})";
  testutil::RecordingServer ollama;
  ollama.Answer(200, models);
  const std::string base = ollama.URL("");
  // Spaces, the trailing slash and the /v1 suffix are removed before the path is added; otherwise
  // the request would go to /v1/api/tags. The recorded paths also show that one call makes a
  // single request.
  auto tags = LocalTags(" " + base + "/v1/ ");
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"granite4:tiny-h:latest", "qwen3.5:9b"}));
  std::vector<std::string> paths;
  for (const auto& asked : ollama.Requests()) paths.push_back(asked.path);
  EXPECT_EQ(paths, std::vector<std::string>{"/api/tags"});

  ModelsReport r = Report("", base + "/v1/");
  // The report holds the cleaned address, not the one passed in.
  EXPECT_EQ(r.Server, base);
  EXPECT_EQ(r.Models.size(), 2u);
  EXPECT_TRUE(r.ServerError.empty());

  // The body is still a valid list, so the status alone must cause the failure.
  ollama.Answer(500, models);
  auto refused = LocalTags(base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), base + " answered HTTP 500");
  // A 200 answer of the wrong shape is an error, not an empty list.
  ollama.Answer(200, R"({"models":"none"})");
  EXPECT_FALSE(LocalTags(base));
  EXPECT_EQ(ServerAddress(""), "http://127.0.0.1:11434");
}

using testutil::Ran;

// Runs the command inside the test process and returns its exit code with both output streams.
Ran Cli(std::vector<std::string> args) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return RunModelsCLI(args, out, err); });
}

TEST(Cli, Usage) {
  const std::string usage =
      "qvl machine models [--load max] [--base http://host:11434] [--json]\n"
      "  what this machine is, how much it can carry and which local models it should\n"
      "  run\n";
  // Arguments are read left to right and -h ends the reading, so the bad ones after it are never
  // reported. In the first case below, "stray" comes before -h and is refused.
  EXPECT_EQ(Cli({"-h", "whatever", "--load=x"}).out, usage);
  EXPECT_EQ(Cli({"--json", "--help"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"stray", "-h"}, "unknown flag \"stray\"\n"},
      {{"--load=max"}, "unknown flag \"--load=max\"\n"},
      {{"--load", "fast"}, "--load must be balanced or max\n"},
      {{"--load", "MAX"}, "--load must be balanced or max\n"},
  };
  for (const Case& c : cases) {
    const Ran r = Cli(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Cli, NoServerIsNoFailure) {
  // Relies on nothing listening on port 9 of loopback, so that the connection fails.
  const Ran json = Cli({"--base", "http://127.0.0.1:9", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_TRUE((*doc)["models"].is_array());
  EXPECT_EQ((*doc)["models"].size(), 0u);
  EXPECT_FALSE(doc->contains("server"));
  EXPECT_FALSE((*doc)["serverError"].as_string().empty());
  // Without a model list the suggested models count as absent, so the install command is still
  // offered.
  EXPECT_FALSE((*doc)["suggest"]["heavy"]["present"].as_bool());
  EXPECT_FALSE((*doc)["suggest"]["heavy"]["install"].as_string().empty());
  EXPECT_GT((*doc)["hardware"]["cpuCores"].as_int(), 0);

  // A --load at the end with no value is accepted and does not fail the command.
  const Ran text = Cli({"--base", "http://127.0.0.1:9", "--load"});
  ASSERT_EQ(text.code, 0);
  // The platform is that of the host running the test, so this line needs Linux.
  EXPECT_TRUE(text.out.starts_with("machine    linux, ")) << text.out;
  EXPECT_NE(text.out.find("\nserver     no local model server answered: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("NOT on this machine\n           fix: ollama pull "), std::string::npos) << text.out;
}

TEST(Report, TextLines) {
  ModelsReport r;
  r.Hardware = {"darwin", 12, 36, Apple(), "balanced", 19.8, "the reason", 0};
  Hardware h = r.Hardware;
  // Only the heavy model is listed as installed, so the light one gets the "NOT on this machine"
  // text and a fix line. The 19.8 GB budget is above 19, hence local-xl.
  r.Suggest = Suggest(h, {"qwen3-coder:30b-a3b-q4_K_M"});
  r.Server = "http://127.0.0.1:11434";
  r.Models = {"qwen3-coder:30b-a3b-q4_K_M"};
  const std::vector<std::string> want = {
      "machine    darwin, 12 cores, 36 GB RAM, Apple M3 Max, 36 GB unified memory, metal",
      "budget     19.8 GB of weights, load balanced",
      "           the reason",
      "class      local-xl",
      "           " + Classes()[0].Note,
      "  heavy    qwen3-coder:30b-a3b-q4_K_M       19 GB  ready",
      "  light    qwen3.5:9b                      6.6 GB  NOT on this machine",
      "           fix: ollama pull qwen3.5:9b",
      "server     http://127.0.0.1:11434, 1 models",
  };
  EXPECT_EQ(TextLines(r), want);
  r.Hardware.Accel = {"nvidia", "GA102", 0, "cuda", "lspci"};
  EXPECT_EQ(TextLines(r)[0], "machine    darwin, 12 cores, 36 GB RAM, GA102, memory unknown (lspci)");
  r.Hardware.Accel = {"none", "CPU only", 0, "cpu", "none"};
  EXPECT_EQ(TextLines(r)[0], "machine    darwin, 12 cores, 36 GB RAM, no accelerator");

  // The accelerator's name and the server's failure are other programs'
  // words: their controls are shown, never sent to the terminal.
  r.Hardware.Accel = {"nvidia", "GA102\x1b]0;owned\x07", 0, "cuda", "lspci\r"};
  r.Hardware.Reason = "GA102\x1b[2J: VRAM unknown";
  // The bytes C2 9B are the UTF-8 form of the one-character control sequence introducer. The
  // literal is split because the "1A" that follows would otherwise be read as part of the hex
  // escape.
  r.ServerError = "bad answer \xc2\x9b" "1A";
  const std::vector<std::string> shown = TextLines(r);
  EXPECT_EQ(shown[0], "machine    darwin, 12 cores, 36 GB RAM, GA102\\e]0;owned\\x07, memory unknown (lspci\\r)");
  EXPECT_EQ(shown[2], "           GA102\\e[2J: VRAM unknown");
  // A server error replaces the address line, although the address is still set in the report.
  EXPECT_EQ(shown.back(), "server     no local model server answered: bad answer \\x9b1A");
}

// Another machine asks this one's models, reads what it has and may start
// a download, as it may through /local-ai; every other change, and every
// route not named, stays here.
TEST(LocalLlmDoor, ARelayedRequestDoesOnlyWhatIsNamed) {
  // The list is one of permissions, so an unknown path is refused. Method and path must both match
  // exactly: PUT /api/chat, /api/chat/x and the doubled slash in /api//pull all fail.
  struct Case {
    std::string method, rest;
    bool may;
  } cases[] = {
      {"POST", "/api/chat", true},           {"POST", "/api/generate", true},
      {"POST", "/api/embed", true},          {"POST", "/api/embeddings", true},
      {"POST", "/v1/chat/completions", true}, {"POST", "/v1/completions", true},
      {"POST", "/v1/embeddings", true},      {"POST", "/api/show", true},
      {"GET", "/api/tags", true},            {"GET", "/api/ps", true},
      {"GET", "/api/version", true},         {"GET", "/v1/models", true},
      {"GET", "/pulls", true},               {"GET", "/runtime", true},
      {"POST", "/api/pull", true},           {"POST", "/pulls", true},
      {"POST", "/api/unknown", false},
      {"POST", "/api/blobs/sha256:abc", false}, {"POST", "/api/create", false},
      {"POST", "/api/copy", false},          {"POST", "/api/push", false},
      {"DELETE", "/api/delete", false},      {"POST", "/api/delete", false},
      {"PUT", "/api/chat", false},           {"POST", "/api/chat/x", false},
      {"POST", "/api//pull", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayMayDo(c.method, c.rest), c.may) << c.method << " " << c.rest;
}

// Feeds the stored fuzz inputs to the fuzz function in an ordinary test run, so they are checked
// without a fuzzing engine.
TEST(Localai, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/localai", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::localai
