// The request loop of qvl-voice: one JSON request per line on standard
// input (16-bit PCM audio in base64, its rate and channels), one JSON reply
// per line on standard output (the text and its language, or an error).
//
//   WhisperEngine engine = ...;                 // the speech library
//   qvl::voice::RunLoop(STDIN_FILENO, STDOUT_FILENO, engine);
//
// Everything before the speech library is here: the parse of a request,
// the checks on the audio, the conversion to 16 kHz mono floats and the
// reply. The library stands behind `Engine`, so the loop is tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::voice {

// The sample rate the recognizer is given.
inline constexpr uint32_t kRate = 16000;
// At most this many seconds of audio per request.
inline constexpr uint64_t kMaxSeconds = 300;

// One request line.
struct Request {
  std::string PCM;        // base64 of signed 16-bit little-endian samples
  uint32_t Rate = 0;      // samples per second of each channel
  uint16_t Channels = 1;  // 0 and 1 both mean one channel
};

// What the recognizer made of the audio.
struct Transcript {
  std::string Text;
  std::optional<std::string> Language;
};

// One reply line: text and language on success, error alone on failure.
struct Response {
  std::optional<std::string> Text;
  std::optional<std::string> Language;
  std::optional<std::string> Error;
};

// The speech library as the loop uses it: one fresh state per request.
class Engine {
 public:
  virtual ~Engine() = default;
  // Transcribes 16 kHz mono samples; the error's message is the whole text
  // of the reply's `error` ("transcription failed: ...").
  [[nodiscard]] virtual Result<Transcript> Transcribe(std::span<const float> samples) = 0;
};

// Reads a request line: exactly one object, `pcm` (string) and `rate`
// (unsigned 32-bit) required, `channels` (unsigned 16-bit) optional, other
// keys ignored; a repeated key, a wrong type or range, or anything after
// the object is an error that names the place.
[[nodiscard]] Result<Request> ParseRequest(std::string_view line);

// Decodes standard padded base64 with the fault named: a character outside
// the alphabet (its byte and position), an impossible length, a last
// character with bits the bytes do not use, or "Invalid padding".
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

// One channel from interleaved channels (consecutive groups averaged; the
// last group may be shorter). 0 or 1 channels pass unchanged.
[[nodiscard]] std::vector<float> MixDown(std::vector<float> samples, unsigned channels);

// The samples at 16 kHz: windows averaged going down, samples repeated
// going up; unchanged at 16 kHz.
[[nodiscard]] std::vector<float> Resample(std::vector<float> samples, uint32_t rate);

// The reply to one request line, through `engine`.
[[nodiscard]] Response Handle(std::string_view line, Engine& engine);

// The compact JSON of a reply, with its line feed; a reply that cannot be
// encoded gives {"error":"reply could not be encoded"}.
[[nodiscard]] std::string EncodeReply(const Response& r);

// Reads request lines from `in_fd` and writes one reply line each to
// `out_fd`, in order, until the input ends, a read fails, a line is not
// UTF-8 or a reply cannot be written. Blank lines get no reply.
void RunLoop(int in_fd, int out_fd, Engine& engine);

// Writes all of `data` to `fd`, retrying short and interrupted writes.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace qvl::voice
