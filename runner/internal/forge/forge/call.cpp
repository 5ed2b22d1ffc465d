#include "runner/internal/forge/forge/call.hpp"

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {

namespace {

void setHeaders(net::Header& h, std::string_view kind, std::string_view token) {
  if (kind == "forgejo") {
    h.Set("Authorization", "token " + std::string(token));
    h.Set("Accept", "application/json");
  } else {
    h.Set("Authorization", "Bearer " + std::string(token));
    h.Set("Accept", "application/vnd.github+json");
    h.Set("X-GitHub-Api-Version", "2022-11-28");
  }
}

}  // namespace

Result<net::ClientResponse> forgeGet(const Context& ctx, std::string_view kind, std::string_view api,
                                     std::string_view token, std::string_view path, size_t max_body) {
  net::ClientRequest req;
  req.url = std::string(api) + std::string(path);
  req.max_body = max_body;
  setHeaders(req.header, kind, token);
  return forgeHTTP(ctx, std::move(req));
}

Result<std::string> forgeCall(const Context& ctx, std::string_view kind, std::string_view api, std::string_view token,
                              std::string_view method, std::string_view path, const std::optional<base::Json>& body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(api) + std::string(path);
  setHeaders(req.header, kind, token);
  if (body) {
    req.body = base::Marshal(*body);
    req.header.Set("Content-Type", "application/json");
  }
  auto resp = forgeHTTP(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (auto sso = ssoFromHeader(resp->header.Get("X-GitHub-SSO"))) return Fail(*sso);
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status == 403 || resp->status == 404) return Fail(Error(ErrNoRepoAccess));
  return Fail(Error(githubMessage(resp->body, resp->status_text)));
}

int64_t memberInt(const base::Json& j, std::string_view key) {
  const base::Json* v = j.find(key);
  return v != nullptr && v->is_number() ? v->as_int() : 0;
}

std::string nestedText(const base::Json& j, std::string_view outer, std::string_view key) {
  const base::Json* v = j.find(outer);
  return v != nullptr && v->is_object() ? v->value(key, "") : std::string();
}

std::string repoPathOf(const prContext& pc) { return "/repos/" + pc.owner + "/" + pc.repo; }

Result<base::Json> decodeAnswer(std::string_view body, std::string_view what, bool list) {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(Wrap(j.error(), "read the forge's answer"));
  if (list ? !j->is_array() : !j->is_object()) return Failf("read the forge's answer: not {}", what);
  return std::move(*j);
}

bool readBody(const base::Json& j, std::initializer_list<bodyMember> members) {
  if (!j.is_object()) return false;
  for (const auto& [key, dest] : members) {
    const base::Json* v = j.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (auto* text = std::get_if<std::string*>(&dest)) {
      if (!v->is_string()) return false;
      **text = v->as_string();
    } else if (auto* number = std::get_if<int64_t*>(&dest)) {
      if (!v->is_number()) return false;
      **number = v->as_int();
    } else if (auto* flag = std::get_if<bool*>(&dest)) {
      if (!v->is_bool()) return false;
      **flag = v->as_bool();
    } else {
      if (!v->is_array()) return false;
      for (const base::Json& e : v->as_array()) {
        if (!e.is_string()) return false;
        std::get<std::vector<std::string>*>(dest)->push_back(e.as_string());
      }
    }
  }
  return true;
}

std::string githubMessage(std::string_view body, std::string_view status_line) {
  auto j = base::Unmarshal(body);
  if (j && j->is_object()) {
    const base::Json* m = j->find("message");
    if (m != nullptr && m->is_string() && !m->as_string().empty()) {
      std::string out = m->as_string();
      const base::Json* errs = j->find("errors");
      if (errs != nullptr && errs->is_array()) {
        for (const auto& e : errs->as_array()) {
          if (!e.is_object()) continue;
          const base::Json* em = e.find("message");
          if (em != nullptr && em->is_string() && !em->as_string().empty()) out += ": " + em->as_string();
        }
      }
      return out;
    }
  }
  return "github answered " + std::string(status_line);
}

}  // namespace qvl::forge
