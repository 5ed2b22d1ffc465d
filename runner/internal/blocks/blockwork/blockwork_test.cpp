/*
 * Exercises the catalog, the verified shelf, the reuse ledger and composition against real files
 * in temporary working copies. A working copy is filled through Publish, Wrap and RecordReuse, or
 * by writing files by hand where a broken or tampered state is wanted, and is then read back
 * through Load or Verified. Since those calls read the files again, a test can change a file
 * between two reads and expect a new judgement. The helpers at the top give a body, definition and
 * receipt that agree with one another, and refusal tests bend one of them. Many refusals are
 * compared by their exact text, so rewording a message breaks tests here.
 */
#include "runner/internal/blocks/blockwork/blockwork.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"

// Declared at global scope with C linkage, the form libFuzzer expects, so that the corpus test at
// the end can call it directly. The test binary must link a definition of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::blockwork {
namespace {

using testing::kUpperBody;

model::Port port(std::string name) {
  model::Port p;
  p.name = std::move(name);
  p.type = "string";
  return p;
}

// A definition that Publish accepts together with kUpperBody and passing(). The id and version
// feed both the fields and the entrypoint, so a test wanting another version passes them as
// arguments; setting d.version afterwards would leave the entrypoint naming the old one.
model::BlockDef upperDef(std::string id = "text.upper", std::string version = "1.0.0") {
  model::BlockDef d;
  d.id = id;
  d.name = "Upper case";
  d.version = version;
  d.category = "logic";
  d.kind = "deterministic";
  d.side = "pure";
  d.inputs = model::List<model::Port>({port("text")});
  d.outputs = model::List<model::Port>({port("upper")});
  d.refs = model::List<model::BlockRef>(std::vector<model::BlockRef>{});
  d.cost.model = "free";
  // Surfaces as the description of the verified block, and is part of the definition JSON that
  // Search looks through.
  d.metadata["description"] = base::Json("Turns text into upper case letters");
  // Two cases, to agree with the default count of passing(). Adding a case here means raising that
  // default too, or Publish refuses the receipt.
  d.tests = {{.name = "abc", .in = model::Values{{"text", base::Json("abc")}},
              .expect = model::Values{{"upper", base::Json("ABC")}}},
             {.name = "empty", .in = model::Values{{"text", base::Json("")}},
              .expect = model::Values{{"upper", base::Json("")}}}};
  d.language = "javascript";
  d.entrypoint = BodyEntrypoint(id, version);
  return d;
}


// A receipt in which all n tests passed. The key and the source digest stay empty because Publish
// fills them in from what it stores.
Receipt passing(int64_t n = 2) {
  return Receipt{.tests = n, .passed = n, .outputSha256 = "sha256:00", .runtime = "node v20",
                 .authorModel = "human", .authoredVia = "test", .verifiedAt = "2026-12-27T10:00:00Z"};
}

// A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
// runs on without its file. The macro also requires the function to return void.
void write(const std::string& root, const std::string& rel, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), data));
}

// Neither .qx nor .quorvel exists here. Absence is an empty catalog, not an error, and the empty
// lists serialise as [] rather than null.
TEST(Catalog, EmptyWorkingCopyHasEmptyListsAndNoError) {
  testutil::TempDir dir;
  auto cat = Load(dir.path());
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(base::Marshal(ToJSON(*cat)), R"({"entries":[],"issues":[]})");
}

TEST(Catalog, DecodeRefusesASecondValueAndUnknownKeys) {
  model::BlockGraph g;
  auto two = Decode(std::string_view(R"({"id":"a"} {"id":"b"})"), g);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "expected one JSON value");
  // Trailing newlines are not a second value, so documents that end in a line break stay readable.
  EXPECT_TRUE(Decode(std::string_view("{\"id\":\"a\"}\n\n"), g));
  // The unknown key sits inside a block, not at the top level: strictness has to reach nested
  // objects.
  auto unknown = Decode(std::string_view(R"({"id":"a","blocks":[{"id":"x","entryPoint2":"y"}]})"), g);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("unknown field"), std::string::npos);
  // One byte past the limit, and nothing but spaces. The size message shows that the length is
  // judged before any parsing, which would otherwise complain about blank text.
  std::string big(kMaxDocument + 1, ' ');
  auto large = Decode(std::string_view(big), g);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), "block document exceeds 2097152 bytes");
}

