// Proofs: making them from a replay and from a report, the folder rules,
// the page, the film and the media set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/image/image.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/qa/qarun/fuzz/proof_input.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/qa/qarun/test_support.hpp"

namespace qvl::qarun {
namespace {

using base::Json;

using testing::ExpectHead;
using testing::InUTC;
using testing::kMarch2;

// Red runs from 0 at the left edge to 255 at the right and blue does the same from top to bottom,
// while green is the flat shade. At width 400, x = 399 gives 399 * 255 / 399 = 255. The max(1,
// ...) guards keep a picture one pixel wide or high from dividing by zero.
image::Image Picture(int w, int h, uint8_t shade) {
  image::Image img = image::Image::Blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
      p[1] = shade;
      p[2] = static_cast<uint8_t>((y * 255) / std::max(1, h - 1));
      p[3] = 255;
    }
  }
  return img;
}

// The shade lets two pictures of the same size differ in their bytes, which matters wherever a
// test hashes or compares what was stored.
std::string PNG(int w, int h, uint8_t shade = 90) { return *image::EncodePNG(Picture(w, h, shade)); }

// A browser whose pictures are given per shot, in order, and whose page
// never shows "Missing".
class ProofBrowser : public Browser {
 public:
  // Shot hands these out through next_shot, so a test that refills the list must also set
  // next_shot back to 0; otherwise the new pictures count as already taken.
  std::vector<std::string> shots;
  size_t next_shot = 0;
  int opens = 0, closes = 0;
  // Actions succeed whatever they are asked, so a goto step in these tests cannot fail; failures
  // come from see steps and from an exhausted shot list.
  Result<std::string> Act(const Context&, const std::string&, const Json&) override { return std::string("http://app/"); }
  Result<> Close(const Context&, const std::string&) override {
    ++closes;
    return Ok();
  }
  Result<std::string> Open(const Context&, const std::string&, const std::string&) override {
    ++opens;
    return std::string("s7");
  }
  // Running out of pictures is an error and not an empty picture, so a step past the end of the
  // list sees a failed capture.
  Result<std::string> Shot(const Context&, const std::string&) override {
    if (next_shot >= shots.size()) return Failf("no picture");
    return shots[next_shot++];
  }
  // The fixed page text decides which see steps pass: "welcome" and "home" are both found in it,
  // the first despite its capital letter, while "Missing" is not.
  Result<std::string> Text(const Context&, const std::string&) override { return std::string("Welcome home"); }
  Result<std::string> URL(const Context&, const std::string&) override { return std::string("http://app/"); }
};

Scenario Named(std::string title, std::vector<Step> steps, std::string file) {
  Scenario s;
  s.Version = 2;
  s.Title = std::move(title);
  s.Steps = std::move(steps);
  s.File = std::move(file);
  return s;
}

Step Goto(std::string path) {
  Step s;
  s.Goto = std::move(path);
  return s;
}
Step See(std::string text) {
  Step s;
  s.See = std::move(text);
  return s;
}

// One working copy, browser, clock and transcript per test. Opts hands out pointers to members and
// a lambda holding this, so the fixture must stay in place and outlive any Options made from it.
struct Fixture {
  testutil::TempDir root;
  ProofBrowser browser;
  testing::StepClock clock;
  std::ostringstream out;
  Config cfg;
  int64_t now = kMarch2;
  Fixture() {
    // The expected ids and page texts carry the wall-clock time 14:03:07, so the time zone has to
    // be fixed before a proof is made.
    InUTC();
    // The last field marks an env read-only: false for local, true for prod, which is what makes
    // the writing scenario be skipped there.
    cfg.Envs["local"] = Env{"http://app/", "", false};
    cfg.Envs["prod"] = Env{"https://shop.example", "", true};
  }
  Options Opts(std::string query = "") {
    Options o;
    o.Root = root.path();
    o.Scenario = std::move(query);
    o.Out = &out;
    o.Waits = &clock;
    // The clock moves 1200 ms per reading and moves before it answers, so the first reading is
    // already kMarch2 + 1200. Expected times therefore depend on how often Prove reads it: an
    // added reading between start and finish would turn a duration of 1200 into 2400.
    o.Now = [this] { return now += 1200; };
    return o;
  }
  // A missing file reads as an empty string, so a check on its content fails with a normal test
  // message instead of dereferencing an error.
  std::string Read(const std::string& rel) {
    auto d = base::ReadFile(base::Join(root.path(), rel));
    return d ? *d : "";
  }
};

