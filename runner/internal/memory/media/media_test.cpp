// The media index: its rules, and real clips, sounds and pictures read with
// Debian's ffprobe and ffmpeg and the whisper.cpp command-line program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/voice/tiny_model.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/media/media.hpp"

// Tests the media index from its small rules up to whole runs. The rules (kinds, plans, stamps,
// ids, merging, parsing, saving and loading) are checked with literal values and need no outside
// program. IndexFile is then run with a recording stub, which shows what reaches the programs, and
// with real ones on media that the RealMedia fixture makes afresh for each test. Expected texts
// and error words are compared literally, so rewording a message in the index means changing it
// here too. The fuzz entry point declared here is used by the last test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::media {
namespace {

using namespace std::chrono_literals;
// One second in the unit of Duration, At and To. The 64-bit type matters: 36000 * kS is far beyond
// what a 32-bit int can hold.
constexpr int64_t kS = 1000000000;

// The last two cases fix what counts as an extension: a name without a dot has none, and a dot in
// a folder name is not the file's. For "backup.tar.gz" only the last part counts, and it is no
// media kind.
TEST(KindOf, ReadsTheLastExtensionInAnyCase) {
  struct Case {
    std::string path, kind;
  };
  for (const auto& c : std::vector<Case>{{"/a/Trip.MOV", "video"},
                                         {"x.webm", "video"},
                                         {"talk.Opus", "audio"},
                                         {"shot.jpeg", "image"},
                                         {"backup.tar.gz", "unknown"},
                                         {"Makefile", "unknown"},
                                         {"/dir.mp4/file", "unknown"}}) {
    EXPECT_EQ(KindOf(c.path), c.kind) << c.path;
  }
}

// Each row switches ffmpeg, speech and vision on or off and names the steps that remain. Frames
// are planned only to be described, so without vision a video gets neither the step nor a count.
// Without ffmpeg a video has no steps at all, while audio can still be transcribed.
TEST(PlanFor, StepsPaidStepsAndFrames) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    Meta meta;
    bool ff, speech, vision;
    V steps, paid;
    int frames;
  };
  // 95 seconds of video give 10 frames below. The count does not grow in proportion: 300 seconds
  // give 24, and a video of unknown length still gets 1.
  const Meta video95{.Kind = "video", .Duration = 95 * kS, .HasAudio = true};
  const std::vector<Case> cases = {
      {"video, everything", video95, true, true, true, {"probe", "transcribe", "frames", "describe", "summarize"},
       {"describe", "summarize"}, 10},
      {"video without vision", video95, true, true, false, {"probe", "transcribe"}, {}, 0},
      {"video without ffmpeg", video95, false, true, true, {}, {}, 0},
      {"silent video", {.Kind = "video", .Duration = 95 * kS}, true, true, false, {"probe"}, {}, 0},
      {"five minutes", {.Kind = "video", .Duration = 300 * kS}, true, false, true,
       {"probe", "frames", "describe", "summarize"}, {"describe", "summarize"}, 24},
      {"not measured", {.Kind = "video"}, true, false, true, {"probe", "frames", "describe", "summarize"},
       {"describe", "summarize"}, 1},
      {"audio with vision", {.Kind = "audio"}, false, true, true, {"transcribe", "summarize"}, {"summarize"}, 0},
      {"audio without speech", {.Kind = "audio"}, true, false, true, {}, {}, 0},
      {"image", {.Kind = "image"}, true, true, true, {"describe"}, {"describe"}, 1},
      {"image without vision", {.Kind = "image"}, true, true, false, {}, {}, 0},
      {"unknown", {.Kind = "unknown"}, true, true, true, {}, {}, 0},
  };
  for (const auto& c : cases) {
    Plan p = PlanFor(c.meta, c.ff, c.speech, c.vision);
    EXPECT_EQ(p.Steps, c.steps) << c.name;
    EXPECT_EQ(p.Paid, c.paid) << c.name;
    EXPECT_EQ(p.Frames, c.frames) << c.name;
  }
}

// Parts of a second are cut off, not rounded, so one nanosecond short of a second is still "0:00".
// 3725 s is 1 h, 2 min and 5 s; the minutes get a leading zero only once hours are shown.
TEST(Stamp, MinutesAndSecondsWithHoursFromAnHourOn) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{59 * kS, "0:59"},
                                         {75 * kS, "1:15"},
                                         {3725 * kS, "1:02:05"},
                                         {-5 * kS, "0:00"},
                                         {kS - 1, "0:00"},
                                         {36000 * kS, "10:00:00"}}) {
    EXPECT_EQ(Stamp(c.ns), c.want) << c.ns;
  }
}

