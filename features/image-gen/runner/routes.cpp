/*
 * Turns HTTP requests into calls on one shared Service and writes the answers as JSON, an event
 * stream or a PNG file. One table pairs path patterns and methods with the handlers: Mount
 * registers it over a live service, and RouteTable derives the listing for a runner without the
 * feature from the same rows. The handlers keep no state beyond the service pointer, and a failed
 * lookup or unreadable body is answered through fail before any success header is set.
 */
#include "features/image-gen/runner/routes.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "features/image-gen/runner/image_gen.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/servefile.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::image_gen {

namespace {

using W = net::ResponseWriter;
using R = net::Request;

void fail(W& w, int status, std::string_view code, std::string_view message) {
  runnerkit::ErrorBody body{.Error = {.Code = std::string(code), .Message = std::string(message), .Details = {}}};
  (void)runnerkit::WriteJSONValue(w, status, runnerkit::ToJSON(body));
}

// The first JSON value of a body of at most `limit` bytes; a longer body
// is a bad one.
template <class T>
bool readBody(R& r, size_t limit, T& out) {
  auto raw = r.ReadBody(limit);
  if (!raw) return false;
  auto j = base::DecodeFirst(*raw, limit);
  if (!j) return false;
  return contract::FromJSON(*j, out).has_value();
}

// The handlers' record.
struct Doors {
  std::shared_ptr<Service> svc;

  void status(W& w, R&) const { (void)runnerkit::WriteJSON(w, 200, svc->Status()); }

  void prepare(W& w, R& r) const {
    contract::ImageGenPrepareRequest req;
    // A body that is too long, not JSON or of the wrong shape gets the same 400 as an empty id,
    // and the service is not called.
    if (!readBody(r, kPrepareBodyLimit, req) || req.ProviderID.empty()) {
      return fail(w, 400, "bad_request", "providerId is required");
    }
    if (auto started = svc->Prepare(r.Context(), req.ProviderID); !started) {
      return fail(w, 409, "prepare_refused", started.error().Message());
    }
    (void)runnerkit::WriteJSON(w, 200, svc->Status());
  }

  void list(W& w, R&) const {
    (void)runnerkit::WriteJSON(w, 200, contract::ImageGenJobList{.Items = svc->Jobs()});
  }

  void submit(W& w, R& r) const {
    contract::ImageGenRequest req;
    // Only an unreadable body is a 400. A request the service itself refuses, such as one with an
    // empty prompt, still answers 200 with a job whose state is failed.
    if (!readBody(r, kSubmitBodyLimit, req)) return fail(w, 400, "bad_request", "the body is not a request");
    (void)runnerkit::WriteJSON(w, 200, svc->Submit(req));
  }

  void job(W& w, R& r) const {
    auto j = svc->Job(r.PathValue("id"));
    if (!j) return fail(w, 404, "not_found", "no such job");
    (void)runnerkit::WriteJSON(w, 200, *j);
  }

  void cancel(W& w, R& r) const {
    auto j = svc->Cancel(r.PathValue("id"));
    if (!j) return fail(w, 404, "not_found", "no such job");
    (void)runnerkit::WriteJSON(w, 200, *j);
  }

  void events(W& w, R& r) const {
    Following f = svc->Follow(r.PathValue("id"));
    // Has to be tested before the headers go out, since a 404 cannot follow a 200.
    if (!f.Known) return fail(w, 404, "not_found", "no such job");
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    int64_t last = 0;
    auto send = [&](const contract::ImageGenEvent& ev) {
      last = ev.Seq;
      const std::string frame = fmt::format("id: {}\ndata: {}\n\n", ev.Seq, base::Marshal(contract::ToJSON(ev)));
      return w.Write(frame).has_value() && w.Flush().has_value();
    };
    bool open = true;
    // The events from before the call are replayed first. After a failed write or flush the rest
    // are skipped rather than returning, so that control still reaches Stop below.
    for (const auto& ev : f.Events) {
      if (open) open = send(ev);
    }
    while (open) {
      auto [end, ev] = f.Live->Recv(r.Context());
      if (end != RecvEnd::kValue) break;
      // An event may be both in the replay and in the live queue. If the replay ended at 3 and the
      // queue holds 3 and 4, only 4 is sent.
      if (ev->Seq <= last) continue;
      open = send(*ev);
    }
    f.Stop();
  }

  void asset(W& w, R& r) const {
    const std::string name = r.PathValue("hex");
    auto fd = svc->store()->Open(name);
    if (!fd) return fail(w, 404, "not_found", "no such picture");
    w.Header().Set("Content-Type", "image/png");
    // A year of caching (365 * 86400 seconds) with no revalidation, which relies on the bytes
    // under one name never changing.
    w.Header().Set("Cache-Control", "private, max-age=31536000, immutable");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    (void)net::ServeFile(w, r, fd->get(), "\"" + name + "\"");
  }

  void card(W& w, R& r) const {
    auto c = svc->store()->Card(r.PathValue("hex"));
    if (!c) return fail(w, 404, "not_found", "no such picture");
    (void)runnerkit::WriteJSON(w, 200, *c);
  }
};

// The routes in registration order.
const std::vector<runnerkit::MemberRoute<Doors>>& table() {
  static const std::vector<runnerkit::MemberRoute<Doors>> rows = {
      {"/image-gen", {{"GET", &Doors::status}}},
      {"/image-gen/prepare", {{"POST", &Doors::prepare}}},
      {"/image-gen/jobs", {{"GET", &Doors::list}, {"POST", &Doors::submit}}},
      {"/image-gen/jobs/{id}", {{"GET", &Doors::job}, {"DELETE", &Doors::cancel}}},
      {"/image-gen/assets/{hex}/meta", {{"GET", &Doors::card}}},
      {"/image-gen/jobs/{id}/events", {{"GET", &Doors::events}}},
      {"/image-gen/assets/{hex}", {{"GET", &Doors::asset}}},
  };
  return rows;
}

}  // namespace

std::span<const Route> RouteTable() {
  // Static because the returned span owns nothing: what it points to must outlive the call.
  static const runnerkit::OffTable off(table(), "image_gen_off", "the image-gen feature is not built into this runner");
  return off.Routes();
}

Result<> Mount(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Service> service) {
  return runnerkit::Members<Doors>(mux, host, kName, std::make_shared<Doors>(Doors{.svc = std::move(service)}), table());
}

}  // namespace qvl::features::image_gen