TEST(QAProof, ProveRecordsEveryStepWithItsPictureAndAFilm) {
  Fixture f;
  // The second picture is larger than the first: it is fitted into the
  // film's canvas. The third is WebP: kept as a step picture, left out of
  // the film.
  f.browser.shots = {PNG(400, 300), PNG(1200, 900, 200), std::string("RIFF\x10\0\0\0WEBPVP8 xxxx", 20)};
  // The query "login" matches the first title without regard to case and leaves "Cart" out, so one
  // scenario remains to be proved.
  const std::vector<Scenario> all = {
      Named("Login works!", {Goto("/login"), See("welcome"), See("home")}, ".quorvel/qa/scenarios/login.json"),
      Named("Cart", {Goto("/cart")}, ".quorvel/qa/scenarios/cart.json")};
  auto p = Prove(Context::Background(), f.browser, f.cfg, all, f.Opts("login"), "");
  ASSERT_TRUE(p) << p.error().Message();
  // The id shows 14:03:08, not :07, because the start time is the first clock reading, 1200 ms
  // after kMarch2. The command quotes the title, since it holds a space and an exclamation mark
  // that a shell would treat specially.
  ExpectHead(*p, {.ID = "20260302-140308-login-works",
                  .Engine = "scenarios",
                  .Env = "local",
                  .Command = "qvl qa prove --env local --scenario 'Login works!'",
                  .Verdict = "passed"});
  EXPECT_EQ(p->Dir, ".quorvel/qa/proofs/20260302-140308-login-works");
  EXPECT_EQ(p->Scenario, ".quorvel/qa/scenarios/login.json");
  EXPECT_EQ(p->URL, "http://app/");
  // One tick of the fixture's clock: Prove reads the time once for the start and once for the
  // finish.
  EXPECT_EQ(p->FinishedAt - p->StartedAt, 1200);
  ASSERT_EQ(p->Steps.size(), 3u);
  EXPECT_EQ(p->Steps[0].Label, "goto /login");
  EXPECT_EQ(p->Steps[0].Shot, "steps/01.png");
  // The extension follows the picture's own bytes, as the browser returns nothing but bytes; the
  // RIFF/WEBP header gives .webp where the others get .png.
  EXPECT_EQ(p->Steps[2].Shot, "steps/03.webp");
  EXPECT_EQ(p->Film, "flow.gif");
  // All three steps share one session, and it is closed exactly once at the end.
  EXPECT_EQ(f.browser.opens, 1);
  EXPECT_EQ(f.browser.closes, 1);
  EXPECT_EQ(p->Summary(), "passed · local · 3/3 steps passed");
  EXPECT_TRUE(base::Contains(f.out.str(), "[qa] browser: session s7 in the agents row\n[qa] ▶ Login works!\n"));
  EXPECT_TRUE(base::HasSuffix(f.out.str(), "[qa] ✓ Login works!\n"));

  // The film: two usable frames on the first one's canvas, 1.5 s then 3 s,
  // looping forever.
  auto anim = image::DecodeGIF(f.Read(p->Dir + "/flow.gif"));
  ASSERT_TRUE(anim) << anim.error().Message();
  EXPECT_EQ(anim->width, 400);
  EXPECT_EQ(anim->height, 300);
  EXPECT_EQ(anim->loop_count, 0);
  ASSERT_EQ(anim->frames.size(), 2u);
  // GIF delays count hundredths of a second, so 150 is 1.5 s. The last frame is held twice as long
  // before the loop starts again.
  EXPECT_EQ(anim->frames[0].delay_cs, 150);
  EXPECT_EQ(anim->frames[1].delay_cs, 300);
  // The 1200x900 picture is scaled by a third to 400x300, so it fills the canvas set by the first
  // frame.
  EXPECT_EQ(anim->frames[1].picture.width, 400);

  // What was saved reads back the same, and the report names the proof.
  auto loaded = LoadProof(f.root.path(), p->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Comparing the marshalled text covers all fields that the record holds, without a comparison
  // written for each of them.
  EXPECT_EQ(base::Marshal(ToJSON(*loaded)), base::Marshal(ToJSON(*p)));
  // LoadProof takes the folder path relative to the root as well as the bare id.
  auto by_path = LoadProof(f.root.path(), p->Dir);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(base::Marshal(ToJSON(*by_path)), base::Marshal(ToJSON(*p)));
  auto rep = LoadReport(f.root.path());
  ASSERT_TRUE(rep) << rep.error().Message();
  ASSERT_EQ(rep->Cases.size(), 1u);
  EXPECT_EQ(rep->Cases[0].ID, "site@local·Login works!");
  EXPECT_EQ(rep->Cases[0].Proof, p->Dir);
  // The report's case points to the picture of the last recorded step, here the third.
  EXPECT_EQ(rep->Cases[0].Screenshot, p->Dir + "/steps/03.webp");
  EXPECT_EQ(rep->Cases[0].DurationMs, 1200);
  EXPECT_EQ(rep->Command, p->Command);

  // The record's keys, in the file's order.
  auto j = base::Unmarshal(f.Read(p->Dir + "/proof.json"));
  // Keys are gathered in the order in which the parsed object yields them, so the joined string
  // below checks order as well as presence. A field added to the record has to be added there too.
  // This passed proof has no error and no video, and neither key is listed.
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->as_object()) keys.push_back(k);
  EXPECT_EQ(base::Join(keys, ","),
            "version,id,title,scenario,engine,env,url,command,startedAt,finishedAt,verdict,steps,film,attached,dir,link");
  EXPECT_EQ((*j)["link"]["kind"], "file");
  EXPECT_EQ((*j)["link"]["app"], "quorvel://file/" + p->Dir + "/index.html");
  // The page is given as an absolute path, while the app address above carries the path relative
  // to the root.
  EXPECT_EQ((*j)["link"]["page"], base::Join(f.root.path(), p->Dir, "index.html"));
  EXPECT_EQ((*j)["link"].find("cloud"), nullptr);

  // The digest agents read.
  const Json d = ProofDigest(f.root.path(), *p);
  EXPECT_EQ(d["ok"], true);
  // The digest turns the record's relative names into absolute paths: the record says flow.gif,
  // the digest joins root, proof folder and file name.
  EXPECT_EQ(d["film"], base::Join(f.root.path(), p->Dir, "flow.gif"));
  ASSERT_EQ(d["screenshots"].size(), 3u);
  EXPECT_EQ(d["steps"][0]["shot"], base::Join(f.root.path(), p->Dir, "steps/01.png"));
  EXPECT_EQ(d["replay"], p->Command);
  EXPECT_EQ(d.find("error"), nullptr);
  // An error of the app reaches the agent with its secrets masked.
  Proof failed = *p;
  // The copy changes just the error text. The key name must survive the masking while its value
  // goes, so the reader can still tell what the message was about.
  failed.Error = "the page said api_key=abcd1234efgh";
  const std::string shown = base::Marshal(ProofDigest(f.root.path(), failed));
  EXPECT_EQ(shown.find("abcd1234efgh"), std::string::npos) << shown;
  EXPECT_NE(shown.find("the page said api_key="), std::string::npos) << shown;
}

