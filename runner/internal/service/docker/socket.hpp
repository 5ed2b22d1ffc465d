// Where this machine's container engine listens: the one choice of its
// unix socket that every consumer of the engine shares.
//
//   std::string sock = docker::SocketPath();   // "" when there is no engine
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qvl::docker {

// The engine socket to use, or "": QUORVEL_DOCKER_SOCKET when set (whether
// or not it exists); else DOCKER_HOST when it names a unix socket (any other
// DOCKER_HOST means no engine); else the first existing of the usual places.
[[nodiscard]] std::string SocketPath();

// The same choice from given settings: `env` reads a variable, `home` is the
// person's home folder ("" when unknown) and `exists` tells whether a path
// exists.
[[nodiscard]] std::string socketPathFrom(const std::function<std::string(std::string_view)>& env,
                                         const std::string& home,
                                         const std::function<bool(const std::string&)>& exists);

}  // namespace qvl::docker
