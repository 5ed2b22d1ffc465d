// A credential door: a small HTTP server on a random loopback port that
// lets a caged agent program talk to its provider with the person's own
// sign-in, which the program never sees.
//
// The program is pointed at the door's URL and given the door's own random
// key instead of a credential. The door checks that key, accepts only the
// few conversation routes of one provider, replaces every credential
// header with the person's sign-in (read afresh for each request, so a
// sign-in that the provider's own program refreshes on disk is picked up,
// and one that lapses stops the door), forwards the request and streams the
// answer back, with cookies removed both ways. Its own errors are written
// in the provider's JSON error shape, and it logs nothing.
//
//   auto door = guestdoor::Open(turn_ctx, spec);          // ends with the turn
//   if (!door) return Fail(door.error());                 // nothing to lend
//   env.push_back("ANTHROPIC_BASE_URL=" + (*door)->URL());
//   env.push_back("ANTHROPIC_API_KEY=" + (*door)->Key());
//   ...
//   (*door)->Close();
//
// This package knows no provider: claudedoor and codexdoor fill the Spec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::guestdoor {

// One sign-in: the provider's base URL ("https://host[:port][/path]"; an
// empty base counts as no sign-in) and the fields that carry the
// credential, set on every outgoing request.
struct Login {
  std::string Base{};
  net::Header Header{};
};

// The most of a sign-in file that a door reads.
inline constexpr size_t kMaxLoginFile = size_t{1} << 20;

// Reads the sign-in as of the given time.
using LoginFunc = std::function<Result<Login>(base::Time)>;

// Writes an error answer in the provider's dialect: status, error type,
// message; each writes the dialect's error object as one line of JSON
// under "Content-Type: application/json" (`runnerkit::WriteJSONAs`).
using ErrorFunc = std::function<void(net::ResponseWriter&, int, std::string_view, std::string_view)>;

// What one door forwards.
struct Spec {
  // Accepted request paths, each with the path appended to the base path.
  std::map<std::string, std::string, std::less<>> Routes{};
  // Reads the current sign-in; called when the door opens and again for
  // every forwarded request.
  LoginFunc Login{};
  // Request fields removed besides Authorization, X-Api-Key and Cookie.
  std::vector<std::string> Strip{};
  // A last change to the outgoing fields, given the incoming request.
  std::function<void(const net::Request&, net::Header&)> Rewrite{};
  ErrorFunc Error{};
  // The message when the sign-in cannot be read at request time.
  std::string Resting{};
  // The message when the provider cannot be reached.
  std::string Unreachable{};
  // How many requests are forwarded at once at most.
  int MaxInFlight = 4;
  // The largest request body in bytes.
  int64_t MaxBody = int64_t{32} << 20;
};

// A spec that answers in one provider's dialect: its error writer, and its
// messages for a sign-in that cannot be read and a provider out of reach.
[[nodiscard]] Spec DialectSpec(ErrorFunc error, std::string_view resting, std::string_view unreachable);

// The door's messages.
inline constexpr std::string_view kNotYours = "this door is not yours";
inline constexpr std::string_view kOnlyTurns = "this door only carries conversation turns";
inline constexpr std::string_view kTooMany = "this turn already has enough requests going";
inline constexpr std::string_view kTooLarge = "this request is larger than a turn can carry";

// The fields that are always removed from the client's request.
inline constexpr std::string_view kAlwaysStripped[] = {"Authorization", "X-Api-Key", "Cookie"};

// A running door. Closing it (Close, the end of the context given to Open,
// or destroying it) drops the listener and every open connection at once,
// a stream in progress included.
class Door {
 public:
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] const std::string& URL() const { return url_; }
  // "qvl-guest-" and 64 lowercase hex digits, new for every door.
  [[nodiscard]] const std::string& Key() const { return key_; }
  // Shuts the door; safe to call more than once and from several threads.
  void Close();

  struct State;

 private:
  friend Result<std::shared_ptr<Door>> Open(const Context& ctx, Spec spec);
  Door() = default;
  std::string url_;
  std::string key_;
  std::shared_ptr<State> st_;
};

// Opens a door that lives until Close or the end of `ctx`. Fails with the
// sign-in's own error when the first reading fails, or with the
// listener's.
[[nodiscard]] Result<std::shared_ptr<Door>> Open(const Context& ctx, Spec spec);

// The key a request presents: X-Api-Key, else Authorization less a leading
// "Bearer " (exact case).
[[nodiscard]] std::string presentedKey(const net::Header& h);

// A base URL split into its origin ("https://host:port") and path ("" or
// "/v1", no trailing "/"); an error for anything that is not an absolute
// http or https URL without query, fragment or user part.
struct SplitBase {
  std::string origin{};
  std::string path{};
};
[[nodiscard]] Result<SplitBase> splitBase(std::string_view base);

// A provider base URL given as a setting: splitBase must take it, and
// plain http is allowed only to this machine (127.0.0.1, localhost,
// [::1]), so that a sign-in never crosses a network unencrypted.
[[nodiscard]] Result<std::string> checkUpstream(std::string_view base);

}  // namespace qvl::guestdoor
