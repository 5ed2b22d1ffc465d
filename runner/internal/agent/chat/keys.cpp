// What each key does to the chat: line editing and the history on the
// prompt, sending and queueing, scrolling, folding, the gate's answers,
// completion of slash commands, and browse mode.
#include <algorithm>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::chat {

namespace {

constexpr std::string_view kRunning = "a turn is running: wait for it, or stop it with Ctrl+C";

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    out.push_back(r);
    i += n > 0 ? n : 1;
  }
  return out;
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t r : s) base::AppendRune(out, r);
  return out;
}

}  // namespace

void Chat::Key(const chatkeys::Key& k) {
  if (k.name == "ctrl+c") {
    {
      std::lock_guard lock(q_mu_);
      sig_ = true;  // a press while one is pending is the same press
    }
    q_cv_.notify_all();
    Touch();
    return;
  }
  std::optional<std::string> clip;
  {
    std::lock_guard lock(mu_);
    clip = KeyLocked(k);
  }
  // The clipboard sequence goes straight to the terminal, never under the
  // chat's lock.
  if (clip) (void)tty_->Write("\x1b]52;c;" + base::Base64Encode(*clip) + "\x07");
  Touch();
}

std::optional<std::string> Chat::KeyLocked(const chatkeys::Key& k) {
  notice_.clear();
  if (k.name == "pgdn" || k.name == "pgup") {
    const int page = std::max(size_().second - 6, 1);
    ScrollLocked(k.name == "pgdn" ? page : -page);
    return std::nullopt;
  }
  if (k.name == "ctrl+l") {
    painted_size_ = {0, 0};  // the next paint draws every line
    return std::nullopt;
  }
  if (k.name == "ctrl+t") {
    FoldEveryLocked();
    return std::nullopt;
  }
  if (browsing_) return BrowseKeyLocked(k);
  TypeKeyLocked(k);
  return std::nullopt;
}

void Chat::InsertLocked(const std::u32string& add) {
  pos_ = std::min(pos_, input_.size());
  input_.insert(pos_, add);
  pos_ += add.size();
}

void Chat::SetInputLocked(std::string_view text) {
  input_ = Runes(text);
  pos_ = input_.size();
}

void Chat::ScrollLocked(int n) {
  if (browsing_) return;
  follow_ = false;
  top_ = std::max(top_ + n, 0);
}

void Chat::TypeKeyLocked(const chatkeys::Key& k) {
  const std::string& n = k.name;
  if (n.empty()) {
    InsertLocked(std::u32string(1, k.ch));
  } else if (n == "paste") {
    InsertLocked(Runes(k.paste));
  } else if (n == "newline") {
    InsertLocked(U"\n");
  } else if (n == "enter") {
    EnterLocked();
  } else if (n == "tab") {
    CompleteLocked();
  } else if (n == "esc") {
    if (editing_ != 0) {
      input_.clear();
      pos_ = 0;
      editing_ = 0;
      return;
    }
    const auto& items = ItemsLocked();
    browsing_ = true;
    sel_ = items.empty() ? 0 : static_cast<int>(items.size()) - 1;
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].turn != 0) {
        sel_ = static_cast<int>(i);
        break;
      }
    }
  } else if (n == "up" || n == "down") {
    ScrollLocked(n == "up" ? -1 : 1);
  } else if (n == "left") {
    if (pos_ > 0) --pos_;
  } else if (n == "right") {
    if (pos_ < input_.size()) ++pos_;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = input_.size();
  } else if (n == "backspace") {
    if (pos_ > 0) input_.erase(--pos_, 1);
  } else if (n == "delete") {
    if (pos_ < input_.size()) input_.erase(pos_, 1);
  } else if (n == "ctrl+k") {
    input_.erase(pos_);
  } else if (n == "ctrl+u") {
    input_.clear();
    pos_ = 0;
  } else if (n == "ctrl+w") {
    size_t i = pos_;
    while (i > 0 && input_[i - 1] == U' ') --i;
    while (i > 0 && input_[i - 1] != U' ') --i;
    input_.erase(i, pos_ - i);
    pos_ = i;
  } else if (n == "ctrl+d") {
    if (input_.empty()) (void)Post(Act{Act::kQuit, "", 0, 0});
  } else if (n == "ctrl+p") {
    if (!hist_) return;
    if (held_.empty()) held_ = Utf8(input_);
    const std::string e = hist_->Prev();
    if (!e.empty()) SetInputLocked(e);
  } else if (n == "ctrl+n") {
    if (!hist_) return;
    const std::string e = hist_->Next();
    if (!e.empty()) {
      SetInputLocked(e);
    } else {
      SetInputLocked(held_);
      held_.clear();
    }
  } else if (n == "ctrl+o") {
    const auto& items = ItemsLocked();
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].turn == 0) continue;
      const int id = items[i].turn;
      if (!folded_.erase(id)) folded_.insert(id);
      break;
    }
  }
}

