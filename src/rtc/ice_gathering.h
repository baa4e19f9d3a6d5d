// The ICE servers of one connection on their way to its agent: IP literals are known at once,
// host names are resolved by Boost.Asio's resolver on the connection's strand without blocking
// anyone (a name that cannot be found is reported with code 701 and left out), and gathering
// starts once every server is known and the answer asked for it.
//
// Strand only. The resolver's completions first lock the owner (`alive`), so they never touch a
// connection that is gone; stop() ends the resolving and the gathering that has not started.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "rtc/ice_agent.h"
#include "rtc/peer_event_handler.h"

namespace kilu::rtc {

class IceGathering {
 public:
  struct Hooks {
    std::function<void(IceCandidateError)> unresolved;  // a server name that could not be found
    // Hands the known servers to the agent and starts gathering; false when that failed.
    std::function<bool(std::vector<IceServerAddress>)> gather;
    std::function<void()> failed;  // gather() returned false
  };

  IceGathering(boost::asio::strand<boost::asio::any_io_executor> strand, Hooks hooks)
      : resolver_(std::move(strand)), hooks_(std::move(hooks)) {}

  void resolve(std::vector<IceServerAddress> servers, std::weak_ptr<const void> alive);
  // The answer is set: gathering starts as soon as every server is known.
  void want();
  void stop();

 private:
  void gather_when_ready();

  boost::asio::ip::udp::resolver resolver_;
  Hooks hooks_;
  std::vector<IceServerAddress> known_;
  std::size_t pending_ = 0;
  bool wanted_ = false;
  bool gathering_ = false;
  bool stopped_ = false;
};

}  // namespace kilu::rtc
