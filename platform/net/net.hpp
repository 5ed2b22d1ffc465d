// The whole HTTP layer in one include: core types, router, server, client,
// server-sent events and WebSocket.
#pragma once

#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/sse.hpp"
#include "platform/net/websocket.hpp"
