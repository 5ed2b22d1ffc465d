#include "runner/internal/features/featurehost/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/text.hpp"

namespace qvl::featurehost {

namespace {

// The registered features, kept in table order. Registrars run during
// static initialisation, in an order the linker picks, so the table is
// reached only through this function and is made on first use.
struct RegistryTable {
  std::mutex mu;
  std::vector<Registration> rows;
};

// Room for every feature a program registers, made at once: grown a row at
// a time, the table is moved to a block of the next size some five times
// before main, and the allocator serves each new size from a fresh page of
// its own (one more page fault per start for each). More rows still fit;
// the table then grows as any vector does.
constexpr size_t kRowsAtStart = 32;

RegistryTable& registryTable() {
  static auto* table = [] {
    auto* made = new RegistryTable();  // never destroyed: registrars and Mount may outlive statics
    made->rows.reserve(kRowsAtStart);
    return made;
  }();
  return *table;
}

}  // namespace

Result<> RegisterFeature(Registration r) {
  if (r.Name.empty()) return Failf("register feature: a feature has no name");
  if (!r.Make) return Failf("register feature {}: it has no maker", base::Quote(r.Name));
  for (size_t i = 0; i < r.Ports.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (r.Ports[i].Name() == r.Ports[j].Name()) {
        return Failf("register feature {}: it lists port {} twice", base::Quote(r.Name),
                     base::Quote(r.Ports[i].Name()));
      }
    }
  }
  auto& table = registryTable();
  std::lock_guard lock(table.mu);
  for (const Registration& have : table.rows) {
    if (have.Name == r.Name) return Failf("register feature {}: the name is registered twice", base::Quote(r.Name));
    if (have.Place == r.Place) {
      return Failf("register feature {}: place {} is taken by feature {}", base::Quote(r.Name), r.Place,
                   base::Quote(have.Name));
    }
    for (const PortId& port : r.Ports) {
      for (const PortId& held : have.Ports) {
        if (held.Name() == port.Name()) {
          return Failf("register feature {}: port {} is listed by feature {}", base::Quote(r.Name),
                       base::Quote(port.Name()), base::Quote(have.Name));
        }
      }
    }
  }
  auto at = std::upper_bound(table.rows.begin(), table.rows.end(), r.Place,
                             [](int place, const Registration& row) { return place < row.Place; });
  table.rows.insert(at, std::move(r));
  return Ok();
}

Registration Plain(std::string_view name, int place, runnerkit::Feature (*make)()) {
  return Registration{
      .Name = std::string(name), .Place = place, .Make = [make](const Options&) { return make(); }, .Ports = {}};
}

Registrar::Registrar(Registration r) {
  if (auto done = RegisterFeature(std::move(r)); !done) {
    // Before main nothing else reports for us, and a table missing a
    // feature must never serve.
    std::fprintf(stderr, "featurehost: %s\n", done.error().Message().c_str());
    std::abort();
  }
}

std::vector<Registration> Registered() {
  auto& table = registryTable();
  std::lock_guard lock(table.mu);
  return table.rows;
}

std::vector<runnerkit::Feature> Features(const Options& opts) {
  std::vector<runnerkit::Feature> out;
  for (const Registration& row : Registered()) out.push_back(row.Make(opts));
  return out;
}

}  // namespace qvl::featurehost
