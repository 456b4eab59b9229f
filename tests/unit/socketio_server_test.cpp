// The Socket.IO server against the official clients (node socket.io-client 4,
// python3-socketio) and against clients that misbehave.

#include "web/socketio_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "fakes/child_process.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"
#include "web/web_server.h"

namespace hk::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects every log line, each followed by a newline, into one string under a mutex, so tests can
// count messages written from the server's own threads.
class CaptureSink : public app::LogSink {
public:
    void write(std::string_view line) override {
        std::scoped_lock lock(mutex);
        text += line;
        text += '\n';
    }
    // Counts occurrences of what, overlapping ones included because the search resumes at p + 1:
    // "aa" in "aaa" gives 2. It takes the same lock as write, so it never reads a half-appended
    // line.
    size_t count(std::string_view what) {
        std::scoped_lock lock(mutex);
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::mutex mutex;
    std::string text;
};

// The members are destroyed in reverse order, so the server goes before the log sink, the GUI
// directory and the runtime it was built from. TearDown also resets the server explicitly before
// the sinks are cleared.
class SocketIoTest : public ::testing::Test {
protected:
    // Port 0 lets the operating system pick a free port, which url() reads back through port().
    // The capture sink is installed only after start, so anything logged while starting is not
    // counted.
    void start(SocketIoOptions options, WebLimits limits = {}) {
        server = std::make_unique<WebServer>(rt, gui.path(), options, limits);
        server->start("127.0.0.1", 0);
        app::program_log().set_sinks({log});
    }
    // The server is destroyed before the sinks are cleared, so "Client disconnected" lines logged
    // during shutdown still reach the sink.
    void TearDown() override {
        server.reset();
        app::program_log().set_sinks({});
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

    // Polls every 10 ms against the real steady clock, not the fake one, because the server's
    // sessions run on real time. The check after the loop lets a condition that became true right
    // at the deadline still pass.
    template <typename F>
    bool wait_until(F condition, std::chrono::milliseconds timeout = 20s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    // Event i carries frequency and audio_level both equal to i, so a receiver can check both
    // order and completeness. With padding 10000, each event also carries a 10000-character "pad"
    // string, making it about 10 KB.
    void emit_numbered(int first, int count, size_t padding = 0) {
        std::string pad(padding, 'x');
        for (int i = first; i < first + count; ++i) {
            json data = {{"frequency", i}, {"audio_level", i}};
            if (padding) data["pad"] = pad;
            server->socketio().emit("audio_data", data.dump());
        }
    }

    // A raw WebSocket client that sends the namespace connect and then never
    // reads or answers again.
    std::unique_ptr<Poco::Net::WebSocket> silent_client(Poco::Net::HTTPClientSession& session) {
        // Opens the WebSocket transport directly, with no polling handshake first. "40" is the
        // Socket.IO connect packet for the default namespace. The 4096-byte receive buffer makes
        // anything the server sends back up quickly once the client stops reading.
        Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/socket.io/?EIO=4&transport=websocket",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse resp;
        auto ws = std::make_unique<Poco::Net::WebSocket>(session, req, resp);
        ws->setReceiveBufferSize(4096);
        ws->sendFrame("40", 2);
        return ws;
    }

    test::FakeClock clock;
    app::TaskPool pool{2};
    app::Runtime rt{clock, pool};
    test::TempDir gui;
    std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
    std::unique_ptr<WebServer> server;
};

// Each case runs one official client in one mode, with the transport it must report once
// connected. "upgrade" starts on polling and must end on websocket.
TEST_F(SocketIoTest, OfficialClientsReceiveEveryEventInOrderOnEachTransport) {
    // A 100 ms ping interval with a 400 ms timeout puts several ping rounds into every case, so a
    // server that mishandles pongs fails here.
    start({.ping_interval_ms = 100, .ping_timeout_ms = 400});
    std::string root = test::source_root();
    struct Case {
        std::vector<std::string> command;
        std::string mode;
        std::string transport;  // after connecting
    } cases[] = {
        {{"node", root + "/tests/clients/sio_client.js"}, "websocket", "websocket"},
        {{"node", root + "/tests/clients/sio_client.js"}, "polling", "polling"},
        {{"node", root + "/tests/clients/sio_client.js"}, "upgrade", "websocket"},
        {{"/usr/bin/python3", root + "/tests/clients/sio_client.py"}, "websocket", "websocket"},
        {{"/usr/bin/python3", root + "/tests/clients/sio_client.py"}, "polling", "polling"},
        {{"/usr/bin/python3", root + "/tests/clients/sio_client.py"}, "upgrade", "websocket"},
    };
    constexpr int kEvents = 25;
    int connects = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.mode);
        auto argv = c.command;
        // The client gets the server URL, its mode, how many events to collect, and a final
        // argument of "3".
        argv.insert(argv.end(), {url(), c.mode, std::to_string(kEvents), "3"});
        test::ChildProcess client(argv);
        // Node reports ready only after three server pings, so a session that
        // mishandled pongs would have been closed before.
        auto ready = client.read_line();
        ASSERT_TRUE(ready) << "client never connected";
        EXPECT_EQ(json::parse(*ready), json({{"ready", c.transport}}));
        ++connects;
        // Emitting only after the server counts the namespace connection matters: an event sent
        // earlier would reach no one and the client would wait forever.
        ASSERT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 1; }));

        emit_numbered(0, kEvents);
        auto result = client.read_line();
        ASSERT_TRUE(result);
        json got = json::parse(*result);
        ASSERT_TRUE(got.contains("events")) << *result;
        ASSERT_EQ(got["events"].size(), static_cast<size_t>(kEvents));
        // Position i must hold the event with value i, which checks order as well as count.
        for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got["events"][i], json({{"frequency", i}, {"audio_level", i}}));
        EXPECT_EQ(got["transport"], c.transport);
        EXPECT_EQ(client.wait(), 0);
        // Waiting until every session is gone keeps the next case's connected_clients() == 1 check
        // about the new client only.
        ASSERT_TRUE(wait_until([&] { return server->socketio().open_sessions() == 0; }));
    }
    EXPECT_EQ(server->socketio().connected_clients(), 0u);
    // connects counts only cases that reached "ready", so each such client must have logged
    // exactly one connect and one disconnect.
    EXPECT_EQ(log->count("Client connected"), static_cast<size_t>(connects));
    EXPECT_EQ(log->count("Client disconnected"), static_cast<size_t>(connects));
}