TEST(Catalog, SourcePathRules) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Inside the shelf's body directory a file name needs both an "@" and the .mjs ending, so
  // add.mjs is refused there yet accepted under src.
  for (const auto& c : std::vector<Case>{{".env", false},
                                         {"vendor/x.go", false},
                                         {"web/node_modules/a.js", false},
                                         {".quorvel/blocks/src/user@example.com", false},
                                         {".quorvel/blocks/src/user@example.mjs", true},
                                         {".quorvel/blocks/src/add.mjs", false},
                                         {"src/add.mjs", true},
                                         {"/etc/passwd", false}}) {
    EXPECT_EQ(SourcePath(c.path).has_value(), c.ok) << c.path;
  }
  // The entrypoint is cleaned first: ./src/../.env becomes .env.
  testutil::TempDir dir;
  // The file really exists, so the refusal below comes from the path rule and not from a missing
  // file.
  write(dir.path(), ".env", "SECRET=1");
  auto d = upperDef();
  d.entrypoint = "./src/../.env#x";
  auto e = MakeEntry(dir.path(), ".qx/graph.json", d);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("outside the project source surface"), std::string::npos);
}

TEST(Catalog, LoadsTheGraphDocumentAndSearches) {
  testutil::TempDir dir;
  auto d = upperDef("parse.date");
  d.entrypoint = "./src/date.mjs#run";
  write(dir.path(), "src/date.mjs", kUpperBody);
  model::BlockGraph g{.id = "g", .root = "parse.date", .blocks = model::List<model::BlockDef>({d})};
  write(dir.path(), ".qx/graph.json", base::Marshal(model::ToJSON(g)));
  // A truncated document on the shelf turns into an issue; Load still succeeds and returns the
  // block of the graph document.
  write(dir.path(), ".quorvel/blocks/broken.json", "{");
  auto cat = Load(dir.path());
  ASSERT_TRUE(cat) << cat.error().Message();
  ASSERT_EQ(cat->entries.size(), 1u);
  EXPECT_EQ(cat->entries[0].key, ".qx/graph.json#parse.date");
  ASSERT_TRUE(cat->entries[0].source);
  EXPECT_EQ(cat->entries[0].source->path, "src/date.mjs");
  EXPECT_EQ(cat->entries[0].implementation,
            "entry file exists; symbol, dependencies, lane and behavior unverified");
  ASSERT_EQ(cat->issues.size(), 1u);
  EXPECT_TRUE(cat->issues[0].starts_with(".quorvel/blocks/broken.json: ")) << cat->issues[0];
  // The query is lower-cased and split at whitespace, so the capitals and the double space do not
  // matter.
  EXPECT_EQ(cat->Search("Parse  DATE").entries.size(), 1u);
  // All words must match: "parse" is found but "nothing" is not, so the entry drops out. The issue
  // about broken.json survives the search.
  EXPECT_EQ(cat->Search("parse nothing").entries.size(), 0u);
  EXPECT_EQ(cat->Search("parse nothing").issues.size(), 1u);
  // A touched entry file changes the revision.
  const std::string before = cat->entries[0].revision;
  // One added space changes the source digest. The revision is taken over the entry including that
  // digest, so it changes although the definition document does not.
  write(dir.path(), "src/date.mjs", std::string(kUpperBody) + " ");
  auto again = Load(dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->entries[0].revision, before);
}