std::optional<std::string> Chat::BrowseKeyLocked(const chatkeys::Key& k) {
  const auto& items = ItemsLocked();
  if (items.empty()) {
    browsing_ = false;
    return std::nullopt;
  }
  sel_ = std::clamp(sel_, 0, static_cast<int>(items.size()) - 1);
  const Item& it = items[static_cast<size_t>(sel_)];
  std::string n = k.name;
  if (n.empty()) {
    switch (k.ch) {
      case U' ':
      case U'o': n = "enter"; break;
      case U'G': n = "end"; break;
      case U'e': n = "edit"; break;
      case U'g': n = "home"; break;
      case U'h': n = "left"; break;
      case U'i':
      case U'q': n = "esc"; break;
      case U'j': n = "down"; break;
      case U'k': n = "up"; break;
      case U'l': n = "right"; break;
      case U'r': n = "again"; break;
      case U'y': n = "copy"; break;
      default: return std::nullopt;
    }
  }
  const int last = static_cast<int>(items.size()) - 1;
  if (n == "up") {
    sel_ = std::max(sel_ - 1, 0);
  } else if (n == "down") {
    sel_ = std::min(sel_ + 1, last);
  } else if (n == "home") {
    sel_ = 0;
  } else if (n == "end") {
    sel_ = last;
  } else if (n == "esc") {
    browsing_ = false;
    follow_ = true;
  } else if (n == "enter") {
    if (it.panel != nullptr) {
      it.panel->folded = !it.panel->folded;
    } else if (!folded_.erase(it.turn)) {
      folded_.insert(it.turn);
    }
  } else if (n == "edit") {
    if (it.turn == 0) return std::nullopt;
    if (running_) {
      notice_ = kRunning;
      return std::nullopt;
    }
    SetInputLocked(it.node.text);
    editing_ = it.turn;
    browsing_ = false;
  } else if (n == "again") {
    if (it.turn == 0) return std::nullopt;
    if (running_) {
      notice_ = kRunning;
      return std::nullopt;
    }
    browsing_ = false;
    follow_ = true;
    (void)Post(Act{Act::kAgain, "", it.turn, 0});
  } else if (n == "left" || n == "right") {
    if (it.turn == 0) return std::nullopt;
    if (running_) {
      notice_ = kRunning;
      return std::nullopt;
    }
    if (it.versions <= 1) {
      notice_ = "this message has one version: e rewrites it, r asks it again";
      return std::nullopt;
    }
    const int dir = n == "left" ? -1 : 1;
    const int want = it.version + dir;
    if (want >= 1 && want <= it.versions) (void)Post(Act{Act::kVersion, "", it.turn, dir});
  } else if (n == "copy") {
    std::vector<std::string> lines;
    if (it.out != nullptr) {
      for (const auto& l : it.out->Snapshot()) lines.push_back(styled::StripANSI(*l));
    }
    std::string text = base::Join(lines, "\n");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    notice_ = "copied";
    return text;
  }
  return std::nullopt;
}

void Chat::EnterLocked() {
  if (asking_) {
    std::string answer = Utf8(input_);
    input_.clear();
    pos_ = 0;
    // The echo and the hand-over run apart, so the keys never wait for the
    // gate.
    answers_.Go(Context::Background(), "chat/answer", [this, answer = std::move(answer)](const Context&) -> Result<> {
      (void)Write(pal_.Prompt + term::Visible(answer) + pal_.Reset + "\n");
      (void)lines_->Offer(answer, std::chrono::seconds(2));
      return Ok();
    });
    return;
  }
  const std::string text = Utf8(input_);
  if (base::TrimSpace(text).empty()) return;
  if (hist_) {
    hist_->Add(text);
    hist_->Rewind();
  }
  held_.clear();
  const bool posted = Post(Act{Act::kSend, text, editing_, 0});
  if (running_ && posted) ++queued_;
  input_.clear();
  pos_ = 0;
  editing_ = 0;
  follow_ = true;
}

void Chat::CompleteLocked() {
  if (input_.empty() || input_[0] != U'/' || input_.find_first_of(U" \n") != std::u32string::npos) return;
  const std::string typed = Utf8(input_);
  std::vector<const std::string*> names;
  for (const auto& n : slash_names_) {
    if (n.rfind(typed, 0) == 0) names.push_back(&n);
  }
  if (names.empty()) return;
  std::string common = *names.front();
  for (const auto* n : names) {
    size_t i = 0;
    while (i < common.size() && i < n->size() && common[i] == (*n)[i]) ++i;
    common.resize(i);
  }
  if (names.size() == 1) common += " ";
  SetInputLocked(common);
}

void Chat::FoldEveryLocked() {
  const auto& items = ItemsLocked();
  bool any_open = false;
  for (const auto& it : items) any_open = any_open || (it.turn != 0 && !FoldedLocked(it.turn));
  for (const auto& it : items) {
    if (it.turn == 0) continue;
    if (any_open) {
      folded_.insert(it.turn);
    } else {
      folded_.erase(it.turn);
    }
  }
}

}  // namespace qvl::chat
