#include "runner/internal/terminals/terminal/stop_terminals.hpp"

namespace qvl::terminal {

namespace {

class Adapter : public stopswitch::Terminals {
 public:
  Adapter(Registry& reg, StopLook look) : reg_(reg), look_(std::move(look)) {}
  Adapter(Registry& reg, StampedStopLook look) : reg_(reg), stamped_(std::move(look)) {}

  std::vector<stopswitch::LiveSession> AllSessionsWith() override {
    std::vector<stopswitch::LiveSession> out;
    for (auto& l : reg_.All()) {
      out.push_back({.SID = l->ID, .Scope = l->Scope, .Cmd = l->Cmd, .ThreadAgent = l->ThreadAgent(), .Pid = l->Pid()});
    }
    return out;
  }

  bool Close(std::string_view sid, std::string_view scope) override { return reg_.Close(sid, scope); }

  Result<std::vector<stopswitch::TermRow>> Look() override {
    uint64_t stamp = 0;
    return LookStamped(stamp);
  }

  Result<std::vector<stopswitch::TermRow>> LookStamped(uint64_t& stamp) override {
    stamp = 0;
    if (stamped_.look) return stamped_.look(stamp);
    if (!look_) return std::vector<stopswitch::TermRow>{};
    return look_();
  }

  uint64_t LookStamp() override { return stamped_.look && stamped_.stamp ? stamped_.stamp() : 0; }

 private:
  Registry& reg_;
  StopLook look_;
  StampedStopLook stamped_;
};

}  // namespace

std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg, StopLook look) {
  return std::make_shared<Adapter>(reg, std::move(look));
}

std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg, StampedStopLook look) {
  return std::make_shared<Adapter>(reg, std::move(look));
}

}  // namespace qvl::terminal