// The limit counts names of any kind, even empty .txt files that hold no block. Names n0 to n499
// make exactly 500 and pass; n500 is the 501st and fails the whole Load instead of adding an
// issue.
TEST(Catalog, ShelfNameLimit) {
  testutil::TempDir dir;
  for (int i = 0; i < 500; ++i) write(dir.path(), fmt::format(".quorvel/blocks/n{}.txt", i), "");
  EXPECT_TRUE(Load(dir.path()));
  write(dir.path(), ".quorvel/blocks/n500.txt", "");
  auto over = Load(dir.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "block shelf exceeds 500 files");
}

TEST(Shelf, PublishThenJudgeOnEveryRead) {
  testutil::TempDir dir;
  auto pub = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->second.key, ".quorvel/blocks/text.upper@1.0.0.json#text.upper");
  EXPECT_EQ(pub->second.sourceSha256, Digest(kUpperBody));
  EXPECT_TRUE(Exists(dir.path(), "text.upper", "1.0.0"));

  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf) << shelf.error().Message();
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].status, "verified");
  EXPECT_EQ(shelf->blocks[0].description, "Turns text into upper case letters");

  const std::string body = base::Join(dir.path(), BodyPath("text.upper", "1.0.0"));
  ASSERT_TRUE(base::Chmod(body, 0644));
  // The appended "//" is an empty JavaScript comment, so behaviour is the same, but the shelf
  // compares digests of the bytes and calls the block stale.
  ASSERT_TRUE(base::WriteFileAtomic(body, std::string(kUpperBody) + "//"));
  shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  EXPECT_EQ(shelf->blocks[0].status, "stale");
  EXPECT_EQ(shelf->blocks[0].reason, "the body changed after verification");
  // Restoring the exact bytes brings back "verified": the status is worked out on each read from
  // the body and its receipt, not stored.
  ASSERT_TRUE(base::WriteFileAtomic(body, kUpperBody));
  EXPECT_EQ(Verified(dir.path())->blocks[0].status, "verified");

  // Even an identical version is refused. The message names the body because that is the first of
  // the three files to be created.
  auto twice = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            ".quorvel/blocks/src/text.upper@1.0.0.mjs already exists; a version is never overwritten");
}

TEST(Shelf, AnExistingDefinitionUndoesTheBody) {
  testutil::TempDir dir;
  // Only the definition is there beforehand, so Publish creates the body first and then fails on
  // the second file. It must take its own body away again, or the leftover would occupy the
  // version's path.
  write(dir.path(), DefinitionPath("text.upper", "2.0.0"), "{}");
  auto pub = Publish(dir.path(), kUpperBody, upperDef("text.upper", "2.0.0"), passing());
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(),
            ".quorvel/blocks/text.upper@2.0.0.json already exists; a version is never overwritten");
  EXPECT_FALSE(base::Exists(base::Join(dir.path(), BodyPath("text.upper", "2.0.0"))));
}

