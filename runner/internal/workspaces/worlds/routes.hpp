// The task worlds over HTTP, and the one step that gives a child process
// started inside a world's folder the world's variables.
//
//   if (auto r = worlds::RegisterRoutes(mux, guard_of, worlds); !r) return r;
//   cmd.env = worlds::WithWorldEnv(worlds.get(), folder, std::move(env));
//
// Routes: GET and POST /worlds, DELETE /worlds/{id}, POST
// /worlds/{id}/{action} with "up", "sleep", "reset" or "install". The two
// operations that destroy data (reset and delete) act only when the body
// carries `confirm` true; otherwise they answer 409 "confirm_required" and
// say what would be lost. Without a worlds service every route answers 503
// "worlds_unavailable".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"

namespace qvl::worlds {

// The patterns RegisterRoutes puts on the router, in order.
[[nodiscard]] const std::vector<std::string_view>& RoutePatterns();

// Registers the world routes on `mux`, each behind `guard` (token
// required). `worlds` may be null: the runner then has no task worlds.
[[nodiscard]] Result<> RegisterRoutes(net::Mux& mux,
                                      const runnerkit::Guard& guard,
                                      std::shared_ptr<Worlds> worlds);

// Answers a failure of the worlds service: 404 "no_such_world", 409
// "no_stack", 400 "bad_request" for a refused request, else 500
// "world_error"; the message is the error's text.
void writeWorldFail(net::ResponseWriter& w, const Error& err);

// The environment for a child that runs in `folder`: `env` ("NAME=value"
// entries) unchanged when the folder lies in no world (or there is no
// service); otherwise `env` (the runner's child environment when `env` is
// empty) without the entries the world sets, followed by the world's
// variables in name order.
[[nodiscard]] std::vector<std::string> WithWorldEnv(Worlds* worlds, std::string_view folder,
                                                    std::vector<std::string> env);

}  // namespace qvl::worlds
