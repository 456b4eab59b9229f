#pragma once

// Alerts: every recognised page enters through AlertManager::handle_tone_detection.
// Pages heard within 10 s of the latest page of an alert in progress stack into
// it as further pager groups and share its recording; otherwise a new Alert
// starts, whose own thread records the dispatch message and hands it off to
// delivery.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "app/tone_record.h"

namespace hk::detect {

// One detected tone set attached to an alert. Copies share the pre-alert id,
// which the pre-alert thread writes once and delivery reads later.
class PagerGroup {
public:
    PagerGroup(std::string description, double alert_time)
        : description(std::move(description)), alert_time(alert_time) {}

    std::string description;
    double alert_time;

    std::string zel_prealert_id() const;
    void set_zel_prealert_id(std::string id);

private:
    struct Shared {
        mutable std::mutex mutex;  // guards id
        std::string id = "0";
    };
    std::shared_ptr<Shared> prealert_ = std::make_shared<Shared>();
};

// The audio an alert records from: a subscription to the network source, or a
// sound-card stream of its own (which can also play back).
class AlertAudioSource {
public:
    virtual ~AlertAudioSource() = default;
    // One buffer of `chunk` sample frames; interleaved when the stream has two
    // channels. Network reads give silence when nothing arrives in time.
    virtual std::vector<int16_t> read(int chunk) = 0;
    virtual bool is_network() const = 0;
    // Own streams: drop what was buffered (stop and start once).
    virtual void flush() {}
    virtual bool can_play() const { return false; }
    virtual void play(const std::vector<int16_t>&) {}
};

struct RedundancySettings {
    bool redundant = false;
    double redundant_delay = 0.0;
    std::string tone_tracking_file;
};

class Alert;

// How long the MP3 encoder may run for a recording of that length.
double ffmpeg_time_limit(double recording_seconds);

// What alerts need from the rest of the system. main wires these; a seam that
// a later part fills is a no-op until then.
struct AlertServices {
    // Tone table.
    std::function<bool(const std::string& description)> deactivate_tone;  // false: not in the table
    std::function<std::optional<app::ToneRecord>(const std::string& description)> get_tone_record;
    std::function<void(double seconds, const std::string& description)> reset_tones;  // sleeps, then reactivates
    // Newest slot of the detection buffer.
    std::function<double()> newest_frequency;
    // The alert's audio: the network subscription or an own stream.
    std::function<std::unique_ptr<AlertAudioSource>(const std::string& description, bool playback)>
        open_audio;
    std::function<bool()> network_source_active;
    // Child processes.
    // Waits at most `limit_seconds`; util::kTimedOut when the program was stopped there.
    std::function<int(const std::vector<std::string>& argv, double limit_seconds)> run_and_wait;
    std::function<void(const std::string& command)> run_shell;

    // Delivery and coordination seams.
    std::function<void(app::ToneRecord record)> unknown_tone_pager_group;
    std::function<RedundancySettings()> redundancy;
    std::function<void(const std::string& file, const std::string& description, double alert_time)>
        update_tracking_file;
    // The new alert's first group; raises the alert's redundant_abort_requested.
    std::function<void(const PagerGroup& first, std::shared_ptr<Alert> alert)> delayed_redundancy_check;
    std::function<std::string(const std::string& zel_tone_id, const std::string& body, double alert_time)>
        zel_prealert;
    std::function<void(const std::vector<PagerGroup>& groups, const app::ToneRecord& record,
                       const std::string& email_type)>
        send_emails;
    std::function<void(const PagerGroup& group, const std::string& to, const std::string& subject,
                       const std::string& body)>
        send_text_mail;
    std::function<void(const PagerGroup& group, const app::ToneRecord& record, const std::string& email_type,
                       const std::string& mp3_path)>
        send_emails_for_pager_group;
    std::function<void(const PagerGroup& group, const std::string& mp3_path)> send_zel_audio_alert;
    // The MP3 path of each group, in group order.
    std::function<void(const std::vector<PagerGroup>& groups, const std::vector<std::string>& mp3_paths)>
        upload_files;
};

class AlertManager;

class Alert : public std::enable_shared_from_this<Alert> {
public:
    Alert(AlertManager& manager, PagerGroup primary, double created_time);