TEST(Shelf, PublishRefusals) {
  testutil::TempDir dir;
  auto short_receipt = passing();
  short_receipt.passed = 1;
  auto bad = upperDef();
  bad.entrypoint = "./src/x.mjs#run";
  struct Case {
    model::BlockDef def;
    Receipt receipt;
    std::string body;
    std::string message;
  };
  // The third case has 3 of 3 passed, yet the definition declares two tests: the receipt has to
  // agree with the definition as well as with itself.
  for (const auto& c : std::vector<Case>{
           {upperDef("a/b"), passing(), std::string(kUpperBody),
            "block id and version must contain only letters, digits, dots, hyphens or underscores"},
           {upperDef(), short_receipt, std::string(kUpperBody),
            "only a block whose every test passed can be published as verified"},
           {upperDef(), passing(3), std::string(kUpperBody),
            "only a block whose every test passed can be published as verified"},
           {bad, passing(), std::string(kUpperBody),
            "a verified body must be javascript at ./.quorvel/blocks/src/text.upper@1.0.0.mjs#run"},
           {upperDef(), passing(), "", "body is empty or too large"}}) {
    auto r = Publish(dir.path(), c.body, c.def, c.receipt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Not even the directory may appear, which shows that these checks all come before the first
  // write.
  EXPECT_FALSE(base::Exists(base::Join(dir.path(), ".quorvel")));
}

// Contrasts two kinds of bad receipt. One that parses but records 2 of 3 keeps its block listed as
// stale with a reason; one that strict decoding refuses removes the block and leaves an issue
// naming the receipt file.
TEST(Shelf, StaleReceiptsAndUnreadableReceipts) {
  testutil::TempDir dir;
  ASSERT_TRUE(Publish(dir.path(), kUpperBody, upperDef(), passing()));
  ASSERT_TRUE(Publish(dir.path(), kUpperBody, upperDef("text.other"), passing()));
  // A stored receipt that records 2 of 3 tests is stale.
  const std::string rpath = base::Join(dir.path(), ReceiptPath("text.upper", "1.0.0"));
  auto text = base::ReadFile(rpath);
  ASSERT_TRUE(text);
  Receipt r;
  ASSERT_TRUE(Decode(std::string_view(*text), r));
  r.tests = 3;
  ASSERT_TRUE(base::WriteFileAtomic(rpath, base::MarshalIndent(ToJSON(r))));
  // A receipt with an extra key leaves the shelf with an issue.
  const std::string other = base::Join(dir.path(), ReceiptPath("text.other", "1.0.0"));
  ASSERT_TRUE(base::WriteFileAtomic(other, R"({"key":"x","extra":1})"));
  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].reason, "the receipt does not record every test passing");
  ASSERT_EQ(shelf->issues.size(), 1u);
  EXPECT_TRUE(shelf->issues[0].starts_with(".quorvel/blocks/receipts/text.other@1.0.0.json: ")) << shelf->issues[0];
}

TEST(Shelf, ReuseLedger) {
  testutil::TempDir dir;
  // An empty batch succeeds without creating the ledger or its directory.
  ASSERT_TRUE(RecordReuse(dir.path(), {}));
  EXPECT_FALSE(base::Exists(base::Join(dir.path(), ".quorvel")));
  auto pub = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_TRUE(pub);
  const std::string key = pub->first.key;
  ASSERT_TRUE(RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T10:00:00Z"},
                                       {.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T11:00:00Z"}}));
  auto ledger = base::Join(dir.path(), std::string(kLedger));
  auto text = base::ReadFile(ledger);
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFileAtomic(ledger, *text + "not json\n"));
  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].reuseCount, 2);
  EXPECT_EQ(shelf->blocks[0].lastReusedAt, "2026-12-27T11:00:00Z");
  ASSERT_EQ(shelf->issues.size(), 1u);
  EXPECT_EQ(shelf->issues[0], ".quorvel/blocks/reuse.jsonl:3: unreadable line");
}

// A writer killed in the middle of its line leaves the ledger ending inside
// it: the reuses recorded next begin on a line of their own and are
// counted, and only the torn line reads as unreadable.
TEST(Shelf, ReusesAfterATornLineAreCounted) {
  testutil::TempDir dir;
  auto pub = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_TRUE(pub);
  const std::string key = pub->first.key;
  ASSERT_TRUE(RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T10:00:00Z"}}));
  auto ledger = base::Join(dir.path(), std::string(kLedger));
  auto text = base::ReadFile(ledger);
  ASSERT_TRUE(text);
  // Cuts the second line off inside the key, with no closing quote and no newline.
  ASSERT_TRUE(base::WriteFileAtomic(ledger, *text + "{\"key\":\"" + key.substr(0, 5)));
  ASSERT_TRUE(RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T11:00:00Z"},
                                       {.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T12:00:00Z"}}));
  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].reuseCount, 3);
  EXPECT_EQ(shelf->blocks[0].lastReusedAt, "2026-12-27T12:00:00Z");
  EXPECT_EQ(shelf->issues, std::vector<std::string>{".quorvel/blocks/reuse.jsonl:2: unreadable line"});
}

// The ledger is only appended to: past any fixed read, the reuses at its
// end still count.
TEST(Shelf, AReuseLedgerPastAnyWholeReadIsCountedToItsEnd) {
  testutil::TempDir dir;
  auto pub = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_TRUE(pub);
  const std::string key = pub->first.key;
  std::string filler;
  // At 60001 bytes with its newline, a junk line stays below kMaxLedgerLine, so it costs one issue
  // and does not end the reading.
  const std::string junk = std::string(60000, 'x') + "\n";
  int lines = 0;
  // Stops just past 64 MiB (67108864 bytes): 1118 lines make 67081118 bytes, so one more is added
  // and lines ends at 1119.
  for (; filler.size() <= (size_t{64} << 20); ++lines) filler += junk;
  write(dir.path(), std::string(kLedger), filler);
  ASSERT_TRUE(RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T10:00:00Z"}}));
  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].reuseCount, 1);
  EXPECT_EQ(shelf->blocks[0].lastReusedAt, "2026-12-27T10:00:00Z");
  ASSERT_EQ(shelf->issues.size(), static_cast<size_t>(lines));
  // Numbering starts at 1, so the last junk line carries the number lines; the real event on the
  // line after it raises no issue.
  EXPECT_EQ(shelf->issues.back(), fmt::format(".quorvel/blocks/reuse.jsonl:{}: unreadable line", lines));
}

