#include "httpserver/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "httpserver/wire.h"

namespace tavik::httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kKeptBuffer = 64 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// close does not reset the answer away.
constexpr std::chrono::milliseconds kLingerTime{500};

// A request body kept up to the server's limit; what lies beyond is never stored.
struct LimitedBody {
  struct value_type {
    std::string bytes;
    size_t limit = std::numeric_limits<size_t>::max();
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.bytes.reserve(std::min<std::uint64_t>(*length, body_.limit));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const size_t n = std::min(body_.limit - body_.bytes.size(), b.size());
        body_.bytes.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          body_.truncated = true;
          ec = http::error::body_limit;
          break;
        }
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// What the transfer codings of a request ask for: only `chunked`, once, can be served.
enum class Coding { kNone, kChunked, kTwice, kUnsupported };

Coding TransferCodings(const http::request_parser<LimitedBody>::value_type& msg) {
  int chunked = 0;
  bool any = false;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token.empty()) continue;
      any = true;
      if (!EqualsNoCase(token, "chunked")) return Coding::kUnsupported;
      ++chunked;
    }
  }
  if (!any) return Coding::kNone;
  return chunked == 1 ? Coding::kChunked : Coding::kTwice;
}

// Bytes the chunked parser left unread wait for the end of a chunk-size line or of the
// trailers, which only CRLF ends; a bare LF there would leave the request hanging until the
// read limit.
bool HasBareLineFeed(std::string_view pending) {
  for (size_t at = pending.find('\n'); at != std::string_view::npos;
       at = pending.find('\n', at + 1)) {
    if (at == 0 || pending[at - 1] != '\r') return true;
  }
  return false;
}

// Origin form, the asterisk, or an absolute http(s) URI.
bool TargetAcceptable(std::string_view target) {
  return (!target.empty() && target.front() == '/') || target == "*" ||
         TargetAuthority(target).has_value();
}

