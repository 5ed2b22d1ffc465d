/*
 * Adapts the server to the two ports that the qor feature calls. One adapter forwards each request
 * and its response writer straight to a server handler; the other translates pages, change signals
 * and errors between the server's journal types and the feature's. Both classes stay private here,
 * so callers get them through the two factories at the end, as shared pointers to the feature's
 * interfaces.
 */
#include "runner/cmd/qvl-runner/life_port.hpp"

#include <map>
#include <string>

#include "runner/internal/server/server/journal_port.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::runner {

namespace {

// The handlers write the answer themselves, so nothing is returned or checked here. `override`
// turns a door renamed in the interface into a compile error.
class LifePort final : public features::qor::Life {
 public:
  explicit LifePort(server::Server& s) : s_(s) {}
  void AwakeSet(W& w, R& r) override { s_.handleAwakeSet(w, r); }
  void AwakeStatus(W& w, R& r) override { s_.handleAwakeStatus(w, r); }
  void ClonesCreate(W& w, R& r) override { s_.handleClonesCreate(w, r); }
  void ClonesEnabled(W& w, R& r) override { s_.handleClonesEnabled(w, r); }
  void ClonesList(W& w, R& r) override { s_.handleClonesList(w, r); }
  void ClonesRetire(W& w, R& r) override { s_.handleClonesRetire(w, r); }
  void ClonesTick(W& w, R& r) override { s_.handleClonesTick(w, r); }
  void ClonesVerdict(W& w, R& r) override { s_.handleClonesVerdict(w, r); }
  void NightPause(W& w, R& r) override { s_.handleNightPause(w, r); }
  void NightSeeds(W& w, R& r) override { s_.handleNightSeeds(w, r); }
  void NightShifts(W& w, R& r) override { s_.handleNightShifts(w, r); }
  void NightSleep(W& w, R& r) override { s_.handleNightSleep(w, r); }
  void NightStatus(W& w, R& r) override { s_.handleNightStatus(w, r); }
  void NightTouch(W& w, R& r) override { s_.handleNightTouch(w, r); }
  void PulseEnabled(W& w, R& r) override { s_.handlePulseEnabled(w, r); }
  void PulseNow(W& w, R& r) override { s_.handlePulseNow(w, r); }
  void PulseStatus(W& w, R& r) override { s_.handlePulseStatus(w, r); }
  void PulseTick(W& w, R& r) override { s_.handlePulseTick(w, r); }
  void PulseUnmute(W& w, R& r) override { s_.handlePulseUnmute(w, r); }
  void PulseVerdict(W& w, R& r) override { s_.handlePulseVerdict(w, r); }

 private:
  // Not owning: holding the shared port does not keep the server alive.
  server::Server& s_;
};

// Three types share this name: this adapter, its base and the server's port it wraps. Unqualified,
// it means the adapter, so keep the qualifiers.
class JournalPort final : public features::qor::JournalPort {
 public:
  explicit JournalPort(server::JournalPort port) : port_(std::move(port)) {}
  Result<Page> After(int64_t place, const std::map<std::string, std::string>& filters) override {
    auto page = port_.After(place, filters);
    if (!page) return Fail(page.error());
    // `page` is a local result, so its vectors are moved out instead of copied; the server's
    // `Ends` become the feature's `Seqs`.
    return Page{.Seqs = std::move(page->Ends), .Lines = std::move(page->Lines), .Next = page->Next};
  }
  Change Changed() override {
    auto signal = port_.Changed();
    // A null Change means there is no signal to wait on, so test it before calling.
    if (!signal) return nullptr;
    // The closure keeps its own copy because the local `signal` is gone by the time anyone waits.
    // The signal is the one fetched when Changed was called, not when the wait begins.
    return [signal = *signal](const Context& ctx) { return signal.Wait(ctx); };
  }
  // A static call: the error answer does not depend on the wrapped port.
  void WriteErr(net::ResponseWriter& w, const Error& err) override { server::JournalPort::WriteErr(w, err); }

 private:
  server::JournalPort port_;
};

}  // namespace

std::shared_ptr<features::qor::Life> NewLifePort(server::Server& srv) { return std::make_shared<LifePort>(srv); }

std::shared_ptr<features::qor::JournalPort> NewJournalPort(const server::Server& srv) {
  // The server's port is obtained once here and serves every later read through this adapter.
  return std::make_shared<JournalPort>(server::JournalStream(srv));
}

}  // namespace qvl::runner