TEST(QAProof, AFailingStepIsRecordedWithItsPictureAndStopsTheProof) {
  Fixture f;
  // Four pictures are ready although three steps are expected to run. The missing fourth file then
  // shows that the proof stopped, not that the pictures ran out.
  f.browser.shots = {PNG(64, 48), PNG(64, 48), PNG(64, 48), PNG(64, 48)};
  const std::vector<Scenario> all = {
      Named("Checkout", {Goto("/"), See("welcome"), See("Missing"), See("never reached")}, ".quorvel/qa/scenarios/c.json")};
  // No query is given: with a single scenario in the list there is nothing to choose between. The
  // claim passed as the last argument is trimmed and becomes the proof's title.
  auto p = Prove(Context::Background(), f.browser, f.cfg, all, f.Opts(), "  Checkout completes  ");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Title, "Checkout completes");
  // The replay command keeps the scenario's own title, not the claim, because that is the name by
  // which Prove finds the scenario again.
  EXPECT_EQ(p->Command, "qvl qa prove --env local --scenario 'Checkout'");
  EXPECT_EQ(p->Verdict, "failed");
  ASSERT_EQ(p->Steps.size(), 3u);
  EXPECT_EQ(p->Steps[2].Status, "failed");
  EXPECT_EQ(p->Steps[2].Error, "the page does not show «Missing» (waited 8s)");
  // The picture is taken for the failing step too, so the record shows what the page looked like
  // when the text was not found.
  EXPECT_EQ(p->Steps[2].Shot, "steps/03.png");
  EXPECT_TRUE(base::HasPrefix(p->Error, "step 3 (see «Missing»): ")) << p->Error;
  // The total counts recorded steps, not those of the scenario: four were written, three ran, two
  // passed, hence 2/3.
  EXPECT_EQ(p->Summary(), "failed · local · 2/3 steps passed · " + p->Error);
  EXPECT_TRUE(base::Contains(f.out.str(), "[qa] ✗ Checkout: step 3 (see «Missing»)"));
  EXPECT_FALSE(base::Exists(base::Join(f.root.path(), p->Dir, "steps/04.png")));
  auto rep = LoadReport(f.root.path());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Cases[0].Status, "failed");
  EXPECT_EQ(rep->Cases[0].Error, p->Error);
  EXPECT_EQ(ProofDigest(f.root.path(), *p)["ok"], false);
}

// A skip is a successful result, not an error: Prove returns a proof with the verdict "skipped"
// and the reason in Error, writes its page and report, and never asks the browser for a session.
TEST(QAProof, SkippedProofsOpenNoSessionAndAreStillSaved) {
  struct Case {
    Scenario s;
    std::string env;
    std::string error;
  };
  Scenario prod_only = Named("Prod check", {See("x")}, "p.json");
  // The scenario lists envs of its own, and local is not among them. beta is not in the fixture's
  // config, yet it is named in the reason, which repeats the scenario's list as it stands.
  prod_only.Envs = {"prod", "beta"};
  Step typing;
  // A step that types into a field makes the scenario count as writing, even without a mutates
  // mark, so the read-only env refuses it although the scenario's list allows prod.
  typing.Type = TypeStep{Target{"textbox", "Email", "", ""}, "a@b.c"};
  Scenario signup = Named("Sign up", {typing}, "s.json");
  signup.Envs = {"local", "prod"};
  Step ide;
  ide.Do = "open-panel";
  const Case cases[] = {
      {prod_only, "local", "scenario is for prod/beta, this is local"},
      {signup, "prod",
       "prod is read-only and this scenario writes (types into fields or is marked mutates)"},
      {Named("Panel", {ide}, "i.json"), "local",
       "has Quorvel IDE action steps (do): prove those with the Playwright layer (suite recorded)"},
  };
  // A new fixture per case keeps the open count, the transcript and the saved report from carrying
  // over between cases.
  for (const Case& c : cases) {
    Fixture f;
    Options o = f.Opts();
    o.Env = c.env;
    auto p = Prove(Context::Background(), f.browser, f.cfg, {c.s}, o, "");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(f.browser.opens, 0) << c.error;
    EXPECT_EQ(p->Verdict, "skipped");
    EXPECT_EQ(p->Error, c.error);
    EXPECT_TRUE(p->Steps.empty());
    EXPECT_TRUE(p->Film.empty());
    // The env and the replay command are filled in before or despite the skip, so a skipped proof
    // still says where and how to try again.
    EXPECT_FALSE(p->URL.empty());
    EXPECT_FALSE(p->Command.empty());
    // Even without a step run, start and finish come from separate clock readings, so the finish
    // is later.
    EXPECT_GT(p->FinishedAt, p->StartedAt);
    EXPECT_TRUE(base::Contains(f.Read(p->Dir + "/index.html"), "No frames were captured for this proof."));
    EXPECT_TRUE(base::Contains(f.out.str(), "[qa] skipped " + c.s.Title + ": " + c.error + "\n"));
    // The same reason sits in two places: Error in the proof, SkipReason in the report's case.
    EXPECT_EQ(LoadReport(f.root.path())->Cases[0].SkipReason, c.error);
  }
}

