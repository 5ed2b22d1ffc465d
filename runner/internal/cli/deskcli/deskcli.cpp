/*
 * Turns the words after `qvl desk` into requests to the local runner, a web link or a change to a
 * flag file. run answers help first and then picks a function by the first word: list, create and
 * remove talk to the runner, while open only builds a link. control changes the flag file itself
 * and afterwards asks the runner whether it sees the same state. InputEnabled works from the flag
 * and the lease beside it, reading both afresh on each call. Exit code 2 means the words were
 * wrong, 1 that the work failed.
 */
#include "runner/internal/cli/deskcli/deskcli.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/cli/machineupdate/devices.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::deskcli {
namespace {

using base::Json;

constexpr std::string_view kBadName = "desk name: 1 to 24 lowercase letters, digits or dashes, starting with a letter";
// Creating a desk can include building its image, so it gets far longer than a removal.
constexpr base::Duration kCreateLimit = std::chrono::minutes(20);
constexpr base::Duration kRemoveLimit = std::chrono::seconds(120);
// A lease never runs longer than this after its file was written.
constexpr base::Duration kLeaseCap = std::chrono::hours(12);

std::string Usage() {
  return base::HelpParagraph(
             "qvl desk: virtual desks on this machine (a container with a screen you open in Quorvel)", 0, 2) +
         "\n" +
         base::HelpRows(
             {
                 {"qvl desk ls", "desks of this machine"},
                 {"qvl desk new [name] [--image IMG] [--size WxH]", "start a sandbox desk (name defaults to desk-N)"},
                 {"qvl desk rm <name>", "remove a desk and everything in it"},
                 {"qvl desk open [name]", "the link that opens the desk's screen in Quorvel"},
                 {"qvl desk control on|off|status",
                  "let your devices control this machine's desks and screen (each control session is still "
                  "approved in Quorvel and logged)"},
             },
             {.column = 34}) +
         "\nThe desk named main is the screen of a machine that has none (a server).\n";
}

// One letter and up to 23 more characters make the limit of 24. "desk-1" passes; "1desk", "Desk"
// and an empty name do not, so callers that allow no name must test for that first.
bool ValidName(std::string_view name) {
  static const base::Regex re = base::Regex::MustCompile("^[a-z][a-z0-9-]{0,23}$");
  return re.Match(name);
}

// Applied to text from the runner or the command line before it is printed. A name that has passed
// ValidName can be printed without it.
std::string Shown(std::string_view text) { return machineupdate::shown(text); }

// Returns 1 so that a caller can report and leave in one statement. A runner that did not answer
// gets advice on starting it; other errors show their own message.
int say(std::ostream& err, const Error& e) {
  if (Is(e, runnerdoor::ErrSilent)) {
    err << "qvl desk: the Quorvel runner of this machine is not running, and desks live in it. Start it (qvl machine "
           "status) and try again.\n";
  } else {
    err << "qvl desk: " << Shown(e.Message()) << "\n";
  }
  return 1;
}

// The first 16 characters of the local time have the form YYYY-MM-DDTHH:MM; the T at index 10
// becomes a space. A missing, unreadable or zero time gives an empty cell instead of a false date.
std::string Since(const std::string& created) {
  auto t = base::ParseRFC3339(created);
  if (!t || t->IsZero()) return "";
  return base::FormatRFC3339(t->Local()).substr(0, 16).replace(10, 1, " ");
}

int list(const Context& ctx, const runnerdoor::Door& door, std::ostream& out, std::ostream& err) {
  Json got;
  if (auto r = door.GetJSON(ctx, "/screen/control/desks", &got); !r) return say(err, r.error());
  // An answer that is no object, or one without "supported", counts as a machine that cannot hold
  // desks. This is information, not a failure, so it goes to out with code 0.
  if (!got.is_object() || !got.value("supported", false)) {
    out << "this machine does not hold desks: they need Linux with docker\n";
    return 0;
  }
  // Checked before the desks, so that a problem the runner reports is not shown as an empty list.
  if (const std::string m = got.value("message", std::string()); !m.empty()) {
    err << "qvl desk: " << Shown(m) << "\n";
    return 1;
  }
  const Json* desks = got.find("desks");
  if (desks == nullptr || !desks->is_array() || desks->as_array().empty()) {
    out << fmt::format("no desks yet; qvl desk new starts one (up to {} sandboxes here, {} at {} frames)\n",
                       got.value("max", int64_t{0}), Shown(got.value("size", std::string())),
                       got.value("fps", int64_t{0}));
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "STATE", "SIZE", "SINCE"}};
  for (const Json& d : desks->as_array()) {
    // An entry that is no object is skipped, and a missing field becomes an empty cell, so one odd
    // entry does not hide the other desks.
    if (!d.is_object()) continue;
    rows.push_back({Shown(d.value("name", std::string())), Shown(d.value("state", std::string())),
                    Shown(d.value("size", std::string())), Since(d.value("createdAt", std::string()))});
  }
  out << base::Columns(rows);
  return 0;
}

