/*
 * Checks the order of the socket choice against a table of made-up settings, with lookups answered
 * from each case's own map and set, so the machine's real variables and files play no part.
 */
#include "runner/internal/service/docker/socket.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qvl::docker {
namespace {

TEST(SocketPath, SettingsThenTheUsualPlaces) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string home;
    std::set<std::string> existing;
    std::string want;
  };
  // The tcp case has an existing system socket, so its empty result proves the early return. The
  // no-home case plants both paths that joining with an empty home might give, so neither may be
  // picked.
  const Case cases[] = {
      {"own setting, even missing", {{"QUORVEL_DOCKER_SOCKET", " /x/d.sock "}, {"DOCKER_HOST", "unix:///y"}}, "", {}, "/x/d.sock"},
      {"unix DOCKER_HOST", {{"DOCKER_HOST", "unix:///run/user/1/docker.sock"}}, "", {}, "/run/user/1/docker.sock"},
      {"tcp DOCKER_HOST is no engine", {{"DOCKER_HOST", "tcp://10.0.0.2:2375"}}, "/h", {"/var/run/docker.sock"}, ""},
      {"the system socket first", {}, "/h", {"/var/run/docker.sock", "/h/.colima/default/docker.sock"},
       "/var/run/docker.sock"},
      {"a desktop engine in the home", {}, "/h", {"/h/.colima/default/docker.sock", "/h/.rd/docker.sock"},
       "/h/.colima/default/docker.sock"},
      {"no home, no home places", {}, "", {"/.rd/docker.sock", ".rd/docker.sock"}, ""},
      {"nothing anywhere", {}, "/h", {}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view n) {
      // A variable absent from the map reads as empty, which the choice treats as unset.
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto exists = [&](const std::string& p) { return c.existing.contains(p); };
    EXPECT_EQ(socketPathFrom(env, c.home, exists), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qvl::docker
