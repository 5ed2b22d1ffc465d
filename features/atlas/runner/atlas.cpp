/*
 * Serves three read-only views of a workspace's folder as JSON, each through a `Port` that either
 * computes the view or fails with an error the handler turns into a status and code. The handlers
 * first resolve the folder through the host, then call the port, then write one answer. The
 * inventory alone goes through `WriteRevised`, which lets a polling client skip an unchanged body.
 * The route table is used twice: for mounting the handlers and for the answers given without a
 * port.
 */
#include "features/atlas/runner/atlas.hpp"

#include <fcntl.h>

#include <string>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/codemap/atlas/document.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/features/inventory/inventory.hpp"
#include "runner/internal/product/estate/estate.hpp"

namespace qvl::features::atlas {

namespace {

using base::Json;
using W = net::ResponseWriter;
using R = net::Request;

// The order is binding: `registerRoutes` pairs these rows with its handlers by index.
constexpr Route kRoutes[] = {
    {"/workspaces/{id}/atlas", "GET", "atlas_unavailable", "this runner does not build the atlas"},
    {"/workspaces/{id}/estate", "GET", "estate_unavailable", "this runner does not read the estate"},
    {"/workspaces/{id}/inventory", "GET", "inventory_unavailable", "this runner does not read the inventory"},
};


class HostPort : public Port {
 public:
  Result<Json> Document(const std::string& folder) override {
    auto doc = qvl::atlas::Document(folder);
    if (!doc) return Fail(doc.error());
    // The result holds a pointer to the document, hence the two dereferences.
    return qvl::atlas::ToJSON(**doc);
  }
  Result<Json> Estate(const std::string& folder) override { return LoadEstate(folder); }
  Result<Json> Inventory(const Context& ctx, const std::string& folder) override {
    // The opened directory serves only as a check that the folder can be read; the loader below
    // gets the path, not this handle.
    auto dir = base::OpenBeneath(folder, "", O_RDONLY | O_DIRECTORY);
    if (!dir) return Fail(Error("the working copy is not a folder that can be read"));
    auto inv = inventory::LoadWith(ctx, folder, inventory::DefaultLimits());
    if (!inv) return Fail(inv.error());
    return inventory::ToJSON(*inv);
  }
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port) {
  // Each handler copies this raw pointer, so the host must outlive the mux. The port is captured
  // as a shared pointer and stays alive with the handlers.
  runnerkit::Host* h = &host;
  // One handler per row of `kRoutes`, in the same order. The loop below runs over the size of
  // `kRoutes`, so a row added there without a handler here would read past the end of this array.
  const runnerkit::Handler handlers[] = {
      [h, port](W& w, R& r) {
        // On failure the host has already written the refusal, so the handler just returns.
        auto folder = h->WorkspaceDir(w, r);
        if (!folder) return;
        auto doc = port->Document(*folder);
        if (!doc) {
          if (Is(doc.error(), ErrNoAtlas)) {
            (void)runnerkit::WriteErr(w, 503, "atlas_unavailable", "this runner does not build the atlas");
          } else {
            (void)runnerkit::WriteErr(w, 409, "atlas_no_history", doc.error().Message());
          }
          return;
        }
        (void)runnerkit::WriteJSONValue(w, 200, *doc);
      },
      [h, port](W& w, R& r) {
        auto folder = h->WorkspaceDir(w, r);
        if (!folder) return;
        auto estate = port->Estate(*folder);
        if (!estate) {
          // Only a missing estate is a 404. Other failures become a 422 with a fixed text, and
          // their cause is not sent to the client.
          if (Is(estate.error(), ErrNoEstate)) {
            (void)runnerkit::WriteErr(w, 404, "estate_not_here", "this working copy holds no estate");
          } else {
            (void)runnerkit::WriteErr(w, 422, "estate_unreadable", "the estate of this working copy could not be read");
          }
          return;
        }
        (void)runnerkit::WriteJSONValue(w, 200, *estate);
      },
      [h, port](W& w, R& r) {
        auto folder = h->WorkspaceDir(w, r);
        if (!folder) return;
        auto inv = port->Inventory(r.Context(), *folder);
        if (r.Context().Done()) return;  // the client went away: nothing to say
        // The check of the context comes first so that a load cut short by a departed client is
        // not reported as an unreadable inventory.
        if (!inv) {
          (void)runnerkit::WriteErr(w, 422, "inventory_unreadable", "the inventory of this working copy could not be read");
          return;
        }
        WriteRevised(w, r, *inv);
      },
  };
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (auto r = runnerkit::Guarded(mux, host, kName, kRoutes[i].pattern, {{"GET", handlers[i]}}); !r) return r;
  }
  return Ok();
}

// A missing key or null counts as an empty list, any other non-list is an error: `"repos": null`
// gives `[]`, while `"repos": {}` fails.
Result<Json> list(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  if (!v || v->is_null()) return Json::array();
  if (!v->is_array()) return Failf("json: cannot read estate {}: not a list", key);
  return *v;
}

}  // namespace

