/*
 * Answers list, get, put, delete and branch requests on stored chats, with JSON on success and a
 * DoorError otherwise. Each operation calls OpenStore first, so a work machine gets its 403 before
 * a body is read or parsed. Bodies pass from ReadAtMost to a decoder that fills a raw record and
 * then the public struct, and a failure on that path is a 400. Store failures go through ChatErr
 * or BranchErr instead. The folder hook is the only state shared between requests.
 */
#include "runner/internal/qorchats/door.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::qorchats {

using base::Json;
using runnerkit::DoorError;

namespace {

// Both raw records decode with this, so a misspelt key such as "titel" fails the request instead
// of being dropped in silence.
constexpr base::MapRules kStrict{.strict = true};

constinit base::Hook<std::function<Result<std::string>()>> g_dir;  // empty: DefaultDir

// The hook is asked on every call, so a folder set through SetDirFunc takes effect with the next
// store opened.
Result<std::string> chatsDir() {
  auto fn = g_dir.Get();
  return fn ? fn() : DefaultDir();
}

DoorError bad(std::string message) { return DoorError{400, "bad_request", std::move(message)}; }

// Whether another value follows the one that ended at `end`.
bool valueFollows(std::string_view data, size_t end) {
  // These four are the only white space JSON allows between values.
  while (end < data.size() && (data[end] == ' ' || data[end] == '\t' || data[end] == '\n' || data[end] == '\r')) {
    ++end;
  }
  // After `{"id":"a"} {` the scan stops at the second brace and gives true. Trailing blanks alone,
  // or a closing bracket, give false.
  return end < data.size() && data[end] != ']' && data[end] != '}';
}

// The one JSON value at the start of `data`, within `limit` bytes, with
// `another` as the error when a second value follows.
// A request body as its one JSON value, decoded into the raw record `Raw`;
// `another` is the refusal of a second value after it.
template <class Raw>
Result<Raw> oneRecord(std::string_view data, size_t limit, std::string_view another) {
  size_t end = 0;
  auto v = base::DecodeFirst(data, limit, &end);
  if (!v) return Fail(v.error());
  // Checked before the fields are read, so two values in one body get this refusal even when the
  // first also has a bad field.
  if (valueFollows(data, end)) return Fail(Error(std::string(another)));
  Raw raw;
  // The overloads stand further down. They are found through the type of `raw` when the template
  // is instantiated, so each must stay in the namespace of its record.
  if (auto r = FromJSON(*v, raw); !r) return Fail(r.error());
  return raw;
}

// Messages stays undecoded here so that DecodeChatBody can tell null from a wrong type and read
// each entry strictly.
struct RawChatBody {
  std::string Title{};
  std::string Project{};
  Json Messages{};
};

constexpr auto kRawChatBodyFields =
    base::JsonFields(base::Key("title", &RawChatBody::Title), base::Key("project", &RawChatBody::Project),
                     base::Key("messages", &RawChatBody::Messages));
Result<> FromJSON(const Json& v, RawChatBody& b) {
  return base::DecodeFields(v, b, "chatBody", kRawChatBodyFields, kStrict);
}

struct RawBranchBody {
  // Optional, so that a missing turn is told apart from an explicit 0, which goes on to Branch.
  std::optional<int64_t> AtTurn{};
  std::string ID{};
};

constexpr auto kRawBranchBodyFields =
    base::JsonFields(base::Key("atTurn", &RawBranchBody::AtTurn), base::Key("id", &RawBranchBody::ID));
Result<> FromJSON(const Json& v, RawBranchBody& b) {
  return base::DecodeFields(v, b, "branchBody", kRawBranchBodyFields, kStrict);
}

}  // namespace

void SetDirFunc(std::function<Result<std::string>()> fn) { g_dir.Set(std::move(fn)); }

std::expected<Store, DoorError> OpenStore() {
  if (profile::IsWork()) return std::unexpected(DoorError{403, "machine_is_work", std::string(kWorkMachine)});
  auto dir = chatsDir();
  if (!dir) return std::unexpected(DoorError{500, "chats_dir", dir.error().Message()});
  return Store{.Dir = std::move(*dir), .Clock = nullptr};
}

DoorError ChatErr(const Error& err) {
  if (Is(err, ErrNotFound)) return DoorError{404, "not_found", err.Message()};
  if (Is(err, ErrBadID) || Is(err, ErrBadRole) || Is(err, ErrModelTooLong)) return bad(err.Message());
  if (Is(err, ErrTooLarge)) return DoorError{413, "too_large", err.Message()};
  return DoorError{500, "chats_io", err.Message()};
}

DoorError BranchErr(const Error& err) {
  // ChatErr tests for neither of these two, so without the checks here they would fall through to
  // its 500.
  if (Is(err, ErrTurnOutOfRange)) return bad(err.Message());
  if (Is(err, ErrExists)) return DoorError{409, "chat_exists", err.Message()};
  return ChatErr(err);
}