TEST(IDFor, HashesPathSizeAndTime) {
  // Sixteen hex digits are the 8 bytes of the id. The separators and the order of the three parts
  // belong to the hashed text; changing either gives every file a new id, and so a new name for
  // its saved index.
  EXPECT_EQ(IDFor("/a/b.mp4", 12, 34), base::Sha256Hex("/a/b.mp4|12|34").substr(0, 16));
  // One second's difference in the modification time is enough for another id, so an edited file
  // does not pass for the one indexed before.
  EXPECT_NE(IDFor("/a/b.mp4", 12, 34), IDFor("/a/b.mp4", 12, 35));
}

// The segments come unsorted on purpose. In time order, "first" (0 to 10 s) and "second" (12 to 25
// s) fit the 30 s window that opens at 0. "third" starts at 26 s, inside the window, but ends at
// 35 s, so it opens a group of its own. "other" stays apart because its speaker differs, and the
// blank segment is dropped, which leaves three.
TEST(Compact, MergesOneSpeakerWithinTheWindow) {
  auto got = Compact({{.At = 26 * kS, .To = 35 * kS, .Text = "third", .From = "proven"},
                      {.At = 0, .To = 10 * kS, .Text = " first ", .From = "proven"},
                      {.At = 12 * kS, .To = 25 * kS, .Text = "second", .From = "proven"},
                      {.At = 36 * kS, .To = 37 * kS, .Text = "other", .From = "proven", .Speaker = "b"},
                      {.At = 38 * kS, .To = 39 * kS, .Text = "  ", .From = "proven", .Speaker = "c"}},
                     30 * kS);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "first second");
  EXPECT_EQ(got[0].At, 0);
  EXPECT_EQ(got[0].To, 25 * kS);
  EXPECT_EQ(got[1].Text, "third");
  EXPECT_EQ(got[2].Speaker, "b");
  EXPECT_TRUE(Compact({}, 30 * kS).empty());
}

// One of six entries survives. Text wholly in square brackets, round brackets or asterisks counts
// as noise, as do a single letter and plain blanks. The offsets are milliseconds, so 100 becomes
// 100,000,000 ns.
TEST(ParseTranscript, DropsNoiseAndConvertsMilliseconds) {
  auto got = ParseTranscript(
      R"j({"transcription":[{"offsets":{"from":100,"to":900},"text":" hello world "},)j"
      R"j({"offsets":{"from":1,"to":2},"text":"[MUSIC]"},{"offsets":{"from":1,"to":2},"text":"(laughs)"},)j"
      R"j({"offsets":{"from":1,"to":2},"text":"*sigh*"},{"offsets":{"from":1,"to":2},"text":"a"},)j"
      R"j({"offsets":{"from":1,"to":2},"text":"   "}]})j");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "hello world");
  EXPECT_EQ((*got)[0].At, 100 * 1000000);
  EXPECT_EQ((*got)[0].To, 900 * 1000000);
  EXPECT_EQ((*got)[0].From, "proven");
  // Broken JSON is an error, not an empty transcript, and its message carries the program's name
  // in front.
  auto bad = ParseTranscript("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "whisper: ")) << bad.error().Message();
}

