/*
 * Runs libnice on its own GLib main loop thread and wraps one NiceAgent as an IceAgent.
 * NetworkThread owns the context and the loop; run_and_wait queues a job, wakes the loop with
 * g_main_context_invoke and blocks until run_jobs has run it, or runs it inline when already on
 * that thread. create_nice_agent builds a NiceIceAgent and runs init on the network thread. Every
 * later call except send goes through on_network. close detaches the handlers and frees the agent
 * on that thread; after that, calls fail and callbacks return without acting.
 */
#include "rtc/nice_agent.h"
#include "rtc/sentences.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kilu::rtc {

NetworkThread::NetworkThread() {
  auto* ctx = g_main_context_new();
  context_ = ctx;
  loop_ = g_main_loop_new(ctx, FALSE);
  // While the loop runs, ctx is this thread's default context, so GLib code running here attaches
  // to it by default.
  thread_ = std::thread([ctx, loop = static_cast<GMainLoop*>(loop_)] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  // Wait until the loop runs, so that quitting it later cannot come first.
  run_and_wait([] {});
}

NetworkThread::~NetworkThread() {
  auto* loop = static_cast<GMainLoop*>(loop_);
  // The quit goes through run_and_wait, so it runs on the loop thread after any job queued before
  // it. join then waits for the thread to leave g_main_loop_run.
  run_and_wait([loop] { g_main_loop_quit(loop); });
  thread_.join();
  // The loop and context are released only after the thread that used them has ended.
  g_main_loop_unref(loop);
  g_main_context_unref(static_cast<GMainContext*>(context_));
}

// The jobs travel through a queue of our own, not through GLib's: every write before the call is
// seen by the job, every write of the job is seen after the call, and a thread checker sees it.
struct NetworkThread::Job {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

void NetworkThread::run_and_wait(std::function<void()> fn) {
  // On the loop thread, queuing and then waiting would block the very thread that must run the
  // job, so the job runs inline instead.
  if (thread_.joinable() && on_thread()) {
    fn();
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(job);
  }
  // Each call posts one invoke, but run_jobs drains the whole queue, so a later invoke may find
  // the queue empty and return at once.
  g_main_context_invoke(
      static_cast<GMainContext*>(context_),
      [](gpointer data) -> gboolean {
        static_cast<NetworkThread*>(data)->run_jobs();
        return G_SOURCE_REMOVE;
      },
      this);
  // The shared_ptr keeps the Job alive for both the waiter and the loop thread, whichever finishes
  // with it last.
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done; });
}

void NetworkThread::run_jobs() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside jobs_mutex_, so other threads can queue jobs while it runs.
    job->fn();
    // done is set under the job's mutex, so the waiter cannot miss it between checking the
    // predicate and starting to wait.
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->finished.notify_all();
  }
}

