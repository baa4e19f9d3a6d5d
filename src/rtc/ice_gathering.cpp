/*
 * Routes a connection's ICE servers to its agent: IP literals go straight into known_, while host
 * names go to the asynchronous resolver and are counted in pending_. Every resolver completion and
 * every want() call pass through gather_when_ready. That method hands known_ to the gather hook at
 * most once, and only after want() has run, no lookup is pending and stop() has not been called.
 */
#include "rtc/ice_gathering.h"

#include "rtc/ice_servers.h"
#include "rtc/sentences.h"

namespace kilu::rtc {

void IceGathering::resolve(std::vector<IceServerAddress> servers, std::weak_ptr<const void> alive) {
  for (auto& server : servers) {
    if (is_ip_literal(server.ip)) {
      known_.push_back(std::move(server));
      continue;
    }
    ++pending_;
    resolver_.async_resolve(
        server.ip, "",
        [this, alive, server](const boost::system::error_code& ec,
                              boost::asio::ip::udp::resolver::results_type results) mutable {
          const auto owner = alive.lock();
          if (!owner || stopped_) return;
          const std::string host = server.ip;
          // Only the first address of the results is kept. An error or an empty result leaves ip
          // empty, and that empty ip is what marks the server as unresolved.
          server.ip.clear();
          if (!ec)
            for (const auto& r : results)
              if (server.ip.empty()) server.ip = r.endpoint().address().to_string();
          if (server.ip.empty()) {
            hooks_.unresolved({host, server.port, server.url, 701, sentences::kIceServerNotFound});
          } else {
            known_.push_back(std::move(server));
          }
          --pending_;
          gather_when_ready();
        });
  }
  // When every server is an IP literal, nothing is pending, so gathering can start here if want()
  // already ran.
  gather_when_ready();
}

void IceGathering::want() {
  wanted_ = true;
  gather_when_ready();
}

void IceGathering::stop() {
  stopped_ = true;
  resolver_.cancel();
}

void IceGathering::gather_when_ready() {
  if (stopped_ || gathering_ || pending_ || !wanted_) return;
  gathering_ = true;
  if (!hooks_.gather(std::move(known_))) hooks_.failed();
}

}  // namespace kilu::rtc
