/*
 * Receives RTP audio on up to two UDP ports, console and radio, each with its own socket and
 * receive thread. The decoded mu-law samples go to NetworkAudioSource's broadcast. While a port
 * with a lower priority number is active, datagrams on the other port are dropped. A port turns
 * active on any datagram it keeps and inactive after kPortIdleSeconds without one. start() and
 * stop() are serialised by lifecycle_mutex_, and each thread runs receive_round() with its own
 * ReceivePacer.
 */
#include "input/rtp_audio_source.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"
#include "input/mulaw.h"
#include "input/rtp_packet.h"
#include "util/text.h"

namespace hk::input {

namespace {

// RTP payload type 0 is PCMU (G.711 mu-law), the only type decoded here.
constexpr int kPcmuPayloadType = 0;

}  // namespace

RTPAudioSource::RTPAudioSource(app::Clock& clock, BlockWaiter& waiter, long long console_port,
                               long long radio_port, std::string bind_address,
                               const std::optional<std::string>& multicast_group,
                               double buffer_duration)
    : NetworkAudioSource(clock, waiter, RTP_SAMPLE_RATE, buffer_duration),
      console_port_(console_port),
      radio_port_(radio_port),
      bind_address_(bind_address.empty() ? "0.0.0.0" : std::move(bind_address)),
      multicast_group_([&]() -> std::optional<std::string> {
          // A group given as only whitespace counts as no group.
          if (!multicast_group) return std::nullopt;
          std::string g = util::trim(*multicast_group);
          return g.empty() ? std::nullopt : std::optional<std::string>(g);
      }()) {
    // ports_ is filled only here. Each PortState sits behind a unique_ptr, so the references held
    // by receive threads stay valid.
    for (const auto& c : configured_ports()) {
        auto state = std::make_unique<PortState>();
        state->port = c.port;
        state->priority = c.priority;
        ports_.push_back(std::move(state));
    }
}

RTPAudioSource::~RTPAudioSource() {
    if (running_) stop();
}

std::vector<RTPAudioSource::PortConfig> RTPAudioSource::configured_ports() const {
    std::vector<PortConfig> ports;
    // Port 0 means not configured. For example, console 5004 and radio 5004 give one listener with
    // priority 0.
    if (console_port_ != 0) ports.push_back({console_port_, 0});
    // The same port twice is one listener, with the console's precedence.
    if (radio_port_ != 0 && radio_port_ != console_port_) ports.push_back({radio_port_, 1});
    return ports;
}

RTPAudioSource::PortState* RTPAudioSource::find(long long port) const {
    for (const auto& s : ports_) {
        if (s->port == port) return s.get();
    }
    return nullptr;
}

bool RTPAudioSource::port_active(long long port) const {
    const PortState* s = find(port);
    return s && s->active.load();
}

void RTPAudioSource::start() {
    std::unique_lock lock(lifecycle_mutex_);
    if (running_) {
        LOG_WARNING("RTP Audio Source already running");
        return;
    }
    // The list is empty only when both ports are 0.
    if (ports_.empty())
        throw std::runtime_error("At least one RTP port (console or radio) must be configured");
    // The signal is reset before any thread starts, so a previous stop() does not end the new
    // loops at once.
    stop_signal_.reset();
    running_ = true;
    try {
        for (auto& state : ports_) {
            // Linux delivers a group's datagrams only to sockets bound to the
            // wildcard or to the group itself, never to one bound to an
            // interface address: with a specific bind address the socket is
            // bound to the group and joined on that interface.
            std::string bind_to = bind_address_;
            if (multicast_group_ && bind_address_ != "0.0.0.0") bind_to = *multicast_group_;
            state->socket = UdpSocket::bound(bind_to, state->port);
            if (multicast_group_) {
                state->socket.join_multicast(*multicast_group_, bind_address_);
                LOG_INFO("Joined multicast group {} for RTP port {}", *multicast_group_,
                         state->port);
            }
            // This clears what a previous run left, so a port does not count as active before its
            // first datagram.
            state->active = false;
            state->last_packet_time = 0;
            PortState* s = state.get();
            state->thread = std::thread([this, s] { receive_loop(*s); });
            LOG_INFO("RTP listener started on {}:{} (priority {})", bind_address_, state->port,
                     state->priority);
        }
    } catch (...) {
        // stop() takes the same mutex, so the lock is released first. stop() then joins the
        // threads already started and goes over every port, including ones this loop never
        // reached.
        lock.unlock();
        stop();
        throw;
    }
}

void RTPAudioSource::stop() {
    std::scoped_lock lock(lifecycle_mutex_);
    running_ = false;
    stop_signal_.raise();
    for (auto& state : ports_) {
        // The join is skipped when stop() runs on a receive thread, because joining one's own
        // thread throws.
        if (state->thread.joinable() && state->thread.get_id() != std::this_thread::get_id()) {
            state->thread.join();
        }
        // Each socket is closed only after its thread has been joined.
        state->socket.close();
        state->active = false;
        state->last_packet_time = 0;
    }
    LOG_INFO("RTP Audio Source stopped");
}

bool RTPAudioSource::should_process_packet(const PortState& state) const {
    for (const auto& other : ports_) {
        // The lower number wins and equal priorities never block each other. An active console (0)
        // drops radio (1) datagrams, but an active radio never blocks the console.
        if (other.get() != &state && other->active.load() && other->priority < state.priority)
            return false;
    }
    return true;
}

void RTPAudioSource::on_port_timeout(long long port, double& last_flush) {
    PortState* s = find(port);
    if (!s) return;
    double last = s->last_packet_time.load();
    // A last value of 0 means no datagram since start. The flush check runs on every timeout,
    // whether or not the port went idle.
    if (last > 0 && clock_.now() - last > kPortIdleSeconds) s->active = false;
    flush_after_silence(last_flush);
}

std::optional<double> RTPAudioSource::port_idle_due(long long port, double last_flush) const {
    // The result is the earlier of the base class's flush deadline and, for an active port,
    // last_packet_time + kPortIdleSeconds. An inactive port adds no idle deadline.
    std::optional<double> due = idle_due(last_flush);
    const PortState* s = find(port);
    if (s && s->active.load()) {
        const double idle = s->last_packet_time.load() + kPortIdleSeconds;
        due = due ? std::min(*due, idle) : idle;
    }
    return due;
}

void RTPAudioSource::handle_datagram(long long port, const uint8_t* data, std::size_t size) {
    PortState* s = find(port);
    if (!s) return;
    if (!should_process_packet(*s)) {
        LOG_DEBUG("Dropping RTP packet on port {} due to port prioritization", port);
        return;
    }
    // The port is marked active before parsing, so even a non-PCMU or malformed datagram keeps its
    // precedence.
    s->active = true;
    s->last_packet_time = clock_.now();
    if (process_rtp_packet(*s, data, size)) count_received();
}

bool RTPAudioSource::process_rtp_packet(const PortState& state, const uint8_t* data,
                                        std::size_t size) {
    try {
        RtpPacket packet = parse_rtp_packet(data, size);
        // Other payload types return false without counting as dropped. Only exceptions count as
        // dropped.
        if (packet.payload_type != kPcmuPayloadType) return false;
        LOG_DEBUG("Processing RTP type 0 audio packet from port {}", state.port);
        std::vector<int16_t> samples = decode_mulaw(packet.payload, packet.payload_size);
        // An empty payload decodes to no samples, and nothing is broadcast or counted.
        if (samples.empty()) return false;
        broadcast_audio(std::move(samples));
        return true;
    } catch (const std::exception& e) {
        report_bad_datagram(fmt::format("Error processing RTP packet: {}", e.what()));
        count_dropped();
        return false;
    }
}

void RTPAudioSource::receive_loop(PortState& state) {
    // Thread names are limited to 15 characters, so the name is cut to that length.
    pthread_setname_np(pthread_self(), fmt::format("HKW-RTP-{}", state.port).substr(0, 15).c_str());
    LOG_INFO("RTP receive loop started for port {}", state.port);
    double last_flush = 0;
    std::vector<uint8_t> buffer(kMaxDatagram);
    // Each thread paces itself by its own port's traffic.
    ReceivePacer pacer(sample_rate(), max_receive_pause());
    const auto handle = [this, &state](const uint8_t* data, std::size_t size) {
        handle_datagram(state.port, data, size);
    };
    const auto due = [this, &state, &last_flush] { return port_idle_due(state.port, last_flush); };
    const auto on_timeout = [this, &state, &last_flush] {
        on_port_timeout(state.port, last_flush);
    };
    // running_ is checked before every round, and a false return from receive_round() also ends
    // the loop.
    while (running_) {
        try {
            if (!receive_round(state.socket, stop_signal_, pacer, buffer, due, handle, on_timeout))
                break;
        } catch (const std::exception& e) {
            LOG_ERROR("Error in RTP receive loop for port {}: {}", state.port, e.what());
            // The 1 ms pause keeps a repeating error from spinning the thread.
            clock_.sleep(0.001);
        }
    }
    LOG_INFO("RTP receive loop ended for port {}", state.port);
}

}  // namespace hk::input
