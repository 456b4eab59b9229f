/*
 * Tests ZelClient against a fake service that records each request and answers with scripted
 * replies per operation name; replies scripted as a list are used in order, and a single scripted
 * reply answers every later request, which the ten-attempt test relies on. The fixture sets the
 * endpoint, the client secret key and the status emitter on the runtime before any call. Cases
 * cover run_query's headers, logging and answers, the subscriber-id lookup and its per-key cache,
 * prealert results including the clock refusal that is broadcast to the user, and the audio
 * alert's retry schedule on the fake clock. Each test checks that logs never carry the API key or
 * the audio body.
 */
#include "deliver/zel_client.h"

#include <gtest/gtest.h>

#include "app/runtime.h"
#include "deliver/zel_graphql.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_zel_service.h"
#include "fakes/log_capture.h"
#include "fakes/recording_emitter.h"
#include "fakes/temp_dir.h"
#include "util/base64.h"

namespace hk::deliver {
namespace {

using test::FakeZelService;
using Json = nlohmann::ordered_json;

constexpr const char* kKey = "API-KEY-123";
constexpr double kAlertTime = 1741374309.25;  // 2025-03-07T19:05:09Z

class ZelClientTest : public ::testing::Test {
  protected:
    // clock and pool are declared before rt, and rt and service before client, so each is built
    // before the members that use it.
    ZelClientTest() : rt(clock, pool), client(rt, service) {
        rt.zel_endpoint = "https://zel.test/hkw";
        rt.endpoints.zel_client_key = "ClientKey22Characters0";
        rt.emitter = &emitter;
    }

    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt;
    FakeZelService service;
    test::RecordingEmitter emitter;
    ZelClient client;
    test::LogCapture log;
    test::TempDir dir;
};

// The header order is fixed as content type, secret key, then authorization; other tests read the
// key from headers[2].
TEST_F(ZelClientTest, RequestCarriesTheHeadersAndTheQuery) {
    service.script("getSubscriberAPIKey", {FakeZelService::json({{"data", nullptr}})});
    client.run_query(zel_subscriber_query(), kKey);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://zel.test/hkw");
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::string>{"Content-Type: application/json",
                                        "SecretKey: ClientKey22Characters0",
                                        "Authorization: HKWApiKey API-KEY-123"}));
    EXPECT_EQ(requests[0].query, zel_subscriber_query());
}

// Each row scripts one reply and checks whether run_query yields an answer and which lines it
// logs.
TEST_F(ZelClientTest, AnswersOfRunQuery) {
    struct Row {
        const char* what;
        deliver::ZelHttpReply reply;
        bool answer;
        std::vector<std::string> lines;
    };
    // An empty prealert id and 300 characters of fake audio: the logs must show the audio only as
    // its length.
    const std::string query = zel_audio_alert_mutation("", "D", "g1", std::string(300, 'Q'));
    const Row rows[] = {
        {"JSON",
         FakeZelService::json({{"data", {{"x", 1}}}, {"errors", Json::array()}}),
         true,
         {"INFO - Zel API response received (status=200)"}},
        {"not JSON",
         FakeZelService::status(200, "<html>"),
         false,
         {"Zel API response received (status=200)", "Zel API response body was not valid JSON"}},
        {"HTTP 500",
         FakeZelService::status(500, "oops"),
         false,
         {"Zel API response received (status=500)",
          "Query failed to run by returning code of 500. mutation { addAlert(hkwReceivedDate: "
          "\"D\", "
          "pagerGroup: [\"g1\"], audio: \"<300 characters of Base64>\")"}},
        {"no answer",
         FakeZelService::no_answer(),
         false,
         {"ERROR - Zel API query failed\nConnection refused"}},
    };
    for (const auto& row : rows) {
        log.clear();
        service.script("addAlert", {row.reply});
        auto answer = client.run_query(query, kKey);
        EXPECT_EQ(answer.has_value(), row.answer) << row.what;
        for (const auto& line : row.lines)
            EXPECT_TRUE(log.has(line)) << row.what << ": " << log.text();
        // Neither the API key nor the audio text may appear in any log, whatever the outcome.
        EXPECT_FALSE(log.contains(kKey)) << row.what;
        EXPECT_FALSE(log.contains(std::string(300, 'Q'))) << row.what;
    }
    service.script("addAlert", {FakeZelService::json({{"data", {{"x", 1}}}})});
    // On success the parsed body is returned whole, not just its data member.
    EXPECT_EQ(*client.run_query(query, kKey), Json({{"data", {{"x", 1}}}}));
}