TEST_F(SocketIoTest, AClientThatStopsReadingHoldsUpNeitherEmitterNorOthers) {
    // Both ping values are 60 s, so ping time-outs cannot end the stuck session within the test.
    // Only overflowing its 200-packet queue can.
    start({.ping_interval_ms = 60000, .ping_timeout_ms = 60000, .max_queued_packets = 200});
    Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
    auto stuck = silent_client(session);
    ASSERT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 1; }));

    // 3000 events of about 10 KB each.
    constexpr int kEvents = 3000;  // about 30 MB: far beyond what the socket buffers hold
    test::ChildProcess client({"node", test::source_root() + "/tests/clients/sio_client.js", url(), "websocket",
                               std::to_string(kEvents)});
    // The node client prints its ready line once connected.
    ASSERT_TRUE(client.read_line());
    ASSERT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 2; }));

    // Every emit returns although one client takes nothing; the reader gets all.
    emit_numbered(0, kEvents, 10000);
    // 60 s allows for the large transfer; the default read time-out may be shorter.
    auto result = client.read_line(60s);
    ASSERT_TRUE(result);
    json got = json::parse(*result);
    ASSERT_EQ(got["events"].size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(got["events"][kEvents - 1]["frequency"], kEvents - 1);
    EXPECT_EQ(client.wait(), 0);
    // The stuck client overflowed its queue and was let go.
    EXPECT_TRUE(wait_until([&] { return server->socketio().open_sessions() == 0; }));
}

