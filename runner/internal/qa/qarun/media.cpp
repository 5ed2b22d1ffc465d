// The film of a proof and its media set: step pictures as a looping GIF,
// and as size-limited JPEGs with thumbnails and readable names for places
// outside the machine.
#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/image/image.hpp"
#include "platform/sniff/sniff.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/qa/qarun/words.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

// A step picture read from a proof folder.
constexpr size_t kMaxPictureFile = size_t{64} << 20;
// The film's frames together, as palette indices: past it, later frames
// are left out.
constexpr int64_t kFilmPixels = int64_t{256} << 20;

// FrameBytes tries the sides from the largest and, at each side, both qualities from the better
// one: 1600 at 70, 1600 at 50, 1280 at 70 and so on, six encodings at most. Keep both lists
// falling, since the first result that fits is taken.
constexpr int kStoreSides[] = {1600, 1280, 1024};
constexpr int kStoreQualities[] = {70, 50};
constexpr int kThumbSide = 320;
// A thumbnail keeps its side and gives up only quality, so the order must fall here too.
constexpr int kThumbQualities[] = {75, 60, 45, 30, 20};

// Russian lower-case letters and what they become.
struct Translit {
  char32_t letter;
  // May be empty: the letter is known but leaves nothing in the slug.
  std::string_view gives;
};
constexpr Translit kTranslit[] = {
    {U'а', "a"},  {U'б', "b"},  {U'в', "v"},   {U'г', "g"}, {U'д', "d"},  {U'е', "e"},  {U'ё', "e"},
    {U'ж', "zh"}, {U'з', "z"},  {U'и', "i"},   {U'й', "y"}, {U'к', "k"},  {U'л', "l"},  {U'м', "m"},
    {U'н', "n"},  {U'о', "o"},  {U'п', "p"},   {U'р', "r"}, {U'с', "s"},  {U'т', "t"},  {U'у', "u"},
    {U'ф', "f"},  {U'х', "h"},  {U'ц', "ts"},  {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},
    {U'ы', "y"},  {U'ь', ""},   {U'э', "e"},   {U'ю', "yu"}, {U'я', "ya"},
};

// The table holds lower-case letters alone, so an upper-case one gives nullptr, just as a letter
// of another script does. The pointer leads into the static table and stays valid.
const Translit* translit(char32_t r) {
  for (const Translit& t : kTranslit) {
    if (t.letter == r) return &t;
  }
  return nullptr;
}

// Needed after a cut by length, which may end just behind a separator: "log-in" cut to 4 bytes is
// "log-", and a hyphen and suffix added to that would double the hyphen.
void trimHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

// The first `n` bytes of an ASCII slug.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// ^[A-Za-z][A-Za-z0-9]*-\d+\b
bool startsWithTaskKey(std::string_view t) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.empty() || !letter(t[0])) return false;
  size_t i = 1;
  while (i < t.size() && (letter(t[i]) || digit(t[i]))) ++i;
  if (i >= t.size() || t[i] != '-') return false;
  // Steps over the hyphen and remembers where the digits must begin. If the scan below does not
  // move from there, as in "QA-login", there is no number and so no key.
  const size_t digits = ++i;
  while (i < t.size() && digit(t[i])) ++i;
  if (i == digits) return false;
  // The number must end at a word boundary: "QA-12" and "QA-12 login" start with a key, "QA-12b"
  // does not.
  return i == t.size() || !base::IsWordByte(t[i]);
}

constexpr auto kMediaOriginFields =
    base::JsonFields(base::Key("source", &MediaOrigin::Source), base::OmitEmpty("proof", &MediaOrigin::Proof),
                     base::OmitEmpty("step", &MediaOrigin::Step), base::OmitEmpty("task", &MediaOrigin::Task),
                     base::OmitEmpty("verdict", &MediaOrigin::Verdict));

}  // namespace

Json ToJSON(const MediaOrigin& o) { return base::EncodeFields(o, kMediaOriginFields); }