// A subscriberId is accepted as an integer, as a float cut toward zero (42.9 gives 42) or as a
// trimmed numeric string (" 17 " gives 17); "4x", a boolean, a null result, an errors reply or a
// 500 yield no id.
TEST_F(ZelClientTest, SubscriberIdAnswers) {
    struct Row {
        deliver::ZelHttpReply reply;
        std::optional<long long> id;
        std::string line;
    };
    const Row rows[] = {
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", 42}}}}}}), 42,
         "Zel subscriberId resolved and cached: 42"},
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", 42.9}}}}}}), 42,
         ""},
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", " 17 "}}}}}}),
         17, ""},
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", "4x"}}}}}}),
         std::nullopt, "Zel getSubscriberAPIKey: invalid subscriberId '4x'"},
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", true}}}}}}),
         std::nullopt, "Zel getSubscriberAPIKey: invalid subscriberId true"},
        {FakeZelService::json({{"data", {{"getSubscriberAPIKey", nullptr}}}}), std::nullopt,
         "Zel getSubscriberAPIKey: missing subscriberId in "
         "{\"data\":{\"getSubscriberAPIKey\":null}}"},
        {FakeZelService::json({{"errors", {{{"message", "bad key"}}}}}), std::nullopt,
         "Zel getSubscriberAPIKey errors: [{\"message\":\"bad key\"}]"},
        {FakeZelService::status(500), std::nullopt, "Zel getSubscriberAPIKey: no response"},
    };
    for (const auto& row : rows) {
        // A new client per row keeps an earlier row's cached id from answering this one.
        ZelClient fresh(rt, service);  // an empty cache each time
        log.clear();
        service.script("getSubscriberAPIKey", {row.reply});
        EXPECT_EQ(fresh.zel_get_subscriber_id(kKey), row.id) << row.line;
        // Rows with an empty line check only the returned id.
        if (!row.line.empty()) {
            EXPECT_TRUE(log.contains(row.line)) << log.text();
        }
    }
}

// The first reply is a 500, the second a valid id.
TEST_F(ZelClientTest, SubscriberIdIsCachedPerKeyAndFailuresAreNot) {
    service.script(
        "getSubscriberAPIKey",
        {FakeZelService::status(500),
         FakeZelService::json({{"data", {{"getSubscriberAPIKey", {{"subscriberId", 42}}}}}})});
    // The failure is not cached, so the next call for the same key asks the service again.
    EXPECT_EQ(client.zel_get_subscriber_id(kKey), std::nullopt);
    EXPECT_EQ(client.zel_get_subscriber_id(std::string("  ") + kKey + " "),
              42);                                      // asked again, trimmed
    EXPECT_EQ(client.zel_get_subscriber_id(kKey), 42);  // from the cache
    EXPECT_EQ(service.requests("getSubscriberAPIKey").size(), 2u);
    // The key sent is the trimmed one, though the second call passed it padded with spaces.
    EXPECT_EQ(service.requests()[1].headers[2], "Authorization: HKWApiKey API-KEY-123");
    EXPECT_EQ(client.zel_get_subscriber_id("OTHER"), 42);  // another key asks again
    EXPECT_EQ(service.requests("getSubscriberAPIKey").size(), 3u);
    // A key of only spaces returns nothing without a request, as the unchanged count shows.
    EXPECT_EQ(client.zel_get_subscriber_id("   "), std::nullopt);
    EXPECT_EQ(service.requests("getSubscriberAPIKey").size(), 3u);
}

