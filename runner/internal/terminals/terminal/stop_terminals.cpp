#include "runner/internal/terminals/terminal/stop_terminals.hpp"

namespace qvl::terminal {

namespace {

class Adapter : public stopswitch::Terminals {
 public:
  explicit Adapter(Registry& reg) : reg_(reg) {}

  std::vector<stopswitch::LiveSession> AllSessionsWith() override {
    std::vector<stopswitch::LiveSession> out;
    for (auto& l : reg_.All()) {
      out.push_back({.SID = l->ID, .Scope = l->Scope, .Cmd = l->Cmd, .ThreadAgent = l->ThreadAgent(), .Pid = l->Pid()});
    }
    return out;
  }

  bool Close(std::string_view sid, std::string_view scope) override { return reg_.Close(sid, scope); }

  Result<std::vector<stopswitch::TermRow>> Look() override {
    return Fail(Error("the terminal watch is not available in this build"));
  }

 private:
  Registry& reg_;
};

}  // namespace

std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg) { return std::make_shared<Adapter>(reg); }

}  // namespace qvl::terminal
