/*
 * Measures WebSocket round-trip latency under load against a server on the loopback address.
 * PingLoad opens `clients` raw TCP connections, upgrades each with a hand-written handshake, and
 * keeps one text ping in flight per connection, sending the next as soon as its pong arrives. One
 * epoll loop reads all connections; NextFrame cuts the buffered bytes into frames, asks for server
 * pings to be answered, and treats close frames, masked frames and text that is not a pong as
 * errors that drop the connection. Latencies are kept only inside the window between the warm-up
 * and the end of `duration`, which the `at_start` and `at_end` hooks bracket.
 */
#include "load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Only the start of a pong is compared, so whatever the server puts after its type does not
// matter.
constexpr std::string_view kPing = R"({"type":"ping","payload":{}})";
constexpr std::string_view kPongPrefix = R"({"type":"pong")";
// RFC 6455 requires every client frame to be masked; any four bytes satisfy it, so one fixed key
// is used.
constexpr std::array<unsigned char, 4> kMask = {0x5a, 0x3c, 0x96, 0xe1};

// A masked client text frame (or an empty pong control frame) ready to send.
std::string ClientFrame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  // 0x80 is the FIN bit; the low four bits carry the opcode (0x1 text, 0xA pong).
  frame += static_cast<char>(0x80 | opcode);
  // The high bit marks the frame as masked and the other seven hold the length, so only payloads
  // under 126 bytes fit: kPing's 28 bytes give 0x9c and a 34-byte frame.
  frame += static_cast<char>(0x80 | payload.size());  // payloads here are < 126 bytes
  for (unsigned char m : kMask) frame += static_cast<char>(m);
  for (size_t i = 0; i < payload.size(); ++i) {
    // Payload byte i is XORed with key byte i % 4.
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMask[i % 4]);
  }
  return frame;
}

// Owns the socket and closes it on destruction unless it was dropped (fd -1); `sent` is when the
// ping in flight left.
struct Conn {
  int fd = -1;
  std::string in;  // bytes received and not yet parsed
  Clock::time_point sent;
  ~Conn() {
    if (fd >= 0) close(fd);
  }
};

// Loops over partial sends; on EAGAIN it waits up to 1 s for the socket to become writable and
// retries. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocking connect and opening handshake; the socket is left non-blocking.
std::unique_ptr<Conn> Open(int port, std::string& error) {
  auto c = std::make_unique<Conn>();
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The server's Sec-WebSocket-Accept is not checked, only its 101 status line, so the key can be
  // fixed.
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAll(c->fd, request)) {
    error = "handshake: send failed";
    return nullptr;
  }
  std::string response;
  char buf[1024];
  while (response.find("\r\n\r\n") == std::string::npos) {
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      error = "handshake: no answer";
      return nullptr;
    }
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) {
      error = "handshake: connection closed";
      return nullptr;
    }
    response.append(buf, static_cast<size_t>(n));
  }
  if (response.compare(0, 12, "HTTP/1.1 101") != 0) {
    error = "handshake refused: " + response.substr(0, response.find("\r\n"));
    return nullptr;
  }
  // Anything after the header block is already frame data.
  c->in = response.substr(response.find("\r\n\r\n") + 4);
  // Non-blocking from here on, so a recv in the epoll loop returns EAGAIN instead of stalling
  // every other connection.
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  return c;
}

enum class FrameResult { kNeedMore, kPong, kOther, kBad };