TEST(QAProof, TheScenarioMustBeOneAndTheEnvKnown) {
  Fixture f;
  // The scenarios have no steps, since each request below is refused before a step could run.
  const std::vector<Scenario> all = {Named("Login works", {}, ".quorvel/qa/scenarios/a.json"),
                                     Named("Login fails", {}, ".quorvel/qa/scenarios/b.json"),
                                     Named("Cart", {}, ".quorvel/qa/scenarios/cart.json")};
  struct Case {
    std::vector<Scenario> scenarios;
    std::string query, env, want;
  };
  // The first two rows show that an empty query is refused for several scenarios and for none; it
  // is accepted when exactly one is given. "LOGIN" fits two titles, so the message lists both. The
  // staging row uses "cart", which matches one scenario, so the unknown env is the sole reason for
  // its refusal.
  const Case cases[] = {
      {all, "", "local", "say which scenario to prove: a proof is about one path (have 3 scenarios)"},
      {{}, "", "local", "say which scenario to prove: a proof is about one path (have 0 scenarios)"},
      {all, "checkout", "local", "no scenario matches \"checkout\": check qa_scenarios for the titles"},
      {all, "LOGIN", "local", "\"LOGIN\" matches 2 scenarios (Login works; Login fails): narrow it to one"},
      {all, "cart", "staging", "no env \"staging\" in .quorvel/qa.yaml (have: local, prod)"},
  };
  for (const Case& c : cases) {
    Options o = f.Opts(c.query);
    o.Env = c.env;
    auto p = Prove(Context::Background(), f.browser, f.cfg, c.scenarios, o, "");
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // Checked after all five refusals and before the next call, so it covers exactly the requests in
  // the table.
  EXPECT_FALSE(base::Exists(base::Join(f.root.path(), kProofDir))) << "nothing is written";
  // A pool that cannot open a session: the cause under "browser: ".
  class NoPool : public ProofBrowser {
    Result<std::string> Open(const Context&, const std::string&, const std::string&) override {
      return Failf("the Quorvel runner is not answering");
    }
  } none;
  // "cart" and the default env are both valid here, so the call gets as far as opening the
  // session. That failure is returned as an error, unlike a failing step, which would give a proof
  // with the verdict "failed".
  auto p = Prove(Context::Background(), none, f.cfg, all, f.Opts("cart"), "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "browser: the Quorvel runner is not answering");
}

// A proof's live lines carry the scenario's title and steps: escape
// sequences in them are printed as visible text, never sent to the terminal.
TEST(QAProof, LiveLinesAreMadeVisible) {
  // Both the title and the text of the see step carry control characters. The page never shows
  // that text, so the step fails and its text is printed as part of the failure line as well.
  Fixture f;
  f.browser.shots = {PNG(30, 20)};
  const std::vector<Scenario> all = {Named("\x1b[2JCart", {Goto("/cart"), See("\x1b]0;owned\x07")}, "c.json")};
  (void)Prove(Context::Background(), f.browser, f.cfg, all, f.Opts(), "");
  const std::string out = f.out.str();
  // The raw bytes must be absent from the whole transcript; the two checks after this one make
  // sure they were rewritten and not simply dropped: escape becomes \e, the bell byte becomes
  // \x07.
  for (char raw : {'\x1b', '\x07'}) EXPECT_EQ(out.find(raw), std::string::npos) << out;
  EXPECT_TRUE(base::Contains(out, "[qa] ▶ \\e[2JCart\n")) << out;
  EXPECT_TRUE(base::Contains(out, "\\e]0;owned\\x07")) << out;
}

TEST(QAProof, TwoProofsOfOneTitleInOneSecondKeepTheirOwnFolders) {
  Fixture f;
  const std::vector<Scenario> all = {Named("Cart", {Goto("/cart")}, "c.json")};
  Options o = f.Opts();
  // The clock stands still, so all three runs get the same time and title and would get the same
  // id. The later ones take the suffixes -2 and -3.
  o.Now = [] { return kMarch2; };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The widths 30, 31 and 32 mark which run a picture belongs to, so an overwritten folder would
    // show up when the pictures are read back.
    f.browser.shots = {PNG(30 + i, 20)};
    // Without this the second run would start at index 1 of a one-picture list and get no picture.
    f.browser.next_shot = 0;
    auto p = Prove(Context::Background(), f.browser, f.cfg, all, o, "");
    ASSERT_TRUE(p) << p.error().Message();
    ids.push_back(p->ID);
    EXPECT_EQ(p->Dir, std::string(kProofDir) + "/" + p->ID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"20260302-140307-cart", "20260302-140307-cart-2", "20260302-140307-cart-3"}));
  // Each folder still holds its own picture.
  for (int i = 0; i < 3; ++i) {
    auto img = image::Decode(f.Read(std::string(kProofDir) + "/" + ids[size_t(i)] + "/steps/01.png"));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 30 + i);
  }
  // Listed newest first (by name), folders without a record passed over.
  ASSERT_TRUE(base::MkdirAll(base::Join(f.root.path(), kProofDir, "20990101-000000-empty")));
  // This name and the 2099 ones sort after the real proofs, so in a newest-first list they would
  // come first if they were not passed over.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(f.root.path(), kProofDir, "zz-file"), "x"));
  ASSERT_TRUE(base::MkdirAll(base::Join(f.root.path(), kProofDir, "20990101-000001-bad")));
  // A record that does not parse is left out of the list without making the whole listing fail, so
  // one broken folder does not hide the others.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(f.root.path(), kProofDir, "20990101-000001-bad/proof.json"), "{nope"));
  auto list = ListProofs(f.root.path());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // Names are compared in descending order: "cart-3" comes before "cart-2", and plain "cart" comes
  // last because it is a prefix of the other two.
  EXPECT_EQ((*list)[0].ID, "20260302-140307-cart-3");
  EXPECT_EQ((*list)[2].ID, "20260302-140307-cart");
  testutil::TempDir empty;
  // This root has no proofs folder at all, which gives an empty list and not an error.
  auto none = ListProofs(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(QAProof, IdsAndDirsOutsideTheProofsAreRefusedBeforeAnyAccess) {
  InUTC();
  testutil::TempDir root;
  // A record one level up that a ".." id would reach.
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), ".quorvel/qa/x")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root.path(), ".quorvel/qa/x/proof.json"),
                                    R"({"id":"x","dir":".quorvel/qa/proofs/x"})"));
  // The list mixes climbing ids, absolute paths, nested names and empty ones.
  // ".quorvel/qa/proofs/../x" starts with the right folder yet leads to the record written above,
  // so comparing the start of the path is not enough; the rest must be one plain folder name.
  for (std::string_view id : {"..", "../x", "/etc", ".quorvel/qa/proofs/../x", ".quorvel/qa/x", "a/b", "",
                              ".quorvel/qa/proofs/a/b", ".quorvel/qa/proofs/"}) {
    auto p = LoadProof(root.path(), id);
    ASSERT_FALSE(p) << id;
    // The message tells a refusal by name from a file that could not be found, which is what shows
    // that the id itself was judged.
    EXPECT_TRUE(base::Contains(p.error().Message(), "is not a folder of .quorvel/qa/proofs")) << p.error().Message();
  }
  for (std::string_view dir : {"../../evil", "/tmp/evil", ".quorvel/qa/proofs/../../evil", ".quorvel/qa/proofs",
                               ".quorvel/qa/proofs/a/b", "evil"}) {
    Proof p;
    p.Dir = std::string(dir);
    auto r = SaveProof(root.path(), p);
    ASSERT_FALSE(r) << dir;
    // SaveProof takes the proof by reference and fills its Link, so a page that is still empty
    // means the refusal came before that point.
    EXPECT_TRUE(p.Link.Page.empty()) << "nothing filled or written for " << dir;
  }
  EXPECT_FALSE(base::Exists(base::Join(root.path(), "evil")));
  // A record whose dir leads out is refused like an undecodable one.
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), ".quorvel/qa/proofs/p1")));
  // The id p1 is a valid folder name, so the load gets as far as the record. The dir inside it is
  // then checked by the same rule as an id, because callers join that value to the root.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root.path(), ".quorvel/qa/proofs/p1/proof.json"),
                                    R"({"id":"p1","dir":"../../.."})"));
  auto bad = LoadProof(root.path(), "p1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            ".quorvel/qa/proofs/p1/proof.json: dir \"../../..\" is not a folder of .quorvel/qa/proofs");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root.path(), ".quorvel/qa/proofs/p1/proof.json"), "[1,"));
  auto broken = LoadProof(root.path(), "p1");
  ASSERT_FALSE(broken);
  // The error starts with the relative path of the record, so a parse failure names the file it
  // came from.
  EXPECT_TRUE(base::HasPrefix(broken.error().Message(), ".quorvel/qa/proofs/p1/proof.json: ")) << broken.error().Message();
  // A link out of the tree is not followed.
  testutil::TempDir outside;
  // The outside record names a valid dir, .quorvel/qa/proofs/l, so the link itself is the one
  // thing left for the load to refuse.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(outside.path(), "proof.json"), R"({"dir":".quorvel/qa/proofs/l"})"));
  ASSERT_EQ(::symlink(outside.path().c_str(), base::Join(root.path(), ".quorvel/qa/proofs/l").c_str()), 0);
  EXPECT_FALSE(LoadProof(root.path(), "l"));
}

