// Import probes: one per language, each expanding a node of the repository
// map one level deeper through the language-server symbol source (a
// package into its files, a file into its symbols, a symbol into the calls
// it makes and the doors those open).
//
//   auto svc = qvl::probes::NewLiveService();      // owns its language servers
//   auto files = svc->Expand(ctx, root, pkg_node);
//   svc->Close();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/internal/codemap/importer/service.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::probes {

// The probe of one language over a symbol source.
class LangProbe : public importer::Probe {
 public:
  LangProbe(std::string lang, std::shared_ptr<ctxpack::LspSource> src) : lang_(std::move(lang)), src_(std::move(src)) {}

  std::vector<importer::Door> Doors() const override;
  Result<importer::Expansion> Expand(const Context& ctx, const std::string& root, const importer::Node& node) override;
  std::string Lang() const override { return lang_; }

 private:
  Result<importer::Expansion> ExpandPackage(const std::string& root, const importer::Node& node);
  Result<importer::Expansion> ExpandFile(const Context& ctx, const std::string& root, const importer::Node& node);
  Result<importer::Expansion> ExpandSymbol(const Context& ctx, const std::string& root, const importer::Node& node);

  std::string lang_;
  std::shared_ptr<ctxpack::LspSource> src_;
};

// One probe for every language of the language table, over one source.
[[nodiscard]] std::vector<std::shared_ptr<importer::Probe>> All(std::shared_ptr<ctxpack::LspSource> src);

// The live import service: a language-server pool (servers close after
// 300 s idle), the pooled source over it, the probes of All, and the pool's
// CloseAll as its closer.
[[nodiscard]] std::unique_ptr<importer::Service> NewLiveService();

}  // namespace qvl::probes
