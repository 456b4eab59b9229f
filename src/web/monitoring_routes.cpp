/*
 * Produces the Prometheus text exposition and the health answer from the runtime's shared metrics.
 * render_metrics feeds a Writer, which appends a HELP and TYPE line for each family and one line
 * for each sample; labels and labelled escape label values as the format requires. The metrics
 * route first fills a MetricsView from the detection state, the network source and the client
 * counter, then renders it. health_response judges the detection loop only by when its last pass
 * ended.
 */
#include "web/monitoring_routes.h"

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "app/http_json.h"
#include "util/text.h"

namespace hk::web {

namespace {

std::string label_value(std::string_view text) {
    // Escapes backslash, double quote and newline, the three characters the text format forbids
    // raw inside a label value; all other bytes pass unchanged.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // The first pair opens the brace and later ones add a comma: {{"le","0.5"}} gives
        // {le="0.5"}. An empty list gives an empty string, so the sample prints without braces.
        out += out.empty() ? "{" : ",";
        out += fmt::format("{}=\"{}\"", name, label_value(value));
    }
    return out.empty() ? out : out + "}";
}

std::string number(double v) {
    return fmt::format("{}", v);
}

// Accumulates the exposition text; take moves it out, so one Writer serves one rendering.
class Writer {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void sample(std::string_view name, const std::string& labels, const std::string& value) {
        text_ += fmt::format("{}{} {}\n", name, labels, value);
    }
    // Numbers are formatted first, then the string overload writes the line.
    template <typename T>
    void sample(std::string_view name, const std::string& labels, T value) {
        sample(name, labels, fmt::format("{}", value));
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

void labelled(Writer& w, std::string_view name, std::string_view help,
              const app::LabelledCounters& counters,
              const std::vector<std::string_view>& label_names) {
    w.family(name, "counter", help);
    // The family line is written even when no combination has been counted yet. Label names pair
    // with values by index, up to the shorter list: names channel, outcome and values mail, ok
    // give {channel="mail",outcome="ok"}.
    for (const auto& [values, count] : counters.snapshot()) {
        std::string text;
        for (std::size_t i = 0; i < label_names.size() && i < values.size(); ++i) {
            text += fmt::format("{}{}=\"{}\"", text.empty() ? "{" : ",", label_names[i],
                                label_value(values[i]));
        }
        w.sample(name, text.empty() ? text : text + "}", count);
    }
}

}  // namespace

std::string render_metrics(app::Runtime& rt, const MetricsView& view) {
    const auto& m = rt.metrics;
    // One clock reading serves both the uptime and the pass age.
    const double now = rt.clock.now();
    Writer w;

    w.family("harkwell_info", "gauge", "Version and instance id of this process.");
    w.sample("harkwell_info",
             labels({{"version", rt.version}, {"instance_id", rt.settings.get()->instance_id}}), 1);
    w.family("harkwell_uptime_seconds", "gauge", "Seconds since start-up.");
    w.sample("harkwell_uptime_seconds", "", number(now - m.started.load()));

    w.family("harkwell_frames_total", "counter", "Frames read by the detection loop.");
    w.sample("harkwell_frames_total", "", m.frames.load());
    w.family("harkwell_passes_total", "counter", "Detection passes completed.");
    w.sample("harkwell_passes_total", "", m.passes.load());
    const double last = m.last_pass_end.load();
    // A last pass end of zero or less means no pass has finished yet, and the age family is left
    // out entirely.
    if (last > 0) {
        w.family("harkwell_last_pass_age_seconds", "gauge",
                 "Seconds since the last detection pass ended.");
        w.sample("harkwell_last_pass_age_seconds", "", number(now - last));
    }

    w.family("harkwell_pass_seconds", "histogram",
             "Time a detection pass spends on its frame, without its pause and frame wait.");
    // A single snapshot supplies the buckets, the sum and the count, so they agree with each other
    // within one scrape.
    const auto h = m.pass_seconds.snapshot();
    for (std::size_t i = 0; i < app::PassTimeHistogram::kBounds.size(); ++i) {
        w.sample("harkwell_pass_seconds_bucket",
                 labels({{"le", number(app::PassTimeHistogram::kBounds[i])}}), h.cumulative[i]);
    }
    // The +Inf bucket equals the total count, as a histogram's last cumulative bucket must.
    w.sample("harkwell_pass_seconds_bucket", labels({{"le", "+Inf"}}), h.count);
    w.sample("harkwell_pass_seconds_sum", "", number(h.sum));
    w.sample("harkwell_pass_seconds_count", "", h.count);

    w.family("harkwell_audio_level", "gauge",
             "Largest absolute sample of the last frame (0 to 32768).");
    w.sample("harkwell_audio_level", "", view.audio_level);

    w.family("harkwell_datagrams_received_total", "counter",
             "Datagrams received by the network audio source.");
    // The datagram families are always declared, but they have samples only while a network source
    // exists, labelled with its protocol.
    if (view.network_protocol) {
        w.sample("harkwell_datagrams_received_total", labels({{"source", *view.network_protocol}}),
                 view.network.packets_received);
    }
    w.family("harkwell_datagrams_dropped_total", "counter",
             "Datagrams the network audio source dropped.");
    if (view.network_protocol) {
        w.sample("harkwell_datagrams_dropped_total", labels({{"source", *view.network_protocol}}),
                 view.network.packets_dropped);
    }

    labelled(w, "harkwell_pages_total", "Pages heard, by kind of tone set.", m.pages, {"kind"});
    labelled(w, "harkwell_alerts_total", "Alerts opened, by kind of the first page.", m.alerts,
             {"kind"});
    labelled(w, "harkwell_deliveries_total", "Deliveries, by channel and outcome.", m.deliveries,
             {"channel", "outcome"});

    w.family("harkwell_task_queue_length", "gauge", "Background tasks waiting for a worker.");
    w.sample("harkwell_task_queue_length", "", rt.task_pool.queue_length());
    w.family("harkwell_socketio_clients", "gauge", "Connected Socket.IO clients.");
    w.sample("harkwell_socketio_clients", "", view.socketio_clients);
    return w.take();
}

app::HttpResponse health_response(app::Runtime& rt) {
    const double last = rt.metrics.last_pass_end.load();
    // Before the first pass the answer is 503 starting, with a null age.
    if (last <= 0)
        return app::json_response({{"status", "starting"}, {"last_pass_age", nullptr}}, 503);
    const double age = rt.clock.now() - last;
    // Example: a pass that ended 7.2 seconds ago exceeds the 5-second limit and gives stalled with
    // 503; 4.9 seconds gives ok with 200.
    const bool healthy = age <= kHealthyPassAge;
    return app::json_response({{"status", healthy ? "ok" : "stalled"}, {"last_pass_age", age}},
                              healthy ? 200 : 503);
}

void register_monitoring_routes(app::Runtime& rt, detect::DetectionState& state,
                                input::NetworkInput& network,
                                std::function<std::size_t()> socketio_clients) {
    // The listener is given the deliveries counters that harkwell_deliveries_total reads.
    rt.events.add(std::make_shared<app::DeliveryCounter>(rt.metrics.deliveries));
    rt.routes.add("GET", "/healthz", "healthz",
                  [&rt](const app::HttpRequest&) { return health_response(rt); });
    rt.routes.add(
        "GET", "/metrics", "metrics",
        [&rt, &state, &network, clients = std::move(socketio_clients)](const app::HttpRequest&) {
            MetricsView view;
            view.audio_level = state.max_audio_level.load();
            if (auto source = network.source()) {
                view.network_protocol = std::string(source->protocol());
                view.network = source->get_stats();
            }
            // An empty function counts as no clients.
            view.socketio_clients = clients ? clients() : 0;
            app::HttpResponse response;
            response.content_type = "text/plain; version=0.0.4; charset=utf-8";
            response.body = render_metrics(rt, view);
            return response;
        });
}

}  // namespace hk::web
