/*
 * Forwards each call of the chats port to the matching answer function of qorchats and returns its
 * value or refusal unchanged. The caller passes a refusal to `WriteErr`, which writes it as the
 * error reply.
 */
#include "runner/internal/features/featurehost/chatsport.hpp"

#include "runner/internal/qorchats/door.hpp"

namespace qvl::featurehost {

namespace {

// Keeps nothing: every call opens the store afresh.
class RunnerChats final : public ChatsPort {
 public:
  // The body is handed on unread, so its size limit and decoding are up to qorchats.
  ChatAnswer Branch(std::string_view id, net::BodyReader& body) override { return qorchats::BranchAnswer(id, body); }
  ChatAnswer Delete(std::string_view id) override { return qorchats::DeleteAnswer(id); }
  ChatAnswer Get(std::string_view id) override { return qorchats::GetAnswer(id); }
  ChatAnswer List() override { return qorchats::ListAnswer(); }
  ChatAnswer Put(std::string_view id, net::BodyReader& body) override { return qorchats::PutAnswer(id, body); }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& err) override {
    (void)runnerkit::WriteDoorError(w, err);
  }
};

}  // namespace

std::shared_ptr<ChatsPort> NewChatsPort() { return std::make_shared<RunnerChats>(); }

}  // namespace qvl::featurehost
