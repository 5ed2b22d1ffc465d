// The HTTP layer's types declared and no more, for a header that names them
// only by reference or pointer (as <iosfwd> is for the streams): it need not
// pull in http.hpp, and its readers are not rebuilt when http.hpp changes.
#pragma once

namespace qvl::net {

class BodyReader;
class Header;
class Mux;
class Request;
class ResponseWriter;
class Server;
class WebSocket;

}  // namespace qvl::net
