/*
 * Checks the piper code against shell scripts that play the program inside a temporary product
 * folder. Install builds that folder tree, and VoiceInstall adds one voice and a PATH on which the
 * scripts find their tools. A test can rewrite the script between calls, so one Piper value meets
 * success, refusal, empty output and oversized output in turn. The last test needs espeak-ng in
 * /usr/bin or /bin.
 */
#include "runner/internal/models/piper/piper.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::piper {
namespace {

// `home` must stay declared before `product`, whose initializer uses it.
struct Install {
  testutil::TempDir home;
  std::string product = home.sub(".quorvel");

  // The content is a dummy, since listing voices looks at names and file types alone. ASSERT_TRUE
  // needs a function returning void, which is why Program, returning a path, uses EXPECT_TRUE.
  void Voice(const std::string& file) {
    ASSERT_TRUE(base::MkdirAll(product + "/voices", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(product + "/voices/" + file, "model"));
  }
  // A stand-in piper: writes its standard input and model into the output file.
  std::string Program(const std::string& rel, const std::string& body, mode_t mode = 0755) {
    const std::string path = product + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(base::Dir(path), 0700));
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, mode));
    return path;
  }
};

// An install with the voice en_US-amy, where a stand-in piper finds the
// system's programs.
struct VoiceInstall : Install {
  testutil::ScopedEnv env{"PATH", "/usr/bin:/bin"};
  VoiceInstall() { Voice("en_US-amy.onnx"); }
};

// How a stand-in piper reads its flags: the output file in $o.
constexpr std::string_view kOutputFlag =
    "while [ $# -gt 0 ]; do case \"$1\" in --output_file) o=$2;; esac; shift; done\n";

// The cases cover a cut at 2 in lower and upper case, a cut at 3, no "_" at all, and a cut at 0.
TEST(Piper, LanguagesOfVoiceNames) {
  const struct {
    std::string name;
    std::string lang;
  } cases[] = {{"en_US-amy-medium", "en"}, {"EN_gb-alan", "en"}, {"eng_x", ""}, {"plain", ""}, {"_x", ""}};
  for (const auto& c : cases) EXPECT_EQ(LangOf(c.name), c.lang) << c.name;
}

TEST(Piper, PickRules) {
  const std::vector<Voice> voices = {{"de_DE-thorsten", "de", "/d"}, {"en_US-amy", "en", "/e"}};
  Voice v;
  ASSERT_TRUE(Pick(voices, "en_US-amy", "de", &v));
  EXPECT_EQ(v.name, "de_DE-thorsten");  // the language before the name
  ASSERT_TRUE(Pick(voices, "", "", &v));
  EXPECT_EQ(v.name, "de_DE-thorsten");
  // With no language given, the name alone decides, although another voice sorts before it.
  ASSERT_TRUE(Pick(voices, "en_US-amy", "", &v));
  EXPECT_EQ(v.name, "en_US-amy");
  // Neither the name nor the language exists, so the choice falls through to the first voice.
  ASSERT_TRUE(Pick(voices, "nobody", "fr", &v));
  EXPECT_EQ(v.name, "de_DE-thorsten");
  EXPECT_FALSE(Pick({}, "x", "en", &v));
}

TEST(Piper, FindSkipsProgramsThatCannotRun) {
  Install in;
  // Keeps a piper installed on the test machine from being found through PATH, which would make
  // the empty Bin below fail.
  testutil::ScopedEnv env("PATH", "/nonexistent");
  EXPECT_EQ(FindIn(in.home.path()).Bin, "");
  EXPECT_EQ(FindIn(in.home.path()).VoiceDir, in.product + "/voices");
  (void)in.Program("piper/venv/bin/piper", "exit 0\n", 0644);
  // The first candidate exists by now but has mode 0644, so the search must move on to this one.
  const std::string second = in.Program("piper/piper/piper", "exit 0\n");
  EXPECT_EQ(FindIn(in.home.path()).Bin, second);
}

