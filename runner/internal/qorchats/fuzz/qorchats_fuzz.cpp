// Feeds arbitrary bytes to the readers of stored chats: a chat file read
// whole and as a summary, and the chat and branch request bodies. A file
// read both ways must count the same messages, a chat read back from its
// own encoding must keep them, and nothing may end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/qorchats/door.hpp"
#include "runner/internal/qorchats/qorchats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = qvl::qorchats::ReadChatBytes(text, "c", /*keep_messages=*/true);
  auto summary = qvl::qorchats::ReadChatBytes(text, "c", /*keep_messages=*/false);
  if (whole.has_value() != summary.has_value()) std::abort();
  if (whole) {
    if (whole->count != summary->count || whole->preview != summary->preview) std::abort();
    if (static_cast<size_t>(whole->count) != whole->chat.Messages.size()) std::abort();
    const std::string again = qvl::qorchats::EncodeChatFile(whole->chat);
    auto back = qvl::qorchats::ReadChatBytes(again, "c", /*keep_messages=*/true);
    if (!back || back->count != whole->count) std::abort();
  }
  (void)qvl::qorchats::DecodeChatBody(text);
  (void)qvl::qorchats::DecodeBranchBody(text);
  return 0;
}