std::string NewChatID() { return "chat-" + base::RandomHex(8); }

Result<std::string> ReadAtMost(net::BodyReader& body, size_t max) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < max) {
    // The second bound keeps the last read from passing `max`: with 20000, a full first read of
    // 16384 leaves at most 3616 to ask for.
    auto n = body.Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the body.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<ChatBody> DecodeChatBody(std::string_view data) {
  auto got = oneRecord<RawChatBody>(data, kChatBodyLimit, "one chat per request");
  if (!got) return Fail(got.error());
  RawChatBody& raw = *got;
  ChatBody out{.Title = std::move(raw.Title), .Project = std::move(raw.Project), .Messages = {}};
  // An absent or null list is a chat without messages, not an error.
  if (raw.Messages.is_null()) return out;
  if (!raw.Messages.is_array()) {
    return Fail(base::WrongTypeError(raw.Messages, "chatBody.messages", "list"));
  }
  out.Messages.reserve(raw.Messages.size());
  for (const Json& e : raw.Messages.as_array()) {
    Message m;
    // A null entry becomes a default Message and keeps its place, so the list has as many messages
    // as the body had entries.
    if (!e.is_null()) {
      if (auto r = ReadMessage(e, m, /*strict=*/true); !r) return Fail(r.error());
    }
    out.Messages.push_back(std::move(m));
  }
  return out;
}

Result<BranchBody> DecodeBranchBody(std::string_view data) {
  auto got = oneRecord<RawBranchBody>(data, kBodyLimit, "one branch per request");
  if (!got) return Fail(got.error());
  RawBranchBody& raw = *got;
  if (!raw.AtTurn) return Fail(Error("atTurn is required: the door does not guess where to branch"));
  return BranchBody{.AtTurn = *raw.AtTurn, .ID = std::move(raw.ID)};
}

Answer ListAnswer() {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  auto list = store->List();
  if (!list) return std::unexpected(ChatErr(list.error()));
  Json chats = Json::array();
  chats.as_array().reserve(list->size());
  for (const auto& s : *list) chats.push_back(SummaryJSON(s));
  return Json::object({{"chats", std::move(chats)}});
}

Answer GetAnswer(std::string_view id) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  auto chat = store->Get(id);
  if (!chat) return std::unexpected(ChatErr(chat.error()));
  return ChatJSON(*chat);
}

namespace {

// The request's body, at most `limit` bytes, decoded by `decode`; a 400
// with the reason when it cannot be read or does not decode.
template <class T>
std::expected<T, DoorError> BodyOf(net::BodyReader& body, size_t limit, Result<T> (*decode)(std::string_view)) {
  auto data = ReadAtMost(body, limit);
  if (!data) return std::unexpected(bad(data.error().Message()));
  auto got = decode(*data);
  if (!got) return std::unexpected(bad(got.error().Message()));
  return std::move(*got);
}

}  // namespace

Answer PutAnswer(std::string_view id, net::BodyReader& body) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  // DecodeChatBody applies the same limit again. Change both together, since the smaller one
  // decides.
  auto got = BodyOf(body, kChatBodyLimit, DecodeChatBody);
  if (!got) return std::unexpected(got.error());
  // The id comes only from the caller. An "id" key in the body is refused as unknown.
  Chat c{.ID = std::string(id), .Title = std::move(got->Title), .Project = std::move(got->Project)};
  c.Messages = std::move(got->Messages);
  if (auto r = store->Put(c); !r) return std::unexpected(ChatErr(r.error()));
  return Json::object({{"ok", true}});
}

Answer DeleteAnswer(std::string_view id) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  if (auto r = store->Delete(id); !r) return std::unexpected(ChatErr(r.error()));
  return Json::object({{"ok", true}});
}

Answer BranchAnswer(std::string_view id, net::BodyReader& body) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  auto got = BodyOf(body, kBodyLimit, DecodeBranchBody);
  if (!got) return std::unexpected(got.error());
  // Settled once, because both the write and the lookup below need the same id.
  const std::string new_id = got->ID.empty() ? NewChatID() : got->ID;
  if (auto r = Branch(*store, id, got->AtTurn, new_id); !r) return std::unexpected(BranchErr(r.error()));
  auto list = store->List();
  if (list) {
    for (const auto& s : *list) {
      if (s.ID == new_id) return SummaryJSON(s);
    }
  }
  // Reached when the list fails or lacks the new id. Nothing here undoes the branch, so a retry
  // with the same id can meet the 409.
  return std::unexpected(DoorError{500, "chats_io", "the branch was written but cannot be read back"});
}

}  // namespace qvl::qorchats
