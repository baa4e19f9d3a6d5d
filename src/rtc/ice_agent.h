// The ICE side of a peer connection, behind a small interface: gathering, remote candidates,
// connectivity state, and datagrams once a pair works. nice_agent.* implements it over libnice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rtc/bytes.h"
#include "rtc/candidate.h"

namespace kilu::rtc {

enum class IceServerKind { stun, turn_udp, turn_tcp, turn_tls };

// One ICE server with its host already resolved to an IP literal.
struct IceServerAddress {
  IceServerKind kind = IceServerKind::stun;
  std::string ip;
  std::uint16_t port = 3478;
  std::string username;
  std::string password;
  std::string url;  // as configured, reported with the candidates it gives
};

struct IceAgentConfig {
  bool controlling = false;
  bool ipv4 = true;  // gather on every interface of the family
  bool ipv6 = true;
  std::vector<std::string> local_ips;  // and on these addresses (IP literals) alone
  bool relay_only = false;
};

// The candidate pair in use, with the server URL the local candidate came from (if any).
struct SelectedPair {
  CandidateLine local;
  CandidateLine remote;
  std::string local_url;
};

class IceAgent {
 public:
  enum class State { gathering, checking, connected, failed, disconnected };

  // Called on the network thread; the owner moves them to its own task.
  struct Callbacks {
    std::function<void(CandidateLine, std::string url)> candidate;
    std::function<void()> gathering_done;
    std::function<void(State)> state;
    std::function<void(ByteView)> datagram;
  };

  virtual ~IceAgent() = default;
  virtual std::pair<std::string, std::string> local_credentials() const = 0;
  virtual Status set_remote_credentials(const std::string& ufrag, const std::string& pwd) = 0;
  // The role in the checks; before the remote credentials. A full agent facing a lite one is
  // always the controlling side: the lite side never nominates.
  virtual Status set_controlling(bool controlling) = 0;
  // The STUN and TURN servers to gather with; before gather.
  virtual Status set_servers(std::vector<IceServerAddress> servers) = 0;
  virtual Status gather() = 0;
  virtual Status add_remote_candidate(const CandidateLine& candidate) = 0;
  virtual void remote_gathering_done() = 0;
  // Any thread; fails once closed.
  virtual bool send(ByteView datagram) = 0;
  virtual std::optional<SelectedPair> selected_pair() = 0;
  // Stops every callback; returns once none runs any more. Calls after it fail.
  virtual void close() = 0;
};

}  // namespace kilu::rtc
