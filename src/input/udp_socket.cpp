/*
 * Wraps Linux IPv4 UDP sockets and an eventfd stop signal for receive threads. bound() resolves
 * the address, creates a close-on-exec datagram socket with SO_REUSEADDR and binds it. Any failure
 * there throws SocketError carrying the errno text. wait_readable polls the socket and the stop
 * eventfd together, so raising the signal wakes a blocked receiver at once.
 */
#include "input/udp_socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace hk::input {

namespace {

[[noreturn]] void fail(int err) {
    throw SocketError(errno_text(err));
}

in_addr resolve(const std::string& address) {
    in_addr a{};
    // A dotted IPv4 literal is used as is; any other text is looked up by name, and the first IPv4
    // result is taken.
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) throw SocketError(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
    a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return a;
}

}  // namespace

std::string errno_text(int err) {
    return fmt::format("[Errno {}] {}", err, std::strerror(err));
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket UdpSocket::bound(const std::string& address, long long port) {
    // Checked before the cast to uint16_t, which would otherwise wrap 65536 to 0.
    if (port < 0 || port > 65535) throw SocketError("bind(): port must be 0-65535.");
    in_addr addr = resolve(address);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    UdpSocket s(fd);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) fail(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) fail(errno);
    return s;
}

void UdpSocket::join_multicast(const std::string& group, const std::string& interface_address) {
    ip_mreq req{};
    if (inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr) != 1) {
        throw SocketError(fmt::format("invalid multicast group address: '{}'", group));
    }
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (interface_address != "0.0.0.0") req.imr_interface = resolve(interface_address);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0) fail(errno);
}

long UdpSocket::receive(void* buffer, unsigned long capacity, bool wait) {
    // Returns recv's result unchanged: bytes received, or -1 with errno set, which is EAGAIN when
    // wait is false and nothing is queued.
    return ::recv(fd_, buffer, capacity, wait ? 0 : MSG_DONTWAIT);
}

double UdpSocket::last_arrival() const {
    timeval tv{};
    // SIOCGSTAMP gives the kernel's arrival time of the last packet received; -1 stands for an
    // unavailable time.
    if (::ioctl(fd_, SIOCGSTAMP, &tv) < 0) return -1;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close, or the move assignment's close, leave the descriptor
    // alone.
    fd_ = -1;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) fail(errno);
}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which keeps it readable until reset() reads the counter back
    // to zero.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void StopSignal::reset() {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

WaitResult wait_readable(int fd, const StopSignal& stop, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    // An interrupted poll counts as a timeout, so the caller just waits again.
    if (rc < 0) return errno == EINTR ? WaitResult::Timeout : WaitResult::Failed;
    // Stop is tested before data, so a pending stop wins even when a datagram is waiting.
    if (fds[1].revents & POLLIN) return WaitResult::Stopped;
    if (rc == 0) return WaitResult::Timeout;
    // An error on the socket shows in the receive that follows.
    return WaitResult::Readable;
}

}  // namespace hk::input