    // Under the manager's alert_list_lock.
    const std::vector<PagerGroup>& pager_groups() const { return pager_groups_; }
    bool is_recent(double now, double window = 10.0) const;
    double get_latest_time() const;
    std::vector<std::string> get_all_descriptions() const;
    void add_pager_group(const PagerGroup& group, const app::ToneRecord& record);
    std::string to_string() const;
    std::string to_detailed_string() const;

    // "wav"/"mp3" paths per description.
    std::map<std::string, std::map<std::string, std::string>> generate_filenames(
        const std::vector<PagerGroup>& groups) const;

    double created_time() const { return created_time_; }
    std::atomic<bool> is_recording{false};
    std::atomic<bool> restart_recording{false};
    std::atomic<bool> redundant_abort_requested{false};
    std::atomic<bool> playback_during_record{false};

    // The recording thread's body.
    void start_recording(app::ToneRecord record);

    // Starts the group's post-alert command through the shell, not waited for.
    void execute_post_email_command_for_pager_group(const PagerGroup& group, const std::string& mp3_path);

private:
    friend class AlertManager;
    struct RecordingState;

    std::vector<int16_t> alertrecord(RecordingState& st);
    void wait_for_tone_end(const app::ToneRecord& record, RecordingState& st, const std::string& reason);
    int wait_for_voice(RecordingState& st, bool fast_on_silent_network);
    void record_and_hand_off(const app::ToneRecord& record, RecordingState& st);
    void abort_for_redundant(const app::ToneRecord& record);
    void release_playback_token(const std::string& description);
    void publish_recording_ended(const std::string& state, double duration);
    app::PageKey first_page_key() const;  // takes alert_list_lock
    void hand_off(const std::vector<int16_t>& samples, const std::vector<PagerGroup>& groups);
    void process_audio_files(const std::string& temp_wav, const std::string& temp_mp3,
                             double recording_seconds);
    std::map<std::string, std::string> create_individual_files(const std::vector<PagerGroup>& groups,
                                                               const std::string& source,
                                                               const std::string& ext, const char* kind);
    std::optional<app::ToneRecord> take_restart_record();

    AlertManager& manager_;
    std::vector<PagerGroup> pager_groups_;  // guarded by the manager's alert_list_lock
    // Waiting or recording: stacked pages are still recorded and delivered.
    // Cleared when the hand-off takes its groups; guarded by alert_list_lock.
    bool takes_pages_ = true;
    double created_time_;
    std::mutex restart_mutex_;  // guards restart_tone_dict_
    std::optional<app::ToneRecord> restart_tone_dict_;
};

class AlertManager {
public:
    AlertManager(app::Runtime& runtime, AlertServices services);
    ~AlertManager();
    AlertManager(const AlertManager&) = delete;
    AlertManager& operator=(const AlertManager&) = delete;

    // Handles one detection on the caller's thread (callers start it on a new
    // detached thread with their own copy of the record).
    void handle_tone_detection(app::ToneRecord record);

    // Starts handle_tone_detection on a new detached thread.
    void handle_tone_detection_async(app::ToneRecord record);

    void clear_stale_alerts();
    bool has_active_alerts() const;
    std::vector<std::vector<std::string>> alert_descriptions() const;

    bool is_tone_still_present(const app::ToneRecord& record) const;

    // Waits until every thread this manager started has ended (tests, shutdown).
    bool wait_idle(double timeout_seconds) const;

    app::Runtime& runtime() { return runtime_; }
    const AlertServices& services() const { return services_; }

private:
    friend class Alert;

    void remove_from_alert_list(const Alert& alert);
    void spawn(std::function<void()> body);
    // The groups the hand-off delivers; from then on the alert takes no page.
    std::vector<PagerGroup> take_groups_for_hand_off(Alert& alert);

    app::Runtime& runtime_;
    AlertServices services_;

    mutable std::mutex alert_list_lock_;  // guards alert_list_ and every alert's pager groups
    std::vector<std::shared_ptr<Alert>> alert_list_;

    std::mutex playback_token_lock_;  // guards playback_token_
    std::string playback_token_;

    mutable std::mutex threads_mutex_;  // guards running_threads_
    mutable std::condition_variable threads_cv_;
    int running_threads_ = 0;
};

}  // namespace hk::detect