Json ToJSON(const MediaText& t) {
  static constexpr auto kFields =
      base::JsonFields(base::Key("from", &MediaText::From), base::Key("text", &MediaText::Text));
  return base::EncodeFields(t, kFields);
}

Json ToJSON(const MediaCloud& c) {
  static constexpr auto kFields =
      base::JsonFields(base::Key("key", &MediaCloud::Key), base::Key("thumb", &MediaCloud::Thumb));
  return base::EncodeFields(c, kFields);
}

// ---- the film ----

Result<std::string> WriteFilm(const std::string& root, const std::string& dir, const std::vector<std::string>& shots) {
  // Checked before anything is read or made, because `dir` becomes part of the paths used below.
  if (!ProofDirOK(dir)) return Failf("proof dir {} is not a folder of {}", base::Quote(dir), kProofDir);
  std::vector<image::Frame> frames;
  int canvas_w = 0, canvas_h = 0;
  int64_t pixels = 0;
  for (const std::string& shot : shots) {
    auto data = base::ReadFileBeneath(root, dir + "/" + shot, kMaxPictureFile);
    // A picture that can't be read or decoded costs its own frame, not the film.
    if (!data) continue;
    auto img = image::Decode(*data);
    if (!img) continue;  // a WebP picture among them
    image::Image frame = image::Shrink(*img, kFilmWidth);
    // The first frame that decodes sets the canvas, which need not be the first entry of `shots`.
    // Later frames are fitted to it.
    if (frames.empty()) {
      canvas_w = frame.width;
      canvas_h = frame.height;
    } else {
      // A frame larger than the first would not fit the canvas.
      frame = image::FitInto(frame, canvas_w, canvas_h);
    }
    // Widened before multiplying, so the product is not computed in int. Frames of 1000 by 600 add
    // 600,000 each, and 447 of them stay within the 268,435,456 allowed; the 448th ends the film.
    pixels += int64_t(frame.width) * frame.height;
    if (pixels > kFilmPixels) break;
    // The frame is stored as indices into this palette, so EncodeGIF below must be given the same
    // one.
    frames.push_back(image::Frame{image::Dither(frame, image::Plan9()), kFilmDelay});
  }
  // No usable picture is a success with an empty name, not an error. Callers test for both before
  // they set Proof::Film.
  if (frames.empty()) return std::string();
  // Set after the loop, because skipped pictures and the pixel limit decide which frame is the
  // last.
  frames.back().delay_cs = kFilmLastDelay;
  auto gif = image::EncodeGIF(frames, image::Plan9(), canvas_w, canvas_h, true);
  if (!gif) return Fail(gif.error());
  auto folder = base::MkdirAllBeneath(root, dir, 0755);
  if (!folder) return Fail(folder.error());
  // Through a temporary file and a rename: a failed write leaves the film
  // that was there, never a broken one.
  if (auto w = base::WriteFileAt(folder->get(), "flow.gif", *gif, 0644); !w) return Fail(w.error());
  // The name is relative to the proof folder: the page uses it as an address beside itself, and
  // ProofDigest joins it to the folder.
  return std::string("flow.gif");
}

// ---- the media set ----

Json ToJSON(const MediaItem& m) {
  using M = MediaItem;
  static constexpr auto kFields = base::JsonFields(
      base::Key("v", &M::V), base::Key("id", &M::ID), base::Key("set", &M::Set), base::Key("name", &M::Name),
      base::Key("kind", &M::Kind), base::Key("mime", &M::Mime), base::Key("w", &M::W), base::Key("h", &M::H),
      base::Key("bytes", &M::Bytes), base::Key("sha256", &M::SHA256), base::Key("origin", &M::Origin),
      base::Key("text", &M::Text), base::OmitEmpty("cloud", &M::Cloud), base::Key("at", &M::At));
  return base::EncodeFields(m, kFields);
}

