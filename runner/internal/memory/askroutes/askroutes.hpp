// The ask and media routes: the answering loop and its recursive walk over
// the runner's private search index, and the media indexer, on the runner's
// HTTP API. A client asks a question about the person's own work and gets
// the answer with the material and trace behind it (the question is
// remembered as an episode); it can ask what indexing a media file would do
// here, have it indexed, and list what was indexed.
//
//   askroutes::Host host{.guard = guard_of, .loop = loop, .memory = mem,
//                        .media = indexer, .mediaDir = dir, .root = root, .busy = &jobs};
//   if (auto r = askroutes::Register(mux, host); !r) return r;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/memory/rag/rag.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::recall {
class Service;
}  // namespace qvl::recall

namespace qvl::memory {
class Service;
class ModelClient;
}  // namespace qvl::memory

namespace qvl::media {
struct Indexer;
}  // namespace qvl::media

namespace qvl::askroutes {

// What the routes are served from; each service may be missing.
struct Host {
  // Wraps a method table in the server's route guard.
  runnerkit::Guard guard;
  // The answering loop; without it /ask and /ask/rlm answer 503 "rag_disabled".
  std::shared_ptr<const rag::Loop> loop{};
  // Where asked questions are remembered as episodes (may be null).
  std::shared_ptr<memory::Service> memory{};
  // The media indexer and its folder; without one the media routes answer
  // 503 "media_disabled".
  std::shared_ptr<media::Indexer> media{};
  std::string mediaDir{};
  // The workspaces root: media paths must lie beneath it.
  std::string root{};
  // The server's busy meter: a question, a walk or an indexing counts as
  // one job while it runs (may be null).
  runnerkit::busyMeter* busy = nullptr;
};

// Registers GET /media/plan, POST /media/index, GET /media, POST /ask and
// POST /ask/rlm, each behind the guard.
[[nodiscard]] Result<> Register(net::Mux& mux, const Host& host);

// The loop's retriever over the search index: the index's chunks in its
// own order, scored 1, 1/2, 1/3, ... by their place.
[[nodiscard]] std::shared_ptr<rag::Retriever> RecallRetriever(std::shared_ptr<recall::Service> recall);

// A model client of the memory service as the loop's model client: every
// text that leaves for the model has its secrets masked first.
[[nodiscard]] std::shared_ptr<rag::ModelClient> MaskedModel(std::shared_ptr<memory::ModelClient> client);

// The answering loop the runner serves: present only with a search index;
// the planner and answerer only with a model client; the memory text from
// `memory_text` (may be empty).
[[nodiscard]] std::shared_ptr<const rag::Loop> NewLoop(std::shared_ptr<recall::Service> recall,
                                                       std::shared_ptr<memory::ModelClient> model,
                                                       std::function<std::string()> memory_text);

}  // namespace qvl::askroutes
