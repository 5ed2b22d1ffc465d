// The assistant's stored chats: the conversations the desktop app and the
// phone hold with the assistant, and agent conversations the person chose
// to keep as chats. Each chat is one file of JSON lines, `<id>.jsonl`,
// directly in one folder: a header line, then one line per message. There
// is no index and no cache; every call reads or writes files.
//
//   qorchats::Store store{.Dir = *qorchats::DefaultDir()};
//   qorchats::Chat c{.ID = "chat-1", .Messages = {{.Role = "user", .Text = "hi"}}};
//   if (auto r = store.Put(c); !r) return r;             // "chat is too large", ...
//   auto list = store.List();                             // summaries, newest first
//   auto copy = qorchats::Branch(store, "chat-1", 0, "chat-2");
//
// Files are written as the system's JSON without HTML escaping (a "<" stays
// "<"), read back through the shared file layer (no link followed out of
// the folder, no FIFO waited on, at most kFileLimit bytes), and replaced by
// rename, so a reader sees the old or the new chat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::qorchats {

// The errors callers tell apart; their texts are the messages answered.
inline constexpr Sentinel ErrBadID{"chat id must be 1 to 96 letters, digits, dash or underscore"};
inline constexpr Sentinel ErrBadSync{"chat sync must be local or shared"};
inline constexpr Sentinel ErrBadRole{"message role must be user or assistant"};
inline constexpr Sentinel ErrModelTooLong{"message model name is too long"};
inline constexpr Sentinel ErrTooLarge{"chat is too large"};
inline constexpr Sentinel ErrNotFound{"chat not found"};
inline constexpr Sentinel ErrBadHeader{"chat file has no valid header"};
inline constexpr Sentinel ErrTurnOutOfRange{"branch turn is out of range"};
inline constexpr Sentinel ErrExists{"chat with this id already exists"};

// The most a chat's messages may weigh: texts, models and shown texts plus
// kMessageOverhead bytes each.
inline constexpr size_t kMaxChatBytes = size_t{8} << 20;
inline constexpr size_t kMessageOverhead = 48;
// The longest model name of a message, in bytes.
inline constexpr size_t kMaxModelBytes = 200;
// The longest chat id.
inline constexpr size_t kMaxIDLength = 96;
// The most of a chat file that is read: a chat at its size limit written
// with every byte escaped (six bytes each) fits.
inline constexpr size_t kFileLimit = size_t{64} << 20;

// One message of a chat.
struct Message {
  // "user" or "assistant".
  std::string Role{};
  std::string Text{};
  // Milliseconds since the Unix epoch; 0 when unknown.
  int64_t At = 0;
  // A service notice rather than a turn of the conversation.
  bool Service = false;
  // The model that wrote an assistant message.
  std::string Model{};
  // What the person saw of a user message, when it differs from the text.
  std::string Shown{};
};

// Where an adopted conversation came from.
struct Origin {
  std::string Agent{};
  std::string SessionID{};
  std::string File{};
  base::Time AdoptedAt{};
  [[nodiscard]] bool Empty() const { return Agent.empty() && SessionID.empty() && File.empty() && AdoptedAt.IsZero(); }
};

// The chat a branch was made from.
struct Parent {
  std::string ChatID{};
  // The index of the last message copied.
  int64_t Turn = 0;
  base::Time At{};
  [[nodiscard]] bool Empty() const { return ChatID.empty() && Turn == 0 && At.IsZero(); }
};

// A whole chat.
struct Chat {
  std::string ID{};
  std::string Title{};
  std::string Project{};
  base::Time Created{};
  base::Time Updated{};
  qorchats::Origin Origin{};
  qorchats::Parent Parent{};
  // "local" or "shared"; empty on a chat to write means "keep" (or local).
  std::string Sync{};
  std::vector<Message> Messages{};
};

// What a list shows of one chat.
struct Summary {
  std::string ID{};
  std::string Title{};
  std::string Project{};
  base::Time Created{};
  base::Time Updated{};
  // The messages read.
  int64_t Count = 0;
  // The squeezed text of the first user message that has words.
  std::string Preview{};
  qorchats::Origin Origin{};
  qorchats::Parent Parent{};
  std::string Sync{};
};

// The JSON forms, as files and replies carry them: keys in order, the
// optional ones left out when empty.
[[nodiscard]] base::Json MessageJSON(const Message& m);
[[nodiscard]] base::Json OriginJSON(const Origin& o);
[[nodiscard]] base::Json ParentJSON(const Parent& p);
[[nodiscard]] base::Json ChatJSON(const Chat& c);
[[nodiscard]] base::Json SummaryJSON(const Summary& s);

// Reads a message from `v`; with `strict`, a key no field names is refused
// (`json: unknown field "x"`).
[[nodiscard]] Result<> ReadMessage(const base::Json& v, Message& m, bool strict);

// Whether `id` may name a chat (and so a file): 1 to 96 ASCII letters,
// digits, "-" or "_".
[[nodiscard]] bool ValidID(std::string_view id);

// The words of `text` joined by single spaces, cut to 119 characters and
// "…" when longer than 120.
[[nodiscard]] std::string Squeeze(std::string_view text);

// The folder "chats" in the product home; fails only when the home folder
// is unknown.
[[nodiscard]] Result<std::string> DefaultDir();

// What a chat file holds, read from its bytes: the chat (messages kept
// when `keep_messages`), with `Count` and `Preview` of its summary. The
// header must decode and name `id`, else ErrBadHeader; a message that does
// not decode ends the chat there without an error.
struct ReadOut {
  Chat chat{};
  int64_t count = 0;
  std::string preview{};
};
[[nodiscard]] Result<ReadOut> ReadChatBytes(std::string_view data, std::string_view id, bool keep_messages);

// The encoded file of `c` (header and one line per message), as `Put`
// writes it: no HTML escaping.
[[nodiscard]] std::string EncodeChatFile(const Chat& c);

// The chats in one folder.
struct Store {
  // The chats folder.
  std::string Dir{};
  // The present time; null: the current time in UTC.
  std::function<base::Time()> Clock{};

  // One chat; ErrNotFound when it has no file.
  [[nodiscard]] Result<Chat> Get(std::string_view id) const;
  // The summaries of every readable chat, newest "updated" first (equal
  // times in name order). A missing folder is an empty list.
  [[nodiscard]] Result<std::vector<Summary>> List() const;
  // Writes `c` whole after checking every limit; "created", and when `c`
  // leaves them empty the origin, parent and sync, survive from the file
  // it replaces; "updated" is now.
  [[nodiscard]] Result<> Put(const Chat& c) const;
  // Removes a chat; ErrNotFound when it has no file.
  [[nodiscard]] Result<> Delete(std::string_view id) const;

  // The store's present time.
  [[nodiscard]] base::Time Now() const;
};

// A new chat `new_id` holding the messages 0 to `turn` of `source_id`, with
// its title, project and origin, a parent pointing back, and sync "local";
// written with `Put` and returned as `Get` reads it.
[[nodiscard]] Result<Chat> Branch(const Store& store, std::string_view source_id, int64_t turn,
                                  std::string_view new_id);

}  // namespace qvl::qorchats