// Reads the words in one pass, with the flags and the name in any order, then posts the request
// and prints the result. Nothing is sent until all the words have been accepted.
int create(const Context& ctx, const std::vector<std::string>& args, const runnerdoor::Door& door,
           const std::function<std::string()>& device, std::ostream& out, std::ostream& err) {
  std::string name, image, size;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The value must be a following word. A last "--image" or "--size" without one fails this test
    // and ends in the unknown flag branch below.
    if (a == "--image" && i + 1 < args.size()) {
      image = args[++i];
    } else if (a.starts_with("--image=")) {
      image = a.substr(8);
    } else if (a == "--size" && i + 1 < args.size()) {
      size = args[++i];
    } else if (a.starts_with("--size=")) {
      size = a.substr(7);
    } else if (a.starts_with("-")) {
      err << "qvl desk new: unknown flag " << Shown(a) << "\n";
      return 2;
    } else if (name.empty()) {
      name = a;
    } else {
      err << fmt::format("qvl desk new: one name only, got {} too\n", Shown(base::Quote(a)));
      return 2;
    }
  }
  // An empty name is allowed and sent as it is; the runner then picks one, such as desk-1.
  if (!name.empty() && !ValidName(name)) {
    err << "qvl desk new: " << kBadName << "\n";
    return 2;
  }
  // Progress goes to err, so out holds only the result and the link.
  err << "starting the desk (the first one after a runner update also builds its image, a few minutes)...\n";
  const base::Time start = base::Time::Now();
  Json req = Json::object({{"name", name}});
  // An image or size that was not given, or was given empty as in "--image=", is left out of the
  // request instead of being sent as an empty string.
  if (!image.empty()) req["image"] = image;
  if (!size.empty()) req["size"] = size;
  // The longer limit is set on a copy, so the caller's door keeps its own client.
  runnerdoor::Door slow = door;
  slow.HTTP = runnerdoor::HTTPClient{.Timeout = kCreateLimit};
  Json desk;
  if (auto r = slow.PostJSON(ctx, "/screen/control/desks", req, &desk); !r) return say(err, r.error());
  // The name comes from the answer because the request may have had none; the link below needs the
  // real one.
  const std::string made = desk.is_object() ? desk.value("name", std::string()) : "";
  out << fmt::format("desk {} is up in {:.1f} s ({})\n", Shown(made),
                     std::chrono::duration<double>(base::Time::Now().Sub(start)).count(),
                     Shown(desk.is_object() ? desk.value("size", std::string()) : ""));
  // Without a device id Link returns an empty string. The desk is up all the same, so only this
  // line is dropped and the code stays 0.
  if (const std::string link = Link(device ? device() : "", made); !link.empty()) out << "open it: " << link << "\n";
  return 0;
}

