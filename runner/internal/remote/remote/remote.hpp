// The person's other machines as `qvl` reaches them: only through the
// control plane's machine directory, its default-machine setting and its
// proxy to a machine's runner. Nothing here listens or dials a machine
// directly; each operation is one request to the control plane.
//
//   auto token = remote::Token();
//   if (!token) return fail(token.error());
//   remote::Client cp(remote::ControlBase(), *token);
//   auto devices = cp.Devices(ctx);
//   auto device = remote::Pick(*devices, "studio");
//   auto folder = remote::ChooseFolder(ctx, cp, "", out, err, *device);
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/controlplane/machines.hpp"

namespace qvl::net {
struct DialRefusal;
}  // namespace qvl::net

namespace qvl::remote {

using controlplane::Device;

// The limit of one exchange with the control plane, body included.
inline constexpr base::Duration kTimeout = std::chrono::seconds(30);
// The most of an answer that is read; the rest is left unread.
inline constexpr size_t kAnswerLimit = size_t{1} << 20;
// The most of the answer to a remembered choice that is read.
inline constexpr size_t kSmallAnswer = 4096;
// The most of a command's answer that is read.
inline constexpr size_t kExecLimit = size_t{8} << 20;

// One folder (workspace) open on a machine, as that machine's runner
// lists it.
struct Folder {
  std::string ID{};
  std::string Branch{};
  bool Dirty = false;
  std::string Path{};
};

[[nodiscard]] Result<> FromJSON(const base::Json& v, Folder& f);

// A body reader that keeps at most `limit` bytes of a streamed answer in
// `into`; what lies beyond is dropped and the transfer stopped, so an
// answer never fills memory. `cut`, when given, is set once bytes past the
// limit were dropped.
[[nodiscard]] std::function<bool(std::string_view)> CappedBody(std::string& into, size_t limit,
                                                               bool* cut = nullptr);

// Text that another side sent, kept up to a limit, fit to be shown: trimmed
// and its secrets hidden. When the limit `cut` it, the word at the cut is
// left out first, since the mask cannot know a secret from its head, and
// "…" says that more was sent.
[[nodiscard]] std::string ShownKept(std::string_view kept, bool cut);

// The machines listed under "devices" in a directory's answer, or the
// failure of getting or reading it.
[[nodiscard]] Result<std::vector<Device>> DevicesIn(const Result<base::Json>& doc);

// The control-plane base address without trailing "/".
[[nodiscard]] std::string ControlBase();

// The service token: the bearer half of the control-plane credential
// (QUORVEL_M2M_TOKEN, ~/.quorvel/m2m.token, else the signed-in session),
// or the error that says where to put one, naming `sibling` as another
// command that uses the same token.
[[nodiscard]] Result<std::string> Token(std::string_view sibling = "qvl forward");

// The control-plane client: a base, a token and an HTTP client whose
// limit covers a whole exchange. It holds nothing else.
class Client {
 public:
  // `base` loses its trailing "/". `http` may be null (the package's own).
  Client(std::string_view base, std::string token, const net::Client* http = nullptr);

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::string& BearerToken() const { return token_; }

  // GET base + path: the JSON answer of a 2xx status, else "the control
  // plane answered HTTP %d: %s"; at most kAnswerLimit bytes are read.
  [[nodiscard]] Result<base::Json> Get(const Context& ctx, std::string_view path) const;
  // The person's machines in the directory's order.
  [[nodiscard]] Result<std::vector<Device>> Devices(const Context& ctx) const;
  // The id of the default machine; empty on any failure.
  [[nodiscard]] std::string Preferred(const Context& ctx) const;
  // Remembers `id` as the default machine; empty forgets the choice.
  [[nodiscard]] Result<> SetPreferred(const Context& ctx, std::string_view id) const;
  // The folders open on machine `id`, through the proxy.
  [[nodiscard]] Result<std::vector<Folder>> Folders(const Context& ctx, std::string_view id) const;
  // Runs `command` in `folder` of machine `id` and gives the whole answer
  // (the output and its closing exit line), at most kExecLimit bytes.
  [[nodiscard]] Result<std::string> Exec(const Context& ctx, std::string_view id, std::string_view folder,
                                         std::string_view command) const;
  // The socket address of a terminal on machine `id`: in `folder` running
  // `program`, or the machine's own terminal without a folder.
  [[nodiscard]] std::string TermURL(std::string_view id, std::string_view folder, std::string_view program) const;

