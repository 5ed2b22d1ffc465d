// `qvl-runner connect`: links this computer to a person's account through
// the claim desk. It shows the claim as a QR code with a link and four
// verification characters, waits for the person's phone, asks at the
// machine whether the person named by the phone is really there, and then
// declines, or accepts and turns into the node with the pair code it got.
//
//   return claim::RunConnect(root, svc, {argv + 2, argv + argc},
//                            [&](std::vector<std::string> node_args) { return runNode(node_args); });
//
// Flags (flag set "qvl-node connect"): --control, --name, --listen, --yes,
// --no-color.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/time.hpp"

namespace qvl::chassis {
class Service;
}  // namespace qvl::chassis

namespace qvl::claim {

// Runs the node with the words after "node"; its exit status.
using NodeFunc = std::function<int(const std::vector<std::string>& args)>;

// What RunConnect works with; tests set their own.
struct ConnectOptions {
  // Where the person reads; standard output when null.
  std::ostream* out = nullptr;
  // How long between two looks at the claim.
  base::Duration tick = std::chrono::seconds(2);
  // The machine's input; -2 finds it with machineInput.
  int input_fd = -2;
};

// The subcommand. Returns the process's exit status (0 when declined or
// when the node ended normally); a failure goes through `svc.Fatal`.
[[nodiscard]] int RunConnect(const Context& ctx, const chassis::Service& svc, const std::vector<std::string>& args,
                             const NodeFunc& run_node, ConnectOptions opts = {});

// Whether someone can answer on `fd`: a character device that is not
// /dev/null.
[[nodiscard]] bool canAnswer(int fd);
// Standard input when it can answer, else /dev/tty opened for reading
// (`opened` set: the caller closes it), else -1.
[[nodiscard]] int machineInput(bool& opened);
// Asks whether `account` is the person at this machine: yes only for a
// line "y" or "yes" (any case, blanks around); no input, an input that
// is not a terminal, or the input ending first means nobody is here.
[[nodiscard]] bool confirmAtMachine(std::ostream& out, int fd, const std::string& account);
// Says that nobody can answer here and how to go on.
void nobodyHere(std::ostream& out, const std::string& account);

}  // namespace qvl::claim
