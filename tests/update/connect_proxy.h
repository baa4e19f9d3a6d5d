// A small HTTP proxy on 127.0.0.1 for the updater's tests: it answers every CONNECT with a
// "200 Connection established" block of its own and then relays the tunnel's bytes to one fixed
// port on 127.0.0.1, whatever host the request names. One tunnel at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kilu::update::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", as the proxy environment variables take it.
  std::string address() const;
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void tunnel(int client);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kilu::update::testing