// Gives the bytes to store and their MIME type. A JPEG within the limit passes through unchanged
// and undecoded, so it loses no quality and a damaged one is not noticed here; everything else is
// decoded and encoded anew.
Result<std::pair<std::string, std::string>> FrameBytes(std::string_view picture) {
  const bool jpeg = sniff::ContentType(picture) == "image/jpeg";
  if (jpeg && picture.size() <= kMaxStoredPicture) return std::pair{std::string(picture), std::string("image/jpeg")};
  auto img = image::Decode(picture);
  if (!img) return Fail(img.error());
  // For an oversized JPEG the original is the first candidate, so the fallback is never larger
  // than what came in. Another format starts with nothing, since its bytes must not be returned as
  // image/jpeg.
  std::string best = jpeg ? std::string(picture) : std::string();
  for (int side : kStoreSides) {
    // Each side is fitted from the decoded original, not from the previous smaller picture, so the
    // losses do not add up.
    const image::Image fitted = image::Fit(*img, side);
    for (int q : kStoreQualities) {
      auto enc = image::EncodeJPEG(fitted, q);
      if (!enc) return Fail(enc.error());
      // A copy, because the next line may move the encoded bytes out.
      if (best.empty() || enc->size() < best.size()) best = *enc;
      if (enc->size() <= kMaxStoredPicture) return std::pair{std::move(*enc), std::string("image/jpeg")};
    }
  }
  // Even the smallest attempt is over the limit. The smallest result is still returned as a
  // success, so a caller can't take kMaxStoredPicture as a guarantee.
  return std::pair{std::move(best), std::string("image/jpeg")};
}

// Unlike FrameBytes, this treats its size limit as strict: when no quality fits, the result is an
// error that names the last size reached.
Result<std::string> Thumbnail(std::string_view picture) {
  auto img = image::Decode(picture);
  if (!img) return Fail(img.error());
  const image::Image small = image::Fit(*img, kThumbSide);
  size_t last = 0;
  for (int q : kThumbQualities) {
    auto enc = image::EncodeJPEG(small, q);
    if (!enc) return Fail(enc.error());
    if (enc->size() <= kMaxThumbnail) return std::move(*enc);
    last = enc->size();
  }
  return Failf("thumbnail is {} bytes even at the lowest quality", last);
}

// Makes one media item for each step whose picture can be read, stored and measured; other steps
// are passed over. A failing thumbnail ends the whole call instead, with the step's number in the
// error.
Result<std::vector<MediaFrame>> MediaFromProof(const std::string& root, std::string_view task, const Proof& p) {
  std::vector<MediaFrame> out;
  if (!ProofDirOK(p.Dir)) return Failf("proof dir {} is not a folder of {}", base::Quote(p.Dir), kProofDir);
  const std::string prefix = NamePrefix(task, p.Title);
  // Holds the names given out in this call, so names are unique within one set and not across
  // proofs.
  std::set<std::string> used;
  for (const ProofStep& s : p.Steps) {
    if (s.Shot.empty()) continue;
    auto data = base::ReadFileBeneath(root, p.Dir + "/" + s.Shot, kMaxPictureFile);
    if (!data || data->empty()) continue;
    auto stored = FrameBytes(*data);
    if (!stored) continue;
    // Width and height come from the stored bytes, since FrameBytes may have scaled the picture
    // down. This also drops a small JPEG that passed through without being decodable.
    auto measured = image::Decode(stored->first);
    if (!measured) continue;
    // Made from the original picture, so it does not pass through JPEG twice when FrameBytes had
    // to encode.
    auto thumb = Thumbnail(*data);
    if (!thumb) return Fail(Wrapf(thumb.error(), "step {}", s.N));
    MediaItem m;
    m.SHA256 = base::Sha256Hex(stored->first);
    // Built from the proof, the step number and the content, so the same stored picture of the
    // same step gets the same ID on each run. It is "m_" and 12 hex digits, 14 characters.
    m.ID = "m_" + base::Sha256Hex(fmt::format("{}:{}:{}", p.ID, s.N, m.SHA256)).substr(0, 12);
    m.Set = p.ID;
    m.Name = UniqueName(MediaName(prefix, s.N, s.Label), used);
    used.insert(m.Name);
    m.Mime = stored->second;
    m.W = measured->width;
    m.H = measured->height;
    m.Bytes = static_cast<int64_t>(stored->first.size());
    m.Origin = MediaOrigin{"qa-proof", p.ID, s.N, base::ToUpper(base::TrimSpace(task)), s.Status};
    if (!base::TrimSpace(s.Label).empty()) m.Text.push_back(MediaText{"proven", s.Label});
    m.At = p.StartedAt;
    // The moves come last: the hash, the size and the measured sides above all need the stored
    // bytes.
    out.push_back(MediaFrame{std::move(m), std::move(stored->first), std::move(*thumb)});
  }
  return out;
}

