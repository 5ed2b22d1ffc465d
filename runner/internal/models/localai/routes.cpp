#include "runner/internal/models/localai/routes.hpp"

#include "platform/base/json_map.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::localai {
namespace {

using base::Json;

// Answers 503 and returns false when the runner has no runtime.
bool Ready(net::ResponseWriter& w, const std::shared_ptr<Runtime>& runtime) {
  if (runtime) return true;
  (void)runnerkit::WriteErr(w, 503, "local_ai_unavailable", "this runner was started without local AI tools");
  return false;
}

struct ModelBody {
  std::string model;
};

Result<> FromJSON(const Json& v, ModelBody& b) {
  base::ObjectMapper m(v, "model body");
  m.Map("model", b.model);
  return m.Done();
}

}  // namespace

runnerkit::Methods RuntimeRoute(std::shared_ptr<Runtime> runtime) {
  return {{"GET", [runtime](net::ResponseWriter& w, net::Request& r) {
             if (!Ready(w, runtime)) return;
             const Status s = runtime->Status(r.Context());
             w.Header().Set("Cache-Control", "no-store");
             (void)runnerkit::WriteJSONValue(w, 200, ToJSON(s));
           }}};
}

runnerkit::Methods ModelRoute(std::shared_ptr<Runtime> runtime) {
  return {{"POST", [runtime](net::ResponseWriter& w, net::Request& r) {
             if (!Ready(w, runtime)) return;
             ModelBody body;
             auto decoded = runnerkit::DecodeJSON(r, body);
             if (runnerkit::WriteTooLarge(w, decoded)) return;
             if (!decoded) {
               (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON with model");
               return;
             }
             if (auto set = runtime->SetModel(body.model); !set) {
               (void)runnerkit::WriteErr(w, 400, "bad_request", set.error().Message());
               return;
             }
             (void)runnerkit::WriteJSONValue(w, 200, Json{{"model", runtime->Settings().model}});
           }}};
}

}  // namespace qvl::localai