// A reuse whose line is longer than the shelf reads would end its reading,
// leaving every later reuse uncounted: it is refused and nothing written.
TEST(Shelf, AReuseLongerThanTheReaderTakesIsRefused) {
  testutil::TempDir dir;
  auto pub = Publish(dir.path(), kUpperBody, upperDef(), passing());
  ASSERT_TRUE(pub);
  const std::string key = pub->first.key;
  // The composition alone fills kMaxLedgerLine, so the JSON around it pushes the line past the
  // limit. The short event in front would be fine by itself.
  auto big = RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T09:00:00Z"},
                                      {.key = key, .revision = "r", .composition = std::string(kMaxLedgerLine, 'c'),
                                       .at = "2026-12-27T09:30:00Z"}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  // The ledger does not exist at all, so the short event was not written either: the batch is
  // measured as a whole before anything is appended.
  EXPECT_FALSE(base::Exists(base::Join(dir.path(), std::string(kLedger))));
  ASSERT_TRUE(RecordReuse(dir.path(), {{.key = key, .revision = "r", .composition = "c", .at = "2026-12-27T10:00:00Z"}}));
  auto shelf = Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].reuseCount, 1);
  EXPECT_EQ(shelf->blocks[0].lastReusedAt, "2026-12-27T10:00:00Z");
  EXPECT_TRUE(shelf->issues.empty()) << shelf->issues[0];
}

TEST(Shelf, ReadBodyNeedsRun) {
  testutil::TempDir dir;
  ASSERT_TRUE(Publish(dir.path(), kUpperBody, upperDef(), passing()));
  auto ok = ReadBody(dir.path(), BodyEntrypoint("text.upper", "1.0.0"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first, kUpperBody);
  // The same existing file with another symbol: the part after "#" must be run, whatever the file
  // holds.
  auto bad = ReadBody(dir.path(), "./.quorvel/blocks/src/text.upper@1.0.0.mjs#main");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "entrypoint \"./.quorvel/blocks/src/text.upper@1.0.0.mjs#main\" must export run");
}