 private:
  [[nodiscard]] net::ClientRequest request(std::string method, std::string_view path) const;

  std::string base_;
  std::string token_;
  const net::Client* http_;
};

// The machines of the directory at `base` as `token`.
[[nodiscard]] Result<std::vector<Device>> Machines(const Context& ctx, std::string_view base, std::string token);

// The machine `name` means: an exact id first, else the only machine whose
// lowered name holds the trimmed, lowered name.
[[nodiscard]] Result<Device> Pick(const std::vector<Device>& machines, std::string_view name);
// Pick among the machines a listing gave, or the error that kept them from
// being listed.
[[nodiscard]] Result<Device> PickFrom(const Result<std::vector<Device>>& machines, std::string_view name);

// The folder `name` means, matched against folder ids only.
[[nodiscard]] Result<std::string> PickFolder(const std::vector<Folder>& folders, std::string_view name);

// The folder a command on `machine` works in.
struct Chosen {
  // Empty for the machine's own terminal.
  std::string folder{};
  int code = 0;
  std::optional<Error> error{};
};

// Asks the machine for its folders and settles one: the named one, the
// only one, none (a notice on `out`: the machine's own terminal), or, with
// several and no name, the table on `err` and code 2.
[[nodiscard]] Chosen ChooseFolder(const Context& ctx, const Client& cp, std::string_view name, std::ostream& out,
                                  std::ostream& err, const Device& machine);

// Why `d` cannot take work now; empty when it can.
[[nodiscard]] std::string Unreachable(const Device& d);
// The word of the REACHABLE column.
[[nodiscard]] std::string Reachable(const Device& d);

// Whether a session may be started from the working folder: typed content
// stays on a machine outside the personal zone. Without a machine, or when
// only a default is remembered, always. A refusal is told on `err`.
[[nodiscard]] bool PerimeterAllows(bool machine_named, bool remember, std::ostream& err);

// Tells `e` on `err` as "<command>: <message>" and a newline, the message's
// control bytes shown; 1, the exit
// code of a command that failed:
//
//   if (!machines) return remote::SayError(err, "on", machines.error());
[[nodiscard]] int SayError(std::ostream& err, std::string_view command, const Error& e);

// What a command's words settled before it runs. Words it cannot read:
// "<command>: <message>", a blank line and `usage` on `err`, and 2. A help
// word: `usage` on `out`, and 0. Nothing when the command is to run:
//
//   auto o = Parse(args);
//   if (auto done = remote::Settled("forward", o, kUsage, out, err)) return *done;
[[nodiscard]] int SayUsage(std::ostream& err, std::string_view command, const Error& e, std::string_view usage);
[[nodiscard]] int SayHelp(std::ostream& out, std::string_view usage);
template <class Options>
[[nodiscard]] std::optional<int> Settled(std::string_view command, const Result<Options>& o, std::string_view usage,
                                         std::ostream& out, std::ostream& err) {
  if (!o) return SayUsage(err, command, o.error(), usage);
  if (o->help) return SayHelp(out, usage);
  return std::nullopt;
}

// One line for a refused socket upgrade: the trimmed body and the status,
// or the error's text when there is no body.
[[nodiscard]] std::string Refusal(const net::DialRefusal* refusal, const Error& e);

// Tab-separated rows as aligned columns: every cell but a line's last is
// padded to its column's widest cell plus `padding` spaces. Control
// characters in the cells are made visible (term::Visible).
[[nodiscard]] std::string Columns(std::string_view rows, size_t padding = 2);

}  // namespace qvl::remote
