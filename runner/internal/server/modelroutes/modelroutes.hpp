// The runner's HTTP face of the local model service: the nine route
// patterns under /models that list, plan, install, start, stop and remove
// local models, transcribe speech and embed texts through the running
// engines, and forward the running language model's own API.
//
//   for (auto& [pattern, methods] : modelroutes::Routes(deps))
//     server->ServeRoute("registerModels", pattern, std::move(methods));
//
// The program serves them behind the route guard. A runner without the
// service answers every route 503 "models_unavailable". The language model
// proxy takes a foreground slot of the compute gate only for inference
// POSTs, turns `X-Qvl-Skill` into per-request adapter scales, and streams
// the engine's reply through the shared proxy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::localmodels {
class Service;
}
namespace qvl::localcompute {
class Pool;
}
namespace qvl::localai {
class Runtime;
}
namespace qvl::recall {
class Service;
}
namespace qvl::net {
class Client;
}

namespace qvl::modelroutes {

struct Deps {
  // The local model service; null: every route answers 503.
  std::shared_ptr<localmodels::Service> models;
  // The compute gate; the shared one when null.
  localcompute::Pool* pool = nullptr;
  // The Ollama runtime; absent leaves `ollama` out of GET /models.
  std::shared_ptr<localai::Runtime> ollama;
  // The search index; absent leaves `recall` out.
  std::shared_ptr<recall::Service> recall;
  // The relay link record as JSON.
  std::function<base::Json()> relay;
  // The machine's privacy profile, "personal" or "work".
  std::function<std::string()> privacy;
  // The home folder the piper install is looked up under; "" takes the
  // user's own.
  std::string home;
  // The client the proxy forwards with; a plain one when null.
  std::shared_ptr<const net::Client> client;
};

// The routes in their registration order.
[[nodiscard]] std::vector<std::pair<std::string, runnerkit::Methods>> Routes(Deps deps);

}  // namespace qvl::modelroutes
