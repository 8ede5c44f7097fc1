// The body of a dashboard's reply, read within the request's bounds: undecoded from the
// socket, then decoded here a bounded chunk at a time, so that however small the body is on
// the wire and however it is encoded, the client never holds more than the limit of decoded
// bytes plus one chunk.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <optional>
#include <stdexcept>

namespace kelo {
namespace saas {

// The content codings the client decodes, as it names them in Accept-Encoding.
constexpr const char* kAcceptEncoding = "gzip, deflate";

// The body, decoded, would exceed the limit.
struct BodyTooLarge {};

// The body cannot be used: it is encoded more than once, in a coding the client does not
// decode, its compressed data is damaged or cut short, or the body itself breaks off (before
// the end its Content-Length announces, or inside its chunked framing) or is framed wrongly.
// what() says which.
struct UnusableBody : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// time.monotonic(), the clock of a request's deadline.
double monotonic_now();

// Raises TimeoutError once `deadline` (a time of monotonic_now()) has passed.
void check_deadline(double deadline);

// The body's length in bytes as the Content-Length of `reply` (a requests.Response) announces
// it; nothing when it announces none. Several values (the header sent on several lines, or as
// the list "10, 10") are read as one when they are all equal. Anything else, values that
// differ or a value that is not a plain decimal number (a sign, "0x3e8", "-1", "unknown"),
// makes the reply unusable (throws UnusableBody). A length past what a count of bytes can hold
// reads as the largest count.
std::optional<long long> announced_length(py::handle reply);

// The bytes the body of `reply` must have on the wire: its announced length (announced_length,
// which may throw), unless its chunks carry their own (urllib3 reads it chunked) or its status
// has no body (1xx, 204, 304), when whatever its Content-Length says is not read.
std::optional<long long> expected_length(py::handle reply);

// Reads the body of `reply` (a requests.Response sent with stream=True) and returns it
// decoded as its Content-Encoding says (none, gzip or deflate). The encoding is checked before
// anything is read; the body is then read from the socket in chunks of at most 64 KiB, and each
// chunk decoded into chunks of at most 64 KiB, the deadline checked between them. A body that
// ends before its announced length (not chunked, of a status that has a body) is unusable, as
// is one whose compressed data is cut short. Throws UnusableBody or BodyTooLarge (once more
// than `limit` decoded bytes would be held), raises TimeoutError at the deadline, and a read
// that times out or fails in TLS as requests raises it (ConnectionError, SSLError).
py::bytes read_body(py::handle reply, double deadline, long long limit);

}  // namespace saas
}  // namespace kelo
