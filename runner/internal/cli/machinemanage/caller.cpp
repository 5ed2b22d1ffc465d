// What the machine commands share: the forwarded call and its refusals,
// the description of a machine that cannot be reached, and sizes.
#include <fmt/format.h>

#include <ostream>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

namespace qvl::machinemanage {

std::string installWatchCommand() { return fmt::format("sudo bash {}", tunnelwatch::kInstallScript); }

Result<caller::Answer> caller::forward(const Context& ctx, std::string_view method, std::string_view id,
                                       std::string_view path, const std::optional<base::Json>& body,
                                       size_t limit) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = fmt::format("{}/api/nodes/{}/proxy{}", base, net::PathEscape(id), path);
  req.header.Set("Authorization", fmt::format("Bearer {}", token));
  if (body) {
    req.body = base::Marshal(*body);
    req.header.Set("Content-Type", "application/json");
  }
  req.timeout = timeout;
  auto resp = net::DoKeeping(ctx, client, std::move(req), limit);
  if (!resp) return Fail(resp.error());
  return Answer{.status = resp->status, .body = std::move(resp->body)};
}

Result<> caller::call(const Context& ctx, std::string_view method, std::string_view id, std::string_view path,
                      const std::optional<base::Json>& body, base::Json* reply) const {
  auto answer = forward(ctx, method, id, path, body);
  if (!answer) return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return Fail(Error(refusal(answer->status, answer->body)));
  if (reply == nullptr) return {};
  auto doc = base::Unmarshal(answer->body);
  if (!doc) return Fail(doc.error());
  *reply = std::move(*doc);
  return {};
}

std::optional<machineupdate::Device> caller::machine(const Context& ctx, std::string_view cmd, std::string_view typed,
                                                     std::ostream& err) const {
  auto devices = machineupdate::Devices(ctx, client, base, token, timeout);
  if (!devices) {
    err << shown(fmt::format("machine {}: {}\n", cmd, devices.error().Message()));
    return std::nullopt;
  }
  auto d = machineupdate::pick(*devices, typed);
  if (!d) {
    err << shown(fmt::format("machine {}: {}\n", cmd, d.error().Message()));
    return std::nullopt;
  }
  return std::move(*d);
}

std::optional<std::pair<std::string, std::string>> credentials(std::ostream& err) {
  auto token = machineupdate::serviceToken();
  if (!token) {
    err << "machine: " << token.error().Message() << "\n";
    return std::nullopt;
  }
  return std::make_pair(machineupdate::controlBase(), std::move(*token));
}

std::string refusal(int status, std::string_view body) {
  std::string code, message;
  if (auto doc = base::Unmarshal(body); doc && doc->is_object()) {
    code = doc->value("error", std::string());
    message = doc->value("message", std::string());
  }
  if (status == 404 && code.empty()) {
    return "that machine has no Manage door yet: update it with `qvl machine update <machine>`";
  }
  if (!message.empty()) return fmt::format("HTTP {}: {}", status, shown(message));
  if (!code.empty()) return fmt::format("HTTP {}: {}", status, shown(code));
  return fmt::format("HTTP {} with no explanation", status);
}

std::string offlineLine(const machineupdate::Device& d, base::Time now) {
  std::string reason = machineupdate::offlineReason(d);
  if (reason == "not answering") reason = "not connected to the cloud";
  if (d.LastSeen <= 0 || reason == "waiting for approval" || reason == "revoked") {
    return fmt::format("{}: {}", shown(d.Name), reason);
  }
  return fmt::format("{}: {} for {}", shown(d.Name), reason,
                     tunnelwatch::Ago(now.Sub(base::Time::FromUnixMilli(d.LastSeen))));
}

}  // namespace qvl::machinemanage