// A chunk extension holding a control byte (a bare LF inside a quoted value) is read one way
// here and another by a front end that ends the line there.
bool ExtensionClean(std::string_view ext) {
  for (const char c : ext) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// The client address of a peer without its port; an IPv4 peer on a dual-stack socket as IPv4.
std::string ClientAddress(const tcp::endpoint& endpoint) {
  net::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

// On cache lines of its own: connections are made one after another by the accepting thread
// and then served by different lanes, each writing its own at every request.
class alignas(64) Connection : public Closable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<ServerState> state)
      : socket_(std::move(socket)), state_(std::move(state)) {
    on_chunk_ = [](std::uint64_t, beast::string_view ext, beast::error_code& ec) {
      if (!ExtensionClean(std::string_view(ext.data(), ext.size()))) {
        ec = http::error::bad_chunk_extension;
      }
    };
  }

  ~Connection() override {
    if (registered_) state_->Unregister(id_, client_);
  }

  void Start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Answers are written straight from the render's handler, never waiting on a full socket.
    socket_.non_blocking(true, ec);
    write_now_ = !ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = EndpointText(peer);
      client_ = ClientAddress(peer);
      const auto& uncounted = config().uncounted_client;
      if (uncounted && uncounted(client_)) client_.clear();
    }
    bool crowded = false;
    id_ = state_->Register(weak_from_this(), client_, &closing_, &crowded);
    registered_ = true;
    if (crowded) {
      net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->AnswerAndClose(503,
                             "503 Service Unavailable: too many connections from this address");
      });
      return;
    }
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  void BeginShutdown() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->phase_ == Phase::kIdle) self->Close();
    });
  }

  void ForceClose() override {
    // Seen by a render that runs now, on this connection's strand, before it answers.
    forced_.store(true);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  void ExpireBy(int64_t now) override {
    if (!Due(now)) return;
    // Looked at again on the connection's own strand: it may have moved on meanwhile.
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->Due(CoarseNow())) self->Close();
    });
  }

 private:
  enum class Phase { kIdle, kReading, kRendering, kWriting, kClosing, kClosed };

  const Config& config() const { return state_->config; }

  // A limit of zero or less means none. The server's sweep closes the connection once the limit
  // has passed (see ExpireBy), which ends whatever it waits for.
  void ExpireAfter(std::chrono::milliseconds limit) {
    deadline_.store(limit.count() > 0 ? CoarseNow() + std::chrono::nanoseconds(limit).count() : 0,
                    std::memory_order_relaxed);
  }
  void ExpireAt(int64_t deadline) { deadline_.store(deadline, std::memory_order_relaxed); }
  void ExpireNever() { deadline_.store(0, std::memory_order_relaxed); }
  bool Due(int64_t now) const {
    const int64_t deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && now >= deadline;
  }

  // Idle: waits for the first bytes of the next request (unless they are buffered already).
  void WaitForRequest() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kIdle;
    if (closing_) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    // An idle connection does not keep the room a large request needed.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    ExpireAfter(config().idle_timeout);
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
  }

  void OnFirstBytes(beast::error_code ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    phase_ = Phase::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(config().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);  // LimitedBody enforces the server's limit
    parser_->get().body().limit = config().max_body_bytes;
    parser_->on_chunk_header(on_chunk_);
    // The whole request has the read limit, its header a shorter one of its own.
    const auto read = config().read_timeout;
    request_deadline_ = read.count() > 0 ? CoarseNow() + std::chrono::nanoseconds(read).count() : 0;
    const auto header = config().header_timeout;
    if (header.count() > 0 && (read.count() <= 0 || header < read)) {
      ExpireAfter(header);
    } else {
      ExpireAt(request_deadline_);
    }
    Parse(Want::kHeader);
  }

  enum class Want { kHeader, kBody };

  // Feeds the buffered bytes to the parser, reading more until the header or the whole request
  // is in. Parsing runs here rather than inside Beast's read operations, so that nothing it
  // throws (a field too long for Beast's storage) can reach the I/O loop.
  void Parse(Want want) {
    if (want == Want::kBody && parser_->is_done()) return Dispatch();
    parser_->eager(want == Want::kBody);
    while (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        return AnswerAndClose(431, "431 Request Header Fields Too Large");
      } catch (...) {
        return AnswerAndClose(400, "400 Bad Request");
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        if (want == Want::kBody && parser_->chunked()) {
          // What waits here is a chunk-size line or the trailers, held to the header's limit:
          // chunk data is taken as it comes.
          if (buffer_.size() > config().max_header_bytes) {
            return AnswerAndClose(431, "431 Request Header Fields Too Large");
          }
          if (HasBareLineFeed(std::string_view(static_cast<const char*>(buffer_.data().data()),
                                               buffer_.size()))) {
            return AnswerAndClose(400, "400 Bad Request");
          }
        }
        break;
      }
      if (ec) {
        if (want == Want::kBody && parser_->get().body().truncated) {
          return AnswerAndClose(413, "413 Request Entity Too Large");
        }
        return OnReadError(ec);
      }
      if (want == Want::kHeader && parser_->is_header_done()) return OnHeader();
      if (want == Want::kBody && parser_->is_done()) return Dispatch();
      if (used == 0) break;
    }
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), want](beast::error_code ec, size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              // The request was not whole: the client went away or timed out.
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Parse(want);
                            });
  }

  void OnHeader() {
    const auto& msg = parser_->get();
    // Fields past this count came after the body, as trailers (see TakeRequest).
    header_fields_ = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
    if (header_fields_ > config().max_header_fields) {
      return AnswerAndClose(431, "431 Request Header Fields Too Large");
    }
    const auto hosts = msg.count(http::field::host);
    if (msg.version() == 11) {
      if (hosts == 0) return AnswerAndClose(400, "400 Bad Request: missing required Host header");
      if (hosts > 1) return AnswerAndClose(400, "400 Bad Request: too many Host headers");
    }
    if (hosts == 1 && !ValidHost(msg[http::field::host])) {
      return AnswerAndClose(400, "400 Bad Request: invalid Host header");
    }
    if (msg.method() != http::verb::connect && !TargetAcceptable(msg.target())) {
      return AnswerAndClose(400, "400 Bad Request");
    }
    // An absolute-form target names the host itself, and the Host line is ignored.
    const std::optional<std::string_view> authority = TargetAuthority(msg.target());
    if (authority && !ValidHost(*authority)) return AnswerAndClose(400, "400 Bad Request");
    // An HTTP/1.0 message with a transfer coding has faulty framing: its end cannot be known.
    if (msg.version() == 10 && msg.count(http::field::transfer_encoding) > 0) {
      return AnswerAndClose(400, "400 Bad Request");
    }
    switch (TransferCodings(msg)) {
      case Coding::kNone:
        break;
      case Coding::kChunked:
        // Only as the last coding does chunked give the body an end.
        if (!parser_->chunked()) return AnswerAndClose(400, "400 Bad Request");
        break;
      case Coding::kTwice:
        return AnswerAndClose(400, "400 Bad Request");
      case Coding::kUnsupported:
        // A coding the body would still be wrapped in (gzip, chunked): never pass it on as
        // if it were plain.
        return AnswerAndClose(501, "501 Not Implemented: unsupported transfer encoding");
    }
    // A body known to be too long is refused before it is sent (and before 100 Continue).
    if (const auto length = parser_->content_length();
        length && *length > config().max_body_bytes) {
      return AnswerAndClose(413, "413 Request Entity Too Large");
    }
    ExpireAt(request_deadline_);
    // An HTTP/1.0 client knows no interim answers: it just sends its body.
    if (!parser_->is_done() && msg.version() >= 11 &&
        EqualsNoCase(msg[http::field::expect], "100-continue")) {
      out_ = SimpleAnswer(100, "", false);
      net::async_write(socket_, net::buffer(out_),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (self->phase_ == Phase::kClosed) return;
                         if (ec) return self->Close();
                         self->phase_ = Phase::kReading;
                         self->ExpireAt(self->request_deadline_);
                         self->Parse(Want::kBody);
                       });
      return;
    }
    Parse(Want::kBody);
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return AnswerAndClose(431, "431 Request Header Fields Too Large");
    }
    if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return AnswerAndClose(400, "400 Bad Request");
    }
    Close();  // the client went away, timed out, or the server is stopping
  }

  Request TakeRequest() {
    auto& msg = parser_->get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version() == 10 ? 10 : 11;
    // Trailers are dropped: nothing here needs them, and fields that arrive after the body
    // would slip past a front end that checked the header (a forged X-Forwarded-For, Cookie).
    size_t left = header_fields_;
    for (auto it = msg.begin(); it != msg.end() && left > 0; ++it, --left) {
      if (it->name() == http::field::host) {
        if (r.host.empty()) r.host = std::string(it->value());
        continue;
      }
      r.header.Add(it->name_string(), std::string(it->value()));
    }
    if (const auto authority = TargetAuthority(r.target)) r.host = std::string(*authority);
    r.body = std::move(msg.body().bytes);
    r.remote_addr = remote_addr_;
    return r;
  }

  // Renders the request here, on the thread that read it, and writes the answer. Ends the
  // handler: when the render blocked long enough for the lane to go to another thread, this
  // thread leaves the lane from here.
  void Dispatch() {
    phase_ = Phase::kRendering;
    ExpireNever();
    bool keep_alive = parser_->keep_alive();
    Request request = TakeRequest();
    parser_.reset();
    WireAnswer answer;
    bool ok = true;
    try {
      ResponseWriter w;
      const bool head = request.method == "HEAD";
      const int version = request.version;
      {
        const Lanes::Render render(*state_->lanes);
        request.stop = render.stop();
        request.limit = &render;
        Handle(state_->handlers, config().compress, config().production, w, request);
        request.limit = nullptr;
      }
      // A stopping server answers with Connection: close.
      keep_alive = keep_alive && !state_->stopping.load();
      answer = Serialize(w, WireOptions{version, head, keep_alive});
    } catch (...) {
      ok = false;  // no answer can be trusted: drop the connection
    }
    if (ok && !forced_.load()) {
      out_body_ = std::move(answer.body);
      Write(std::move(answer.head), answer.close);
    } else {
      Close();
    }
  }

  // Writes out_ and then out_body_, in one gathered write. An answer that fits the socket's
  // send buffer (nearly all) goes out here and now, and the connection moves on without a trip
  // through the I/O loop; the rest of a larger one is written as the socket drains.
  void Write(std::string bytes, bool close_after) {
    phase_ = Phase::kWriting;
    out_ = std::move(bytes);
    ExpireAfter(config().write_timeout);
    std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::buffer(out_body_)};
    beast::error_code ec = net::error::would_block;
    const size_t sent = write_now_ ? socket_.write_some(buffers, ec) : 0;
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      return Close();
    }
    const size_t total = out_.size() + out_body_.size();
    if (!ec && sent == total) {
      // The connection moves on from the I/O loop, after the lane's other ready work: read
      // right away, the client's next request has hardly ever arrived yet, and the read only
      // fails (a wasted system call per request) before waiting for it. Bytes of a next
      // request already read are served from there too: a client pipelining many would
      // otherwise nest one answer inside the other.
      net::post(socket_.get_executor(),
                [self = shared_from_this(), close_after] { self->OnWritten({}, close_after); });
      return;
    }
    const size_t done = ec ? 0 : sent;
    const size_t head_done = std::min(done, out_.size());
    buffers = {net::buffer(out_) + head_done, net::buffer(out_body_) + (done - head_done)};
    net::async_write(socket_, buffers,
                     [self = shared_from_this(), close_after](beast::error_code ec, size_t) {
                       self->OnWritten(ec, close_after);
                     });
  }

  void OnWritten(beast::error_code ec, bool close_after) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    out_.clear();
    out_body_ = std::string();  // the next answer brings its own
    if (close_after || closing_) return LingeringClose();
    WaitForRequest();
  }

  // An answer the server makes itself to a request it cannot serve; the connection then closes.
  void AnswerAndClose(int status, std::string_view body) {
    parser_.reset();
    out_body_.clear();
    must_linger_ = true;
    Write(SimpleAnswer(status, body, true), true);
  }

  // Half-closes; when the client may still be sending, reads and drops that for a moment first,
  // since closing with unread bytes resets the connection and can destroy the answer in flight.
  void LingeringClose() {
    phase_ = Phase::kClosing;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    const size_t unread = socket_.available(ec);
    if (ec || (!must_linger_ && unread == 0 && buffer_.size() == 0)) return Close();
    ExpireAfter(kLingerTime);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    ExpireNever();
    beast::error_code ec;
    socket_.close(ec);
  }

  Socket socket_;
  std::atomic<int64_t> deadline_ = 0;  // CoarseNow() past which the connection closes; 0: none
  std::atomic<bool> forced_ = false;   // ForceClose was called
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<LimitedBody>> parser_;
  std::string out_;
  std::string out_body_;  // the rendered body, written right after out_
  std::string remote_addr_;
  std::string client_;  // the peer's address without its port; empty when not counted
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_;
  size_t header_fields_ = 0;      // fields of the request's header, trailers not counted
  int64_t request_deadline_ = 0;  // CoarseNow() by which the whole request must be read
  uint64_t id_ = 0;
  bool registered_ = false;
  Phase phase_ = Phase::kIdle;
  bool closing_ = false;
  bool must_linger_ = false;  // the client may still be sending the request we cut short
  bool write_now_ = false;    // the socket does not block: answers are first written directly
};

}  // namespace

std::string EndpointText(const tcp::endpoint& endpoint) {
  net::ip::address addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string text;
  if (addr.is_v6()) text.push_back('[');
  text.append(addr.to_string());
  if (addr.is_v6()) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(endpoint.port()));
  return text;
}

int64_t CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void StartConnection(Socket socket, std::shared_ptr<ServerState> state) {
  std::make_shared<Connection>(std::move(socket), std::move(state))->Start();
}

}  // namespace tavik::httpserver
