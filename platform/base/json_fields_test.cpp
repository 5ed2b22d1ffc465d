#include "platform/base/json_fields.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/time.hpp"

namespace qvl::base {
namespace {

struct Part {
  std::string name{};
  int64_t n = 0;
};

// A record all of whose members may be left out.
struct Quiet {
  int64_t n = 0;
};

struct Whole {
  std::string id{};
  bool on = false;
  double ratio = 0;
  uint64_t size = 0;
  std::vector<std::string> tags{};
  std::map<std::string, int64_t> counts{};
  Part part{};
  Quiet quiet{};
  std::optional<Part> extra{};
  std::vector<Part> parts{};
  std::map<std::string, Part> named{};
  std::optional<std::string> note{};
  Time at{};
  Json raw{};
};

constexpr auto kPartFields = JsonFields(Key("name", &Part::name), OmitEmpty("n", &Part::n));
Json ToJSON(const Part& p) { return EncodeFields(p, kPartFields); }
Result<> FromJSON(const Json& v, Part& p) { return DecodeFields(v, p, "Part", kPartFields); }

constexpr auto kQuietFields = JsonFields(OmitEmpty("n", &Quiet::n));
Json ToJSON(const Quiet& q) { return EncodeFields(q, kQuietFields); }
Result<> FromJSON(const Json& v, Quiet& q) { return DecodeFields(v, q, "Quiet", kQuietFields); }

constexpr auto kWholeFields =
    JsonFields(Key("id", &Whole::id), OmitEmpty("on", &Whole::on), OmitEmpty("ratio", &Whole::ratio),
               OmitEmpty("size", &Whole::size), Key("tags", &Whole::tags), OmitEmpty("counts", &Whole::counts),
               Key("part", &Whole::part), OmitEmpty("quiet", &Whole::quiet), OmitEmpty("extra", &Whole::extra),
               Key("parts", &Whole::parts), OmitEmpty("named", &Whole::named), Key("note", &Whole::note),
               Key("at", &Whole::at), OmitEmpty("raw", &Whole::raw, "any"));

constexpr MapRules kStrict{.strict = true};

Result<> FromJSON(const Json& v, Whole& w) { return DecodeFields(v, w, "Whole", kWholeFields, kStrict); }

// Members come out in list order; empty ones marked so are left out, the
// rest (an empty list, an absent optional, a zero record) are written. A
// record marked so is left out when it writes as {}.
TEST(EncodeFields, KeepsOrderAndLeavesOutOnlyWhatIsMarked) {
  Whole w;
  w.at = Time::FromUnix(1700000000, 500000000);
  EXPECT_EQ(Marshal(EncodeFields(w, kWholeFields)),
            R"({"id":"","tags":[],"part":{"name":""},"parts":[],"note":null,"at":"2023-11-14T22:13:20.5Z"})");

  w.on = true;
  w.ratio = 0.25;
  w.size = 7;
  w.tags = {"a"};
  w.counts = {{"b", 2}, {"a", 1}};
  w.part = {"p", 3};
  w.quiet.n = 4;
  w.extra = Part{"x", 0};
  w.parts = {{"q", 1}, {"r", 0}};
  w.named = {{"z", {"z", 1}}, {"y", {"y", 0}}};
  w.note = "n";
  w.raw = Json::array({1});
  EXPECT_EQ(
      Marshal(EncodeFields(w, kWholeFields)),
      R"({"id":"","on":true,"ratio":0.25,"size":7,"tags":["a"],"counts":{"a":1,"b":2},)"
      R"("part":{"name":"p","n":3},"quiet":{"n":4},"extra":{"name":"x"},"parts":[{"name":"q","n":1},{"name":"r"}],)"
      R"("named":{"y":{"name":"y"},"z":{"name":"z","n":1}},)"
      R"("note":"n","at":"2023-11-14T22:13:20.5Z","raw":[1]})");
}

// What one list writes, the same list reads back.
TEST(DecodeFields, ReadsBackWhatEncodeWrote) {
  Whole w;
  w.id = "w<1>";
  w.tags = {"a", "b"};
  w.part = {"p", 3};
  w.extra = Part{"x", 9};
  w.parts = {{"q", 1}};
  w.named = {{"k", {"v", 2}}};
  w.at = Time::FromUnix(1700000000);
  w.raw = Json{{"k", true}};
  Whole back;
  ASSERT_TRUE(FromJSON(*Unmarshal(Marshal(EncodeFields(w, kWholeFields))), back));
  EXPECT_EQ(back.id, "w<1>");
  EXPECT_EQ(back.tags, w.tags);
  EXPECT_EQ(back.part.n, 3);
  ASSERT_TRUE(back.extra);
  EXPECT_EQ(back.extra->n, 9);
  ASSERT_EQ(back.parts.size(), 1u);
  EXPECT_EQ(back.parts[0].name, "q");
  ASSERT_EQ(back.named.count("k"), 1u);
  EXPECT_EQ(back.named["k"].n, 2);
  EXPECT_EQ(back.at, w.at);
  EXPECT_EQ(Marshal(back.raw), R"({"k":true})");
}

struct Stamped {
  Time at{};
  std::optional<Time> until{};
  Time local{};
};

constexpr auto kStampedFields = JsonFields(Key("at", &Stamped::at).InUTC(), OmitEmpty("until", &Stamped::until).InUTC(),
                                           Key("local", &Stamped::local));

// A member marked for UTC is written in UTC whatever offset the time was
// taken in, an absent one is still left out, an unmarked one keeps its
// offset; reading gives back the same instants.
TEST(EncodeFields, WritesAMarkedTimeInUTC) {
  const Time plus3 = *ParseRFC3339("2026-12-16T21:04:20.5+03:00");
  Stamped s{.at = plus3, .until = std::nullopt, .local = plus3};
  EXPECT_EQ(Marshal(EncodeFields(s, kStampedFields)),
            R"({"at":"2026-12-16T18:04:20.5Z","local":"2026-12-16T21:04:20.5+03:00"})");
  s.until = plus3.Add(std::chrono::hours(1));
  const std::string text = Marshal(EncodeFields(s, kStampedFields));
  EXPECT_EQ(text, R"({"at":"2026-12-16T18:04:20.5Z","until":"2026-12-16T19:04:20.5Z",)"
                  R"("local":"2026-12-16T21:04:20.5+03:00"})");
  Stamped back;
  ASSERT_TRUE(DecodeFields(*Unmarshal(text), back, "Stamped", kStampedFields));
  EXPECT_EQ(back.at, plus3);
  EXPECT_EQ(back.at.OffsetSeconds(), 0);
  ASSERT_TRUE(back.until);
  EXPECT_EQ(*back.until, *s.until);
  EXPECT_EQ(back.local.OffsetSeconds(), 3 * 3600);
}

// The text written member by member is the encoder's text of the object,
// for every kind of member, empty and filled, and for times in UTC.
TEST(AppendFieldsJSON, WritesWhatMarshalWritesOfTheObject) {
  const auto text = [](const auto& x, const auto& fields) {
    std::string out = "[";
    AppendFieldsJSON(out, x, fields);
    return out;
  };
  Whole w;
  EXPECT_EQ(text(w, kWholeFields), "[" + Marshal(EncodeFields(w, kWholeFields)));
  w.id = "<\xff\"\n>";
  w.on = true;
  w.ratio = 0.1;
  w.size = UINT64_MAX;
  w.tags = {"", "\xe2\x80\xa9", "&"};
  w.counts = {{"b", -2}};
  w.part = {"p", INT64_MIN};
  w.quiet.n = 4;
  w.extra = Part{"x", 0};
  w.parts = {{"q", 1}};
  w.named = {{"z", {"z", 1}}};
  w.note = "n";
  w.at = Time::FromUnix(1700000000, 500000000);
  w.raw = Json::object({{"k", Json::array({1, "two"})}});
  EXPECT_EQ(text(w, kWholeFields), "[" + Marshal(EncodeFields(w, kWholeFields)));
  const Time plus3 = *ParseRFC3339("2026-12-16T21:04:20.5+03:00");
  Stamped s{.at = plus3, .until = plus3, .local = plus3};
  EXPECT_EQ(text(s, kStampedFields), "[" + Marshal(EncodeFields(s, kStampedFields)));
}

// Reading is the mapper's: its rules, its record name and the type name a
// field was given reach the messages.
TEST(DecodeFields, SpeaksThroughTheMapper) {
  Whole w;
  auto unknown = FromJSON(*Unmarshal(R"({"id":"a","other":1})"), w);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(json: unknown field "other")");

  auto wrong = FromJSON(*Unmarshal(R"({"part":{"n":"x"}})"), w);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "json: cannot unmarshal string into Part.part.n of type integer");

