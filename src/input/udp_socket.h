#pragma once

// IPv4 UDP sockets for the network sources, and the stop signal that wakes a
// receive thread at once.

#include <stdexcept>
#include <string>

namespace hk::input {

// A socket failure; what() reads "[Errno {n}] {text}".
class SocketError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string errno_text(int err);

class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket with address reuse on, bound to (address, port). The address
    // may be a dotted quad or a host name. Throws SocketError.
    static UdpSocket bound(const std::string& address, long long port);

    // Membership of `group` with `interface_address` as the local interface
    // ("0.0.0.0": any). Throws SocketError.
    void join_multicast(const std::string& group, const std::string& interface_address);

    // At most `capacity` bytes of the next datagram (a longer one is cut);
    // -1 with errno set on failure (EAGAIN: none queued, without `wait`).
    long receive(void* buffer, unsigned long capacity, bool wait = true);

    // When the datagram received last arrived, in seconds since the epoch
    // (the kernel's time stamp); -1 when unknown.
    double last_arrival() const;

    int fd() const { return fd_; }
    void close();

  private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Set by stop(), seen at once by every thread waiting in wait_readable().
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    void reset();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

enum class WaitResult { Readable, Timeout, Stopped, Failed };

// Waits until `fd` has a datagram, `stop` is raised or the timeout passes.
// With `fd` -1, waits for `stop` or the timeout only.
WaitResult wait_readable(int fd, const StopSignal& stop, int timeout_ms);

}  // namespace hk::input
