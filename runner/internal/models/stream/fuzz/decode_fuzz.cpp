// Feeds arbitrary bytes to every model stream decoder, whole and in two
// pieces cut where the first byte says: the reply must not depend on how
// the bytes arrived, and every call's arguments must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace {

qvl::message::StreamResult Run(qvl::stream::Decoder d, std::string_view body, size_t cut) {
  qvl::stream::Assembler a(d, nullptr);
  if (cut > body.size()) cut = body.size();
  if (a.Write(body.substr(0, cut))) (void)a.Write(body.substr(cut));
  return a.Finish();
}

bool Same(const qvl::message::StreamResult& x, const qvl::message::StreamResult& y) {
  const auto &a = x.reply, &b = y.reply;
  return a.Text == b.Text && a.Calls == b.Calls && a.Stop == b.Stop && a.Model == b.Model &&
         a.InputTokens == b.InputTokens && a.OutputTokens == b.OutputTokens &&
         a.CacheReadTokens == b.CacheReadTokens && x.error.has_value() == y.error.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (auto d : {qvl::stream::DecodeAnthropic, qvl::stream::DecodeResponses, qvl::stream::DecodeChatCompletions}) {
    auto whole = Run(d, body, size);
    auto split = Run(d, body, cut);
    if (!Same(whole, split)) std::abort();
    for (const auto& c : whole.reply.Calls) {
      if (!qvl::base::Unmarshal(c.Args)) std::abort();
    }
  }
  return 0;
}
