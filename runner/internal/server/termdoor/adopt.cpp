// Session adoption: an agent conversation of a workspace kept as a stored
// chat, so that the assistant's chat list can read and continue it.
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/journal/transcript.hpp"
#include "runner/internal/qorchats/door.hpp"
#include "runner/internal/server/termdoor/agent_args.hpp"
#include "runner/internal/server/termdoor/door.hpp"

namespace qvl::termdoor {

namespace {

// The message of one transcript item; nothing for tool calls and results.
std::optional<qorchats::Message> messageOfBubble(const journal::TranscriptItem& item) {
  qorchats::Message m;
  if (item.Kind == "user") {
    m.Role = "user";
  } else if (item.Kind == "assistant") {
    // Tool calls never reach this chain's body: a kind other than the three named here falls to
    // the last branch and yields no message.
    m.Role = "assistant";
  } else if (item.Kind == "system") {
    // A system notice is stored under the assistant's role with Service set, and that mark alone
    // tells it apart from a real answer.
    m.Role = "assistant";
    m.Service = true;
  } else {
    return std::nullopt;
  }
  m.Text = item.Text;
  // A time that does not parse leaves At at its default, so a bad stamp does not cost the message.
  if (auto t = base::ParseRFC3339(item.At); t) m.At = t->UnixMilli();
  return m;
}

}  // namespace

// Reads the transcript page by page from sequence 0 and succeeds only as a whole: a read error or
// a passed limit returns the error and no partial list.
Result<std::vector<qorchats::Message>> adoptMessages(const std::string& path, const std::string& agent) {
  std::vector<qorchats::Message> out;
  size_t sum = 0;
  int64_t from = 0;
  for (;;) {
    journal::Transcript page = journal::ReadTranscript(path, agent, from, journal::kMaxPageItems);
    if (page.ReadError) return Fail(*page.ReadError);
    for (const auto& item : page.Items) {
      auto m = messageOfBubble(item);
      if (!m) continue;
      // The overhead is counted per message, so very many short messages reach the limit too,
      // while skipped tool items cost nothing. A sum of exactly kMaxChatBytes still fits.
      sum += m->Text.size() + qorchats::kMessageOverhead;
      if (sum > qorchats::kMaxChatBytes) return Fail(Error(ErrAdoptTooLarge));
      out.push_back(std::move(*m));
    }
    // A Next that does not move forward marks the end. The number of kept messages is no such
    // sign, since a page of nothing but tool items keeps none and may still have pages after it.
    if (page.Next <= from) break;
    from = page.Next;
  }
  return out;
}

// Each failed check writes its own answer and returns, so the order decides which refusal a caller
// sees. The transcript, the costly part, is read last.
void Door::handleSessionAdopt(net::ResponseWriter& w, net::Request& r) {
  if (threadsClosedRemotely(w, r)) return;
  // A work machine keeps no chats: refused before anything is looked at.
  auto store = qorchats::OpenStore();
  if (!store) {
    (void)runnerkit::WriteDoorError(w, store.error());
    return;
  }
  auto ws = wsDir(w, r);
  if (!ws) return;
  const auto& [folder, ws_id] = *ws;
  const std::string sid = r.PathValue("sid");
  if (!isSessionID(sid)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "sid must be a session id");
    return;
  }
  auto found = findThread(w, folder, sid);
  if (!found) return;
  // The chat id is derived from the session id, which is how a second adoption of the same
  // conversation finds the first.
  const std::string chat_id = "sess-" + sid;
  // Only ErrNotFound lets the adoption go on. After another error it is unknown whether the chat
  // exists, and the Put below must not run on a guess.
  if (auto there = store->Get(chat_id); there) {
    (void)runnerkit::WriteErr(w, 409, "already_adopted", "this conversation is already a chat here: " + chat_id);
    return;
  } else if (!Is(there.error(), qorchats::ErrNotFound)) {
    (void)runnerkit::WriteDoorError(w, qorchats::ChatErr(there.error()));
    return;
  }
  auto messages = adoptMessages(found->Path, found->Agent);
  if (!messages) {
    return runnerkit::RefuseError(w, messages.error(), {{ErrAdoptTooLarge, 413, "too_large"}}, 500, "read_failed");
  }
  // Counted before the messages are moved into the chat, as the vector's size cannot be relied on
  // after that.
  const auto turns = static_cast<int64_t>(messages->size());
  qorchats::Chat chat{.ID = chat_id,
                      .Project = ws_id,
                      .Origin = {.Agent = found->Agent, .SessionID = sid, .AdoptedAt = base::Time::Now().UTC()},
                      .Sync = "local",
                      .Messages = std::move(*messages)};
  if (auto put = store->Put(chat); !put) {
    (void)runnerkit::WriteDoorError(w, qorchats::ChatErr(put.error()));
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200,
                                  base::Json::object({{"id", chat_id}, {"turns", turns}, {"agent", found->Agent}}));
}

}  // namespace qvl::termdoor
