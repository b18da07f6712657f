// The boundary between the HTTP layer and the request loop's handlers.
//
// Connection threads parse request heads and queue them; the main thread
// takes each Request, reads its body when it needs it and answers with a
// Reply, or takes the connection over to write an event stream itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

struct Header {
  std::string name;
  std::string value;
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;  // in the order sent
  std::string body;
};

// A connection handed over to the program: the layer writes nothing more on
// it, and it is closed when the last copy of `write` is dropped.
struct RawConnection {
  // Writes bytes; false once the peer has gone (the failure is otherwise ignored).
  std::function<bool(std::string_view)> write;
};

struct Request {
  std::string method;
  std::string url;  // raw request target: not decoded, query included
  std::vector<Header> headers;
  std::string peer;  // peer IP address text ("127.0.0.1", "::1"), empty when unknown

  // Reads the whole body (sending 100 Continue first when the client asked
  // for it). Tests may set it to return a fixed text.
  std::function<std::string()> read_body;
  // After read_body: whether the body could not be read whole (cut short,
  // over the size cap, too slow). The layer then answers with its own error
  // whatever the program replies. Unset where no layer stands behind.
  std::function<bool()> body_failed;
  // Takes the connection over for a reply the program frames itself.
  std::function<RawConnection()> take_over;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace vt::server