// A record is never saved larger than its readers take: it would stand on
// disk and be missing from every list and load after.
TEST(QAProof, ARecordTooLargeToReadBackIsNotSaved) {
  testutil::TempDir root;
  Proof p;
  p.ID = "p";
  p.Dir = ".quorvel/qa/proofs/p";
  // A small record is saved first, so that there is a good one on disk for the refused save to
  // leave alone.
  p.Steps = {ProofStep{.N = 1, .Label = "cart", .Status = "passed", .Shot = "", .Error = ""}};
  ASSERT_TRUE(SaveProof(root.path(), p));
  // The label alone is kMaxProofFile bytes long; the JSON around it takes the record over the
  // limit of 1048576.
  p.Steps.push_back(ProofStep{.N = 2, .Label = std::string(kMaxProofFile, 'x'), .Status = "passed", .Shot = "", .Error = ""});
  auto big = SaveProof(root.path(), p);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Contains(big.error().Message(), "more than the 1048576 it may hold")) << big.error().Message();
  auto back = LoadProof(root.path(), "p");
  ASSERT_TRUE(back) << back.error().Message();
  // One step, not two: the refused save left the earlier record in place and readable.
  EXPECT_EQ(back->Steps.size(), 1u);
  auto all = ListProofs(root.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(QAProof, ReportsBecomeProofsWithTheirPicturesVideoAndCloudAddress) {
  InUTC();
  testutil::TempDir root;
  testutil::TempDir outside;
  // The ASSERT macros return from the enclosing function, so this lambda must return void, and a
  // failure inside it ends just the lambda, not the test.
  auto put = [&](const std::string& rel, std::string_view body) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root.path(), rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root.path(), rel), body));
  };
  put("test-results/a.png", PNG(50, 40));
  put("test-results/run.webm", "webm bytes");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(outside.path(), "secret.png"), PNG(10, 10)));
  Report rep;
  rep.Env = "staging";
  rep.StartedAt = kMarch2;
  rep.FinishedAt = kMarch2 + 4500;
  auto mk = [](std::string project, std::string title, std::string status) {
    Case c;
    c.Project = std::move(project);
    c.Target = "web";
    c.Title = std::move(title);
    c.Status = std::move(status);
    return c;
  };
  // This case's title names the proof, since no title is passed to ProofFromReport: the id below
  // ends in sign-up-works.
  Case a = mk("chromium", "Sign-up works", "passed");
  a.Screenshot = "./test-results/a.png";
  // This file does not exist, so the search for a video goes on to the next case instead of
  // failing the proof.
  a.Video = "test-results/missing.webm";
  // With no project the step's label falls back to the target, giving "web · Cart opens".
  Case b = mk("", "Cart opens", "flaky");
  b.Screenshot = base::Join(outside.path(), "secret.png");  // outside the working copy: not copied
  // An absolute path is accepted as long as it lies inside the working copy, in contrast to the
  // screenshot above.
  b.Video = base::Join(root.path(), "test-results/run.webm");
  b.VideoURL = "javascript:alert(document.cookie)";
  Case c = mk("chromium", "Pay", "failed");
  c.Error = "expected 200, got 500";
  Case d = mk("chromium", "Refund", "timedOut");
  d.Error = "timeout";
  rep.Cases = {a, b, c, d};
  // No clock is passed: the report carries its own start time, and the id is built from that.
  auto p = ProofFromReport(root.path(), "", "pnpm qa run", nullptr, rep);
  ASSERT_TRUE(p) << p.error().Message();
  ExpectHead(*p, {.ID = "20260302-140307-sign-up-works",
                  .Engine = "playwright",
                  .Env = "staging",
                  .Command = "pnpm qa run",
                  .Verdict = "failed"});
  // Two cases failed, and the error comes from the first of them in report order, prefixed with
  // its title. The later timeout appears in its own step.
  EXPECT_EQ(p->Error, "Pay: expected 200, got 500");
  ASSERT_EQ(p->Steps.size(), 4u);
  EXPECT_EQ(p->Steps[0].Label, "chromium · Sign-up works");
  EXPECT_EQ(p->Steps[1].Label, "web · Cart opens");
  // The report's finer statuses are folded into the proof's: flaky counts as passed, timedOut as
  // failed.
  EXPECT_EQ(p->Steps[1].Status, "passed");
  EXPECT_EQ(p->Steps[3].Status, "failed");
  EXPECT_EQ(p->Steps[0].Shot, "steps/01.png");
  EXPECT_EQ(p->Steps[1].Shot, "") << "a file outside the working copy is not copied in";
  EXPECT_EQ(p->Video, "run.webm") << "the first video that copies";
  EXPECT_EQ(base::ReadFile(base::Join(root.path(), p->Dir, "run.webm")).value_or(""), "webm bytes");
  // The record keeps the address exactly as the report gave it; the blocking happens when the page
  // is written, as checked below.
  EXPECT_EQ(p->VideoURL, "javascript:alert(document.cookie)");
  // One usable picture is enough for a film.
  EXPECT_EQ(p->Film, "flow.gif");
  // A video address makes the link a cloud one; without it the kind is "file", as the skipped
  // proof below shows.
  EXPECT_EQ(p->Link.Kind, "cloud");
  EXPECT_EQ(p->Link.Cloud, p->VideoURL);
  // The page names no such address: it becomes a placeholder.
  const std::string page = base::ReadFile(base::Join(root.path(), p->Dir, "index.html")).value_or("");
  EXPECT_FALSE(base::Contains(page, "src=\"javascript")) << page;
  EXPECT_FALSE(base::Contains(page, "href=\"javascript")) << page;
  EXPECT_TRUE(base::Contains(page, "src=\"#blocked-address\""));
  // The address may stand as escaped text between tags, where it is not followed; it is kept out
  // of src and href.
  EXPECT_TRUE(base::Contains(page, ">javascript:alert(document.cookie)</a>")) << "shown as text";

  // Verdicts: all skipped gives skipped with the first reason; flaky and
  // passed give passed; no cases is refused.
  Case s1 = mk("p", "One", "skipped");
  s1.SkipReason = "not on mobile";
  Case s2 = mk("p", "Two", "skipped");
  s2.SkipReason = "later";
  rep.Cases = {s1, s2};
  // With the start time cleared, the time comes from the clock passed in, here one minute after
  // kMarch2.
  rep.StartedAt = 0;
  auto skipped = ProofFromReport(root.path(), "All skipped", "", [] { return kMarch2 + 60000; }, rep);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Verdict, "skipped");
  EXPECT_EQ(skipped->Error, "not on mobile");
  EXPECT_EQ(skipped->StartedAt, kMarch2 + 60000);
  EXPECT_TRUE(skipped->Film.empty());
  EXPECT_EQ(skipped->Link.Kind, "file");
  rep.Cases = {mk("p", "A", "flaky"), mk("p", "B", "passed")};
  auto passed = ProofFromReport(root.path(), "Mixed", "", nullptr, rep);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Verdict, "passed");
  rep.Cases.clear();
  auto empty = ProofFromReport(root.path(), "x", "", nullptr, rep);
  // A run without cases is an error rather than a passed proof, so an empty filter cannot count as
  // evidence.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the run has no cases: nothing matched, so there is nothing to prove");
}