// Takes one complete server frame off the front of `in`.
FrameResult NextFrame(std::string& in, bool& answer_ping) {
  answer_ping = false;
  if (in.size() < 2) return FrameResult::kNeedMore;
  auto b0 = static_cast<unsigned char>(in[0]);
  auto b1 = static_cast<unsigned char>(in[1]);
  if (b1 & 0x80) return FrameResult::kBad;  // servers never mask
  size_t header = 2;
  uint64_t len = b1 & 0x7f;
  // Length 126 means a 16-bit big-endian length in bytes 2–3, 127 a 64-bit one in bytes 2–9; e.g.
  // bytes 0x7e 0x01 0x00 give 256 bytes after a 4-byte header.
  if (len == 126) {
    if (in.size() < 4) return FrameResult::kNeedMore;
    len = (static_cast<uint64_t>(static_cast<unsigned char>(in[2])) << 8) |
          static_cast<unsigned char>(in[3]);
    header = 4;
  } else if (len == 127) {
    if (in.size() < 10) return FrameResult::kNeedMore;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
    header = 10;
  }
  // An incomplete frame stays in the buffer until more bytes arrive.
  if (in.size() < header + len) return FrameResult::kNeedMore;
  std::string_view payload(in.data() + header, len);
  FrameResult r = FrameResult::kOther;
  switch (b0 & 0x0f) {
    case 0x1:
      r = payload.substr(0, kPongPrefix.size()) == kPongPrefix ? FrameResult::kPong
                                                               : FrameResult::kBad;
      break;
    case 0x8:
      r = FrameResult::kBad;  // the server closed the connection
      break;
    // A server ping is answered by the caller; binary, continuation and pong frames fall to kOther
    // and are skipped.
    case 0x9:
      answer_ping = true;
      break;
    default:
      break;
  }
  in.erase(0, header + len);
  return r;
}

}  // namespace

PingLoadResult PingLoad(int port, int clients, std::chrono::milliseconds warmup,
                        std::chrono::milliseconds duration, const std::function<void()>& at_start,
                        const std::function<void()>& at_end) {
  PingLoadResult result;
  auto fail = [&](const std::string& what) {
    if (result.first_error.empty()) result.first_error = what;
    ++result.errors;
  };
  // Failed connections count as errors and are not kept, so `conns` holds only open sockets.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < clients; ++i) {
    std::string error;
    auto c = Open(port, error);
    if (!c) {
      fail(error);
      continue;
    }
    conns.push_back(std::move(c));
  }
  const std::string ping = ClientFrame(0x1, kPing);
  const std::string pong = ClientFrame(0xA, {});

  int ep = epoll_create1(0);
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index into `conns` lets an event find its Conn.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i]->fd, &ev);
  }
  // Setting fd to -1 makes later events and the destructor skip the socket.
  auto drop = [&](Conn& c, const std::string& why) {
    fail(why);
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
  };
  auto send_ping = [&](Conn& c) {
    c.sent = Clock::now();
    if (!SendAll(c.fd, ping)) drop(c, "send failed");
  };

  result.latencies_us.reserve(1 << 21);
  bool measuring = false;
  Clock::time_point window_start;
  auto run_until = [&](Clock::time_point end) {
    std::array<epoll_event, 256> events;
    char buf[16384];
    while (Clock::now() < end) {
      // The 5 ms timeout lets the loop see its deadline even when no frame arrives.
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
      for (int k = 0; k < n; ++k) {
        Conn& c = *conns[events[static_cast<size_t>(k)].data.u64];
        if (c.fd < 0) continue;
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          drop(c, "connection closed by the server");
          continue;
        }
        c.in.append(buf, static_cast<size_t>(got));
        bool answer_ping = false;
        // Every complete frame in the buffer is handled before the next wait.
        for (;;) {
          FrameResult r = NextFrame(c.in, answer_ping);
          if (r == FrameResult::kNeedMore) break;
          if (answer_ping && !SendAll(c.fd, pong)) r = FrameResult::kBad;
          if (r == FrameResult::kBad) {
            drop(c, "unexpected frame");
            break;
          }
          if (r == FrameResult::kPong) {
            auto now = Clock::now();
            // Pongs during the warm-up still trigger the next ping, so the load is steady when
            // measuring starts.
            if (measuring) {
              result.latencies_us.push_back(
                  std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count());
            }
            send_ping(c);
            // send_ping may have dropped the connection; its buffer must not be read further.
            if (c.fd < 0) break;
          }
        }
      }
    }
  };
  // Each open connection gets its first ping; from then on pongs drive the traffic.
  for (auto& c : conns) send_ping(*c);
  run_until(Clock::now() + warmup);
  if (at_start) at_start();
  measuring = true;
  window_start = Clock::now();
  run_until(window_start + duration);
  measuring = false;
  // The real length of the window is measured, since the loop stops only at the first check after
  // the deadline.
  result.seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
  if (at_end) at_end();
  close(ep);
  return result;
}

}  // namespace bench