// Two streams are 640 wide; the earlier one wins the tie, so the height is 360 and not 1. Duration
// and size arrive as strings, and the blanks around "2.5" must be tolerated for it to become
// 2,500,000,000 ns.
TEST(ParseProbe, TakesTheWidestVideoStream) {
  auto m = ParseProbe("video", R"({"streams":[{"codec_type":"video","width":320,"height":240},)"
                               R"({"codec_type":"audio"},{"codec_type":"video","width":640,"height":360},)"
                               R"({"codec_type":"video","width":640,"height":1}],)"
                               R"("format":{"duration":" 2.5 ","size":"4096"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Duration, 2500000000);
  EXPECT_EQ(m->Size, 4096);
  EXPECT_TRUE(m->HasAudio);
  EXPECT_EQ(m->Width, 640);
  EXPECT_EQ(m->Height, 360);
  EXPECT_FALSE(ParseProbe("video", "nope"));
}

// The "proven" frame holds only the path of a picture, which is of no use in a search, so it is
// left out; the "described" one is printed. The title uses the file name without its folder, and
// each heading says whether its text was read from the file or written by a model.
TEST(IndexText, NamesTheFileAndShowsOnlyDescribedFrames) {
  Index x{.Meta = {.Path = "/w/talk.mp4", .Kind = "video", .Duration = 3725 * kS},
          .Transcript = {{.At = 65 * kS, .Text = "we ship friday"}},
          .Frames = {{.At = 5 * kS, .Text = "/w/frames/000.jpg", .From = "proven"},
                     {.At = 15 * kS, .Text = "a slide", .From = "described"}},
          .Summary = "A planning talk."};
  EXPECT_EQ(x.Text(),
            "talk.mp4 (video, 1:02:05)\n\nSummary (described by a model, not proven):\nA planning talk.\n"
            "\nSpeech (proven — recognised from the file):\n[1:05] we ship friday\n"
            "\nOn screen (described by a model):\n[0:15] a slide\n");
}

TEST(Load, SkipsWhatIsNotAnIndexAndSortsNewestFirst) {
  testutil::TempDir dir;
  EXPECT_TRUE(Load(dir.sub("missing"))->empty());
  Indexer ix{.Dir = dir.path()};
  ASSERT_TRUE(ix.Save(Index{.ID = "old", .IndexedAt = 1}));
  ASSERT_TRUE(ix.Save(Index{.ID = "new", .IndexedAt = 9}));
  // This entry has the latest time of all, so it would come first if an index without an id were
  // accepted.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("noid.json"), R"({"meta":{"path":"x"},"indexed_at":20})"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("junk.json"), "{"));
  // A folder whose name ends in .json must be passed over and must not make the whole load fail.
  ASSERT_TRUE(base::MkdirAll(dir.sub("folder.json")));
  auto got = Load(dir.path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "new");
  EXPECT_EQ((*got)[1].ID, "old");
  // Save writes through a temporary file; none may remain once the rename is done.
  auto temps = base::ReadDir(dir.path());
  ASSERT_TRUE(temps);
  for (const auto& e : *temps) EXPECT_FALSE(base::Contains(e.name, ".tmp")) << e.name;
}

TEST(NewWhisper, FindsOnlyItsOwnNamesAndAModelInAFolder) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.sub("models")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("models/readme.txt"), "x"));
  // The "small" model is written before "base", yet "base" is expected: the choice follows the
  // name, not the order of creation.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("models/ggml-small.bin"), "x"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("models/ggml-base.bin"), "x"));
  auto generic = [](std::string_view name) {
    return name == "main" || name == "whisper" ? "/usr/bin/" + std::string(name) : std::string();
  };
  // The empty hint and the absent path come first to show that useless candidates are skipped and
  // the search goes on to the folder.
  Whisper w = NewWhisperWith({"", dir.sub("nothing"), dir.sub("models")}, generic);
  EXPECT_EQ(w.Bin, "") << "a generic program name was taken for the speech program";
  EXPECT_EQ(w.Model, dir.sub("models/ggml-base.bin"));
  // A model alone is not enough; Ready needs the program as well.
  EXPECT_FALSE(w.Ready());
  // Only "whisper-cpp" is found here, so the absence of "whisper-cli" must not end the search. The
  // hint is a file this time and is taken as it stands.
  Whisper named = NewWhisperWith({dir.sub("models/ggml-small.bin")}, [](std::string_view name) {
    return name == "whisper-cpp" ? std::string("/opt/whisper-cpp") : std::string();
  });
  EXPECT_EQ(named.Bin, "/opt/whisper-cpp");
  EXPECT_EQ(named.Model, dir.sub("models/ggml-small.bin"));
  EXPECT_TRUE(named.Ready());
}

// Programs that note each path they are handed: a stand-in for ffprobe,
// ffmpeg and the speech program, which would wait on a pipe for good.
struct Handed : Prober, Transcriber, Framer {
  std::vector<std::string> paths;
  // One override answers for all three interfaces. It says true so that a program left uncalled
  // was held back by IndexFile and not by a stub that seemed absent.
  bool Ready() const override { return true; }
  Result<Meta> Probe(const Context&, const std::string& path) override {
    paths.push_back(path);
    // The sound flag is what lets a probed file go on to the transcriber; the last check of the
    // next test relies on it.
    return Meta{.HasAudio = true};
  }
  Result<std::vector<Segment>> Transcribe(const Context&, const std::string& path) override {
    paths.push_back(path);
    return std::vector<Segment>{};
  }
  Result<std::vector<std::string>> Frames(const Context&, const std::string& path, const std::vector<int64_t>&,
                                          const std::string&) override {
    paths.push_back(path);
    return std::vector<std::string>{};
  }
};