TEST(Piper, VoicesAreOnnxFilesSortedByName) {
  Install in;
  in.Voice("en_US-amy.onnx");
  in.Voice("de_DE-thorsten.onnx");
  in.Voice("notes.txt");
  ASSERT_TRUE(base::MkdirAll(in.product + "/voices/folder.onnx", 0700));
  const auto voices = Voices(FindIn(in.home.path()));
  // Four entries were made: the text file fails on its suffix and folder.onnx on being a folder.
  // The two voices were written in reverse order, so the checks below also prove the sorting.
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0].name, "de_DE-thorsten");
  EXPECT_EQ(voices[1].lang, "en");
  EXPECT_TRUE(Voices(Piper{.VoiceDir = in.home.sub("missing")}).empty());
}

TEST(Piper, SayRunsTheProgramAndReturnsItsFile) {
  VoiceInstall in;
  (void)in.Program("piper/piper",
                   "while [ $# -gt 0 ]; do case \"$1\" in --model) m=$2;; --output_file) o=$2;; esac; shift; done\n"
                   "{ printf 'RIFF:'; basename \"$m\"; cat; } > \"$o\"\n");
  // `p` holds just paths, so it stays valid when the script at the same path is replaced further
  // down.
  const Piper p = FindIn(in.home.path());
  auto wav = Say(Context::Background(), p, "  hello  ", "", "en");
  ASSERT_TRUE(wav) << wav.error().Message();
  // The script writes the model's base name, a newline and its standard input; "hello" without
  // blanks shows that the text was trimmed before it was sent.
  EXPECT_EQ(*wav, "RIFF:en_US-amy.onnx\nhello");
  auto long_text = Say(Context::Background(), p, std::string(5000, 'a'), "", "");
  ASSERT_TRUE(long_text);
  // The script's own prefix is 20 bytes, so 5000 letters cut to 1200 give 1220 bytes.
  EXPECT_EQ(long_text->size(), std::string("RIFF:en_US-amy.onnx\n").size() + 1200);

  EXPECT_EQ(Say(Context::Background(), p, " \n", "", "").error().Message(), "nothing to say");
  // The missing program is reported before the voices folder is looked at, so "/v" need not exist.
  EXPECT_EQ(Say(Context::Background(), Piper{.VoiceDir = "/v"}, "x", "", "").error().Message(),
            "piper is not installed on this machine");
  EXPECT_EQ(Say(Context::Background(), Piper{.Bin = p.Bin, .VoiceDir = in.home.sub("none")}, "x", "", "")
                .error()
                .Message(),
            "no voice models in " + in.home.sub("none"));
  (void)in.Program("piper/piper", "echo 'bad model' >&2; exit 3\n");
  auto refused = Say(Context::Background(), p, "x", "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("piper refused: ")) << refused.error().Message();
  // The message ends without the newline that echo added, because standard error is trimmed.
  EXPECT_TRUE(refused.error().Message().ends_with(": bad model")) << refused.error().Message();
  (void)in.Program("piper/piper", "exit 0\n");
  // Exit code 0 is not enough: the temporary file was created empty and the script left it so.
  EXPECT_EQ(Say(Context::Background(), p, "x", "", "").error().Message(), "piper produced an empty file");
  // A program that writes past any speech's size is not read whole.
  (void)in.Program("piper/piper", std::string(kOutputFlag) + "head -c 70000000 /dev/zero > \"$o\"\n");
  // 70,000,000 bytes exceed the cap of 64 MiB, which is 67,108,864, so the read fails even though
  // the program exited cleanly.
  auto endless = Say(Context::Background(), p, "x", "", "");
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().Message().starts_with("piper wrote nothing readable: ")) << endless.error().Message();
}

TEST(Piper, SaySpeaksAWaveThroughAStandInMadeOfEspeak) {
  VoiceInstall in;
  // piper's flags; the speech itself comes from espeak-ng.
  (void)in.Program("piper/piper", std::string(kOutputFlag) + "espeak-ng --stdin -w \"$o\"\n");
  auto wav = Say(Context::Background(), FindIn(in.home.path()), "the build is green", "", "en");
  ASSERT_TRUE(wav) << wav.error().Message();
  ASSERT_GT(wav->size(), 44u);
  // A WAV file starts with "RIFF", then a four-byte length, then "WAVE", hence the offsets 0 and
  // 8.
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
}

}  // namespace
}  // namespace qvl::piper