TEST_F(SocketIoTest, AClientThatStopsAnsweringPingsIsClosed) {
    // With a 50 ms interval and a 100 ms timeout, a client that never sends a pong must be closed
    // within roughly 150 ms of its first ping.
    start({.ping_interval_ms = 50, .ping_timeout_ms = 100});
    Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
    auto silent = silent_client(session);
    // Waiting for the connect log first means the disconnect count below is read only after a
    // connect was recorded.
    ASSERT_TRUE(wait_until([&] { return log->count("Client connected") == 1; }));
    EXPECT_TRUE(wait_until([&] { return server->socketio().open_sessions() == 0; }));
    EXPECT_EQ(log->count("Client disconnected"), 1u);
}

TEST_F(SocketIoTest, PollingRequestsFollowTheProtocol) {
    start({});
    // Each call opens a new HTTP session, so every request uses its own connection. OPTIONS gets a
    // preflight header. The whole response is returned as status and body, and copied into out
    // when header checks need it.
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "",
                    Poco::Net::HTTPResponse* out = nullptr) {
        Poco::Net::HTTPClientSession s("127.0.0.1", server->port());
        Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        req.setContentLength(static_cast<std::streamsize>(body.size()));
        if (method == "OPTIONS") req.set("Access-Control-Request-Headers", "content-type");
        s.sendRequest(req) << body;
        Poco::Net::HTTPResponse resp;
        std::string text(std::istreambuf_iterator<char>(s.receiveResponse(resp)), {});
        if (out) *out = resp;
        return std::make_pair(static_cast<int>(resp.getStatus()), text);
    };

    Poco::Net::HTTPResponse head;
    // A GET without sid opens a session; the body is '0' followed by the handshake JSON.
    auto [status, open] = call("GET", "/socket.io/?EIO=4&transport=polling", "", &head);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(head.get("Access-Control-Allow-Origin"), "*");
    ASSERT_EQ(open[0], '0');
    json handshake = json::parse(open.substr(1));
    EXPECT_EQ(handshake["upgrades"], json({"websocket"}));
    // These are the values used when the options leave the ping settings unset.
    EXPECT_EQ(handshake["pingInterval"], 25000);
    EXPECT_EQ(handshake["pingTimeout"], 20000);
    std::string sid = handshake["sid"];
    std::string base = "/socket.io/?EIO=4&transport=polling&sid=" + sid;

    // The default namespace connects; another is refused. Packets come back
    // together, separated by the record separator.
    EXPECT_EQ(call("POST", base, "40/admin,\x1e" "40").second, "ok");
    auto [poll_status, payload] = call("GET", base);
    EXPECT_EQ(poll_status, 200);
    auto sep = payload.find('\x1e');
    ASSERT_NE(sep, std::string::npos) << payload;
    // /admin gets a connect-error packet, "44" plus the namespace. The default namespace gets "40"
    // and its sid, of which only the first 9 characters are compared because the sid varies.
    EXPECT_EQ(payload.substr(0, sep), R"(44/admin,{"message":"Invalid namespace"})");
    EXPECT_EQ(payload.substr(sep + 1, 9), R"(40{"sid":)");
    server->socketio().emit("status_line", R"({"message":"Page received"})");
    // An emitted event waits in the session's queue and comes back on the next GET as "42"
    // followed by a [name, data] array.
    EXPECT_EQ(call("GET", base).second, R"(42["status_line",{"message":"Page received"}])");

    // Each refused request must give its status and an error code in the body: EIO=3 gives 5, an
    // unknown transport 0, an unknown sid 1, and a POST without sid 2. An empty body_part, as in
    // the OPTIONS case, always matches because find("") returns 0.
    struct Case {
        std::string method, path;
        int status;
        std::string body_part;
    } cases[] = {
        {"GET", "/socket.io/?EIO=3&transport=polling", 400, R"("code":5)"},
        {"GET", "/socket.io/?EIO=4&transport=carrier-pigeon", 400, R"("code":0)"},
        {"GET", "/socket.io/?EIO=4&transport=polling&sid=nope", 400, R"("code":1)"},
        {"POST", "/socket.io/?EIO=4&transport=polling", 400, R"("code":2)"},
        {"OPTIONS", "/socket.io/?EIO=4&transport=polling", 204, ""},
    };
    for (const auto& c : cases) {
        auto [s, text] = call(c.method, c.path, "", &head);
        EXPECT_EQ(s, c.status) << c.method << " " << c.path;
        EXPECT_NE(text.find(c.body_part), std::string::npos) << text;
        // The CORS header must also be present on errors and on the 204 preflight.
        EXPECT_EQ(head.get("Access-Control-Allow-Origin", ""), "*");
    }

    // Posting "1" is the client's close packet. The session count is checked straight after the
    // reply with no wait, so the session must already be gone when "ok" is sent.
    EXPECT_EQ(call("POST", base, "1").second, "ok");  // the client closes
    EXPECT_EQ(server->socketio().open_sessions(), 0u);
}

