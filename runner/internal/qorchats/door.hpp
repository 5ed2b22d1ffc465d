// The HTTP door over the stored chats: opening the store for a request
// (refused on a work machine before any file is touched), reading and
// bounding request bodies, and turning store errors into the answers
// clients tell apart. The chats port of the runner and session adoption
// both answer through it.
//
//   auto got = qorchats::PutAnswer(id, r.Body());
//   if (!got) (void)runnerkit::WriteDoorError(w, got.error());   // 400, 403, 413, 500 ...
//   else (void)runnerkit::WriteJSONValue(w, 200, *got);
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/qorchats/qorchats.hpp"

namespace qvl::net {
class BodyReader;
}  // namespace qvl::net

namespace qvl::qorchats {

// A value to answer 200 with, or the refusal to answer instead.
using Answer = std::expected<base::Json, runnerkit::DoorError>;

// The most of a chat body read: 9 MiB.
inline constexpr size_t kChatBodyLimit = size_t{9} << 20;
// The most of any other body read: 1 MiB.
inline constexpr size_t kBodyLimit = size_t{1} << 20;

// The message of the refusal on a work machine.
inline constexpr std::string_view kWorkMachine = "this is a work machine: personal QOR chats are not kept here";

// Replaces where the door finds the chats folder (null: `DefaultDir`).
void SetDirFunc(std::function<Result<std::string>()> fn);

// The store for one request: 403 "machine_is_work" on a work machine,
// 500 "chats_dir" when the folder cannot be named.
[[nodiscard]] std::expected<Store, runnerkit::DoorError> OpenStore();

// The answer of a store error: 404 "not_found", 400 "bad_request",
// 413 "too_large", else 500 "chats_io"; the message is the error's text.
[[nodiscard]] runnerkit::DoorError ChatErr(const Error& err);
// As ChatErr, with the branch's own two first: 400 "bad_request" for a
// turn out of range, 409 "chat_exists" for a taken id.
[[nodiscard]] runnerkit::DoorError BranchErr(const Error& err);

// "chat-" and 16 lower-case hex digits of random bytes ("chat-" and the
// Unix time in nanoseconds in base 36 when no random bytes can be had).
[[nodiscard]] std::string NewChatID();

// At most `max` bytes of `body`, the rest left unread.
[[nodiscard]] Result<std::string> ReadAtMost(net::BodyReader& body, size_t max);

// The chat body {"title", "project", "messages"} of `data`: one JSON
// object, complete within kChatBodyLimit, no unknown key at any depth and
// nothing but white space or a closing bracket after it. Errors carry the
// decoder's message, or "one chat per request".
struct ChatBody {
  std::string Title{};
  std::string Project{};
  std::vector<Message> Messages{};
};
[[nodiscard]] Result<ChatBody> DecodeChatBody(std::string_view data);

// The branch body {"atTurn", "id"}: "atTurn" required.
struct BranchBody {
  int64_t AtTurn = 0;
  std::string ID{};
};
[[nodiscard]] Result<BranchBody> DecodeBranchBody(std::string_view data);

// The door's five operations: {"chats": [summaries]}, one chat, the ok
// answer of a write and of a removal, and the summary of a new branch.
[[nodiscard]] Answer ListAnswer();
[[nodiscard]] Answer GetAnswer(std::string_view id);
[[nodiscard]] Answer PutAnswer(std::string_view id, net::BodyReader& body);
[[nodiscard]] Answer DeleteAnswer(std::string_view id);
[[nodiscard]] Answer BranchAnswer(std::string_view id, net::BodyReader& body);

}  // namespace qvl::qorchats