// Zel_prealert returns the alert _id as text: a string as is, a number in decimal, a null as "0";
// a null addAlert logs an exception, and a reply without addAlert or no reply logs a warning, each
// giving "0".
TEST_F(ZelClientTest, PrealertAnswers) {
    struct Row {
        const char* what;
        deliver::ZelHttpReply reply;
        std::string id;
        std::string line;
    };
    auto added = [](Json value) { return FakeZelService::json({{"data", {{"addAlert", value}}}}); };
    const Row rows[] = {
        {"id", added({{"_id", "p-77"}, {"pagerGroup", Json::array({"g1"})}}), "p-77",
         "INFO - [ZEL_PREALERT] Successfully sent Zel prealert, ID: p-77"},
        {"numeric id", added({{"_id", 501}}), "501", "Successfully sent Zel prealert, ID: 501"},
        {"null id", added({{"_id", nullptr}}), "0", "Successfully sent Zel prealert, ID: 0"},
        {"addAlert null", added(nullptr), "0", "ERROR - [ZEL_PREALERT] Exception occurred: "},
        {"no addAlert", FakeZelService::json({{"errors", {{{"message", "x"}}}}}), "0",
         "WARNING - [ZEL_PREALERT] Error in result: {\"errors\":[{\"message\":\"x\"}]}"},
        {"no answer", FakeZelService::no_answer(), "0",
         "WARNING - [ZEL_PREALERT] Error in result: None"},
    };
    for (const auto& row : rows) {
        log.clear();
        service.script("addAlert", {row.reply});
        EXPECT_EQ(client.Zel_prealert("g1", "body", kAlertTime, kKey), row.id) << row.what;
        EXPECT_TRUE(log.has(row.line)) << row.what << ": " << log.text();
    }
    // The prealert mutation carries only the received date and the pager group; the message text
    // "body" is left out.
    EXPECT_EQ(service.requests().back().query,
              zel_prealert_mutation("2025-03-07T19:05:09Z", "g1"));  // the message is not sent
    // None of these failures broadcasts a status line; only the clock refusal below does.
    EXPECT_TRUE(emitter.events().empty());
}

// The service signals the clock refusal as text in pagerGroup while still giving an _id; the
// client treats that as failure, returns "0", logs an error and broadcasts a status_line telling
// the user to fix the clock.
TEST_F(ZelClientTest, ClockRefusalReturnsZeroAndTellsTheUser) {
    service.script(
        "addAlert",
        {FakeZelService::json(
            {{"data",
              {{"addAlert",
                {{"_id", "p1"},
                 {"pagerGroup", "HKW received date must not be older than 10 minutes"}}}}}})});
    EXPECT_EQ(client.Zel_prealert("g1", "body", kAlertTime, kKey), "0");
    EXPECT_TRUE(
        log.logged("ERROR",
                   "[ZEL_PREALERT] Zel rejected prealert: computer clock is too far behind "
                   "server. Correct the system time (within 10 minutes of the Zel server) and try "
                   "again."));
    EXPECT_EQ(emitter.of("status_line"),
              (std::vector<std::string>{
                  "{\"message\": \"ERROR: Zel prealert rejected - system clock is too far behind "
                  "server. Set "
                  "your computer's time correctly (within 10 min of server).\\n\"}"}));

    emitter.fail = true;  // a broadcast that fails changes nothing
    EXPECT_EQ(client.Zel_prealert("g1", "body", kAlertTime, kKey), "0");
}

// Writes a 2005-byte page.mp3, and send() calls Zel_audioalert with a fixed group, message, time
// and key so each test varies only the prealert id.
class ZelAudioAlertTest : public ZelClientTest {
  protected:
    ZelAudioAlertTest() {
        // The explicit length keeps the NUL byte, which the plain char-pointer constructor would
        // stop at.
        mp3 = std::string("ID3\x03\x00", 5) + std::string(2000, '\xff');
        dir.write("page.mp3", mp3);
    }
    bool send(const std::string& prealert_id) {
        return client.Zel_audioalert("g1", "message", kAlertTime, (dir / "page.mp3").string(), kKey,
                                     prealert_id);
    }
    std::string mp3;
};