// Builds the DELETE request itself instead of using one of the door's JSON calls, because it needs
// both the status and the body of a refusal to explain it.
int remove(const Context& ctx, const std::vector<std::string>& args, const runnerdoor::Door& door,
           std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "qvl desk rm: name the desk, for example qvl desk rm desk-1\n";
    return 2;
  }
  const std::string& name = args[0];
  if (!ValidName(name)) {
    err << "qvl desk rm: " << kBadName << "\n";
    return 2;
  }
  net::ClientRequest req;
  req.method = "DELETE";
  req.url = door.Base + "/screen/control/desks/" + net::PathEscape(name);
  if (!door.Token.empty()) req.header.Set("Authorization", "Bearer " + door.Token);
  req.timeout = kRemoveLimit;
  auto resp = net::DoKeeping(ctx, net::Client(), std::move(req), 4096);
  // No answer at all, whatever the cause, is reported as a runner that is not running.
  if (!resp) return say(err, runnerdoor::Silent{door.Base}.AsError());
  if (resp->status < 300) {
    out << fmt::format("desk {} removed: container, its files and its screen are gone\n", name);
    return 0;
  }
  auto doc = base::Unmarshal(resp->body);
  // The runner's own message is preferred; a body that is no JSON object or has no message falls
  // back to the status text.
  std::string why = doc && doc->is_object() ? doc->value("message", std::string()) : "";
  if (why.empty()) why = resp->status_text;
  err << "qvl desk rm: " << Shown(why) << "\n";
  return 1;
}

// Whether the runner sees the flag as just set; says so when it does not.
bool runnerSees(const Context& ctx, const runnerdoor::Door* door, bool want, std::ostream& err) {
  if (door == nullptr) return true;
  Json got;
  // Only a clear contradiction counts. A runner that does not answer, or an answer without a
  // boolean "control", gives true, because the flag file has been changed in any case. With want
  // true and "control":false the hint is printed and the result is false.
  if (auto r = door->GetJSON(ctx, "/screen/control/desks", &got); !r) return true;
  const Json* control = got.is_object() ? got.find("control") : nullptr;
  if (control == nullptr || !control->is_bool() || control->as_bool() == want) return true;
  err << "qvl desk control: the flag is written, but the runner of this machine runs as another user and does not "
         "see it. Run the same command as that user; on a server: sudo -u quorvel -H qvl desk control "
      << (want ? "on" : "off") << "\n";
  return false;
}

// The flag file is the switch itself; the runner is asked only after a change. An unknown word is
// refused before any path is looked up or file touched.
int control(const Context& ctx, const std::vector<std::string>& args, const runnerdoor::Door& door,
            std::ostream& out, std::ostream& err) {
  const std::string word = args.empty() ? "status" : args[0];
  if (word != "on" && word != "off" && word != "status") {
    err << fmt::format("qvl desk control: say on, off or status, not {}\n", Shown(base::Quote(word)));
    return 2;
  }
  auto flag = InputFlagPath();
  if (!flag) {
    err << "qvl desk control: no home directory: " << flag.error().Message() << "\n";
    return 1;
  }
  if (word == "status") {
    // Worked out from the files alone, without the runner. It can say off while the flag exists,
    // when a lease has run out.
    out << (InputEnabled(base::Time::Now()) ? "control is on (qvl desk control off revokes it)\n"
                                            : "control is off (qvl desk control on allows it)\n");
    return 0;
  }
  if (word == "on") {
    if (auto made = base::MkdirAll(base::Dir(*flag), 0700); !made) {
      err << "qvl desk control: " << made.error().Message() << "\n";
      return 1;
    }
    // The file is empty because only its presence matters. The modes 0700 and 0600 keep the
    // directory, when it is made here, and the flag to their owner.
    if (auto w = base::WriteFileAtomic(*flag, "", 0600); !w) {
      err << "qvl desk control: " << w.error().Message() << "\n";
      return 1;
    }
    // On a mismatch the flag stays written and the code is 1, so a later status by this user can
    // still say on.
    if (!runnerSees(ctx, &door, true, err)) return 1;
    out << "control is on: in Quorvel open a desk or the screen of this machine and press Control. Each session asks "
           "you once and is written to this machine's journal. qvl desk control off revokes it at once.\n";
    return 0;
  }
  // A flag that is already gone counts as removed, so off can be repeated.
  if (::unlink(flag->c_str()) != 0 && errno != ENOENT) {
    err << "qvl desk control: " << ErrnoError("remove", *flag, errno).Message() << "\n";
    return 1;
  }
  if (!runnerSees(ctx, &door, false, err)) return 1;
  out << "control is off: nobody can click or type on this machine's desks or screen; live control sessions end "
         "within a second.\n";
  return 0;
}

}  // namespace

Result<std::string> InputFlagPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel/screen-input");
}

