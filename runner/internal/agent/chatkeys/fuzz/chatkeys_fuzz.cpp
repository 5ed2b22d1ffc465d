// Feeds arbitrary terminal input to the chat's key decoder and from there
// to the key handler and the frame: every key has a name or a printable
// character, a paste is bounded by its input, and whatever the keys do to
// the chat's state, each frame has its height, fits its width and puts the
// cursor on the prompt line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/agent/chatkeys/chatkeys.hpp"
#include "runner/internal/agent/chatkeys/string_source.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/styled/styled.hpp"

namespace {

// A chat of three turns and a panel that takes every action at once.
class Host : public qvl::chatkeys::Host {
 public:
  Host() {
    for (int i = 1; i <= 3; ++i) {
      qvl::chatlayout::TurnView t;
      t.id = i;
      t.text = "message\nof two lines";
      t.answer = "answer";
      t.out = {"\x1b[1manswer\x1b[0m", "wide \u754c\u754c\u754c"};
      t.versions = i;
      t.version = 1;
      turns.push_back(t);
    }
    qvl::chatlayout::Panel p;
    p.id = 1;
    p.title = "/help";
    p.after = 2;
    p.blank = false;
    p.lines = {"help"};
    panels.push_back(p);
  }
  std::vector<qvl::chatlayout::Item> Items() override { return qvl::chatlayout::Items(turns, panels); }
  int Rows() override { return 12; }
  bool Post(const qvl::chatkeys::Action& a) override {
    if (a.kind == qvl::chatkeys::Action::Kind::Version) {
      for (auto& t : turns) {
        if (t.id == a.turn) t.version += a.dir;
      }
    }
    return true;
  }
  void Interrupt() override {}
  bool HasTree() override { return true; }
  void FoldTurn(int id, bool folded) override {
    for (auto& t : turns) {
      if (t.id == id) t.folded = folded;
    }
  }
  void FoldPanel(int, bool folded) override { panels[0].folded = folded; }
  void FoldAll(bool folded) override {
    for (auto& t : turns) t.folded = folded;
  }
  void Answer(const std::string&) override {}
  void Terminal(std::string_view) override {}
  void Repaint() override {}

  std::vector<qvl::chatlayout::TurnView> turns;
  std::vector<qvl::chatlayout::Panel> panels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::chatkeys::StringSource in(std::string(reinterpret_cast<const char*>(data), size));
  Host host;
  qvl::history::History hist;
  qvl::chatlayout::State st;
  st.hist = &hist;
  st.running = size > 0 && (data[0] & 1) != 0;
  size_t keys = 0;
  qvl::chatkeys::DecodeKeys(in, [&](const qvl::chatkeys::Key& k) {
    if (k.name.empty() && k.ch < 0x20) std::abort();
    if (k.paste.size() > size) std::abort();
    qvl::chatkeys::HandleKey(st, host, k);
    if (st.pos > st.input.size()) std::abort();
    // A frame now and then: the width follows the key count.
    if (++keys % 7 != 0) return;
    qvl::chatlayout::Scene sc;
    sc.items = host.Items();
    sc.model = "m";
    const int w = 20 + static_cast<int>(keys % 60);
    const auto screen = qvl::chatlayout::Frame(st, sc, w, 12);
    if (screen.lines.size() != 12) std::abort();
    for (const auto& l : screen.lines) {
      if (qvl::styled::VisibleWidth(l) > w) std::abort();
    }
    if (screen.prompt_row != 11 || screen.cursor_col > w) std::abort();
  }, std::chrono::milliseconds(1));
  return 0;
}