// A raw connection to the server, for clients that misbehave below HTTP.
struct RawClient {
    // The 20 s receive time-out makes read_all end with an exception rather than hang if the
    // server never closes.
    explicit RawClient(std::uint16_t port) : socket(Poco::Net::SocketAddress("127.0.0.1", port)) {
        socket.setReceiveTimeout(Poco::Timespan(20, 0));
    }
    void send(const std::string& text) {
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
    }
    // Everything until the server closes the connection.
    std::string read_all() {
        // The loop ends when receiveBytes returns 0 because the peer closed. A time-out or reset
        // ends it through the empty catch, and whatever arrived before is still returned.
        std::string out;
        char buf[4096];
        int n;
        try {
            while ((n = socket.receiveBytes(buf, sizeof buf)) > 0)
                out.append(buf, static_cast<size_t>(n));
        } catch (const Poco::Exception&) {
        }
        return out;
    }
    Poco::Net::StreamSocket socket;
};

TEST_F(SocketIoTest, AFragmentedMessageBeyondTheLimitClosesOnlyItsSession) {
    // Both connections come from silent clients, so neither reads; only the hostile one sends
    // anything after connecting.
    start({.max_payload = 100000});
    Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
    auto hostile = silent_client(session);
    ASSERT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 1; }));
    Poco::Net::HTTPClientSession other_session("127.0.0.1", server->port());
    auto other = silent_client(other_session);
    ASSERT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 2; }));

    // Each frame is within the limit; together they are not.
    std::string piece(64 * 1024, 'x');
    // The frames are sent with FRAME_OP_TEXT and FRAME_OP_CONT alone, without the FIN flag, so the
    // message never completes. Frames 1 and 2 already total 131072 bytes, past the 100000 limit,
    // and the server must act on that running total.
    bool closed = false;
    try {
        hostile->sendFrame(piece.data(), static_cast<int>(piece.size()),
                           Poco::Net::WebSocket::FRAME_OP_TEXT);
        for (int i = 0; i < 16; ++i) {
            hostile->sendFrame(piece.data(), static_cast<int>(piece.size()),
                               Poco::Net::WebSocket::FRAME_OP_CONT);
        }
    } catch (const Poco::Exception&) {
        closed = true;  // the server closed while we were still sending
    }
    // One client left means only the hostile session was closed.
    EXPECT_TRUE(wait_until([&] { return server->socketio().connected_clients() == 1; }));
    // If every send went through, the socket is read until a close frame. A failed read counts as
    // op 0, the same as an ended connection. At most 10 frames are read, so queued pings or events
    // cannot loop forever.
    if (!closed) {
        // Whatever was queued for it comes first, then the close.
        int op = -1;
        for (int i = 0; i < 10 && op != Poco::Net::WebSocket::FRAME_OP_CLOSE && op != 0; ++i) {
            Poco::Buffer<char> frame(0);
            int flags = 0;
            try {
                hostile->receiveFrame(frame, flags);
            } catch (const Poco::Exception&) {
                flags = 0;
            }
            op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        }
        EXPECT_TRUE(op == Poco::Net::WebSocket::FRAME_OP_CLOSE || op == 0) << op;
    }
    // The message must appear once, not once per continuation frame.
    EXPECT_EQ(log->count("Closing a Socket.IO client whose message exceeds 100000 bytes"), 1u);
    // The other client still gets events.
    server->socketio().emit("status_line", R"({"message":"still here"})");
    Poco::Buffer<char> frame(0);
    int flags = 0;
    std::string text;
    // Frames other than the event, such as pings, are skipped. The buffer is emptied before each
    // frame so text holds only the latest one, and ASSERT_GT stops the loop if the connection
    // ends.
    while (text.find("still here") == std::string::npos) {
        frame.resize(0);
        int n = other->receiveFrame(frame, flags);
        ASSERT_GT(n, 0);
        text.assign(frame.begin(), static_cast<size_t>(n));
    }
}