  auto record = FromJSON(*Unmarshal("[1]"), w);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Message(), "json: cannot unmarshal array into Whole of type object");
}


struct Widths {
  int64_t one = 0;
  int64_t fifteen = 0;
  int64_t sixteen = 0;
  int64_t seventeen = 0;
  int64_t long_one = 0;
  int64_t cyrillic = 0;
};

// Keys on both sides of the length a list keeps in itself (16 bytes), one
// far beyond it and one of two-byte letters.
constexpr auto kWidthFields = JsonFields(
    Key("a", &Widths::one), Key("fifteen-bytes15", &Widths::fifteen), Key("sixteen-bytes-16", &Widths::sixteen),
    Key("seventeen-bytes17", &Widths::seventeen), Key("a-key-of-forty-one-bytes-well-past-inline", &Widths::long_one),
    Key("ключ", &Widths::cyrillic));

// Every key is written, read and listed whole, byte for byte, however long.
TEST(EncodeFields, KeysOfEveryLengthComeOutWhole) {
  const Widths w{.one = 1, .fifteen = 15, .sixteen = 16, .seventeen = 17, .long_one = 41, .cyrillic = 8};
  const std::string text = Marshal(EncodeFields(w, kWidthFields));
  EXPECT_EQ(text, R"({"a":1,"fifteen-bytes15":15,"sixteen-bytes-16":16,"seventeen-bytes17":17,)"
                  R"("a-key-of-forty-one-bytes-well-past-inline":41,"ключ":8})");
  Widths back;
  // Strict: a key cut short or run long would be an unknown member.
  ASSERT_TRUE(DecodeFields(*Unmarshal(text), back, "Widths", kWidthFields, kStrict));
  EXPECT_EQ(back.one, 1);
  EXPECT_EQ(back.fifteen, 15);
  EXPECT_EQ(back.sixteen, 16);
  EXPECT_EQ(back.seventeen, 17);
  EXPECT_EQ(back.long_one, 41);
  EXPECT_EQ(back.cyrillic, 8);
  EXPECT_EQ(FieldKeys(kWidthFields),
            (std::vector<std::string_view>{"a", "fifteen-bytes15", "sixteen-bytes-16", "seventeen-bytes17",
                                           "a-key-of-forty-one-bytes-well-past-inline", "ключ"}));
}

}  // namespace
}  // namespace qvl::base
