// Feeds arbitrary bytes to the readers of what forges answer: pull-request
// and comment lists, error bodies, the scope and single-sign-on headers,
// addresses (verification links, remotes) and the request bodies of the
// pull-request routes. None may crash, and what they give back holds
// together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/forge/forge/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view kind : {"github", "forgejo"}) {
    if (auto pulls = qvl::forge::readPulls(in, kind)) {
      if (pulls->size() > 20) std::abort();
      for (const auto& p : *pulls) (void)qvl::forge::ToJSON(p);
    }
    if (auto p = qvl::forge::readPull(in, kind)) (void)qvl::forge::ToJSON(*p);
  }
  if (auto comments = qvl::forge::readComments(in)) {
    if (comments->size() > 100) std::abort();
    for (const auto& c : *comments) (void)qvl::forge::ToJSON(c);
  }
  (void)qvl::forge::githubMessage(in, "418 I'm a teapot");
  for (const auto& s : qvl::forge::parseScopes(in)) {
    if (s.empty() || s.size() > size) std::abort();
  }
  if (auto sso = qvl::forge::ssoFromHeader(in)) {
    if (qvl::forge::ssoURLOf(*sso).size() > size) std::abort();
  }
  const auto u = qvl::forge::urlHost(in);
  if (u.host.size() > size || u.scheme.size() > size) std::abort();
  (void)qvl::forge::safeVerificationURI(in);
  (void)qvl::forge::parseRemoteURL(in);
  if (auto j = qvl::base::Unmarshal(in)) {
    qvl::forge::PullRequestSpec spec;
    (void)qvl::forge::FromJSON(*j, spec);
    qvl::forge::ReviewCommentSpec comment;
    (void)qvl::forge::FromJSON(*j, comment);
    qvl::forge::ReviewVerdict verdict;
    if (qvl::forge::FromJSON(*j, verdict)) (void)qvl::forge::reviewDraftPayload(verdict.Comments);
  }
  return 0;
}
