// The import service's frame: language probes that expand one node of the
// map a level deeper, keyed by language, and the closers that end what the
// probes started (their language servers).
//
//   auto svc = qvl::probes::NewLiveService();
//   auto more = svc->Expand(ctx, "/abs/repo", pkg_node);   // the package's files
//   svc->Close();                                          // ends the servers
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/codemap/importer/doors.hpp"
#include "runner/internal/codemap/importer/importer.hpp"

namespace qvl::importer {

// What one expansion adds to the map.
struct Expansion {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// A language probe: expands packages into files, files into symbols and
// symbols into their calls.
class Probe {
 public:
  virtual ~Probe() = default;
  // The side-effect door table of the probe's language.
  [[nodiscard]] virtual std::vector<Door> Doors() const = 0;
  // Expands one node by its level.
  [[nodiscard]] virtual Result<Expansion> Expand(const Context& ctx, const std::string& root, const Node& node) = 0;
  // The probe's language.
  [[nodiscard]] virtual std::string Lang() const = 0;
};

// Probes keyed by language.
using Registry = std::map<std::string, std::shared_ptr<Probe>>;

// The registry of the given probes.
[[nodiscard]] Registry NewRegistry(const std::vector<std::shared_ptr<Probe>>& probes);

// The import service: expands nodes through the probe of their language,
// and closes what its probes started.
class Service {
 public:
  Service(Registry probes, std::vector<std::function<void()>> closers);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Expands one node through the probe of its language; a language without
  // a probe fails with "no import probe for language %q".
  [[nodiscard]] Result<Expansion> Expand(const Context& ctx, const std::string& root, const Node& node);
  // The probe of a language, or null.
  [[nodiscard]] std::shared_ptr<Probe> ProbeFor(const std::string& lang) const;
  // Runs the closers once.
  void Close();

 private:
  Registry probes_;
  std::mutex mu_;
  std::vector<std::function<void()>> closers_;
};

}  // namespace qvl::importer