TEST(Wrap, WritesOneDocumentOnceAndNothingOnAMissingFile) {
  testutil::TempDir dir;
  auto d = upperDef("lib.upper");
  d.entrypoint = "./lib/missing.js#f";
  auto missing = Wrap(dir.path(), d);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(".quorvel/blocks/lib.upper@1.0.0.json#lib.upper: "))
      << missing.error().Message();
  // The entry file is checked before the definition is written, so a failed Wrap leaves no shelf
  // directory behind.
  EXPECT_FALSE(base::Exists(base::Join(dir.path(), ".quorvel")));

  write(dir.path(), "lib/upper.js", "export function f(s) { return s.toUpperCase(); }\n");
  d.entrypoint = "./lib/upper.js#f";
  // Wrap takes a block without tests, since it registers existing code and claims no proof for it.
  d.tests.clear();
  auto e = Wrap(dir.path(), d);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->key, ".quorvel/blocks/lib.upper@1.0.0.json#lib.upper");
  const std::string doc = base::Join(dir.path(), ".quorvel/blocks/lib.upper@1.0.0.json");
  auto first = base::ReadFile(doc);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with("}\n"));
  // Same id and version under a new name: the exclusive write refuses it, and the stored document
  // stays byte for byte as it was.
  d.name = "changed";
  EXPECT_FALSE(Wrap(dir.path(), d));
  EXPECT_EQ(*base::ReadFile(doc), *first);
  // A wrapped block is in the catalog but never on the verified shelf.
  auto cat = Load(dir.path());
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->entries.size(), 1u);
  EXPECT_TRUE(Verified(dir.path())->blocks.empty());

  // Wrap refuses a definition with any ref, even though its entry file exists and its other fields
  // are valid.
  auto with_refs = upperDef("lib.two");
  with_refs.entrypoint = "./lib/upper.js#f";
  with_refs.refs.push_back({.kind = "uses", .to = "x", .as = ""});
  EXPECT_EQ(Wrap(dir.path(), with_refs).error().Message(), "wrap takes a leaf block; use blocks_compose for dependencies");
  auto no_lang = upperDef("lib.three");
  no_lang.language.clear();
  EXPECT_EQ(Wrap(dir.path(), no_lang).error().Message(),
            "wrap requires a language and an existing ./relative/file#symbol entrypoint; no generated body");
}

TEST(Compose, PinsRevisionsAndJudgesTheClosure) {
  testutil::TempDir dir;
  ASSERT_TRUE(Publish(dir.path(), kUpperBody, upperDef("text.upper"), passing()));
  auto cat = Load(dir.path());
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->entries.size(), 1u);
  const Entry& e = cat->entries[0];
  // One catalog entry is chosen twice under the aliases "a" and "b". The root b uses nothing, so a
  // cannot be reached from it.
  ComposeRequest req{.id = "c", .root = "b", .blocks = {{.key = e.key, .revision = e.revision, .as = "a", .uses = {}},
                                                        {.key = e.key, .revision = e.revision, .as = "b", .uses = {}}}};
  auto c = Compose(cat->entries, req);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->executed);
  ASSERT_EQ(c->pins.size(), 2u);
  EXPECT_EQ(c->pins[1].instance, "b");
  // Compose itself succeeded: a flaw in the assembled graph is reported through ok and issues,
  // whereas the bad requests below come back as errors with no composition.
  EXPECT_FALSE(c->ok);
  EXPECT_EQ(c->issues, std::vector<std::string>{"instance \"a\" is outside root's executable uses closure"});

  // A selection must quote the current revision of its key, so a block that changed since the
  // caller read the catalog is refused instead of being pinned silently.
  auto stale = req;
  stale.blocks[0].revision = "sha256:old";
  EXPECT_EQ(Compose(cat->entries, stale).error().Message(),
            "block \"" + e.key + "\" changed; read blocks_catalog and review the new revision");
  auto unknown = req;
  unknown.blocks[1].uses = {"zzz"};
  EXPECT_EQ(Compose(cat->entries, unknown).error().Message(), "b uses unknown instance \"zzz\"");
  auto dup = req;
  dup.blocks[1].as = "a";
  EXPECT_EQ(Compose(cat->entries, dup).error().Message(), "invalid or duplicate instance \"a\"");
  auto empty_root = req;
  empty_root.root.clear();
  EXPECT_EQ(Compose(cat->entries, empty_root).error().Message(), "composition needs id, root and 1\u2013100 selected blocks");
}

// Runs the stored fuzz inputs as an ordinary test, so a regression on a known input shows up
// without a fuzzing run.
TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/blockwork", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::blockwork
