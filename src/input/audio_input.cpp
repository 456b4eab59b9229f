/*
 * Tracks usable sound devices and owns the shared sound-library context and the capture stream,
 * both guarded by stream_mutex_. setup_audio_devices drops both, waits, rescans host API 0, splits
 * a "pulse" device into one entry per PulseAudio source or sink, publishes the lists as fresh
 * immutable snapshots and re-resolves the configured names to indices. resolve_devices_at_startup
 * runs it once and saves the choice, falling back to network audio on failure. record_sound_card
 * reads chunks, reopening lazily and returning silence on errors. safe_device_switch closes, tests
 * and reopens under both locks. open_recording_stream opens a separate duplex stream for alert
 * recordings.
 */
#include "input/audio_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/log.h"
#include "input/channel.h"
#include "input/network_audio_source.h"
#include "input/pulse_routing.h"
#include "util/text.h"

namespace hk::input {

namespace {

// Lets the operating system's device list settle after the old context is gone.
constexpr double kDeviceSettleSeconds = 1.5;
// Lets the device let go of a closed stream before a switch opens another.
constexpr double kSwitchPauseSeconds = 0.3;
// Buffer size of test_device's throwaway stream; it does not follow the configured chunk.
constexpr unsigned long kTestFramesPerBuffer = 1024;

}  // namespace

// An unset index prints as None in log lines; an index of 7 prints as 7.
std::string index_text(const std::optional<long long>& index) {
    return index ? std::to_string(*index) : std::string("None");
}

// std::_Exit skips atexit handlers and static destructors and does not flush C++ streams, so both
// are flushed first or the last log lines could be lost. The device lists start empty but
// non-null, so they can be dereferenced before the first scan.
AudioInput::AudioInput(app::Runtime& rt, AudioBackend& backend, PulseNames* pulse)
    : exit_process([](int status) {
          std::cout.flush();
          std::cerr.flush();
          std::_Exit(status);
      }),
      rt_(rt),
      backend_(backend),
      pulse_(pulse),
      input_devices_(std::make_shared<const DeviceList>()),
      output_devices_(std::make_shared<const DeviceList>()) {}

// Destruction goes through shutdown(), closing the capture stream under the lock and releasing
// this object's share of the context.
AudioInput::~AudioInput() { shutdown(); }

// ---- Devices ------------------------------------------------------------------

std::vector<PulseDevice> AudioInput::get_pulse_sources() {
    std::vector<PulseDevice> sources;
    // Empty when PulseAudio is reported unavailable or no PulseNames object was given; a listing
    // error is logged and the list is returned as it stands.
    if (!rt_.pulse_available || !pulse_) return sources;
    try {
        pulse_->list_sources("Harkwell-sources", sources);
        std::string text;
        // Logged in the same {'description': ..., 'name': ...} form as the sinks below.
        for (const auto& s : sources) text += fmt::format("{}{{'description': '{}', 'name': '{}'}}", text.empty() ? "" : ", ", s.description, s.name);
        LOG_DEBUG("Found PulseAudio sources: [{}]", text);
    } catch (const std::exception& e) {
        LOG_WARNING("Error getting PulseAudio sources: {}", e.what());
    }
    return sources;
}

std::vector<PulseDevice> AudioInput::get_pulse_sinks() {
    std::vector<PulseDevice> sinks;
    // The same guard as for sources; on a listing error the sinks read so far are still filtered
    // and returned.
    if (!rt_.pulse_available || !pulse_) return sinks;
    std::vector<PulseDevice> all;
    try {
        pulse_->list_sinks("Harkwell-sinks", all);
    } catch (const std::exception& e) {
        LOG_WARNING("Error getting PulseAudio sinks: {}", e.what());
    }
    std::string text;
    for (auto& s : all) {
        // Monitor sinks are left out of the output choices; sources are not filtered this way.
        if (s.description.find("Monitor") != std::string::npos) continue;
        text += fmt::format("{}{{'description': '{}', 'name': '{}'}}", text.empty() ? "" : ", ", s.description, s.name);
        sinks.push_back(std::move(s));
    }
    LOG_DEBUG("Found PulseAudio sinks: [{}]", text);
    return sinks;
}

ResolvedDevice AudioInput::get_configured_audio_device_index(const std::optional<std::string>& device_name,
                                                             std::optional<long long> device_index,
                                                             std::string_view device_type) {
    // Any device_type other than "output" resolves against the input list. The snapshot is held
    // for the call, so a rescan cannot free it midway.
    auto list = device_type == "output" ? output_devices() : input_devices();
    return input::get_configured_audio_device_index(*list, device_name, device_index, device_type);
}

// Every host API is logged, but only host API 0 is scanned, and each entry's id is its position
// within API 0. A device with both input and output channels lands in both lists. One whose info
// cannot be read is skipped. If host API 0 itself cannot be read, the exception reaches
// setup_audio_devices.
void AudioInput::enumerate(AudioContext& ctx, DeviceList& inputs, DeviceList& outputs) {
    int apis = ctx.host_api_count();
    LOG_INFO("Available host APIs: {}", apis);
    for (int i = 0; i < apis; ++i) {
        HostApiInfo info = ctx.host_api_info(i);
        LOG_INFO("Host API {}: {} - {} devices", i, info.name, info.device_count);
    }
    HostApiInfo api0 = ctx.host_api_info(0);
    LOG_INFO("Using Host API 0 ('{}') - scanning {} audio devices", api0.name, api0.device_count);
    LOG_INFO("CRITICAL CHECK: Host API 0 reports {} devices", api0.device_count);
    for (int i = 0; i < api0.device_count; ++i) {
        try {
            DeviceInfo d = ctx.host_api_device_info(0, i);
            LOG_INFO("Device {}: '{}' (input_channels={}, output_channels={})", i, d.name, d.max_input_channels,
                     d.max_output_channels);
            if (d.max_input_channels > 0) inputs.push_back(DeviceEntry{i, d.name, {}, {}});
            if (d.max_output_channels > 0) outputs.push_back(DeviceEntry{i, d.name, {}, {}});
        } catch (const std::exception& e) {
            LOG_WARNING("Failed to get info for device {}: {}", i, e.what());
        }
    }
}

void AudioInput::expand_pulse(DeviceList& list, bool input) {
    // Only the first device named pulse is expanded.
    auto it = std::find_if(list.begin(), list.end(), [](const DeviceEntry& e) { return e.name == "pulse"; });
    if (it == list.end()) return;
    // The original entry is renamed and kept as the default route. Each source (or sink) then gets
    // an entry with the same id. For example, pulse at id 5 with sources a and b yields pulse -
    // default, pulse - a and pulse - b, all id 5, told apart by their pulse source or sink name.
    it->name = "pulse - default";
    const int id = it->id;
    for (const auto& p : input ? get_pulse_sources() : get_pulse_sinks()) {
        DeviceEntry e{id, "pulse - " + p.name, {}, {}};
        (input ? e.pulse_source_name : e.pulse_sink_name) = p.name;
        list.push_back(std::move(e));
    }
}

void AudioInput::setup_audio_devices() {
    // Readers see empty lists during the rescan rather than entries for a context that is about to
    // go.
    input_devices_.store(std::make_shared<const DeviceList>());
    output_devices_.store(std::make_shared<const DeviceList>());
    {
        // Stream and context are torn down under the lock so no read or open runs against them
        // meanwhile. close_locked empties stream_ even when closing throws.
        std::scoped_lock lock(stream_mutex_);
        if (stream_) {
            try {
                close_locked();
            } catch (const std::exception&) {
                LOG_INFO("Unable to close stream");
            }
        }
        if (context_) {
            context_.reset();
            LOG_INFO("Terminated existing PortAudio instance");
        }
    }
    LOG_INFO("Waiting for system to refresh device cache...");
    // The settle pause runs with the lock released.
    rt_.clock.sleep(kDeviceSettleSeconds);

    DeviceList inputs, outputs;
    // publish copies the local lists into new snapshots. The catch below also calls it, so
    // whatever was found before a failure is still published.
    auto publish = [&] {
        input_devices_.store(std::make_shared<const DeviceList>(inputs));
        output_devices_.store(std::make_shared<const DeviceList>(outputs));
    };
    try {
        auto ctx = backend_.create_context();
        LOG_INFO("Initialized new PortAudio instance");
        {
            std::scoped_lock lock(stream_mutex_);
            // Stored under the lock before enumeration, so streams opened from now on use this
            // context.
            context_ = ctx;
        }
        enumerate(*ctx, inputs, outputs);
        if (rt_.pulse_available) {
            expand_pulse(inputs, true);
            expand_pulse(outputs, false);
        }
        publish();

        LOG_INFO("setup_audio_devices() completed:");
        LOG_INFO("  Input devices found: {}", inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) LOG_INFO("    Input {}: {}", i, describe(inputs[i]));
        LOG_INFO("  Output devices found: {}", outputs.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) LOG_INFO("    Output {}: {}", i, describe(outputs[i]));
        if (rt_.pulse_available) LOG_INFO("PulseAudio device expansion enabled");

        // Runs only after a successful publish, since it resolves names against the new lists.
        refresh_selection_after_scan();
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error setting up audio devices", e);
        publish();
    }
}

// Both out-parameters are replaced with what the names resolve to against the current lists, the
// old indices passed along; exceptions pass to the caller.
void AudioInput::resolve_by_name(const app::Settings& s, std::optional<long long>& in_index,
                                 std::optional<long long>& out_index) {
    auto in = get_configured_audio_device_index(s.input_device_name, in_index, "input");
    auto out = get_configured_audio_device_index(s.output_device_name, out_index, "output");
    in_index = in.index;
    out_index = out.index;
}

void AudioInput::refresh_selection_after_scan() {
    auto s = rt_.settings.get();
    // Skipped in network mode and while either device name is not set.
    if (s->udp_audio_enabled || !has_name(s->input_device_name) || !has_name(s->output_device_name)) {
        LOG_DEBUG("Skipping device index update (variables not yet initialized or UDP mode enabled)");
        return;
    }
    LOG_INFO("Updating device indices after device scan to prevent race condition...");
    try {
        std::optional<long long> in = s->input_device_index, out = s->output_device_index;
        resolve_by_name(*s, in, out);
        // Both indices are written even when unchanged; only the settings in memory change, and
        // the config file is not rewritten here.
        rt_.settings.update([&](app::Settings& x) {
            x.input_device_index = in;
            x.output_device_index = out;
        });
        // s is the snapshot read before the update, so this compares the old indices with the new
        // ones.
        if (s->input_device_index != in || s->output_device_index != out) {
            LOG_INFO("Updated device indices: input {}->{}, output {}->{}", index_text(s->input_device_index),
                     index_text(in), index_text(s->output_device_index), index_text(out));
        } else {
            LOG_DEBUG("Device indices unchanged after scan");
        }
    } catch (const std::exception& e) {
        LOG_WARNING("Error updating device indices after scan: {}", e.what());
    }
}

void AudioInput::resolve_devices_at_startup() {
    try {
        setup_audio_devices();
        auto s = rt_.settings.get();
        // changed records whether either resolution reported a settings change; only then is the
        // config file written.
        bool changed = false;
        std::optional<long long> in_index;
        std::optional<std::string> in_name = s->input_device_name;
        // In network mode the input index is cleared while the configured name is kept; the output
        // device is still resolved.
        if (s->udp_audio_enabled) {
            LOG_INFO("UDP Audio Input configured - skipping physical device resolution");
        } else {
            auto in = get_configured_audio_device_index(s->input_device_name, s->input_device_index, "input");
            in_index = in.index;
            in_name = in.name;
            changed = changed || in.settings_changed;
        }
        auto out = get_configured_audio_device_index(s->output_device_name, s->output_device_index, "output");
        changed = changed || out.settings_changed;
        rt_.settings.update([&](app::Settings& x) {
            x.input_device_index = in_index;
            x.input_device_name = in_name;
            x.output_device_index = out.index;
            x.output_device_name = out.name;
        });
        if (changed) {
            LOG_INFO("Updating config with device names for future use");
            rt_.settings.write_config();
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Audio device error", e);
        LOG_WARNING(
            "Harkwell had trouble finding or accessing an audio device on your system.  Defaulting to network "
            "audio ingress.");
        // Any failure leaves both indices unset and turns network audio on. The notice below is
        // logged only when network mode was off before, and a failing config write is only logged.
        bool was_on = rt_.settings.get()->udp_audio_enabled != 0;
        rt_.settings.update([](app::Settings& x) {
            x.input_device_index.reset();
            x.output_device_index.reset();
            x.udp_audio_enabled = 1;
        });
        if (!was_on) LOG_INFO("Network audio ingress enabled from configuration (UDP/RTP input device)");
        try {
            rt_.settings.write_config();
        } catch (const std::exception& write_e) {
            LOG_EXCEPTION("Error writing configuration file", write_e);
        }
    }
}

void AudioInput::test_device(const std::string& device_type, const std::string& device_name, int id) {
    try {
        // A context of its own, so that the test leaves the shared one alone.
        auto ctx = backend_.create_context();
        StreamParams p;
        if (device_type == "input") {
            p.input_device = id;
        } else {
            p.output_device = id;
        }
        p.channels = 1;
        p.sample_rate = static_cast<double>(rt_.settings.get()->audio_sample_rate);
        p.frames_per_buffer = kTestFramesPerBuffer;
        // Opening starts the stream, so a successful open and close shows the device accepts mono
        // at the configured rate. Every failure comes back as one runtime_error naming the device.
        auto stream = ctx->open_stream(p);
        stream->close();
        LOG_DEBUG("Device functionality test passed for '{}'", device_name);
    } catch (const std::exception& test_e) {
        throw std::runtime_error(fmt::format("Device '{}' failed functionality test: {}", device_name, test_e.what()));
    }
}

bool AudioInput::safe_device_switch(const std::string& device_type, const std::string& device_name) {
    // The topology lock is taken before the stream lock. The method returns true on success and
    // otherwise rethrows, so it never returns false.
    std::scoped_lock topology(topology_mutex_);
    LOG_INFO("Starting safe {} device switch to: '{}'", device_type, device_name);
    // The stream stays locked for the whole switch: the frame source waits
    // instead of reopening the old device in between.
    std::scoped_lock lock(stream_mutex_);
    // Errors closing the old stream are ignored, and the pointer is dropped either way.
    if (stream_) {
        try {
            if (stream_->is_active()) stream_->stop();
            stream_->close();
        } catch (const std::exception& e) {
            LOG_DEBUG("Error closing stream (may already be closed): {}", e.what());
        }
        stream_.reset();
    }
    // The pause happens with the stream lock held, so capture stays blocked through it.
    rt_.clock.sleep(kSwitchPauseSeconds);

    const bool input = device_type == "input";
    auto before = rt_.settings.get();
    std::optional<std::string> old_name = input ? before->input_device_name : before->output_device_name;
    std::optional<long long> old_index = input ? before->input_device_index : before->output_device_index;
    // set_selection writes the name and index of the chosen side only.
    auto set_selection = [&](const std::optional<std::string>& name, std::optional<long long> index) {
        rt_.settings.update([&](app::Settings& x) {
            (input ? x.input_device_name : x.output_device_name) = name;
            (input ? x.input_device_index : x.output_device_index) = index;
        });
    };
    try {
        // The new name goes in with the old index before the lookup; the catch restores both on
        // any failure.
        set_selection(device_name, old_index);
        auto list = input ? input_devices() : output_devices();
        const DeviceEntry* found = find_device(*list, device_name);
        if (!found) throw std::runtime_error(fmt::format("Device '{}' not found in device list", device_name));
        DeviceEntry entry = *found;
        set_selection(device_name, entry.id);
        // The lasting route is recorded from the chosen entry whether or not network mode is on.
        PulseRouting::set_lasting(rt_.pulse_available, device_type, entry);
        bool network = rt_.settings.get()->udp_audio_enabled != 0;
        // In network mode the device is neither tested nor opened.
        if (!network) test_device(device_type, device_name, entry.id);
        if (!network) {
            LOG_INFO("Restarting audio stream with new device...");
            open_locked();
        } else {
            LOG_INFO("Skipping audio stream restart because UDP mode is selected");
        }
        LOG_INFO("Successfully switched {} device to: '{}'", device_type, device_name);
        return true;
    } catch (const std::exception& e) {
        // Recovery restores the old selection and reopens it unless network mode is on. A failed
        // reopen is logged as critical, and the original error is rethrown in every case.
        LOG_ERROR("Failed to switch {} device to '{}': {}", device_type, device_name, e.what());
        set_selection(old_name, old_index);
        LOG_INFO("Attempting to recover with previous {} device: '{}'", device_type, old_name.value_or("None"));
        if (!rt_.settings.get()->udp_audio_enabled) {
            try {
                open_locked();
                LOG_INFO("Successfully recovered with previous {} device", device_type);
            } catch (const std::exception& recovery_e) {
                LOG_CRITICAL("Failed to recover audio with previous device: {}", recovery_e.what());
            }
        } else {
            LOG_INFO("Successfully recovered with previous {} device", device_type);
        }
        throw;
    }
}

bool AudioInput::has_active_alerts() const {
    try {
        // False when no hook is set or when the hook throws anything.
        return active_alerts_hook_ && active_alerts_hook_();
    } catch (...) {
        return false;
    }
}

// ---- Capture stream -------------------------------------------------------------

std::shared_ptr<AudioContext> AudioInput::context_locked() {
    // The caller holds stream_mutex_. The context is made on first use and returned as a shared
    // copy, so a stream opened from it keeps it alive if context_ is later reset.
    if (context_) {
        LOG_DEBUG("Using existing PortAudio instance");
    } else {
        context_ = backend_.create_context();
        LOG_DEBUG("Created new PortAudio instance for audio stream");
    }
    return context_;
}

void AudioInput::open_locked() {
    // The caller holds stream_mutex_.
    auto s = rt_.settings.get();
    const int chunk = rt_.chunk.load();
    std::optional<long long> in_index = s->input_device_index;
    std::optional<long long> out_index = s->output_device_index;
    LOG_DEBUG("Starting audio stream with input_device={}, output_device={}", index_text(in_index),
              index_text(out_index));
    LOG_DEBUG("Audio settings: rate={}, channels={}, chunk={}", s->audio_sample_rate, s->audio_channel, chunk);

    // Indices are checked only against an existing context, and an unset index throws into the
    // catch below, where it is only logged. An index at or past device_count triggers a re-resolve
    // by name, written back to settings, when both names are set. For example, indices 4 and 9
    // with 8 devices re-resolve both.
    if (context_) {
        try {
            int total = context_->device_count();
            if (!in_index || !out_index) throw std::runtime_error("device index is None");
            if (*in_index >= total || *out_index >= total) {
                LOG_WARNING("Device indices out of range: input={}, output={}, total={}", *in_index, *out_index,
                            total);
                LOG_WARNING("Attempting to refresh device indices...");
                if (has_name(s->input_device_name) && has_name(s->output_device_name)) {
                    try {
                        resolve_by_name(*s, in_index, out_index);
                        rt_.settings.update([&](app::Settings& x) {
                            x.input_device_index = in_index;
                            x.output_device_index = out_index;
                        });
                        LOG_INFO("Refreshed device indices: input={}, output={}", *in_index, *out_index);
                    } catch (const std::exception& refresh_e) {
                        LOG_ERROR("Failed to refresh device indices: {}", refresh_e.what());
                    }
                }
            }
        } catch (const std::exception& check_e) {
            LOG_DEBUG("Could not validate device indices: {}", check_e.what());
        }
    }

    // The routing object stays in scope until the stream is opened and stored.
    PulseRouting routing(PulseSelection{rt_.pulse_available, s->input_device_name, input_devices().get(),
                                        s->output_device_name, output_devices().get()});
    const int channels = channel_count(s->audio_channel);
    try {
        auto ctx = context_locked();
        try {
            // Device info is only logged. An unset index is looked up as -1, and a failure here
            // does not stop the open.
            DeviceInfo in = ctx->device_info(static_cast<int>(in_index.value_or(-1)));
            DeviceInfo out = ctx->device_info(static_cast<int>(out_index.value_or(-1)));
            LOG_DEBUG("Input device info: {}, max_input_channels={}, default_sample_rate={}", in.name,
                      in.max_input_channels, in.default_sample_rate);
            LOG_DEBUG("Output device info: {}, max_output_channels={}, default_sample_rate={}", out.name,
                      out.max_output_channels, out.default_sample_rate);
        } catch (const std::exception& info_e) {
            LOG_WARNING("Could not get device info: {}", info_e.what());
            LOG_WARNING("Device indices may be invalid: input={}, output={}", index_text(in_index),
                        index_text(out_index));
            try {
                LOG_WARNING("Total devices available: {}", ctx->device_count());
            } catch (const std::exception&) {
                LOG_WARNING("Total devices available: unknown");
            }
        }
        StreamParams p;
        // Only an input stream is opened. With no index the system default input is used, and with
        // neither the open fails with AudioError -9996.
        p.input_device = in_index ? std::optional<int>(static_cast<int>(*in_index)) : ctx->default_device(true);
        if (!p.input_device) throw AudioError(-9996, "Invalid input device (no default input device)");
        p.channels = channels;
        p.sample_rate = static_cast<double>(s->audio_sample_rate);
        p.frames_per_buffer = static_cast<unsigned long>(chunk);
        // The new stream is opened before the old one is closed and replaced, so a failed open
        // leaves stream_ as it was.
        auto opened = ctx->open_stream(p);
        if (stream_) {
            try {
                stream_->close();
            } catch (const std::exception&) {
            }
        }
        stream_ = std::move(opened);
        LOG_DEBUG("Audio stream opened successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to open audio stream: {}", e.what());
        LOG_ERROR("Attempted settings: input_device={} ({}), output_device={} ({})", index_text(in_index),
                  s->input_device_name.value_or("None"), index_text(out_index), s->output_device_name.value_or("None"));
        LOG_ERROR("Format={}, channels={}, rate={}, chunk={}", kSampleFormatCode, channels, s->audio_sample_rate,
                  chunk);
        // The same parameters are put to check_format_supported only to log why the device refused
        // them; the original error is rethrown either way.
        try {
            if (!context_ || !in_index) throw AudioError(-9996, "Invalid device");
            StreamParams p;
            p.input_device = static_cast<int>(*in_index);
            p.channels = channels;
            p.sample_rate = static_cast<double>(s->audio_sample_rate);
            p.frames_per_buffer = static_cast<unsigned long>(chunk);
            std::string test_info = context_->check_format_supported(p);
            LOG_DEBUG("Format support test passed: {}", test_info);
        } catch (const std::exception& format_e) {
            LOG_ERROR("Device does not support requested format: {}", format_e.what());
        }
        throw;
    }
}

void AudioInput::start_audio_stream_safe() {
    std::scoped_lock lock(stream_mutex_);
    open_locked();
}

void AudioInput::start_audio_stream() {
    try {
        start_audio_stream_safe();
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in start_audio_stream", e);
        LOG_CRITICAL(
            "Audio Device Error - Harkwell had trouble finding or accessing an audio device on your system.  You "
            "may need to plug a speaker and/or line input into your PC in order for the system to activate the "
            "audio device. Harkwell will now exit.");
        // Any failure to open is final: the process exits through exit_process with status 0.
        exit_process(0);
    }
}

void AudioInput::close_locked() {
    // stream_ is emptied before stop and close, so it stays null even when they throw; the stream
    // object is destroyed on return.
    if (!stream_) return;
    auto stream = std::move(stream_);
    if (stream->is_active()) stream->stop();
    stream->close();
}

void AudioInput::close_capture_stream() {
    std::scoped_lock lock(stream_mutex_);
    // Close errors are swallowed so callers can always drop the stream.
    try {
        close_locked();
    } catch (const std::exception&) {
    }
}

bool AudioInput::has_capture_stream() const {
    std::scoped_lock lock(stream_mutex_);
    return stream_ != nullptr;
}

void AudioInput::shutdown() {
    std::scoped_lock lock(stream_mutex_);
    try {
        close_locked();
    } catch (const std::exception&) {
    }
    // Drops this object's share of the context too; streams opened from it keep it alive until
    // they close.
    context_.reset();
}

void AudioInput::emit_status_line(const std::string& message) {
    // The message is escaped as a JSON string inside a one-field object.
    rt_.emit("status_line", "{\"message\": " + util::json_string(message) + "}");
}

std::vector<int16_t> AudioInput::record_sound_card(int chunk, std::string_view channel) {
    // Returns chunk zero samples, for example 2048 for a chunk of 2048, when the stream cannot be
    // reopened or a read throws AudioError. The failed stream is dropped so the next call reopens
    // it. Only AudioError is caught here.
    const std::size_t n = static_cast<std::size_t>(chunk);
    std::string warning;
    std::vector<int16_t> data;
    {
        std::scoped_lock lock(stream_mutex_);
        if (!stream_) {
            LOG_WARNING("Audio stream not available - restarting audio stream");
            try {
                open_locked();
            } catch (const std::exception& restart_e) {
                LOG_ERROR("Failed to restart audio stream: {}", restart_e.what());
                return std::vector<int16_t>(n, 0);
            }
        }
        try {
            data = stream_->read(static_cast<unsigned long>(chunk));
        } catch (const AudioError& e) {
            LOG_WARNING("Audio stream OSError: {} - returning silence", e.what());
            try {
                close_locked();
            } catch (const std::exception&) {
            }
            stream_.reset();
            warning = fmt::format("WARNING: Audio stream error - {}", e.what());
        }
    }
    // The status line is emitted after the stream lock is released.
    if (!warning.empty()) {
        emit_status_line(warning);
        return std::vector<int16_t>(n, 0);
    }
    // Empty or short reads are reported but still passed on to channel selection.
    if (data.empty()) {
        LOG_WARNING("Audio stream returned empty data - device may be disconnected");
        emit_status_line("WARNING: Audio stream returned empty data");
    } else if (data.size() < n) {
        LOG_WARNING("Audio stream returned incomplete data: {}/{} samples", data.size(), n);
        emit_status_line(fmt::format("WARNING: Audio stream incomplete: {}/{} samples", data.size(), n));
    }
    return select_channel(std::move(data), channel);
}

// ---- Alert recorder -----------------------------------------------------------------

RecordingStream AudioInput::open_recording_stream() {
    // Opens a full-duplex stream of its own on the shared context. The caller owns it, and
    // close_capture_stream and shutdown do not touch it.
    auto s = rt_.settings.get();
    RecordingStream r;
    std::optional<long long> in_index = s->input_device_index;
    std::optional<long long> out_index = s->output_device_index;
    // Names are re-resolved against the current lists into local indices only. Settings are left
    // unchanged, and on failure the stored indices are used.
    if (has_name(s->input_device_name) && has_name(s->output_device_name)) {
        try {
            resolve_by_name(*s, in_index, out_index);
        } catch (const std::exception& e) {
            LOG_WARNING("Alert recording: device re-resolve failed ({}); using cached indices", e.what());
        }
    }
    // The context first: the routing lock is never taken before the stream lock.
    std::shared_ptr<AudioContext> ctx;
    {
        std::scoped_lock lock(stream_mutex_);
        ctx = context_locked();
    }
    PulseRouting routing(PulseSelection{rt_.pulse_available, s->input_device_name, input_devices().get(),
                                        s->output_device_name, output_devices().get()});
    StreamParams p;
    // Unset indices fall back to the system defaults; if either side has none, AudioError -9996 is
    // thrown.
    p.input_device = in_index ? std::optional<int>(static_cast<int>(*in_index)) : ctx->default_device(true);
    p.output_device = out_index ? std::optional<int>(static_cast<int>(*out_index)) : ctx->default_device(false);
    if (!p.input_device || !p.output_device) throw AudioError(-9996, "Invalid device (no default device)");
    p.channels = channel_count(s->audio_channel);
    p.sample_rate = static_cast<double>(s->audio_sample_rate);
    p.frames_per_buffer = static_cast<unsigned long>(rt_.chunk.load());
    r.stream = ctx->open_stream(p);
    // The record carries the channel count and both devices actually opened, including any
    // defaults chosen above.
    r.channels = p.channels;
    r.input_device = *p.input_device;
    r.output_device = *p.output_device;
    r.input_name = s->input_device_name;
    r.output_name = s->output_device_name;
    return r;
}

}  // namespace hk::input
