// The chat's side of its keys: what `chatkeys` reads and changes beyond
// the chat's state (the items, the folds, the action queue, the gate's
// answers, the terminal).
#include <algorithm>
#include <fmt/format.h>

#include "runner/internal/agent/chat/chat.hpp"

namespace qvl::chat {

void Chat::Key(const chatkeys::Key& k) {
  // Ctrl+C only hands an interrupt over, never waiting for the lock.
  if (k.name == "ctrl+c") {
    chatkeys::HandleKey(st_, *this, k);
    return;
  }
  std::string to_tty;
  {
    std::lock_guard lock(mu_);
    chatkeys::HandleKey(st_, *this, k);
    to_tty.swap(to_tty_);
  }
  // What a key sends to the terminal (the clipboard) goes out after the
  // lock is let go: the chat's lock is never held while writing there.
  if (!to_tty.empty()) (void)tty_->Write(to_tty);
}

std::vector<chatlayout::Item> Chat::Items() {
  const auto& items = ItemsLocked();
  // The views stay put while the key is handled: the vectors are sized
  // before any pointer into them is taken.
  key_turns_.clear();
  key_panels_.clear();
  key_turns_.reserve(items.size());
  key_panels_.reserve(items.size());
  std::vector<chatlayout::Item> out;
  out.reserve(items.size());
  // The outputs are copied only where a key can read them: the selected
  // item's, in browse mode, for the copy.
  const int last = static_cast<int>(items.size()) - 1;
  const size_t selected = static_cast<size_t>(std::clamp(st_.sel, 0, std::max(last, 0)));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const bool with_output = st_.browsing && i == selected;
    if (it.turn != 0) {
      key_turns_.push_back(ViewOf(it, with_output));
      out.push_back(chatlayout::Item{&key_turns_.back(), nullptr});
    } else {
      chatlayout::Panel p;
      p.id = it.panel->id;
      p.title = it.panel->title;
      p.after = it.panel->after;
      p.folded = it.panel->folded;
      p.blank = it.panel->out->Blank();
      if (with_output) p.lines = it.panel->out->Text();
      key_panels_.push_back(std::move(p));
      out.push_back(chatlayout::Item{nullptr, &key_panels_.back()});
    }
  }
  return out;
}

bool Chat::Post(const chatkeys::Action& a) {
  {
    std::lock_guard lock(q_mu_);
    if (acts_.size() >= kActs) return false;
    acts_.push_back(a);
  }
  q_cv_.notify_all();
  return true;
}

void Chat::Interrupt() {
  {
    std::lock_guard lock(q_mu_);
    sig_ = true;  // a press while one is pending is the same press
  }
  q_cv_.notify_all();
}

void Chat::FoldTurn(int id, bool folded) {
  if (folded) {
    folded_.insert(id);
  } else {
    folded_.erase(id);
  }
}

void Chat::FoldPanel(int id, bool folded) {
  for (auto& p : panels_) {
    if (p->id == id) p->folded = folded;
  }
}

void Chat::FoldAll(bool folded) {
  for (const auto& it : ItemsLocked()) {
    if (it.turn != 0) FoldTurn(it.turn, folded);
  }
}

void Chat::Answer(const std::string& line) {
  // The echo and the hand-over run apart, so the keys never wait for the
  // gate.
  answers_.Go(Context::Background(), "chat/answer", [this, line](const Context&) -> Result<> {
    (void)Write(pal_.Prompt + term::Visible(line) + pal_.Reset + "\n");
    (void)lines_->Offer(line, kOffer);
    return Ok();
  });
}

}  // namespace qvl::chat
