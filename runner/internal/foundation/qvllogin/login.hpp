// Sign-in of this machine to the control plane: `qvl login` asks for a short
// code, shows it with a link and a QR code, and polls until the person
// confirms it on a device where they are signed in; the token the control
// plane then hands over is kept in ~/.quorvel/session.token (mode 0600).
// `qvl whoami` shows the account, `qvl logout` revokes and forgets it.
//
//   int code = qvl::qvllogin::Login(args, std::cin, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"

namespace qvl::qvllogin {

// The answer to the start of a handoff.
struct Started {
  std::string DeviceCode;
  std::string UserCode;
  int64_t ExpiresAt = 0;  // milliseconds since the epoch
  int64_t PollAfterSeconds = 0;
  std::string Kind;
  std::string ApproveURL;
};

// The QR code of a user code: one string per module row, "1" dark.
struct QR {
  std::string URL;
  std::vector<std::string> Rows;
};

// The answer to a redeem poll.
struct Redeemed {
  std::string Status;  // "pending", "ready", "expired", "unknown"
  std::string Kind;
  std::string Token;
  int64_t PollAfterSeconds = 0;
};

// Who a token belongs to.
struct Me {
  std::string UserID;
  std::string Email;
  std::string OrgID;
  std::optional<std::pair<std::string, std::string>> Device;  // id, name
};

// The control plane's sign-in routes.
class Client {
 public:
  explicit Client(std::string control, const net::Client* http = nullptr);

  [[nodiscard]] Result<Started> Start(std::string_view name) const;
  [[nodiscard]] Result<QR> GetQR(std::string_view user_code) const;
  [[nodiscard]] Result<Redeemed> Redeem(std::string_view device_code) const;
  [[nodiscard]] Result<Me> WhoAmI(std::string_view token) const;
  [[nodiscard]] Result<> Revoke(std::string_view device_id, std::string_view token) const;

  [[nodiscard]] const std::string& Control() const { return control_; }

 private:
  // One request: JSON body, bearer token, the answer read up to 1 MiB; 204
  // is success without a body, 400 and above the refusal or "%s answered %d".
  [[nodiscard]] Result<std::optional<base::Json>> Do(std::string_view method, const std::string& path,
                                                     const base::Json* body, std::string_view token) const;
  std::string control_;
  const net::Client* http_;
};

// What the three commands depend on; each part replaceable.
struct Deps {
  Client client{""};
  std::string token_path;
  std::string machine;
  std::function<void(base::Duration)> sleep;
  std::function<base::Time()> now;
  bool no_color = false;
  base::Duration wait_limit{0};  // above zero: replaces the code's own expiry
};

// The path value encoded: every byte but ASCII letters, digits, "-" and "_"
// as %XX.
[[nodiscard]] std::string URLValue(std::string_view s);

// The QR rows as terminal text: two module rows per line, a quiet zone of
// four light modules, half blocks (in colour, or plain).
[[nodiscard]] std::string RenderQR(const std::vector<std::string>& rows, bool colour);

// ~/.quorvel/session.token of `home`; an empty home is an error.
[[nodiscard]] Result<std::string> TokenPath(std::string_view home);
// Writes the token and a line break, mode 0600, in a folder of mode 0700.
[[nodiscard]] Result<> SaveToken(const std::string& path, std::string_view token);
// The token, blanks removed; empty for a missing file.
[[nodiscard]] Result<std::string> LoadToken(const std::string& path);

// The machine's name: `flag` without blanks when not blank, else the host
// name without blanks, else "a machine".
[[nodiscard]] std::string MachineName(std::string_view flag);

// The commands over given dependencies.
int RunLogin(Deps& deps, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunWhoami(Deps& deps, std::ostream& out, std::ostream& err);
int RunLogout(Deps& deps, std::ostream& out, std::ostream& err);

// The command entries over this machine: the control plane of
// QUORVEL_CONTROL_URL, the token file of the home folder, the real clock.
int Login(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
int Whoami(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
int Logout(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::qvllogin
