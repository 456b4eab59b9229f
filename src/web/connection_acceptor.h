#pragma once

// Accepts the web interface's connections on a thread of its own and hands
// each to Poco's dispatcher, which runs it on the server's thread pool. The
// thread sleeps in poll() without a timeout: only a connection or stop()
// wakes it, so an idle server costs nothing.

#include <memory>
#include <thread>

#include "input/udp_socket.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

namespace hk::web {

class ConnectionAcceptor {
  public:
    // `socket` is bound and listening; `params` bound the dispatcher's threads
    // and its queue of connections waiting for one.
    ConnectionAcceptor(Poco::Net::ServerSocket socket,
                       Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool,
                       Poco::Net::TCPServerParams::Ptr params);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    void start();
    // Stops accepting and drops the connections still waiting for a thread;
    // connections being served run on. Idempotent.
    void stop();

  private:
    struct Release {
        void operator()(Poco::Net::TCPServerDispatcher* d) const { d->release(); }
    };

    void run();

    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::TCPServerDispatcher, Release> dispatcher_;
    input::StopSignal stop_;
    std::thread thread_;
};

}  // namespace hk::web
