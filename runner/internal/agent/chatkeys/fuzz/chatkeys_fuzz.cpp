// Feeds arbitrary terminal input to the chat's key decoder: every key has a
// name or a printable character, and a paste is valid text of bounded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/chatkeys/chatkeys.hpp"

namespace {

// The bytes of the input, then the end: no byte ever waits.
class Bytes : public qvl::chatkeys::ByteSource {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  std::optional<unsigned char> Next(std::chrono::milliseconds) override {
    if (at_ >= b_.size()) return std::nullopt;
    return static_cast<unsigned char>(b_[at_++]);
  }
  bool Done() override { return at_ >= b_.size(); }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  qvl::chatkeys::DecodeKeys(in, [&](const qvl::chatkeys::Key& k) {
    if (k.name.empty() && k.ch < 0x20) std::abort();
    if (k.paste.size() > size) std::abort();
  }, std::chrono::milliseconds(1));
  return 0;
}
