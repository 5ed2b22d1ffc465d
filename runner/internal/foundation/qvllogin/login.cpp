/*
 * Signs this machine in to a control plane, tells who it is signed in as, and signs it out again.
 * Login, Whoami and Logout build a Deps with MachineDeps and pass it to the matching Run function,
 * which works with the client, clock, sleep and token path found there. Signing in asks for a
 * code, shows it, polls until the matter is settled and then saves the token; the other two
 * commands start from that saved file. The client's requests all go through Client::Do, and
 * successful answers are checked by Expect before their fields are read.
 */
#include "runner/internal/foundation/qvllogin/login.hpp"

#include <algorithm>
#include <unistd.h>

#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/term/term.hpp"

namespace qvl::qvllogin {
namespace {

using base::Json;

// 1,048,576 bytes. It bounds the answers kept from the control plane and also the token file that
// LoadToken reads.
constexpr size_t kMaxAnswer = size_t{1} << 20;
// Holds for a single request, not for the whole sign-in, which Wait limits by its own deadline.
constexpr auto kRequestLimit = std::chrono::seconds(20);

std::string Str(const Json& j, std::string_view k) { return j[k].as_string(); }

// A text of the control plane's (a link, a code, an account, a refusal) as
// it may reach the person's terminal: its control bytes shown, not obeyed.
std::string Shown(std::string_view text) { return term::Visible(text); }
// An absent or null number becomes 0, which Wait takes to mean that no interval was given.
int64_t Int(const Json& j, std::string_view k) { return j[k].is_number() ? j[k].as_int() : 0; }

// A value of the wrong type where a record expects one is a decode error,
// as the control plane's answers are read strictly enough to notice.
Result<> Expect(const Json& j, std::initializer_list<std::pair<std::string_view, Json::Type>> fields) {
  if (!j.is_object()) return Fail(Error(fmt::format("json: cannot unmarshal {} into an object", j.type_name())));
  for (auto [k, t] : fields) {
    const Json* v = j.find(k);
    // Absent and null fields pass, so this check is about types and not about completeness;
    // callers still have to cope with empty values.
    if (v == nullptr || v->is_null()) continue;
    // Integers have a test of their own instead of the plain comparison of types. An expiresAt of
    // "soon" fails here with the field's name in the error.
    const bool ok = t == Json::Type::kInt ? v->is_integer() : v->type() == t;
    if (!ok) return Fail(Error(fmt::format("json: cannot unmarshal {} into field {}", v->type_name(), k)));
  }
  return {};
}

}  // namespace

// Encodes whatever is not an ASCII letter, a digit, "-" or "_", so a value cannot end its part of
// the URL or begin another: "AB/C D" becomes "AB%2FC%20D". Text beyond ASCII is encoded byte by
// byte.
std::string URLValue(std::string_view s) {
  std::string out;
  // The bytes have to be unsigned: as a negative char, a byte above 127 would not format as two
  // hex digits.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Paths begin with a slash, so trailing ones are dropped here to keep the joined URL from having
// two in a row.
Client::Client(std::string control, const net::Client* http) : control_(std::move(control)), http_(http) {
  while (!control_.empty() && control_.back() == '/') control_.pop_back();
}

// Ends in one of three ways: a failure, an empty optional for status 204, or the parsed body. An
// empty token sends no Authorization header, which is how Start, GetQR and Redeem call it, since
// they run before there is a token.
Result<std::optional<Json>> Client::Do(std::string_view method, const std::string& path, const Json* body,
                                       std::string_view token) const {
  // Declared outside the choice below because c may refer to it until the request is over.
  net::Client own;
  const net::Client& c = http_ != nullptr ? *http_ : own;
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = control_ + path;
  req.timeout = kRequestLimit;
  if (body != nullptr) {
    req.body = base::Marshal(*body);
    req.header.Set("Content-Type", "application/json");
  }
  if (!token.empty()) req.header.Set("Authorization", fmt::format("Bearer {}", token));
  // The request's sink writes into this string, so it has to outlive the call to Do; refusals and
  // good answers are both read from it.
  std::string got;
  req.on_body = net::KeepUpTo(got, kMaxAnswer);
  auto resp = c.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 204) return std::optional<Json>();
  // A refusal is told in the control plane's own words if it gave any, with the message going
  // before the code: {"error":"denied","message":"Ask an admin"} yields "Ask an admin". Otherwise
  // the path and the status have to do, such as "/api/me answered 502".
  if (resp->status >= 400) {
    // The path as written, without the query.
    const std::string shown = path.substr(0, path.find('?'));
    auto doc = base::Unmarshal(got);
    if (doc && doc->is_object()) {
      const std::string code = base::TrimSpace(Str(*doc, "error"));
      const std::string message = base::TrimSpace(Str(*doc, "message"));
      if (!code.empty() || !message.empty()) {
        return Fail(Error(!message.empty() ? message : !code.empty() ? code
                                                                     : "the control plane refused without saying why"));
      }
    }
    return Fail(Error(fmt::format("{} answered {}", shown, resp->status)));
  }
  // Any other status below 400 has to come with JSON, or the parser's error is the result.
  auto doc = base::Unmarshal(got);
  if (!doc) return Fail(doc.error());
  return std::optional<Json>(std::move(*doc));
}

Result<Started> Client::Start(std::string_view name) const {
  const Json body{{"kind", "cli"}, {"name", std::string(name)}};
  auto r = Do("POST", "/api/auth/handoff/start", &body, "");
  if (!r) return Fail(r.error());
  // An empty answer is treated as an object without fields; the same is done in the other calls
  // that read one.
  const Json j = r->value_or(Json::object());
  using T = Json::Type;
  if (auto e = Expect(j, {{"deviceCode", T::kString}, {"userCode", T::kString}, {"expiresAt", T::kInt},
                          {"pollAfterSeconds", T::kInt}, {"kind", T::kString}, {"approveUrl", T::kString}});
      !e) {
    return Fail(e.error());
  }
  // The values are passed by position, so their order has to stay in step with Started.
  return Started{Str(j, "deviceCode"), Str(j, "userCode"), Int(j, "expiresAt"), Int(j, "pollAfterSeconds"),
                 Str(j, "kind"),       Str(j, "approveUrl")};
}

Result<QR> Client::GetQR(std::string_view user_code) const {
  // The code travels in the query, hence the encoding; Do leaves the query out of the error it
  // makes from path and status.
  auto r = Do("GET", "/api/auth/handoff/qr?code=" + URLValue(user_code), nullptr, "");
  if (!r) return Fail(r.error());
  const Json j = r->value_or(Json::object());
  if (auto e = Expect(j, {{"url", Json::Type::kString}, {"rows", Json::Type::kArray}}); !e) return Fail(e.error());
  QR qr{Str(j, "url"), {}};
  // Expect has settled just that rows is an array. The elements are checked here, and a single one
  // that is not text fails the whole answer.
  for (const Json& row : j["rows"].as_array()) {
    if (!row.is_string()) return Fail(Error("json: cannot unmarshal a row that is not a string"));
    qr.Rows.push_back(row.as_string());
  }
  return qr;
}

// A code that is still waiting is not a failure: it comes back as a normal answer whose Status
// says so, and Wait decides what follows.
Result<Redeemed> Client::Redeem(std::string_view device_code) const {
  const Json body{{"deviceCode", std::string(device_code)}};
  auto r = Do("POST", "/api/auth/handoff/redeem", &body, "");
  if (!r) return Fail(r.error());
  const Json j = r->value_or(Json::object());
  using T = Json::Type;
  if (auto e = Expect(j, {{"status", T::kString}, {"kind", T::kString}, {"token", T::kString},
                          {"pollAfterSeconds", T::kInt}});
      !e) {
    return Fail(e.error());
  }
  return Redeemed{Str(j, "status"), Str(j, "kind"), Str(j, "token"), Int(j, "pollAfterSeconds")};
}

Result<Me> Client::WhoAmI(std::string_view token) const {
  auto r = Do("GET", "/api/me", nullptr, token);
  if (!r) return Fail(r.error());
  const Json j = r->value_or(Json::object());
  using T = Json::Type;
  if (auto e = Expect(j, {{"userId", T::kString}, {"email", T::kString}, {"orgId", T::kString}, {"device", T::kObject}});
      !e) {
    return Fail(e.error());
  }
  Me me{Str(j, "userId"), Str(j, "email"), Str(j, "orgId"), std::nullopt};
  // Stays empty when the answer names no device. RunLogout then has no id to revoke, and RunWhoami
  // falls back to the local machine name.
  if (j["device"].is_object()) me.Device = std::make_pair(Str(j["device"], "id"), Str(j["device"], "name"));
  return me;
}

Result<> Client::Revoke(std::string_view device_id, std::string_view token) const {
  auto r = Do("DELETE", "/api/device-tokens/" + URLValue(device_id), nullptr, token);
  if (!r) return Fail(r.error());
  // The body is of no interest; any answer that Do accepts counts as revoked.
  return {};
}

// Draws two rows of modules in one line of text by using half blocks, which keeps the picture
// roughly square. For 21 rows of 21 the margin makes it 29 by 29, printed as 15 lines of 29
// characters.
std::string RenderQR(const std::vector<std::string>& rows, bool colour) {
  if (rows.empty()) return "";
  size_t width = 0;
  // The longest row sets the width; shorter ones are filled up with light modules.
  for (const std::string& r : rows) width = std::max(width, r.size());
  // Four light modules on each side form the quiet zone that scanners need to find the code.
  const size_t quiet = 4, w = width + 2 * quiet, h = rows.size() + 2 * quiet;
  auto dark = [&](size_t y, size_t x) {
    // This has to come before the subtractions below: the indexes are unsigned, so x - quiet would
    // wrap round to a huge number in the left margin. The right margin is caught by the row's
    // size.
    if (y < quiet || x < quiet || y >= quiet + rows.size()) return false;
    const std::string& r = rows[y - quiet];
    return x - quiet < r.size() && r[x - quiet] == '1';
  };
  std::string out;
  for (size_t y = 0; y < h; y += 2) {
    for (size_t x = 0; x < w; ++x) {
      // With an odd height the last line has no lower row, and that half is taken as light.
      const bool up = dark(y, x), down = y + 1 < h && dark(y + 1, x);
      if (colour) {
        // The foreground paints the upper half and the background the lower. Setting both gives
        // dark on light whatever colours the terminal uses: dark above light is 30 with 107.
        out += fmt::format("\x1b[{};{}m▀", up ? 30 : 97, down ? 40 : 107);
      } else {
        out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
      }
    }
    // Resets before the line break, so the background does not run on to the terminal's edge.
    if (colour) out += "\x1b[0m";
    out += "\n";
  }
  return out;
}

// Refuses an empty home, which would otherwise give a path that does not belong to any account.
// MachineDeps relies on this when the home is unknown.
Result<std::string> TokenPath(std::string_view home) {
  if (home.empty()) return Fail(Error("this machine has no home directory to keep a token in"));
  return homedir::ProductHome(home) + "/session.token";
}

// An existing folder keeps its mode through MkdirAll, so it is narrowed separately: 0755 has the
// bits 055 for others and becomes 0700. A failure to narrow the folder is let pass, but one to set
// the file's mode is returned.
Result<> SaveToken(const std::string& path, std::string_view token) {
  const std::string dir = base::Dir(path);
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // The folder holds a credential: nobody else may list or enter it.
  if (auto st = base::Stat(dir); st && (st->mode & 077) != 0) (void)base::Chmod(dir, 0700);
  // The line break is for the file's sake; LoadToken trims it off again.
  if (auto r = base::WriteFileAtomic(path, std::string(token) + "\n", 0600); !r) return r;
  return base::Chmod(path, 0600);
}

Result<std::string> LoadToken(const std::string& path) {
  // No file is the normal signed-out state and gives an empty text, not an error. A file that is
  // there but cannot be read is an error.
  if (!base::Exists(path)) return std::string();
  auto data = base::ReadFileLimit(path, kMaxAnswer);
  if (!data) return Fail(data.error());
  return base::TrimSpace(*data);
}

// Takes the first that is not empty of the given name, the host name and a fixed text, so the
// result is never empty. A name made of spaces alone counts as none.
std::string MachineName(std::string_view flag) {
  auto squeeze = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (!base::IsSpace(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
  };
  std::string n = squeeze(flag);
  if (!n.empty()) return n;
  // Zeroed and passed one byte short, so the text ends properly even when a long host name is cut
  // off without a terminator.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) n = squeeze(host);
  return n.empty() ? "a machine" : n;
}

namespace {

// The control plane's poll interval in seconds (above zero), held at the
// longest duration: more seconds than that overflowed into a negative
// interval, and the polls went on without a pause.
base::Duration pollInterval(int64_t seconds) {
  constexpr int64_t kLongest = std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  // Compared in whole seconds, before the conversion that could overflow.
  return seconds > kLongest ? base::Duration::max() : base::Duration(std::chrono::seconds(seconds));
}

// Waits for the person to confirm the code; the token, or a failure that is
// already reported.
std::optional<std::string> Wait(Deps& deps, const Started& st, std::ostream& err) {
  // A wait_limit above zero replaces the expiry that the control plane gave, which is in
  // milliseconds since the epoch.
  const base::Time deadline = deps.wait_limit > base::Duration(0)
                                  ? deps.now().Add(deps.wait_limit)
                                  : base::Time::FromUnixMilli(st.ExpiresAt);
  // Two seconds unless the control plane asks for something else. A later "pending" answer may
  // change the pace, and one without an interval keeps the current pace.
  base::Duration interval = st.PollAfterSeconds > 0 ? pollInterval(st.PollAfterSeconds) : std::chrono::seconds(2);
  for (;;) {
    // Sleeps before the first question too, as nobody can have approved the code yet. The deadline
    // is tested after the sleep, so no request is sent once the time is up.
    deps.sleep(interval);
    if (deps.now().After(deadline)) {
      err << "login: the code expired before it was approved — run `qvl login` again\n";
      return std::nullopt;
    }
    auto r = deps.client.Redeem(st.DeviceCode);
    // Just "pending" leads to another round; a failed request ends the wait like any other answer.
    if (!r) {
      err << fmt::format("login: asking for the result: {}\n", Shown(r.error().Message()));
      return std::nullopt;
    }
    if (r->Status == "pending") {
      if (r->PollAfterSeconds > 0) interval = pollInterval(r->PollAfterSeconds);
      continue;
    }
    if (r->Status == "ready") {
      // Being ready is not enough: the approval has to be of the kind asked for in Start and carry
      // a token, or there would be nothing to save.
      if (r->Kind == "cli" && !r->Token.empty()) return r->Token;
      err << "login: this control plane answered with a browser link, not a machine token\n";
      return std::nullopt;
    }
    if (r->Status == "expired" || r->Status == "unknown") {
      err << "login: that code is no longer valid — run `qvl login` again\n";
      return std::nullopt;
    }
    err << fmt::format("login: the control plane answered {}, which this version does not know\n",
                       base::Quote(r->Status));
    return std::nullopt;
  }
}

// The machine's stored token ("" when signed out) for the command `verb`;
// absent, with the reason told on `err`, when there is no home to keep one
// in or it cannot be read.
std::optional<std::string> storedToken(const Deps& deps, std::string_view verb, std::ostream& err) {
  if (deps.token_path.empty()) {
    err << verb << ": this machine has no home directory to keep a token in\n";
    return std::nullopt;
  }
  // An empty token is passed on as it is, since the callers differ: whoami treats being signed out
  // as a failure, logout as already done.
  auto token = LoadToken(deps.token_path);
  if (!token) {
    err << fmt::format("{}: {}\n", verb, Shown(token.error().Message()));
    return std::nullopt;
  }
  return std::move(*token);
}

}  // namespace

// Returns 2 for wrong flags, 1 when signing in or saving failed and 0 once the token is stored.
// Steps that merely add comfort, the picture and the account name, may fail without changing that.
int RunLogin(Deps& deps, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("login");
  fs.SetOutput(err);
  bool* no_color = fs.Bool("no-color", false, "draw the QR without colour, for terminals that show escape codes");
  std::string* name = fs.String("name", "", "what to call this machine in Quorvel (default: its hostname)");
  if (auto r = fs.Parse(args); !r) return 2;
  // The flag can turn colour off but not on again if the caller has already done so.
  deps.no_color = deps.no_color || *no_color;
  if (!name->empty()) deps.machine = MachineName(*name);
  // Asked before the first request, so that no code is approved for a machine that could not keep
  // the token.
  if (deps.token_path.empty()) {
    err << "login: this machine has no home directory to keep a token in\n";
    return 1;
  }
  auto st = deps.client.Start(deps.machine);
  if (!st) {
    err << fmt::format("login: asking {} for a code: {}\n", deps.client.Control(), Shown(st.error().Message()));
    return 1;
  }
  out << fmt::format("\n  Sign in to Quorvel on {}\n\n", deps.machine);
  // A picture that cannot be had is left out without a word, because the link and the code printed
  // below are enough.
  if (auto qr = deps.client.GetQR(st->UserCode); qr && !qr->Rows.empty()) out << RenderQR(qr->Rows, !deps.no_color);
  out << fmt::format("\n  Scan it, or open this on any device where you are signed in:\n  {}\n", Shown(st->ApproveURL));
  out << fmt::format("\n  The code it asks for:\n\n      {}\n", Shown(st->UserCode));
  out << "\n  Waiting. The code expires in ten minutes.\n";
  // Wait may block for minutes, and the code has to be on the screen before that.
  out.flush();
  auto token = Wait(deps, *st, err);
  if (!token) return 1;
  if (auto r = SaveToken(deps.token_path, *token); !r) {
    err << fmt::format("login: this machine is signed in, but the token could not be saved: {}\n", r.error().Message());
    return 1;
  }
  // The token is already saved, so a failure here costs no more than the account's name in the
  // message.
  if (auto me = deps.client.WhoAmI(*token)) {
    out << fmt::format("\n  Signed in as {}. This machine is {} in your Device Console.\n\n", Shown(me->Email),
                       base::Quote(deps.machine));
  } else {
    out << "\n  Signed in. This machine now has its own token.\n\n";
  }
  return 0;
}

int RunWhoami(Deps& deps, std::ostream& out, std::ostream& err) {
  auto token = storedToken(deps, "whoami", err);
  if (!token) return 1;
  if (token->empty()) {
    err << "whoami: this machine is not signed in — run `qvl login`\n";
    return 1;
  }
  auto me = deps.client.WhoAmI(*token);
  if (!me) {
    err << fmt::format("whoami: {}\n", Shown(me.error().Message()));
    return 1;
  }
  // The name the control plane knows is preferred, as it may differ from this machine's host name.
  const std::string on = me->Device && !me->Device->second.empty() ? me->Device->second : deps.machine;
  out << fmt::format("{} on {}\n", Shown(me->Email), Shown(on));
  return 0;
}

// The order matters: the token is needed to learn the device's id and to revoke it, so the file
// goes last. It is removed even if the revoke failed, and the exit code is then 1 to show that the
// control plane may still accept the token.
int RunLogout(Deps& deps, std::ostream& out, std::ostream& err) {
  auto token = storedToken(deps, "logout", err);
  if (!token) return 1;
  if (token->empty()) {
    out << "Already signed out on this machine.\n";
    return 0;
  }
  bool revoked = false;
  if (auto me = deps.client.WhoAmI(*token); me && me->Device && !me->Device->first.empty()) {
    revoked = deps.client.Revoke(me->Device->first, *token).has_value();
  }
  // The file was there when the token was read but may have gone since, which is as good as
  // removing it.
  if (base::Exists(deps.token_path)) {
    if (auto r = base::Remove(deps.token_path); !r) {
      err << fmt::format("logout: {}\n", r.error().Message());
      return 1;
    }
  }
  if (revoked) {
    out << "Signed out. The token for this machine is revoked.\n";
    return 0;
  }
  err << "logout: the token was removed here, but the control plane did not confirm the revoke — revoke it in "
         "Device Console\n";
  return 1;
}

namespace {

Deps MachineDeps() {
  Deps d;
  d.client = Client(qvlauth::ControlURL());
  auto home = base::UserHomeDir();
  // Without a home the path stays empty, and that is what RunLogin and storedToken test for.
  if (auto p = TokenPath(home ? *home : std::string())) d.token_path = *p;
  d.machine = MachineName("");
  // Time passes through these two functions alone, so a caller with its own Deps can run Wait
  // without real delays.
  d.sleep = [](base::Duration dur) { std::this_thread::sleep_for(dur); };
  d.now = [] { return base::Time::Now(); };
  return d;
}

}  // namespace

int Login(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  Deps d = MachineDeps();
  return RunLogin(d, args, out, err);
}

namespace {

// Looks at every word, not just the first, so a help word after other arguments still counts.
bool AsksForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return flag::IsHelpWord(a); });
}

}  // namespace

int Whoami(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  // Answered before MachineDeps is built, so help works without a home or a token.
  if (AsksForHelp(args)) {
    out << "usage: qvl whoami\n\n"
           "  ask the control plane who the saved token belongs to and print the account\n"
           "  and the machine's name; without a token it says so and changes nothing\n";
    return 0;
  }
  Deps d = MachineDeps();
  return RunWhoami(d, out, err);
}

int Logout(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  // Asking how to sign out must not sign this machine out.
  if (AsksForHelp(args)) {
    out << "usage: qvl logout\n\n"
           "  revoke the saved token at the control plane, then remove it from this\n"
           "  machine; the local copy is removed even when the control plane cannot be\n"
           "  reached\n";
    return 0;
  }
  Deps d = MachineDeps();
  return RunLogout(d, out, err);
}

}  // namespace qvl::qvllogin
