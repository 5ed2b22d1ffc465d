/*
 * Carries a request from input bytes to a reply line. RunLoop cuts the input into lines and passes
 * each one that is not blank to Handle, which parses it, decodes the audio, checks it, converts it
 * to 16 kHz mono and calls the engine. EncodeReply then makes the line that WriteAll sends. A
 * refused request is an ordinary Response holding just an error, so the loop goes on after it.
 * Nothing outlives a request here except the input RunLoop has buffered but not yet used.
 */
#include "apps/voice/voice.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::voice {
namespace {

using base::Json;

constexpr size_t kReadChunk = size_t{64} << 10;

// Line and column (both from 1) of byte `at` in `text`.
std::pair<size_t, size_t> Place(std::string_view text, size_t at) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// The keys of the top-level object of valid JSON `text`, each with the
// offset where it starts, in order (nested keys are not looked at).
std::vector<std::pair<std::string, size_t>> TopKeys(std::string_view text) {
  std::vector<std::pair<std::string, size_t>> keys;
  int depth = 0;
  // True only where a string at depth 1 would be a key: after the opening brace or a comma. Once a
  // key is taken it turns false, so a string value is not mistaken for a key.
  bool expect_key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so that \" does not end the string.
        if (text[i] == '\\') ++i;
      }
      if (depth == 1 && expect_key) {
        auto key = base::Unmarshal(text.substr(start, i - start + 1));
        keys.emplace_back(key ? key->as_string() : std::string(), start);
        expect_key = false;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      expect_key = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return keys;
}

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Response Fault(std::string message) { return Response{std::nullopt, std::nullopt, std::move(message)}; }

}  // namespace

Result<Request> ParseRequest(std::string_view line) {
  auto doc = base::Unmarshal(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error(fmt::format("expected a JSON object, got {}", doc->type_name())));
  std::vector<std::string> seen;
  // Works on the text because the message needs the place of the repeat. In
  // {"pcm":"AAAA","rate":16000,"rate":8000} the second `rate` starts at offset 27, reported as
  // column 28. This runs before the field checks, so a repeat is reported ahead of a missing
  // field, and a repeated key that is otherwise ignored is refused too.
  for (const auto& [key, at] : TopKeys(line)) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      auto [l, c] = Place(line, at);
      return Fail(Error(fmt::format("duplicate field `{}` at line {} column {}", key, l, c)));
    }
    seen.push_back(key);
  }
  Request r;
  const Json* pcm = doc->find("pcm");
  if (pcm == nullptr) return Fail(Error("missing field `pcm`"));
  if (!pcm->is_string()) return Fail(Error(fmt::format("field `pcm`: expected a string, got {}", pcm->type_name())));
  r.PCM = pcm->as_string();
  const Json* rate = doc->find("rate");
  if (rate == nullptr) return Fail(Error("missing field `rate`"));
  // The sign is tested before as_uint is read, so a negative number is refused as such and never
  // compared as an unsigned value.
  if (!rate->is_integer() || (!rate->is_unsigned() && rate->as_int() < 0) || rate->as_uint() > UINT32_MAX) {
    return Fail(Error("field `rate`: expected an unsigned 32-bit integer"));
  }
  r.Rate = static_cast<uint32_t>(rate->as_uint());
  if (const Json* ch = doc->find("channels")) {
    if (!ch->is_integer() || (!ch->is_unsigned() && ch->as_int() < 0) || ch->as_uint() > UINT16_MAX) {
      return Fail(Error("field `channels`: expected an unsigned 16-bit integer"));
    }
    r.Channels = static_cast<uint16_t>(ch->as_uint());
  }
  return r;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error("Invalid input length."));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the last group; an `=` elsewhere, or a
      // symbol after one, falls to the refusal below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || c == '=') return Fail(Error("Invalid padding"));
      v[k] = Sextet(c);
      if (v[k] < 0) return Fail(Error(fmt::format("Invalid symbol {}, offset {}.", c, i + k)));
    }
    if (pad == 1 && text[i + 2] == '=') return Fail(Error("Invalid padding"));
    // The last character before the padding may not carry bits that the
    // decoded bytes do not use.
    if (pad == 2 && (v[1] & 0x0f) != 0) {
      return Fail(Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[i + 1]), i + 1)));
    }
    if (pad == 1 && (v[2] & 0x03) != 0) {
      return Fail(Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[i + 2]), i + 2)));
    }
    // Four 6-bit values make 24 bits, read back as up to three bytes. "AQI=" gives 0, 16, 8 and a
    // pad, so n is 0x010200 and the bytes are 1 and 2.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::vector<float> MixDown(std::vector<float> samples, unsigned channels) {
  if (channels <= 1) return samples;
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  for (size_t i = 0; i < samples.size(); i += channels) {
    const size_t end = std::min(samples.size(), i + channels);
    float sum = 0;
    for (size_t k = i; k < end; ++k) sum += samples[k];
    // Divides by the real size of the group, so a short last group is not made quieter.
    out.push_back(sum / static_cast<float>(end - i));
  }
  return out;
}

