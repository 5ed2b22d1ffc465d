// The editor's road to a language server: the editor page speaks the
// Language Server Protocol itself but cannot start programs, so for each
// WebSocket it opens the runner starts the server of the asked language in
// the workspace folder and passes messages unchanged both ways. One
// WebSocket text message is one JSON-RPC message; on the server's side it
// travels as one Content-Length frame. Nothing is added, parsed or
// rewritten: the editor's own "initialize" is the first message the server
// sees. When no server can be had, the editor gets one notice
// "$/qx.unavailable" {lang, message, hint} and a close 1000.
//
//   auto ws = qvl::net::AcceptWebSocket(w, r);
//   if (!ws) return;
//   qvl::lspbridge::Serve(r.Context(), **ws, folder, r.Query("lang"));   // returns when the bridge ends
//   (*ws)->Drop();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"

namespace qvl::net {
class WebSocket;
}

namespace qvl::lspbridge {

// The largest message the editor may send; a longer one closes the socket
// with 1009 (one past 1 MiB is not read at all: the connection drops).
inline constexpr size_t kMaxEditorMessage = 32768;
// The method of the notice that says why no server is available.
inline constexpr std::string_view kUnavailable = "$/qx.unavailable";

// Bridges the accepted WebSocket `ws` to a new server of `lang` (the id as
// the editor sent it) started in `folder`, and returns once the bridge has
// ended and the server's process group is gone: when the editor closes,
// the connection breaks, the server's output ends or is garbled, a message
// cannot be passed on, or `ctx` ends. The server starts from the child
// environment without the runner's credentials and is killed at the end
// even when it ignores the end of its input.
void Serve(const Context& ctx, net::WebSocket& ws, const std::string& folder, std::string_view lang);

// The notice's text: {"jsonrpc":"2.0","method":"$/qx.unavailable",
// "params":{"lang","message","hint"}}.
[[nodiscard]] std::string UnavailableNotice(std::string_view lang, std::string_view message, std::string_view hint);

}  // namespace qvl::lspbridge