Result<Json> LoadEstate(const std::string& folder) {
  // The one reader of the estate file, shared with the door's catalog.
  auto text = estate::ReadEstateFile(folder);
  if (!text) {
    // Translated into this feature's own sentinel, which is the one the route handler tests for to
    // choose 404.
    if (Is(text.error(), estate::ErrNoEstate)) return Fail(Error(ErrNoEstate));
    return Fail(text.error());
  }
  auto doc = base::Unmarshal(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("json: the estate is not an object"));
  Json out = Json::object();
  // Only these three keys are copied, so other content of the file does not reach the answer. One
  // bad list fails the whole estate.
  for (std::string_view key : {"orgs", "domains", "repos"}) {
    auto l = list(*doc, key);
    if (!l) return Fail(l.error());
    out[key] = std::move(*l);
  }
  return out;
}

void WriteRevised(W& w, const R& r, const Json& value) {
  auto enc = base::MarshalChecked(value);
  // The revision is spliced into the encoded text right after the opening brace, which needs an
  // object. Anything else is answered plainly, without revision or `ETag`.
  if (!enc || enc->size() < 2 || (*enc)[0] != '{') {
    (void)runnerkit::WriteJSONValue(w, 200, value);
    return;
  }
  // Taken over the encoding before `rev` is added, so the digest depends on `value` alone and
  // equal values give equal revisions.
  const std::string rev = base::Sha256Hex(*enc).substr(0, 24);
  w.Header().Set("ETag", "\"" + rev + "\"");
  // `no-cache` lets the client store the answer but makes it ask again before reuse. Both headers
  // are set before the comparison, so a 304 carries them too.
  w.Header().Set("Cache-Control", "private, no-cache");
  for (const auto& piece : base::Split(r.Header().Get("If-None-Match"), ",")) {
    const std::string trimmed = base::TrimSpace(piece);
    std::string_view tag = trimmed;
    // The weak mark and the quotes are stripped before comparing, so `W/"abc"` and `"abc"` both
    // become `abc`.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    if (tag == rev) {
      w.WriteHeader(304);
      return;
    }
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  std::string body = "{\"rev\":\"" + rev + "\"";
  // An empty object adds no comma: `{}` becomes `{"rev":"..."}`, while `{"a":1}` becomes
  // `{"rev":"...","a":1}`.
  if (enc->size() > 2) body += ",";
  // Appends the encoding from index 1 on, which skips its opening brace and keeps the closing one.
  body.append(*enc, 1);
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::shared_ptr<Port> NewHostPort() { return std::make_shared<HostPort>(); }

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return featurehost::OverPortOrOff(kName, std::move(port), registerRoutes, kRoutes);
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnGivenPort(kName, 180, kAtlasPort, Feature));

}  // namespace

}  // namespace qvl::features::atlas