TEST(QAProof, ThePageEscapesEveryFieldForItsPlace) {
  InUTC();
  // The proof is built in memory and nothing is saved: PageHTML makes its text from the fields
  // alone, so the picture and video named here need not exist.
  Proof p;
  p.ID = "20260302-140307-x";
  p.Title = "<script>alert(1)</script>";
  p.Engine = "shots";
  // The env, the verdict and the command each hold a double quote or a closing tag, which would
  // end the attribute or element they are placed in if it were copied as it is.
  p.Env = "local\"><b>";
  p.Verdict = "passed\" onload=\"x";
  p.Command = "qvl qa prove --scenario 'a\"b' </code>";
  p.StartedAt = kMarch2;
  p.FinishedAt = kMarch2 + 3240;
  p.Video = "run.webm";
  // The first shot is a script address, the second an ordinary relative path, so the two checks on
  // src show that blocking one does not touch the other.
  p.Steps = {ProofStep{1, "click <b>", "passed", "javascript:alert(1)", ""},
             ProofStep{2, "see", "failed", "steps/02.png", "boom & <i>"}};
  p.Attached = {Attachment{"card:QVL-7", "ref<1>", kMarch2}};
  const std::string page = PageHTML(p);
  EXPECT_FALSE(base::Contains(page, "<script>alert"));
  EXPECT_TRUE(base::Contains(page, "<title>QA proof · &lt;script&gt;alert(1)&lt;/script&gt;</title>"));
  EXPECT_FALSE(base::Contains(page, "<b>"));
  EXPECT_FALSE(base::Contains(page, "<i>"));
  EXPECT_TRUE(base::Contains(page, "class=\"badge v-skipped\""));  // an unknown verdict takes no class of its own
  // Inside the attribute both kinds of quote become numeric entities, so the command can be read
  // back from the page unchanged.
  EXPECT_TRUE(base::Contains(page, "data-command=\"qvl qa prove --scenario &#39;a&#34;b&#39; &lt;/code&gt;\""));
  EXPECT_TRUE(base::Contains(page, "src=\"#blocked-address\" alt=\"After step 1\""));
  EXPECT_TRUE(base::Contains(page, "src=\"steps/02.png\" alt=\"After step 2\""));
  EXPECT_TRUE(base::Contains(page, "<video controls preload=\"metadata\" src=\"run.webm\">"));
  // The span is 3240 ms, shown to one decimal as 3.2s.
  EXPECT_TRUE(base::Contains(page, "2026-03-02 14:03:07 · 3.2s"));
  EXPECT_TRUE(base::Contains(page, "card:QVL-7 · <code>ref&lt;1&gt;</code> · 2026-03-02 14:03:07"));
  EXPECT_FALSE(base::Contains(page, "No frames were captured")) << "it has a video";
  // The same proof is rendered again with a film in place of the video, because the filmstrip note
  // explains why there are frames and no recording.
  p.Video.clear();
  p.Film = "flow.gif";
  EXPECT_TRUE(base::Contains(PageHTML(p), "Filmstrip: one frame per step, 1.5 s each. The Quorvel browser pool does "
                                          "not record video; this is the flow as frames."));
}

