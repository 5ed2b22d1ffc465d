// Feeds arbitrary bytes to the request line reader and the base64 decoder
// of qvl-voice, and whole request lines through the loop's handling with an
// engine that answers at once: none may crash, and every reply is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/voice/voice.hpp"

namespace {
class Echo : public qvl::voice::Engine {
 public:
  qvl::Result<qvl::voice::Transcript> Transcribe(std::span<const float> s) override {
    return qvl::voice::Transcript{std::to_string(s.size()), "en"};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::voice::ParseRequest(in);
  (void)qvl::voice::DecodeBase64(in);
  if (size < 4096) {
    Echo e;
    const std::string reply = qvl::voice::EncodeReply(qvl::voice::Handle(in, e));
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
  }
  return 0;
}
