// A stand-in for the local Ollama server and the public registry on one
// loopback port, and a model folder laid out as Ollama lays it out.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"

namespace qvl::reclaim::testing {

// A manifest whose config and layers are the given digests and sizes.
inline std::string Manifest(const std::vector<std::pair<std::string, int64_t>>& blobs) {
  // The first pair becomes the config and the rest the layers, so `blobs` must hold at least one
  // entry; front() on an empty vector is undefined.
  base::Json::Object config{{"digest", blobs.front().first}, {"size", blobs.front().second}};
  base::Json::Array layers;
  for (size_t i = 1; i < blobs.size(); ++i) {
    layers.push_back(base::Json(base::Json::Object{{"digest", blobs[i].first}, {"size", blobs[i].second}}));
  }
  return base::Marshal(base::Json(base::Json::Object{{"config", base::Json(std::move(config))},
                                                      {"layers", base::Json(std::move(layers))}}));
}

// The test's own calls and the request handler share the maps below, so each public method that
// touches them takes `mu_`, as Serve does. Server and registry answer on one address and are told
// apart by method and path.
class FakeOllama {
 public:
  struct Model {
    std::string digest{};
    std::string modified{};
  };

  explicit FakeOllama(std::string models_dir) : dir_(std::move(models_dir)) {}

  // A model listed by the server, its manifest on disk (`manifest`), its
  // blobs present, everything a month old; the registry serves `served`
  // (the same manifest unless given; "" for a 404).
  void Add(const std::string& name, const std::string& manifest, std::optional<std::string> served = std::nullopt) {
    // A throwaway client that carries only the folder, enough for the real path helpers, so the
    // fixture and the code under test agree on the layout.
    Ollama o;
    o.ModelsDir = dir_;
    // A name from another registry has no place in this layout.
    if (const std::string file = manifestFile(o, name); !file.empty()) {
      Write(file, manifest);
      auto blobs = parseManifest(manifest);
      // The result is used unchecked, so a manifest given with a plain name must be one that
      // parses.
      for (const auto& [d, size] : *blobs) {
        const std::string blob = blobFile(o, d);
        // A blob shared by several models is written once. The file really gets `size` bytes, so
        // tests should name small sizes.
        if (!base::Lstat(blob)) Write(blob, std::string(size_t(size), 'w'));
        Age(blob, kMonth);
      }
      AgeTree(base::Join(dir_, "manifests"), kMonth);
    }
    std::lock_guard lock(mu_);
    // The digest is the hash of the manifest text, just as evaluateModel computes it from the
    // file, so an added model passes that comparison unless a test changes the file.
    models_[name] = Model{base::Sha256Hex(manifest), base::FormatRFC3339(base::Time::Now().Add(-kMonth))};
    order_.push_back(name);
    const std::string body = served.value_or(manifest);
    // An empty body marks a model the registry does not have: Serve answers its manifest with 404
    // and its pull with 500.
    registry_["/v2/" + registryPath(name)] = body;
    pull_to_[name] = body.empty() ? "" : base::Sha256Hex(body);
  }
  // The name is not checked against the added models; it simply appears in the answer to /api/ps.
  void Load(const std::string& name) {
    std::lock_guard lock(mu_);
    loaded_.insert(name);
  }
  // Every later request gets 503, those to the registry included, since both share this server.
  // There is no way back up.
  void Down() {
    std::lock_guard lock(mu_);
    down_ = true;
  }
  // The reply of the next pulls (status 200 with this body).
  void PullReply(std::string body) {
    std::lock_guard lock(mu_);
    pull_reply_ = std::move(body);
  }
  // Returns a copy of all requests so far as "METHOD path", in order of arrival, including those
  // refused while down.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool Listed(const std::string& name) {
    std::lock_guard lock(mu_);
    return models_.contains(name);
  }

  std::shared_ptr<Ollama> Client(const std::string& ledger = "") const {
    auto o = std::make_shared<Ollama>();
    o->API = server_.URL("");
    // The added slash makes registryDigest strip it; otherwise the path would begin with "//v2"
    // and match no entry.
    o->Registry = server_.URL("") + "/";
    o->ModelsDir = dir_;
    o->LedgerPath = ledger;
    return o;
  }

 private:
  // The lock is held for the whole request, so each answer sees one consistent state. The request
  // is recorded before the down check, which lets a test count attempts that failed.
  void Serve(net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu_);
    const std::string key = r.Method() + " " + r.Path();
    asked_.push_back(key);
    auto body = r.ReadBody(1 << 20);
    if (down_) {
      w.WriteHeader(503);
      return;
    }
    if (key == "GET /api/tags") {
      base::Json::Array list;
      for (const auto& name : order_) {
        auto it = models_.find(name);
        if (it == models_.end()) continue;
        list.push_back(base::Json(base::Json::Object{
            {"name", name}, {"digest", it->second.digest}, {"modified_at", it->second.modified}}));
      }
      (void)w.Write(base::Marshal(base::Json(base::Json::Object{{"models", base::Json(std::move(list))}})));
      return;
    }
    if (key == "GET /api/ps") {
      base::Json::Array list;
      for (const auto& n : loaded_) list.push_back(base::Json(base::Json::Object{{"name", n}}));
      (void)w.Write(base::Marshal(base::Json(base::Json::Object{{"models", base::Json(std::move(list))}})));
      return;
    }
    auto doc = base::Unmarshal(body ? *body : "");
    const std::string name = doc && doc->is_object() ? doc->value("name", std::string()) : "";
    if (key == "DELETE /api/delete") {
      if (models_.erase(name) == 0) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write("{}");
      return;
    }
    if (key == "POST /api/pull") {
      // A prepared reply wins over the real behaviour and changes no model, so a test can claim
      // success for a model that is then not listed.
      if (!pull_reply_.empty()) {
        (void)w.Write(pull_reply_);
        return;
      }
      auto to = pull_to_.find(name);
      if (to == pull_to_.end() || to->second.empty()) {
        w.WriteHeader(500);
        (void)w.Write(R"({"error":"pull model manifest: file does not exist"})");
        return;
      }
      if (!models_.contains(name)) order_.push_back(name);
      // The pulled model takes the digest of what the registry serves, which differs from the
      // added one when `served` was given. Its time is now, so it counts as just touched.
      models_[name] = Model{to->second, base::FormatRFC3339(base::Time::Now())};
      (void)w.Write(R"({"status":"success"})");
      return;
    }
    if (r.Method() == "GET" && registry_.contains(r.Path())) {
      // Insists on the header registryDigest sends; without it the test sees a 406 and not a
      // manifest.
      if (r.Header().Get("Accept") != "application/vnd.docker.distribution.manifest.v2+json") {
        w.WriteHeader(406);
        return;
      }
      const std::string& served = registry_[r.Path()];
      if (served.empty()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(served);
      return;
    }
    w.WriteHeader(404);
  }

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Model> models_;
  std::vector<std::string> order_;
  std::set<std::string> loaded_;
  std::map<std::string, std::string> registry_;
  std::map<std::string, std::string> pull_to_;
  std::string pull_reply_;
  std::vector<std::string> asked_;
  bool down_ = false;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the maps and
  // the mutex exist before the first request can arrive and outlive the server.
  net::testing::TestServer server_{[this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }};
};

}  // namespace qvl::reclaim::testing
