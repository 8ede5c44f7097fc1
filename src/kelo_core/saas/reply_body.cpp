// Reading a dashboard's reply body (see reply_body.hpp).
//
// urllib3 decodes a body a whole read at a time and every layer of a multiply encoded body at
// once: 64 KiB of compressed bytes can inflate to 64 MiB, and a body compressed twice to any
// size. The client therefore reads the body undecoded and inflates it with zlib here, handing
// zlib an output bound (max_length) at every step; what zlib could not yet consume waits in
// its unconsumed_tail.
#include "kelo_core/saas/reply_body.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

namespace kelo {
namespace saas {

double monotonic_now() { return import("time").attr("monotonic")().cast<double>(); }

void check_deadline(double deadline) {
  if (monotonic_now() >= deadline) raise(PyExc_TimeoutError, "the request's deadline has passed");
}

namespace {

constexpr py::ssize_t kChunk = 64 * 1024;  // the most one step reads or decodes
constexpr int kMaxWindowBits = 15;         // zlib.MAX_WBITS
constexpr std::size_t kShownLength = 60;   // the most of a header value a message quotes

enum class Coding { kNone, kGzip, kDeflate };

const char* coding_name(Coding coding) { return coding == Coding::kGzip ? "gzip" : "deflate"; }

// A value the dashboard sent, quoted for a message.
std::string quoted(const std::string& value) {
  if (value.size() <= kShownLength) return "'" + value + "'";
  return "'" + value.substr(0, kShownLength) + "...'";
}

std::string trimmed_lower(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  std::string out = text.substr(first, last - first + 1);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reply's one content coding. Several Content-Encoding lines arrive joined by commas, so
// a body encoded twice shows as a list however the dashboard wrote it. "identity" means none.
Coding coding_of(py::handle reply) {
  py::object header = reply.attr("headers").attr("get")("Content-Encoding");
  if (header.is_none()) return Coding::kNone;
  const std::string value = str(header);
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    std::string name = trimmed_lower(value.substr(start, comma - start));
    if (!name.empty() && name != "identity") names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (names.empty()) return Coding::kNone;
  if (names.size() > 1) {
    throw UnusableBody("the reply is encoded more than once (Content-Encoding: " +
                       quoted(value) + "); the client reads one encoding, gzip or deflate");
  }
  if (names[0] == "gzip" || names[0] == "x-gzip") return Coding::kGzip;
  if (names[0] == "deflate") return Coding::kDeflate;
  throw UnusableBody("the reply is encoded in " + quoted(names[0]) +
                     ", which the client does not decode; it reads gzip or deflate");
}

// first + second, two bytes objects.
py::bytes concatenated(py::handle first, py::handle second) {
  return checked(PyNumber_Add(first.ptr(), second.ptr()));
}

// Whether two bytes open a zlib stream (RFC 1950: method 8, a window of at most 32 KiB, a
// valid check, no preset dictionary). A "deflate" body is meant to be one, but some servers
// send the bare deflate data, and HTTP clients commonly read both; so does this one.
bool zlib_header(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 &&
         (flg & 0x20) == 0;
}

// Decodes one content coding: undecoded bytes go in through feed(), decoded chunks of a given
// size at most come out of take(). A gzip body may hold several members, one after the other;
// what follows the last one, when it is not a member, is dropped, as it is after a deflate
// stream's end.
class Decoder {
 public:
  explicit Decoder(Coding coding) : coding_(coding) {}

  void feed(py::bytes data) {
    fed_ = true;
    if (dropping_) return;
    pending_ = py::len(pending_) == 0 ? data : concatenated(pending_, data);
  }

  // The next chunk of at most `most` (> 0) decoded bytes; empty when the bytes fed so far give
  // no more.
  py::bytes take(py::ssize_t most) {
    if (coding_ == Coding::kNone) {
      py::bytes chunk = pending_[py::slice(0, most, 1)];
      pending_ = pending_[py::slice(most, py::len(pending_), 1)];
      return chunk;
    }
    for (;;) {
      if (dropping_) return py::bytes();
      if (stream_.is_none() && !open_stream()) return py::bytes();
      if (truthy(stream_.attr("eof"))) {
        py::bytes rest = concatenated(stream_.attr("unused_data"), pending_);
        pending_ = py::bytes();
        if (py::len(rest) == 0) return py::bytes();
        if (coding_ == Coding::kDeflate) {
          dropping_ = true;
          return py::bytes();
        }
        // The next gzip member.
        stream_ = zlib().attr("decompressobj")(16 + kMaxWindowBits);
        pending_ = rest;
        later_member_ = true;
      }
      py::bytes chunk;
      try {
        chunk = stream_.attr("decompress")(pending_, most);
      } catch (py::error_already_set& e) {
        if (!e.matches(zlib().attr("error"))) throw;
        if (later_member_) {  // not a member: what follows the last one
          dropping_ = true;
          pending_ = py::bytes();
          return py::bytes();
        }
        throw UnusableBody(std::string("the reply's ") + coding_name(coding_) +
                           " data cannot be decoded (" + str(e.value()) + ")");
      }
      pending_ = stream_.attr("unconsumed_tail");
      if (py::len(chunk) > 0 || !truthy(stream_.attr("eof"))) return chunk;
    }
  }

  // At the end of the body: compressed data must be complete (an empty body is; after a
  // complete gzip member, an incomplete one counts as what follows the last member).
  void finish() {
    if (coding_ == Coding::kNone || !fed_ || dropping_ || later_member_) return;
    if (!stream_.is_none() && truthy(stream_.attr("eof"))) return;
    throw UnusableBody(std::string("the reply's ") + coding_name(coding_) +
                       " data is cut short");
  }

 private:
  static py::module_ zlib() { return import("zlib"); }

  // Starts the decompressor once the body's first bytes tell which one it needs.
  bool open_stream() {
    int window_bits = 16 + kMaxWindowBits;  // gzip
    if (coding_ == Coding::kDeflate) {
      if (py::len(pending_) < 2) return false;
      const char* head = PyBytes_AS_STRING(pending_.ptr());
      window_bits = zlib_header(static_cast<unsigned char>(head[0]),
                                static_cast<unsigned char>(head[1]))
                        ? kMaxWindowBits
                        : -kMaxWindowBits;
    }
    stream_ = zlib().attr("decompressobj")(window_bits);
    return true;
  }

  Coding coding_;
  py::object stream_ = py::none();  // the zlib decompressor of the current stream or member
  py::bytes pending_;               // fed bytes not yet given to the decompressor
  bool fed_ = false;
  bool later_member_ = false;  // a gzip member after the first is being decoded
  bool dropping_ = false;      // the data ended; whatever follows is dropped
};

// The next undecoded chunk of the body from `chunks` (urllib3's stream), or None at its end.
// A read that times out fails as requests fails it (ConnectionError, which the request's
// deadline turns into a time-out); a TLS failure stays an SSLError. A body that breaks off or
// is framed wrongly (a chunk size that is not a number, or negative) cannot be used.
py::object next_chunk(py::handle chunks) {
  try {
    PyObject* chunk = PyIter_Next(chunks.ptr());
    if (chunk) return py::reinterpret_steal<py::object>(chunk);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  } catch (py::error_already_set& e) {
    py::module_ failures = import("urllib3.exceptions");
    py::module_ requests = import("requests.exceptions");
    if (e.matches(failures.attr("ReadTimeoutError"))) {
      raise_in_handler(requests.attr("ConnectionError"), str(e.value()), e);
    }
    if (e.matches(failures.attr("SSLError"))) {
      raise_in_handler(requests.attr("SSLError"), str(e.value()), e);
    }
    // (urllib3 reads a negative chunk size as a length, which the socket's read refuses.)
    if (!e.matches(failures.attr("ProtocolError")) && !e.matches(PyExc_ValueError)) throw;
    // urllib3's ProtocolError carries its message and the error under it as its arguments.
    py::tuple args = e.value().attr("args");
    const bool message_first = py::len(args) > 0 && PyUnicode_Check(args[0].ptr());
    throw UnusableBody("the reply's body cannot be read (" +
                       str(message_first ? py::object(args[0]) : e.value()) + ")");
  }
}

// Whether the reply's status is one that has no body (1xx, 204, 304): urllib3 and http.client
// read none for it, whatever its headers announce.
bool status_without_body(py::handle reply) {
  const long status = reply.attr("status_code").cast<long>();
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::optional<long long> announced_length(py::handle reply) {
  py::object header = reply.attr("headers").attr("get")("Content-Length");
  if (header.is_none()) return {};
  // (A header sent on several lines arrives as one, its values joined by ", ".)
  const std::string value = str(header);
  const auto unusable = [&](const char* why) {
    return UnusableBody("the reply's Content-Length cannot be read (" + quoted(value) + why + ")");
  };
  std::optional<long long> length;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::size_t first = start, last = end;
    while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    start = end + 1;
    if (first == last) continue;  // an empty element of a list counts for nothing
    long long element = 0;
    for (std::size_t i = first; i < last; ++i) {
      const char c = value[i];
      if (c < '0' || c > '9') throw unusable(" is not a number of bytes in decimal digits");
      const int digit = c - '0';
      // (A length past what a count of bytes can hold reads as the largest count.)
      element = element > (std::numeric_limits<long long>::max() - digit) / 10
                    ? std::numeric_limits<long long>::max()
                    : element * 10 + digit;
    }
    if (length && *length != element) throw unusable(" announces different lengths");
    length = element;
  }
  if (!length) throw unusable(" is not a number of bytes in decimal digits");
  return length;
}

std::optional<long long> expected_length(py::handle reply) {
  if (truthy(reply.attr("raw").attr("chunked")) || status_without_body(reply)) return {};
  return announced_length(reply);
}

py::bytes read_body(py::handle reply, double deadline, long long limit) {
  Decoder decoder(coding_of(reply));
  const std::optional<long long> expected = expected_length(reply);
  py::object held_body = import("io").attr("BytesIO")();
  long long held = 0;
  long long received = 0;  // undecoded bytes read from the socket
  py::object chunks = reply.attr("raw").attr("stream")(kChunk, "decode_content"_a = false);
  for (;;) {
    check_deadline(deadline);
    py::object read = next_chunk(chunks);
    if (read.is_none()) break;
    received += static_cast<long long>(py::len(read));
    decoder.feed(read);
    for (;;) {
      check_deadline(deadline);
      // One byte past the limit at most: enough to tell that the body exceeds it.
      const long long most = std::min<long long>(kChunk, limit - held + 1);
      py::bytes chunk = decoder.take(static_cast<py::ssize_t>(most));
      const auto size = static_cast<long long>(py::len(chunk));
      if (size == 0) break;
      held += size;
      if (held > limit) throw BodyTooLarge();
      held_body.attr("write")(chunk);
    }
  }
  // http.client ends a body whose connection closes early as if it were complete.
  if (expected && received < *expected) {
    throw UnusableBody("the reply's body breaks off after " + std::to_string(received) +
                       " of the " + std::to_string(*expected) +
                       " bytes its Content-Length announces");
  }
  decoder.finish();
  // BytesIO hands over its own buffer, so the body is not copied at the end.
  return held_body.attr("getvalue")();
}

}  // namespace saas
}  // namespace kelo
