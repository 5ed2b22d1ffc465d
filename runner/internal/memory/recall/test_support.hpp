// Stand-ins the index's tests share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall::testing {

// A store in memory that counts its saves.
class MemStore : public Store {
 public:
  Result<std::optional<Saved>> Load() override { return saved; }
  Result<> Save(const Saved& s) override {
    ++saves;
    saved = s;
    return Ok();
  }
  std::optional<Saved> saved;
  int saves = 0;
};

// A source whose answer the test sets: its documents (id -> text, each
// titled and referred to by its id), those whose text hashes as the index
// knows them given as unchanged; the files past its budget and how many
// more it did not list; or a failure.
class SetSource : public Source {
 public:
  explicit SetSource(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Result<SourceDocs> Docs(const Context&, const std::map<std::string, std::string>& known) override {
    if (!fail.empty()) return Fail(Error(fail));
    SourceDocs out;
    for (const auto& [id, text] : docs) {
      if (auto k = known.find(id_ + ":" + id); k != known.end() && k->second == Hash(text)) {
        out.unchanged.push_back(id);
      } else {
        out.docs.push_back({id_, id, id, id, text, 0});
      }
    }
    out.left = left;
    out.left_out = left.size() + unlisted;
    out.limit = out.left_out > 0;
    return out;
  }
  std::map<std::string, std::string> docs;
  std::vector<LeftOut> left;
  size_t unlisted = 0;
  std::string fail;

 private:
  std::string id_;
};

}  // namespace qvl::recall::testing
