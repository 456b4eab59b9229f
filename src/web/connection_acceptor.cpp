#include "web/connection_acceptor.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>

#include "app/log.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

namespace hk::web {

namespace {

// After a failure that leaves the listening socket readable (no descriptors
// left, say), the next try waits this long instead of spinning.
constexpr int kBackoffMs = 50;

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(Poco::Net::ServerSocket socket,
                                       Poco::Net::TCPServerConnectionFactory::Ptr factory,
                                       Poco::ThreadPool& pool,
                                       Poco::Net::TCPServerParams::Ptr params)
    : socket_(std::move(socket)),
      dispatcher_(new Poco::Net::TCPServerDispatcher(std::move(factory), pool, std::move(params))) {
    // poll() may report a connection that is gone by the accept; the accept
    // must then return instead of waiting for the next one.
    socket_.setBlocking(false);
}

ConnectionAcceptor::~ConnectionAcceptor() {
    stop();
}

void ConnectionAcceptor::start() {
    thread_ = std::thread([this] { run(); });
}

void ConnectionAcceptor::stop() {
    stop_.raise();
    if (thread_.joinable()) thread_.join();
    dispatcher_->stop();
}

void ConnectionAcceptor::run() {
    pthread_setname_np(pthread_self(), "HKW-Web-Accept");
    const int listening = socket_.impl()->sockfd();
    while (true) {
        const input::WaitResult r = input::wait_readable(listening, stop_, -1);
        if (r == input::WaitResult::Stopped) return;
        if (r == input::WaitResult::Timeout) continue;  // a signal interrupted the wait
        if (r == input::WaitResult::Failed) {
            if (input::wait_readable(-1, stop_, kBackoffMs) == input::WaitResult::Stopped) return;
            continue;
        }
        // Close-on-exec: the commands and encoders the program starts must not
        // hold a client's connection open.
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
                continue;
            LOG_DEBUG("Web interface could not accept a connection: {}", input::errno_text(err));
            if (input::wait_readable(-1, stop_, kBackoffMs) == input::WaitResult::Stopped) return;
            continue;
        }
        try {
            Poco::Net::StreamSocket connection(new Poco::Net::StreamSocketImpl(fd));
            connection.setNoDelay(true);
            dispatcher_->enqueue(connection);
        } catch (const Poco::Exception& e) {
            LOG_DEBUG("Web interface dropped a connection: {}", e.displayText());
        }
    }
}

}  // namespace hk::web