// The flag is needed in every case, and a lease can then take the permission away but not give it.
// Any doubt about the contents of a lease that is there ends in false.
bool InputEnabled(base::Time now) {
  auto flag = InputFlagPath();
  if (!flag) return false;
  auto st = base::Stat(*flag);
  if (!st || !st->is_regular) return false;
  // The lease beside the flag can only shorten it; a damaged lease fails
  // closed.
  const std::string once = base::Join(base::Dir(*flag), "screen-once");
  // Lstat does not follow links, so a symbolic link at this path counts as a lease that is not a
  // regular file and switches input off.
  auto lease_st = base::Lstat(once);
  if (!lease_st) return true;
  if (!lease_st->is_regular) return false;
  auto data = base::ReadFileLimit(once, 64 << 10);
  if (!data) return false;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return false;
  const Json* input = doc->find("input");
  // A lease that does not name input as true says nothing about input, so the flag alone decides,
  // even when its "until" has passed.
  if (input == nullptr || !input->is_bool() || !input->as_bool()) return true;
  const Json* until = doc->find("until");
  if (until == nullptr || !until->is_number()) return false;
  base::Time end = base::Time::FromUnixMilli(until->as_int());
  // The end is the earlier of "until" and 12 hours after the file was written. Written at 10:00
  // with an until of 23:30, it ends at 22:00; with 11:00 it ends at 11:00. At the end time itself
  // input is already off.
  if (const base::Time cap = lease_st->mtime.Add(kLeaseCap); cap < end) end = cap;
  return now < end;
}

// For device dev-1 the desk box gives the query desk=box&screen=dev-1, while main or an empty desk
// gives only screen=dev-1. Both values are escaped, so a space or & in them cannot break the
// query.
std::string Link(std::string_view device, std::string_view desk) {
  if (device.empty()) return "";
  std::string base = base::TrimSpace(proc::Getenv("QUORVEL_APP_URL"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Tested after trimming, so a setting of only spaces or slashes also gives the default.
  if (base.empty()) base = std::string(kDefaultAppURL);
  std::string query;
  if (!desk.empty() && desk != "main") query = "desk=" + net::QueryEscape(desk) + "&";
  query += "screen=" + net::QueryEscape(device);
  return base + "/?" + query;
}

int run(const std::vector<std::string>& args, const runnerdoor::Door& door, const std::function<std::string()>& device,
        std::ostream& out, std::ostream& err) {
  const Context ctx = SignalContext();
  const std::string word = args.empty() ? "ls" : args[0];
  // With no words at all, begin() + 1 would point past the end, so the empty list is copied
  // instead.
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  // A request for help, wherever it stands, shows the usage and asks the
  // runner nothing: "rm --help" is no desk name.
  const auto help = [](const std::string& w) { return w == "-h" || w == "--help" || w == "help"; };
  // The bare word help counts only in first place: "new help" asks for a desk named help, while
  // "new --help" shows the usage.
  if (help(word) || std::any_of(rest.begin(), rest.end(), [&](const std::string& w) { return w == "-h" || w == "--help"; })) {
    out << Usage();
    return 0;
  }
  if (word == "ls" || word == "list") return list(ctx, door, out, err);
  if (word == "new" || word == "create") return create(ctx, rest, door, device, out, err);
  if (word == "rm" || word == "delete" || word == "remove") return remove(ctx, rest, door, out, err);
  if (word == "control") return control(ctx, rest, door, out, err);
  if (word == "open") {
    const std::string name = rest.empty() ? "main" : rest[0];
    if (!ValidName(name)) {
      err << "qvl desk open: " << kBadName << "\n";
      return 2;
    }
    // The link is built from the name alone, so it does not show that such a desk exists.
    const std::string link = Link(device ? device() : "", name);
    if (link.empty()) {
      err << "qvl desk open: this machine is not paired with Quorvel yet, so its desks have no link (qvl login)\n";
      return 1;
    }
    out << link << "\n";
    return 0;
  }
  // After a wrong word the usage goes to err with code 2; when asked for, it goes to out with code
  // 0.
  err << fmt::format("qvl desk: unknown {}\n\n", Shown(base::Quote(word))) << Usage();
  return 2;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run(args, runnerdoor::Discover(), [] { return relay::SelfDeviceID(); }, out, err);
}

}  // namespace qvl::deskcli