TEST(QAProof, WhenSecsIdsAndTheReplayCommand) {
  InUTC();
  struct SecsCase {
    int64_t start, end;
    std::string want;
  };
  // Times are rounded to tenths of a second: 3240 ms gives 3.2s, 250 ms rounds up to 300ms, and 40
  // ms falls to 0s. An equal or reversed pair gives an empty string. In the last row the
  // difference does not fit in 64 bits; the result is capped at about 9223372036.8 s, the longest
  // span that 64-bit nanoseconds can hold.
  const SecsCase secs[] = {{0, 3240, "3.2s"},      {0, 64500, "1m4.5s"}, {0, 3720000, "1h2m0s"}, {0, 300, "300ms"},
                           {0, 40, "0s"},          {5, 5, ""},           {9, 1, ""},              {0, 250, "300ms"},
                           {INT64_MIN, INT64_MAX, "2562047h47m16.8s"}};
  for (const SecsCase& c : secs) EXPECT_EQ(Secs(c.start, c.end), c.want) << c.start << " " << c.end;
  // Zero stands for a time that was not set and shows as nothing, not as 1970.
  EXPECT_EQ(When(0), "");
  EXPECT_EQ(When(kMarch2), "2026-03-02 14:03:07");
  EXPECT_FALSE(When(INT64_MAX).empty());
  struct IdCase {
    std::string title, want;
  };
  // The title part is cut to 40 characters and then loses a trailing dash. "…goes-on-and-on-an" is
  // exactly 40 and ends mid-word; "…and-onnn-x" is cut right after the dash, which is dropped,
  // leaving 39. A title with no letters or digits becomes "scenario", so the id never ends in a
  // bare dash.
  const IdCase ids[] = {
      {"Login works!", "20260302-140307-login-works"},
      {"?!…", "20260302-140307-scenario"},
      {"Корзина открывается", "20260302-140307-корзина-открывается"},
      {"a very long title that goes on - and on and on", "20260302-140307-a-very-long-title-that-goes-on-and-on-an"},
      {"a very long title that goes on and onnn x", "20260302-140307-a-very-long-title-that-goes-on-and-onnn"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", "20260302-140307-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const IdCase& c : ids) EXPECT_EQ(ProofID(kMarch2, c.title), c.want) << c.title;
  // A single quote cannot be escaped inside single quotes in a shell, so the quoting is closed, an
  // escaped quote is added and the quoting is opened again.
  EXPECT_EQ(ProveCommand("it's done", "local"), "qvl qa prove --env local --scenario 'it'\\''s done'");
}

TEST(QAMedia, NamesFollowTheirRules) {
  struct SlugCase {
    std::string in, want;
  };
  // Cyrillic is spelled out in Latin letters, while accented Latin letters act as separators, so
  // "Crème" becomes "cr-me". Runs of separators join into one dash and none stands at either end.
  // The hard sign yields no letters, so "a ъ b" gives "a-b".
  const SlugCase slugs[] = {
      {"Нажать «Далее»", "nazhat-dalee"}, {"Sign-up flow", "sign-up-flow"}, {"  --Hello,   World!-- ", "hello-world"},
      {"объявление", "obyavlenie"},       {"Щука ЁЖ", "schuka-ezh"},       {"Crème brûlée 2", "cr-me-br-l-e-2"},
      {"!!!", ""},                        {"a ъ b", "a-b"},                {"", ""},
  };
  for (const SlugCase& c : slugs) EXPECT_EQ(MediaSlug(c.in), c.want) << c.in;
  struct PrefixCase {
    std::string task, title, want;
  };
  // The whole prefix, key included, is held to 36 characters: "qvl-12-" takes 7 and
  // "the-checkout-keeps-the-basket" 29, so "after" no longer fits. A long word is cut in the
  // middle, and a dash left at the cut is removed, which is why one result has 35 characters.
  const PrefixCase prefixes[] = {
      {"SHOP-7", "Sign-up flow", "shop-7-sign-up-flow"},
      {"SHOP-7", "SHOP-7 Sign-up flow", "shop-7-sign-up-flow"},  // the key is not given twice
      {"SHOP-7", "SHOP-7x flow", "shop-7-shop-7x-flow"},         // no word boundary: not a key
      {"", "  Checkout  ", "checkout"},
      {"QVL-12", "the checkout keeps the basket after a reload", "qvl-12-the-checkout-keeps-the-basket"},
      {"", "abcdefghijklmnopqrstuvwxyzabcdefghijkl", "abcdefghijklmnopqrstuvwxyzabcdefghij"},
      {"", "abc-defghijklmnopqrstuvwxyzabcdefghijkl", "abc-defghijklmnopqrstuvwxyzabcdefghi"},
      {"", "abcdefghijklmnopqrstuvwxyzabcdefghi-jklmn", "abcdefghijklmnopqrstuvwxyzabcdefghi"},
      {"", "abcdefghijklmnopqrstuvwxyzabcdefghij-klmn", "abcdefghijklmnopqrstuvwxyzabcdefghij"},
  };
  for (const PrefixCase& c : prefixes) EXPECT_EQ(NamePrefix(c.task, c.title), c.want) << c.title;
  struct NameCase {
    std::string prefix;
    int64_t step;
    std::string label, want;
  };
  // The step number is padded to two digits, and a label with nothing usable is left out together
  // with its dash. The label part stops at 40 characters and the full name at 80. In the last row
  // the prefix gives way: "-01-save-it" needs 11, so 69 of the 70 letters remain.
  const NameCase names[] = {
      {"shop-7-sign-up-flow", 3, "Нажать «Далее»", "shop-7-sign-up-flow-03-nazhat-dalee"},
      {"checkout", 4, "«»!", "checkout-04"},
      {"", 12, "save", "12-save"},
      {"p", 1, std::string(60, 'x'), "p-01-" + std::string(40, 'x')},
      {std::string(70, 'a'), 1, "save it", std::string(69, 'a') + "-01-save-it"},
  };
  for (const NameCase& c : names) EXPECT_EQ(MediaName(c.prefix, c.step, c.label), c.want) << c.label;
  EXPECT_EQ(UniqueName("a-03-save", {}), "a-03-save");
  EXPECT_EQ(UniqueName("a-03-save", {"a-03-save"}), "a-03-save-2");
  EXPECT_EQ(UniqueName("a-03-save", {"a-03-save", "a-03-save-2"}), "a-03-save-3");
  // This name is already 80 characters long. The suffix "-2" takes the place of "-c", so the name
  // stays within the limit and still differs.
  const std::string long_name = std::string(78, 'b') + "-c";
  EXPECT_EQ(UniqueName(long_name, {long_name}), std::string(78, 'b') + "-2");
}

TEST(QAMedia, StoredPicturesAndThumbnailsStayWithinTheirLimits) {
  // A large PNG is stored as a JPEG at the first side of the ladder that
  // fits 64 KiB; a small JPEG is stored as it is.
  auto stored = FrameBytes(PNG(2000, 1000));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->second, "image/jpeg");
  EXPECT_LE(stored->first.size(), kMaxStoredPicture);
  auto measured = image::Decode(stored->first);
  ASSERT_TRUE(measured);
  // The 2:1 shape is kept while the longer side drops from 2000 to 1600.
  EXPECT_EQ(measured->width, 1600);
  EXPECT_EQ(measured->height, 800);
  const std::string small_jpeg = *image::EncodeJPEG(Picture(300, 200, 10), 90);
  // A precondition of the next checks: a JPEG above the limit would have to be encoded again, and
  // the bytes could not stay the same.
  ASSERT_LE(small_jpeg.size(), kMaxStoredPicture);
  auto same = FrameBytes(small_jpeg);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, small_jpeg);
  EXPECT_FALSE(FrameBytes("RIFF\x10\0\0\0WEBPVP8 "));
  // A busy picture walks down the ladder: whatever comes out is a JPEG no
  // larger than the largest side tried.
  image::Image noise = image::Image::Blank(1300, 1300);
  // The seed is fixed and unsigned arithmetic wraps around, so the noise is the same on each run.
  // The top eight bits are used because the low bits of such a generator repeat quickly.
  uint32_t seed = 7;
  for (auto& b : noise.rgba) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  auto noisy = FrameBytes(*image::EncodePNG(noise));
  ASSERT_TRUE(noisy);
  auto nm = image::Decode(noisy->first);
  ASSERT_TRUE(nm);
  // The longer side stays at or below the source's 1300, so a picture is not enlarged to reach a
  // step of the ladder.
  EXPECT_LE(std::max(nm->width, nm->height), 1300);

  auto thumb = Thumbnail(PNG(1280, 720));
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_LE(thumb->size(), kMaxThumbnail);
  auto t = image::Decode(*thumb);
  ASSERT_TRUE(t);
  // Both sides are divided by four, 1280 to 320 and 720 to 180, which keeps the shape.
  EXPECT_EQ(t->width, 320);
  EXPECT_EQ(t->height, 180);
}