// ---- names ----

std::string MediaSlug(std::string_view text) {
  // The callback has three answers: text for a character that stays, an empty string for one that
  // vanishes, and nullopt for one that separates words. So "объект" gives "obekt", not "ob-ekt".
  return JoinWords(text, [](char32_t r) -> std::optional<std::string> {
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) return std::string(1, static_cast<char>(r));
    // ъ and ь give nothing: they vanish, leaving no separator.
    if (const Translit* t = translit(r)) return std::string(t->gives);
    return std::nullopt;
  });
}

std::string NamePrefix(std::string_view task, std::string_view title_in) {
  const std::string title = base::TrimSpace(title_in);
  // A title that already starts with a task key stands alone, so the key isn't doubled: task
  // "QA-12" gives "qa-12-login" both for the title "login" and for "QA-12 login". A key of another
  // task counts as well.
  const std::string text = startsWithTaskKey(title) ? title : base::TrimSpace(std::string(task) + " " + title);
  const std::string slug = MediaSlug(text);
  if (slug.size() <= 36) return slug;
  const size_t last = std::string_view(slug).substr(0, 36).rfind('-');
  std::string out;
  // Prefers to end at a whole word. If byte 36 is a hyphen, the first 36 bytes already do.
  // Otherwise the cut goes back to the last hyphen, say at 30, unless that would leave fewer than
  // 13 bytes; then the word is split at 36.
  if (slug[36] == '-' || last == std::string::npos || last < 13) {
    out = cut(slug, 36);
  } else {
    out = cut(slug, last);
  }
  trimHyphens(out);
  return out;
}

std::string MediaName(std::string_view prefix, int64_t step, std::string_view label) {
  std::string part = fmt::format("{:02d}", step);
  std::string slug = cut(MediaSlug(label), 40);
  trimHyphens(slug);
  if (!slug.empty()) part += "-" + slug;
  if (prefix.empty()) return part;
  // Leaves room for the part and one joining hyphen within 80 bytes. A part of 43 bytes (two
  // digits, a hyphen, a 40-byte label) allows a head of 36; step 100 makes the part 44 and the
  // head 35. The prefix gives way, never the step number.
  std::string head = cut(prefix, part.size() < 79 ? 79 - part.size() : 0);
  trimHyphens(head);
  if (head.empty()) return part;
  return head + "-" + part;
}

// Does not record the result: the caller inserts it into `used` before asking again. A free name
// comes back as it is, without a length check.
std::string UniqueName(std::string_view name, const std::set<std::string>& used) {
  if (!used.contains(std::string(name))) return std::string(name);
  for (int k = 2;; ++k) {
    const std::string suffix = fmt::format("-{}", k);
    // Cuts the given name afresh on each try, so suffixes replace one another instead of piling
    // up. For "-2" it keeps 78 bytes and for "-10" 77, which holds the result to 80.
    std::string base_name = cut(name, 80 - suffix.size());
    trimHyphens(base_name);
    std::string candidate = base_name + suffix;
    if (!used.contains(candidate)) return candidate;
  }
}

}  // namespace qvl::qarun