namespace {

Error ice_error(std::string_view what) {
  return error_with_detail(sentences::kIceFailure, what);
}

std::string address_text(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

class NiceIceAgent final : public IceAgent {
 public:
  NiceIceAgent(NetworkThread& thread, IceAgentConfig config, Callbacks callbacks)
      : thread_(thread), config_(std::move(config)), callbacks_(std::move(callbacks)) {}

  // Destruction closes the agent, which blocks until the network thread has released the libnice
  // agent.
  ~NiceIceAgent() override { close(); }

  // On the network thread.
  Status init() {
    // The agent is created on the network thread's context, so its sockets and timers run on that
    // loop.
    auto* ctx = static_cast<GMainContext*>(thread_.context());
    // Without libnice's consent freshness: libnice 0.1.21 ends consent 10 s after the last
    // answer, not 30, and once ended its sends keep failing although the peer answers again. The
    // peer connection keeps the consent itself, from what the peer sends.
    agent_ = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (!agent_) return ice_error("nice_agent_new_full");
    g_object_set(agent_, "controlling-mode", config_.controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp",
                 FALSE, NULL);
    // force-relay is set only when this libnice build has that property; otherwise relay_only has
    // no effect here.
    if (config_.relay_only && g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "force-relay"))
      g_object_set(agent_, "force-relay", TRUE, NULL);
    // The addresses asked for by name, then the host addresses of the wanted families (loopback
    // only when nothing else exists).
    for (const auto& ip : config_.local_ips) {
      NiceAddress addr;
      if (!nice_address_set_from_string(&addr, ip.c_str()) || !nice_agent_add_local_address(agent_, &addr))
        return ice_error("endereço local recusado");
    }
    // Non-loopback addresses are tried first, and loopback ones only when that pass added none.
    // Neither pass runs when no family is wanted, which leaves only the addresses from local_ips.
    for (gboolean loopback : {gboolean{FALSE}, gboolean{TRUE}}) {
      if (!config_.ipv4 && !config_.ipv6) break;
      GList* ips = nice_interfaces_get_local_ips(loopback);
      int added = 0;
      for (GList* i = ips; i; i = i->next) {
        NiceAddress addr;
        const char* text = static_cast<const char*>(i->data);
        if (!nice_address_set_from_string(&addr, text)) continue;
        const bool v6 = nice_address_ip_version(&addr) == 6;
        if ((v6 && !config_.ipv6) || (!v6 && !config_.ipv4)) continue;
        if (v6 && std::strncmp(text, "fe80", 4) == 0) continue;  // link-local: not usable off-link
        // The match is on identical text, against local_ips exactly as configured.
        if (std::find(config_.local_ips.begin(), config_.local_ips.end(), text) != config_.local_ips.end())
          continue;  // already added
        if (nice_agent_add_local_address(agent_, &addr)) ++added;
      }
      g_list_free_full(ips, g_free);
      if (added) break;
    }
    // One stream with a single component; every later call addresses component 1 of this stream.
    stream_ = nice_agent_add_stream(agent_, 1);
    if (!stream_) return ice_error("nice_agent_add_stream");
    nice_agent_set_port_range(agent_, stream_, 1, 0, 0);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&NiceIceAgent::on_candidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&NiceIceAgent::on_gathering_done), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&NiceIceAgent::on_state), this);
    // Received datagrams arrive on ctx, that is on the network thread, through on_receive.
    nice_agent_attach_recv(agent_, stream_, 1, ctx, &NiceIceAgent::on_receive, this);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // Credentials are read once and cached here, so local_credentials needs no trip to the network
    // thread.
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) credentials_ = {ufrag, pwd};
    g_free(ufrag);
    g_free(pwd);
    return {};
  }

  std::pair<std::string, std::string> local_credentials() const override { return credentials_; }

  Status set_remote_credentials(const std::string& ufrag, const std::string& pwd) override {
    return on_network([&]() -> Status {
      if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
        return ice_error("credenciais remotas recusadas");
      return {};
    });
  }

  Status set_controlling(bool controlling) override {
    return on_network([&]() -> Status {
      g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, NULL);
      return {};
    });
  }

  Status set_servers(std::vector<IceServerAddress> servers) override {
    return on_network([&]() -> Status {
      // libnice pins each socket to its interface, so a server on a loopback address is reachable
      // only from a loopback socket: gather there too when a server lives there.
      for (const char* loopback : {"127.0.0.1", "::1"}) {
        bool wanted = false;
        for (const auto& s : servers)
          wanted |= (std::strchr(loopback, ':') ? s.ip == "::1" : s.ip.starts_with("127."));
        NiceAddress addr;
        if (wanted && nice_address_set_from_string(&addr, loopback))
          nice_agent_add_local_address(agent_, &addr);
      }
      bool stun_set = false;
      for (const auto& s : servers) {
        if (s.kind == IceServerKind::stun) {
          if (stun_set) continue;  // libnice takes one STUN server
          g_object_set(agent_, "stun-server", s.ip.c_str(), "stun-server-port", guint{s.port}, NULL);
          stun_set = true;
          // The URL of the STUN server actually used is kept to label server-reflexive candidates.
          stun_url_ = s.url;
          continue;
        }
        const NiceRelayType type = s.kind == IceServerKind::turn_udp   ? NICE_RELAY_TYPE_TURN_UDP
                                   : s.kind == IceServerKind::turn_tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                       : NICE_RELAY_TYPE_TURN_TLS;
        if (!nice_agent_set_relay_info(agent_, stream_, 1, s.ip.c_str(), s.port, s.username.c_str(),
                                       s.password.c_str(), type))
          return ice_error("servidor TURN recusado");
        // Every TURN server goes to libnice, but relayed candidates are labelled with the URL of
        // the first one.
        if (turn_url_.empty()) turn_url_ = s.url;
      }
      return {};
    });
  }

  Status gather() override {
    return on_network([&]() -> Status {
      if (!nice_agent_gather_candidates(agent_, stream_)) return ice_error("coleta de candidatos");
      return {};
    });
  }

  Status add_remote_candidate(const CandidateLine& c) override {
    // TCP candidates and candidates for another component are dropped with success, not with an
    // error.
    if (c.transport != "udp" || c.component != 1) return {};  // only UDP on one component
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (c.type) {
      case CandidateType::host:
        type = NICE_CANDIDATE_TYPE_HOST;
        break;
      case CandidateType::server_reflexive:
        type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
        break;
      case CandidateType::peer_reflexive:
        type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
        break;
      case CandidateType::relay:
        type = NICE_CANDIDATE_TYPE_RELAYED;
        break;
    }
    return on_network([&]() -> Status {
      NiceCandidate* nc = nice_candidate_new(type);
      nc->stream_id = stream_;
      nc->component_id = 1;
      nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
      nc->priority = c.priority;
      // g_strlcpy truncates a foundation longer than the field and always terminates it.
      g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
      if (!nice_address_set_from_string(&nc->addr, c.address.c_str())) {
        nice_candidate_free(nc);
        return ice_error("endereço do candidato");
      }
      nice_address_set_port(&nc->addr, c.port);
      GSList* list = g_slist_append(nullptr, nc);
      const int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
      g_slist_free(list);
      nice_candidate_free(nc);
      // A negative count is a refusal; zero candidates added still counts as success.
      if (added < 0) return ice_error("candidato remoto recusado");
      return {};
    });
  }

  void remote_gathering_done() override {
    (void)on_network([&]() -> Status {
      nice_agent_peer_candidate_gathering_done(agent_, stream_);
      return {};
    });
  }

  bool send(ByteView d) override {
    std::lock_guard lock(use_);
    if (closed_) return false;
    // True only when libnice took every byte; a short or negative count gives false.
    return nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()),
                           reinterpret_cast<const gchar*>(d.data())) == static_cast<gint>(d.size());
  }

  std::optional<SelectedPair> selected_pair() override {
    std::optional<SelectedPair> out;
    (void)on_network([&]() -> Status {
      NiceCandidate* local = nullptr;
      NiceCandidate* remote = nullptr;
      // Both candidates are needed. The local candidate's URL labels the pair, and the remote
      // one's is dropped.
      if (nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) && local && remote) {
        auto [l, url] = candidate_line(local);
        out = SelectedPair{std::move(l), candidate_line(remote).first, std::move(url)};
      }
      return {};
    });
    return out;
  }

  void close() override {
    {
      std::lock_guard lock(use_);  // a send in progress on another thread ends first
      // exchange makes the teardown run once, however many times close is called (the destructor
      // included); an agent that was never created needs no teardown.
      if (closed_.exchange(true) || !agent_) return;
    }
    NiceAgent* agent = agent_;
    const guint stream = stream_;
    auto* ctx = static_cast<GMainContext*>(thread_.context());
    thread_.run_and_wait([agent, stream, ctx, this] {
      // The handlers are disconnected and the receive callback detached before the unref, so
      // libnice cannot call into this object once the agent is released.
      g_signal_handlers_disconnect_by_data(agent, this);
      if (stream) {
        nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
        nice_agent_remove_stream(agent, stream);
      }
      g_object_unref(agent);
    });
  }

 private:
  // A libnice candidate in our form, with the server URL it came from.
  std::pair<CandidateLine, std::string> candidate_line(const NiceCandidate* c) const {
    CandidateLine line;
    line.foundation = c->foundation;
    line.component = static_cast<std::uint16_t>(c->component_id);
    line.transport = "udp";
    line.priority = c->priority;
    line.address = address_text(c->addr);
    line.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
    std::string url;
    // Only server-reflexive and relayed candidates get a URL: the STUN or the first TURN URL
    // recorded by set_servers, empty if none was.
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST:
        line.type = CandidateType::host;
        break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        line.type = CandidateType::server_reflexive;
        url = stun_url_;
        break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        line.type = CandidateType::peer_reflexive;
        break;
      case NICE_CANDIDATE_TYPE_RELAYED:
        line.type = CandidateType::relay;
        url = turn_url_;
        break;
    }
    // Host candidates carry no related address; every other type reports its base address and
    // port.
    if (line.type != CandidateType::host) {
      line.related_address = address_text(c->base_addr);
      line.related_port = static_cast<std::uint16_t>(nice_address_get_port(&c->base_addr));
    }
    return {std::move(line), std::move(url)};
  }

  static void on_candidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    auto* self = static_cast<NiceIceAgent*>(data);
    // Non-UDP candidates are not reported, just as add_remote_candidate takes only UDP.
    if (self->closed_ || !self->callbacks_.candidate || c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    auto [line, url] = self->candidate_line(c);
    self->callbacks_.candidate(std::move(line), std::move(url));
  }

  static void on_gathering_done(NiceAgent*, guint, gpointer data) {
    auto* self = static_cast<NiceIceAgent*>(data);
    if (!self->closed_ && self->callbacks_.gathering_done) self->callbacks_.gathering_done();
  }

  static void on_state(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<NiceIceAgent*>(data);
    if (self->closed_ || !self->callbacks_.state) return;
    // libnice's connected and ready both map to connected; states not listed are not reported.
    switch (state) {
      case NICE_COMPONENT_STATE_GATHERING:
        self->callbacks_.state(State::gathering);
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        self->callbacks_.state(State::checking);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        self->callbacks_.state(State::connected);
        break;
      case NICE_COMPONENT_STATE_FAILED:
        self->callbacks_.state(State::failed);
        break;
      case NICE_COMPONENT_STATE_DISCONNECTED:
        self->callbacks_.state(State::disconnected);
        break;
      default:
        break;
    }
  }

  static void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<NiceIceAgent*>(data);
    if (self->closed_ || !self->callbacks_.datagram) return;
    // The view is built over libnice's buffer, without a copy.
    self->callbacks_.datagram(ByteView(reinterpret_cast<const std::uint8_t*>(buf), len));
  }

  NetworkThread& thread_;
  IceAgentConfig config_;
  Callbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::string stun_url_, turn_url_;
  // Every call into the agent but send runs on the network thread, so that libnice's signals (and
  // with them the callbacks) fire there too. send runs on the caller's thread under use_, which
  // close takes to set closed_: the agent is freed on the network thread after that, so never
  // under a send. The callbacks run on the network thread and only read closed_.
  template <class F>
  Status on_network(F&& f) {
    Status out;
    // closed_ is checked on the network thread itself, so a call queued before close ran fails
    // with an error instead of reaching the released agent.
    thread_.run_and_wait([&] { out = closed_ ? ice_error("agente encerrado") : f(); });
    return out;
  }

  std::pair<std::string, std::string> credentials_;
  std::mutex use_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<IceAgent>> create_nice_agent(NetworkThread& thread, IceAgentConfig config,
                                                    IceAgent::Callbacks callbacks) {
  auto agent = std::make_unique<NiceIceAgent>(thread, std::move(config), std::move(callbacks));
  Status started;
  // init runs on the network thread, so the agent and its signal connections belong to that
  // thread's context.
  thread.run_and_wait([&] { started = agent->init(); });
  // If init failed, the agent is destroyed on return, and its destructor's close releases whatever
  // libnice agent init had already made.
  KILU_TRY(started);
  return std::unique_ptr<IceAgent>(std::move(agent));
}

}  // namespace kilu::rtc