TEST_F(SocketIoTest, SessionsFromOneClientAreCapped) {
    start({.max_sessions = 10, .max_sessions_per_client = 2});
    auto handshake = [&] {
        Poco::Net::HTTPClientSession s("127.0.0.1", server->port());
        Poco::Net::HTTPRequest req("GET", "/socket.io/?EIO=4&transport=polling",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
        s.sendRequest(req);
        Poco::Net::HTTPResponse resp;
        std::string text(std::istreambuf_iterator<char>(s.receiveResponse(resp)), {});
        return std::make_pair(static_cast<int>(resp.getStatus()), text);
    };
    auto first = handshake();
    ASSERT_EQ(first.first, 200);
    EXPECT_EQ(handshake().first, 200);
    // The third polling handshake and the WebSocket upgrade are both refused. For the upgrade,
    // Poco's WebSocket constructor throws when the server does not switch protocols.
    EXPECT_EQ(handshake().first, 503);
    Poco::Net::HTTPClientSession ws_session("127.0.0.1", server->port());
    EXPECT_THROW(silent_client(ws_session), Poco::Exception);
    // The two refused attempts must leave no session behind.
    EXPECT_EQ(server->socketio().open_sessions(), 2u);

    // A session that ends makes room again.
    std::string sid = json::parse(first.second.substr(1))["sid"];
    Poco::Net::HTTPClientSession s("127.0.0.1", server->port());
    Poco::Net::HTTPRequest close("POST", "/socket.io/?EIO=4&transport=polling&sid=" + sid,
                                 Poco::Net::HTTPMessage::HTTP_1_1);
    // The first session is closed with the "1" packet. Reading the response before the next
    // handshake makes sure the close has been processed.
    close.setContentLength(1);
    s.sendRequest(close) << "1";
    Poco::Net::HTTPResponse resp;
    s.receiveResponse(resp);
    EXPECT_EQ(handshake().first, 200);
}

TEST_F(SocketIoTest, AClientThatSendsItsHeadersTooSlowlyIsTimedOut) {
    // Both deadlines are 300 ms and limit the whole header phase. They are not a per-read idle
    // time-out.
    start({}, {.header_deadline = std::chrono::milliseconds(300),
               .keep_alive = std::chrono::milliseconds(300)});
    RawClient slow(server->port());
    // The request line is sent, but the blank line that ends the headers never is.
    slow.send("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n");
    // One header line now and then, each well within any per-read time-out.
    for (int i = 0; i < 8; ++i) {
        // The eight lines span about 800 ms in total, with gaps of 100 ms. Only a deadline on the
        // whole header phase can stop this client.
        std::this_thread::sleep_for(100ms);
        try {
            slow.send("X-Slow: " + std::to_string(i) + "\r\n");
        } catch (const Poco::Exception&) {
            break;  // closed already
        }
    }
    // rfind(x, 0) == 0 tests that the reply starts with x.
    EXPECT_EQ(slow.read_all().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u);

    // A keep-alive connection gets the same deadline for its next request.
    RawClient idle(server->port());
    // One complete request followed by the start of a second. The first must be answered with 200,
    // then the unfinished second must get 408 on the same connection.
    idle.send(
        "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET "
        "/socket.io/");
    std::string answer = idle.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 408 Request Timeout"), std::string::npos) << answer;
}

}  // namespace
}  // namespace hk::web