TEST(QAMedia, TheMediaSetHasOneItemPerUsableStepPicture) {
  InUTC();
  testutil::TempDir root;
  Proof p;
  p.ID = "20260302-140307-sign-up-flow";
  p.Dir = std::string(kProofDir) + "/" + p.ID;
  p.Title = "Sign-up flow";
  p.StartedAt = kMarch2;
  const std::string folder = base::Join(root.path(), p.Dir);
  ASSERT_TRUE(base::MkdirAll(base::Join(folder, "steps")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "steps/01.png"), PNG(800, 600)));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "steps/02.webp"), "RIFF\x10\0\0\0WEBPVP8 "));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "steps/03.png"), PNG(640, 480, 10)));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(folder, "steps/04.png"), PNG(640, 480, 20)));
  // Of these six steps three give media: the second is WebP, the fifth names no picture, and the
  // sixth names a file that was never written. None of them makes the whole call fail.
  p.Steps = {ProofStep{1, "Открыть форму", "passed", "steps/01.png", ""},
             ProofStep{2, "webp", "passed", "steps/02.webp", ""},
             ProofStep{3, "Save", "passed", "steps/03.png", ""},
             ProofStep{4, "Save", "failed", "steps/04.png", "no"},
             ProofStep{5, "no picture", "skipped", "", ""},
             ProofStep{6, "gone", "passed", "steps/06.png", ""}};
  // The task key is trimmed. It appears in lower case in the names and in upper case in the origin
  // below.
  auto media = MediaFromProof(root.path(), " shop-7 ", p);
  ASSERT_TRUE(media) << media.error().Message();
  ASSERT_EQ(media->size(), 3u);
  const MediaItem& first = (*media)[0].Item;
  EXPECT_EQ(first.Name, "shop-7-sign-up-flow-01-otkryt-formu");
  // The number in the name is the step's own number, not the place in the list, so the second item
  // is 03. That number also keeps the two "Save" steps apart.
  EXPECT_EQ((*media)[1].Item.Name, "shop-7-sign-up-flow-03-save");
  EXPECT_EQ((*media)[2].Item.Name, "shop-7-sign-up-flow-04-save");
  EXPECT_EQ(first.Set, p.ID);
  EXPECT_EQ(first.W, 800);
  EXPECT_EQ(first.H, 600);
  // Size and hash describe the bytes as stored, not the PNG in the proof folder, which may have
  // been encoded again.
  EXPECT_EQ(first.Bytes, static_cast<int64_t>((*media)[0].Image.size()));
  EXPECT_EQ(first.SHA256, base::Sha256Hex((*media)[0].Image));
  // The id is derived from the proof id, the step number and the stored bytes, so the same proof
  // gives the same ids again, and two steps with identical pictures still get different ones.
  EXPECT_EQ(first.ID, "m_" + base::Sha256Hex(p.ID + ":1:" + first.SHA256).substr(0, 12));
  EXPECT_EQ(first.At, kMarch2);
  EXPECT_EQ((*media)[2].Item.Origin.Verdict, "failed");
  for (const MediaFrame& m : *media) {
    EXPECT_LE(m.Image.size(), kMaxStoredPicture);
    EXPECT_LE(m.Thumb.size(), kMaxThumbnail);
  }
  const Json j = ToJSON(first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.as_object()) keys.push_back(k);
  EXPECT_EQ(base::Join(keys, ","), "v,id,set,name,kind,mime,w,h,bytes,sha256,origin,text,at");
  EXPECT_EQ(base::Marshal(j["origin"]),
            R"({"source":"qa-proof","proof":"20260302-140307-sign-up-flow","step":1,"task":"SHOP-7","verdict":"passed"})");
  EXPECT_EQ(base::Marshal(j["text"]), R"([{"from":"proven","text":"Открыть форму"}])");
  // A proof whose pictures are all WebP has no media and no film.
  Proof webp = p;
  // The copy keeps just the second step, whose picture is the WebP file.
  webp.Steps = {p.Steps[1]};
  EXPECT_TRUE(MediaFromProof(root.path(), "", webp)->empty());
  // Having no usable frame is not an error: the result is an empty film name. The fallback "?"
  // would show up here if the call had failed instead.
  EXPECT_EQ(WriteFilm(root.path(), p.Dir, {"steps/02.webp"}).value_or("?"), "");
  EXPECT_FALSE(base::Exists(base::Join(folder, "flow.gif")));
}

TEST(QAProof, FuzzCorpusReplays) {
  // Runs the stored inputs through the same entry point that the fuzzer uses, so an input that
  // once mattered is tried again in an ordinary test run.
  testutil::ExpectCorpusReplays("/fuzz/corpus/proof", [](const uint8_t* d, size_t s) {
    FuzzProofInput(d, s);
    return 0;
  });
}

}  // namespace
}  // namespace qvl::qarun
