/*
 * Runs a single-threaded CONNECT proxy on loopback. The constructor binds to port 0, reads back
 * the port the kernel chose and starts serve. serve polls the listening socket every 100 ms so it
 * can notice stop_, and each accepted client's tunnel runs to the end before the next accept.
 * tunnel reads the request head, records it, refuses any method other than CONNECT and otherwise
 * relays bytes to target_port_ until either side closes. The destructor sets stop_, joins the
 * thread and then closes the listening socket.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/unique_fd.h"

namespace kilu::update::testing {
namespace {

// send may write only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE, which would end the test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Returns the connected descriptor, owned by the caller, or -1 if creating or connecting the
// socket fails.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so bind takes a free port and getsockname reports which one.
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string ConnectProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // A timeout or an error just loops back to recheck stop_.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    UniqueFd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() >= 0) tunnel(client.get());
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buffer[16384];
  // Reads until the blank line that ends the head, or until 64 KiB has been read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd pfd{client, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Bytes that arrived after the head, such as a TLS hello sent early, are forwarded to the server
  // once it is connected.
  const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.find("\r\n\r\n") + 4);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }
  // Every head is recorded before this check, so the list includes refused requests too.
  if (!head.starts_with("CONNECT ")) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  UniqueFd server(connect_loopback(target_port_));
  if (server.get() < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Headers of the proxy's own answer, as real proxies send them.
  if (!send_all(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: kilu-test-proxy\r\n\r\n") ||
      !send_all(server.get(), rest))
    return;
  // Copies whatever becomes readable on one end to the other. A recv of 0 (peer closed), an error
  // or a failed send ends the tunnel, and both UniqueFd objects close their sockets on return.
  pollfd ends[2] = {{client, POLLIN, 0}, {server.get(), POLLIN, 0}};
  while (!stop_) {
    const int ready = ::poll(ends, 2, 100);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(ends[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got))))
        return;
    }
  }
}

}  // namespace kilu::update::testing