// Only a regular file is indexed: a pipe, socket or folder under a media
// name is refused before any program is handed it, and nothing is saved.
TEST(IndexFile, RefusesWhatIsNotARegularFile) {
  testutil::TempDir dir("media-kinds");
  // Opening a pipe that has no writer blocks, so a real program given this path would hang.
  ASSERT_EQ(::mkfifo(dir.sub("talk.wav").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.sub("clip.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(dir.sub("folder.mov"), 0755));
  for (const std::string name : {"talk.wav", "clip.mp4", "folder.mov"}) {
    // A new recorder for each name, so that a path noted for one cannot be counted against the
    // next.
    auto handed = std::make_shared<Handed>();
    Indexer ix{.Prober = handed, .Transcriber = handed, .Framer = handed, .Dir = dir.sub("media")};
    auto x = ix.IndexFile(Context::Background(), dir.sub(name));
    ASSERT_FALSE(x) << name << " was indexed";
    EXPECT_TRUE(Is(x.error(), base::ErrNotRegular)) << name << ": " << x.error().Message();
    EXPECT_EQ(handed->paths, std::vector<std::string>{}) << name;
    // Not even the index folder may appear, so the refusal has to come before anything is saved.
    EXPECT_FALSE(base::Exists(dir.sub("media"))) << name << ": an index was saved";
  }
  // A regular file is still indexed.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("real.wav"), "RIFF", 0644));
  auto handed = std::make_shared<Handed>();
  Indexer ix{.Prober = handed, .Transcriber = handed, .Framer = handed};
  auto x = ix.IndexFile(Context::Background(), dir.sub("real.wav"));
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(handed->paths, (std::vector<std::string>{dir.sub("real.wav"), dir.sub("real.wav")}));  // probed, heard
}

// Runs a program the test needs to make its fixtures.
void make(std::vector<std::string> argv) {
  auto out = proc::Run(Context::Background(), proc::Command{.argv = std::move(argv), .timeout = 120s});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
}

// Holds a folder of its own for each test, with the three files SetUp puts there. When a program
// is missing the test is skipped, not failed.
struct RealMedia : ::testing::Test {
  testutil::TempDir dir{"media-real"};
  std::string clip, sound, picture;
  void SetUp() override {
    if (!proc::LookPath("ffmpeg") || !proc::LookPath("ffprobe") || !proc::LookPath("espeak-ng")) {
      GTEST_SKIP() << "ffmpeg, ffprobe or espeak-ng is not installed (scripts/setup.sh installs them)";
    }
    // The sound must exist before the clip is made, since it becomes the clip's audio track.
    sound = dir.sub("greeting.wav");
    make({"espeak-ng", "-w", sound, "good morning, the build is green"});
    clip = dir.sub("-clip.mp4");  // a name that would read as an option
    // The folder in front of the name keeps ffmpeg from reading it as an option here. With
    // -shortest the 3 s picture ends with the spoken sentence if that is shorter, so the length of
    // the clip is later checked as a range.
    make({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3",
          "-i", sound, "-shortest", "-c:v", "mpeg4", "-c:a", "aac", clip});
    picture = dir.sub("shot.png");
    make({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1",
          picture});
  }
  std::string model() {
    const std::string m = dir.sub("ggml-tiny.bin");
    // EXPECT and not ASSERT, because the method returns a value.
    EXPECT_TRUE(voice::WriteTinyModel(m));
    return m;
  }
};

TEST_F(RealMedia, IndexesAClipASoundAndAPicture) {
  const std::string cli = base::BuiltPath("QVL_WHISPER_CLI");
  auto ff = std::make_shared<FFmpeg>(NewFFmpeg());
  ASSERT_TRUE(ff->Ready());
  auto whisper = std::make_shared<Whisper>(cli, model(), ff->Bin);
  // The fixed clock makes IndexedAt predictable, and with no Describer set, Vision is off.
  Indexer ix{.Prober = ff, .Transcriber = whisper, .Framer = ff, .Dir = dir.sub("media"), .Now = [] { return 77; }};
  ASSERT_TRUE(ix.Caps().FFmpeg && ix.Caps().Whisper && !ix.Caps().Vision);

  // Relative, starting with "-": the programs still read it as a file.
  char keep[4096];
  ASSERT_NE(::getcwd(keep, sizeof keep), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto v = ix.IndexFile(Context::Background(), "-clip.mp4");
  // The old working folder is restored before the result is checked; a failed ASSERT would
  // otherwise leave the process in a folder that is about to be removed.
  ASSERT_EQ(::chdir(keep), 0);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Meta.Kind, "video");
  EXPECT_EQ(v->Meta.Width, 320);
  EXPECT_EQ(v->Meta.Height, 240);
  EXPECT_TRUE(v->Meta.HasAudio);
  EXPECT_GT(v->Meta.Duration, 2 * kS);
  EXPECT_LT(v->Meta.Duration, 4 * kS);
  // Exactly one line also shows that the speech step reported no failure.
  EXPECT_EQ(v->Missing, std::vector<std::string>{"frame descriptions are off — nothing was sent to a model"});
  EXPECT_EQ(v->IndexedAt, 77);
  auto st = base::Stat(dir.sub("media/" + v->ID + ".json"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0644u);

  auto a = ix.IndexFile(Context::Background(), sound);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Meta.Kind, "audio");
  // A sound has no frames to describe, so the absence of a describer is not reported for it.
  EXPECT_TRUE(a->Missing.empty()) << base::Join(a->Missing, "; ");
  EXPECT_FALSE(base::Exists(sound + ".out.json")) << "the speech program's output was left behind";

  auto p = ix.IndexFile(Context::Background(), picture);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Meta.Kind, "image");
  EXPECT_EQ(p->Meta.Duration, 0) << "a picture is not probed";
  EXPECT_EQ(p->Missing, std::vector<std::string>{"frame descriptions are off — nothing was sent to a model"});
  EXPECT_TRUE(p->Transcript.empty() && p->Frames.empty() && p->Summary.empty());

  auto all = Load(dir.sub("media"));
  ASSERT_TRUE(all);
  // One saved index for each of the clip, the sound and the picture.
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(RealMedia, FramesAreTakenAtTheirSampleTimes) {
  FFmpeg ff = NewFFmpeg();
  // The three times, 0.2, 0.8 and 1.4 s, lie inside the clip, and the pictures are numbered in
  // that order from 000.
  auto pics = ff.Frames(Context::Background(), clip, {200000000, 800000000, 1400000000}, dir.sub("frames"));
  ASSERT_TRUE(pics) << pics.error().Message();
  EXPECT_EQ(*pics, (std::vector<std::string>{dir.sub("frames/000.jpg"), dir.sub("frames/001.jpg"),
                                              dir.sub("frames/002.jpg")}));
  // A sound has no picture to take, and that must be an error, not an empty list. A second folder
  // keeps the earlier pictures out of the result.
  auto none = ff.Frames(Context::Background(), sound, {0}, dir.sub("frames2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ffmpeg produced no frames");
}

TEST_F(RealMedia, WhatIsMissingIsSaid) {
  struct Case {
    std::string name;
    bool ffmpeg, speech;
    std::string file;
    std::vector<std::string> missing;
  };
  const std::string no_vision = "frame descriptions are off — nothing was sent to a model";
  const std::vector<Case> cases = {
      // Unprobed, the video is not known to have sound.
      {"video, no programs", false, false, clip,
       {"ffmpeg is not installed — video cannot be opened at all", no_vision}},
      {"video, no speech", true, false, clip, {"no local speech model — speech was not transcribed", no_vision}},
      {"sound, no speech", true, false, sound, {"no local speech model — speech was not transcribed"}},
  };
  for (const auto& c : cases) {
    // Empty program paths make Ready false, which stands for a machine without ffmpeg.
    auto ff = std::make_shared<FFmpeg>(c.ffmpeg ? NewFFmpeg() : FFmpeg("", ""));
    Indexer ix{.Prober = ff, .Transcriber = std::make_shared<Whisper>(c.speech ? "x" : "", "", ff->Bin), .Framer = ff};
    auto x = ix.IndexFile(Context::Background(), c.file);
    ASSERT_TRUE(x) << c.name;
    EXPECT_EQ(x->Missing, c.missing) << c.name;
  }
  // A speech program that fails says why, with its own words.
  auto ff = std::make_shared<FFmpeg>(NewFFmpeg());
  // The model file does not exist, but its path is not empty, so Ready is true and the program is
  // really started. /bin/false exits with 1, and that failure becomes a Missing line while the
  // index still comes back.
  Indexer broken{.Prober = ff, .Transcriber = std::make_shared<Whisper>("/bin/false", dir.sub("nope.bin"), ff->Bin),
                 .Framer = ff};
  auto x = broken.IndexFile(Context::Background(), sound);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->Missing.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(x->Missing[0], "speech recognition failed: whisper: exit status 1")) << x->Missing[0];
  // A file that cannot be read is different: there is nothing to index, so the call itself fails.
  EXPECT_FALSE(broken.IndexFile(Context::Background(), dir.sub("absent.mp4")));
}

// Passes the fuzz entry point to the corpus helper, so that ordinary test runs cover it too.
TEST(MediaFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/programs", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::media