// `rate` must not be zero, since the output length is divided by it; Handle refuses zero first.
// Output sample i averages the inputs from r*i up to r*(i+1): at 48000, r is 3 and each window
// holds three samples.
std::vector<float> Resample(std::vector<float> samples, uint32_t rate) {
  if (rate == kRate) return samples;
  const double r = static_cast<double>(rate) / kRate;
  const size_t n = samples.size();
  const size_t m = static_cast<size_t>(std::floor(static_cast<double>(n) / r));
  std::vector<float> out(m);
  for (size_t i = 0; i < m; ++i) {
    const size_t a = static_cast<size_t>(std::trunc(r * static_cast<double>(i)));
    size_t b = std::min(n, static_cast<size_t>(std::trunc(r * static_cast<double>(i + 1))));
    // Going up, a window can be empty, so it is widened to one sample. At 8000, r is 0.5 and
    // outputs 0 and 1 both take input 0.
    b = std::min(n, std::max(b, a + 1));
    if (a >= b) {
      out[i] = 0;
      continue;
    }
    float sum = 0;
    for (size_t k = a; k < b; ++k) sum += samples[k];
    out[i] = sum / static_cast<float>(b - a);
  }
  return out;
}

Response Handle(std::string_view line, Engine& engine) {
  auto req = ParseRequest(line);
  if (!req) return Fault("bad request: " + req.error().Message());
  // Checked before the audio is decoded, so a request wrong in both ways is told about the rate.
  if (req->Rate == 0) return Fault("sample rate is missing");
  auto bytes = DecodeBase64(base::TrimSpace(req->PCM));
  if (!bytes) return Fault("audio is not base64: " + bytes.error().Message());
  if (bytes->size() % 2 != 0) return Fault("audio is not 16-bit samples");
  const size_t count = bytes->size() / 2;
  if (count == 0) return Fault("nothing was recorded");
  // In 64 bits: 300 times a rate near 2^32 does not fit in 32.
  const uint64_t channels = req->Channels <= 1 ? 1 : req->Channels;
  const uint64_t frames = (static_cast<uint64_t>(count) + channels - 1) / channels;
  // Frames are rounded up, matching what MixDown returns. The limit also bounds the memory used
  // later: 300 seconds become at most 4,800,000 samples at 16 kHz, however low the rate.
  if (frames > kMaxSeconds * static_cast<uint64_t>(req->Rate)) return Fault("that is longer than five minutes of audio");

  std::vector<float> samples(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  for (size_t i = 0; i < count; ++i) {
    // The low byte comes first. The value is built unsigned and then cast, so bytes ff ff become
    // -1; the division below maps the range to -1.0 up to just under 1.0.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  // The decoded bytes are no longer needed, so their memory is given up before the conversion and
  // the recognition; `p` must not be used after this.
  bytes->clear();
  bytes->shrink_to_fit();
  // Channels are mixed first, because a window over interleaved samples would blend channels and
  // moments.
  samples = Resample(MixDown(std::move(samples), req->Channels), req->Rate);
  auto t = engine.Transcribe(samples);
  if (!t) return Fault(t.error().Message());
  return Response{std::move(t->Text), std::move(t->Language), std::nullopt};
}

std::string EncodeReply(const Response& r) {
  Json j = Json::object();
  if (r.Text) j["text"] = *r.Text;
  if (r.Language) j["language"] = *r.Language;
  if (r.Error) j["error"] = *r.Error;
  // The reply must be valid UTF-8 to be read back; text from the model that
  // is not gives the fixed refusal.
  for (const auto& v : {r.Text, r.Language, r.Error}) {
    if (v && !base::ValidUTF8(*v)) return "{\"error\":\"reply could not be encoded\"}\n";
  }
  auto text = base::MarshalChecked(j, base::MarshalOptions{.escape_html = false, .indent = 0});
  if (!text) return "{\"error\":\"reply could not be encoded\"}\n";
  // A line feed inside a text is escaped by the JSON encoding, so the one added here is the only
  // one and marks the end of the reply.
  return *text + "\n";
}

bool WriteAll(int fd, std::string_view data) { return base::WriteAllOrErrno(fd, data) == 0; }

void RunLoop(int in_fd, int out_fd, Engine& engine) {
  std::string buf;
  size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  bool eof = false;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    while (nl == std::string::npos && !eof) {
      // Only newly read bytes are searched next time; otherwise a long line arriving in many
      // chunks would be searched from its start after each read.
      scanned = buf.size();
      char chunk[kReadChunk];
      const ssize_t n = base::ReadSome(in_fd, chunk, sizeof chunk);
      if (n < 0) return;  // a read failure ends the loop
      if (n == 0) {
        eof = true;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      nl = buf.find('\n', scanned);
    }
    if (nl == std::string::npos && buf.empty()) return;
    // At the end of input, what is left without a line feed is still taken as a last request.
    std::string line = nl == std::string::npos ? std::move(buf) : buf.substr(0, nl);
    buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
    // The bytes left in `buf` may already hold further whole lines, so the search starts over and
    // they are answered before the next read.
    scanned = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::ValidUTF8(line)) return;
    if (!base::TrimSpace(line).empty()) {
      if (!WriteAll(out_fd, EncodeReply(Handle(line, engine)))) return;
    }
    if (nl == std::string::npos) return;
  }
}

}  // namespace qvl::voice