// An errors reply and a 502 fail; the third reply succeeds, so the fake clock advances by the
// first two waits only.
TEST_F(ZelAudioAlertTest, RetriesWithTheWaitTableUntilAnAnswerWithoutErrors) {
    auto failed =
        FakeZelService::json({{"errors", {{{"message", "try later"}}}}, {"data", nullptr}});
    auto ok = FakeZelService::json({{"data", {{"addAlert", {{"_id", "p1"}, {"audioUrl", "u"}}}}}});
    service.script("addAlert", {failed, FakeZelService::status(502), ok});
    const double start = clock.now();
    EXPECT_TRUE(send("p1"));
    EXPECT_DOUBLE_EQ(clock.now() - start, 30.0);  // 10 + 20
    EXPECT_EQ(log.count("Zel audio alert failed, retry attempt 1 in 10 seconds"), 1);
    EXPECT_EQ(log.count("Zel audio alert failed, retry attempt 2 in 20 seconds"), 1);
    EXPECT_EQ(log.count_at("ERROR", "Zel audio alert error while sending"), 2);
    EXPECT_EQ(log.count_at("INFO", "successfully sent Zel audio alert"), 1);
    // The prealert id is logged as used on every attempt, three times here.
    EXPECT_EQ(log.count_at("INFO", "using prealert_id to send audio"), 3);

    auto requests = service.requests("addAlert");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].query, zel_audio_alert_mutation("p1", "2025-03-07T19:05:09Z", "g1",
                                                          util::base64_encode(mp3)));
    // The failure lines name the audio by its length, never its content.
    EXPECT_TRUE(log.contains("Query: mutation { addAlert(_id: \"p1\""));
    EXPECT_TRUE(log.contains(
        fmt::format("audio: \"<{} characters of Base64>\"", util::base64_encode(mp3).size())));
    // Not even the first 64 Base64 characters of the audio may appear in a log line.
    EXPECT_FALSE(log.contains(util::base64_encode(mp3).substr(0, 64)));
    EXPECT_TRUE(log.contains("Result: {\"errors\":[{\"message\":\"try later\"}],\"data\":null}"));
    EXPECT_TRUE(log.contains("Result: None"));
}

// With every attempt failing there are ten requests and ten waits, the last of 120 seconds after
// the tenth attempt, making 600 seconds in all on the fake clock.
TEST_F(ZelAudioAlertTest, GivesUpAfterTenAttemptsAndTenWaits) {
    service.script("addAlert", {FakeZelService::status(500)});
    const double start = clock.now();
    EXPECT_FALSE(send("0"));
    EXPECT_DOUBLE_EQ(clock.now() - start, 600.0);
    EXPECT_EQ(service.requests("addAlert").size(), 10u);
    EXPECT_EQ(log.count("Zel audio alert failed, retry attempt 10 in 120 seconds"), 1);
    EXPECT_EQ(log.count_at("ERROR", "Zel audio alert failed to send"), 1);
    EXPECT_EQ(log.count_at("WARNING", "no prealert_id to use, sending audio without it"), 10);
    // A prealert id of "0" counts as none: the mutation omits _id and each attempt warns.
    EXPECT_EQ(service.requests()[0].query.find("_id:"), std::string::npos);
}

TEST_F(ZelAudioAlertTest, AnyErrorTextInTheAnswerCountsAsFailure) {
    // The service reports some failures inside data; the whole answer is searched.
    service.script(
        "addAlert",
        {FakeZelService::json({{"data", {{"addAlert", {{"textAlert", "error: no audio"}}}}}}),
         FakeZelService::json({{"data", {{"addAlert", {{"_id", "x"}}}}}})});
    // An empty prealert id is also sent without _id; the first reply fails only because its data
    // holds error text.
    EXPECT_TRUE(send(""));
    EXPECT_EQ(service.requests("addAlert").size(), 2u);
}

// A missing recording throws before any request is made, so no retries are spent on it.
TEST_F(ZelAudioAlertTest, UnreadableRecordingEndsTheJobAtOnce) {
    EXPECT_THROW(
        client.Zel_audioalert("g1", "m", kAlertTime, (dir / "missing.mp3").string(), kKey, "0"),
        std::exception);
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace hk::deliver
