#include "runner/internal/codemap/importer/decisions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::importer {
namespace {

// A decisions file is a few lines per decision; this is far past any a
// person writes by hand.
constexpr size_t kMaxDecisionsBytes = 4 << 20;

Result<std::string> scalar(const yaml::Node& n, std::string_view key) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Failf("{} must be text", key);
  return n.text;
}

Result<std::vector<std::string>> texts(const yaml::Node& n, std::string_view key) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) return Failf("{} must be a list", key);
  for (const yaml::Node& item : n.items) {
    auto t = scalar(item, key);
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<Decision> decisionOf(const yaml::Node& n, size_t i) {
  Decision d;
  if (n.IsNull()) return d;
  if (!n.IsMap()) return Failf("decision {} must be a mapping", i);
  for (const auto& [k, v] : n.members) {
    if (!k.IsScalar()) continue;
    std::string* into = nullptr;
    if (k.text == "node") into = &d.node;
    if (k.text == "side") into = &d.side;
    if (k.text == "why") into = &d.why;
    if (k.text == "by") into = &d.by;
    if (k.text == "at") into = &d.at;
    if (into == nullptr) continue;
    auto t = scalar(v, fmt::format("decision {} {}", i, k.text));
    if (!t) return Fail(t.error());
    *into = std::move(*t);
  }
  return d;
}

}  // namespace

Result<> DecisionFile::Validate() const {
  for (size_t i = 0; i < decisions.size(); ++i) {
    const Decision& d = decisions[i];
    if (d.node.empty()) return Failf("decision {}: empty node id", i);
    if (d.side != "pure" && d.side != "effect") {
      return Failf("decision {} ({}): side {} must be pure or effect", i, d.node, base::Quote(d.side));
    }
  }
  return {};
}

Result<DecisionFile> ParseDecisions(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  DecisionFile f;
  if (doc->IsNull()) return f;
  if (!doc->IsMap()) return Failf("the decisions file must be a mapping");
  if (const yaml::Node* v = doc->Find("version"); v != nullptr && !v->IsNull()) {
    auto n = v->IsScalar() ? base::Atoi(v->text) : Result<int>(Failf("not text"));
    if (!n) return Failf("version must be a whole number");
    f.version = static_cast<int>(*n);
  }
  if (const yaml::Node* ds = doc->Find("decisions"); ds != nullptr && !ds->IsNull()) {
    if (!ds->IsSequence()) return Failf("decisions must be a list");
    for (size_t i = 0; i < ds->items.size(); ++i) {
      auto d = decisionOf(ds->items[i], i);
      if (!d) return Fail(d.error());
      f.decisions.push_back(std::move(*d));
    }
  }
  if (const yaml::Node* ex = doc->Find("exclude"); ex != nullptr) {
    auto list = texts(*ex, "exclude");
    if (!list) return Fail(list.error());
    f.exclude = std::move(*list);
  }
  if (f.version == 0) f.version = 1;
  if (auto ok = f.Validate(); !ok) return Fail(ok.error());
  return f;
}

Result<DecisionFile> LoadDecisions(const std::string& root) {
  // A repository whose .quorvel is something other than a folder has no
  // decisions (rather than a read failure that stops every map of it).
  auto dir = base::OpenBeneath(root, ".quorvel", O_PATH);
  if (!dir && Is(dir.error(), ErrNotExist)) return DecisionFile{};
  if (!dir) return Fail(dir.error());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return DecisionFile{};
  auto text = base::ReadFileBeneath(root, kDecisionsPath, kMaxDecisionsBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return DecisionFile{};
    return Fail(text.error());
  }
  auto f = ParseDecisions(*text);
  if (!f) return Fail(Wrap(f.error(), base::Join(root, std::string(kDecisionsPath))));
  return f;
}

std::string EncodeDecisions(const DecisionFile& file) {
  base::Json doc = base::Json::object();
  doc["version"] = file.version == 0 ? 1 : file.version;
  if (!file.decisions.empty()) {
    base::Json list = base::Json::array();
    for (const Decision& d : file.decisions) {
      base::Json j = {{"node", d.node}, {"side", d.side}};
      if (!d.why.empty()) j["why"] = d.why;
      if (!d.by.empty()) j["by"] = d.by;
      if (!d.at.empty()) j["at"] = d.at;
      list.push_back(std::move(j));
    }
    doc["decisions"] = std::move(list);
  }
  if (!file.exclude.empty()) doc["exclude"] = base::Json(file.exclude);
  return yaml::WriteBlock(doc, yaml::Style{.indent = 2, .literal = false});
}

Result<> SaveDecisions(const Context& ctx, const std::string& root, DecisionFile file) {
  if (auto ok = file.Validate(); !ok) return ok;
  if (file.version == 0) file.version = 1;
  if (auto ok = profile::RepoWriteAllowed(ctx, root, {std::string(kDecisionsPath)}); !ok) return ok;
  const std::string text = EncodeDecisions(file);
  // Every map of the repository is answered through LoadDecisions, and
  // Decide loads before it writes: a file past what it reads would leave
  // the repository without a map and without a way to decide again.
  if (text.size() > kMaxDecisionsBytes) {
    return Failf("the decisions would be {} bytes, more than the {} a reader takes: nothing is written", text.size(),
                 kMaxDecisionsBytes);
  }
  // The file is the person's: written over as it stands, a link they keep
  // there stays a link (while it stays inside the repository) and the
  // file keeps its mode and owner.
  return base::WriteKeptFileBeneath(root, kDecisionsPath, text, 0644, pathrule::hasGitSegment);
}

base::Json ToJSON(const Decision& d) {
  return {{"Node", d.node}, {"Side", d.side}, {"Why", d.why}, {"By", d.by}, {"At", d.at}};
}

}  // namespace qvl::importer
