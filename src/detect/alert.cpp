/*
 * Tracks alerts: each detected page is published, counted and either stacked into a recent alert
 * that still takes pages or opens a new Alert whose recording runs on a thread of its own. Side
 * work such as pre-alerts, emails, tone reactivation, redundancy checks and commands runs on
 * detached threads started through AlertManager::spawn, which counts them so wait_idle and the
 * destructor can block until all have ended. alert_list_lock_ guards the alert list and every
 * alert's pager groups. restart_mutex_ passes a stacked tone's record to the recording thread,
 * which is told by restart_recording. Alerts leave the list by explicit removal or once their
 * newest page is 300 s old.
 */
#include "detect/alert.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/log.h"
#include "detect/alert_events.h"
#include "detect/alert_files.h"
#include "detect/template_tags.h"
#include "util/text.h"

namespace hk::detect {

namespace {

// Only the exact value 1 turns playback on; any other value leaves it off.
bool asks_for_playback(const app::ToneRecord& record) { return record.playbackDuringRecord == 1; }

std::string blank_trimmed(const std::string& s) { return util::trim(s); }

}  // namespace

// The id lives in the shared block, so every copy of this group reads whatever value any copy last
// set; it stays "0" until a pre-alert succeeds.
std::string PagerGroup::zel_prealert_id() const {
    std::scoped_lock lock(prealert_->mutex);
    return prealert_->id;
}

void PagerGroup::set_zel_prealert_id(std::string id) {
    std::scoped_lock lock(prealert_->mutex);
    prealert_->id = std::move(id);
}

Alert::Alert(AlertManager& manager, PagerGroup primary, double created_time)
    : manager_(manager), created_time_(created_time) {
    pager_groups_.push_back(std::move(primary));
}

// True when any group's page is younger than window seconds; with the 10 s default, a group at
// 100.0 is recent at 109.9 but not at 110.0.
bool Alert::is_recent(double now, double window) const {
    return std::any_of(pager_groups_.begin(), pager_groups_.end(),
                       [&](const PagerGroup& g) { return now - g.alert_time < window; });
}

// Newest alert_time over all groups; clear_stale_alerts ages alerts by this value.
double Alert::get_latest_time() const {
    double latest = 0;
    for (const auto& g : pager_groups_) latest = std::max(latest, g.alert_time);
    return latest;
}

std::vector<std::string> Alert::get_all_descriptions() const {
    std::vector<std::string> out;
    for (const auto& g : pager_groups_) out.push_back(g.description);
    return out;
}

// Used in log lines, e.g. "Alert(2 groups: A, B)".
std::string Alert::to_string() const {
    std::string joined;
    for (size_t i = 0; i < pager_groups_.size(); ++i) {
        if (i) joined += ", ";
        joined += pager_groups_[i].description;
    }
    return fmt::format("Alert({} groups: {})", pager_groups_.size(), joined);
}

std::string Alert::to_detailed_string() const {
    std::string out = fmt::format("Alert(created_time={}, pager_groups=[", util::format_decimal(created_time_));
    for (size_t i = 0; i < pager_groups_.size(); ++i) {
        const auto& g = pager_groups_[i];
        if (i) out += ", ";
        out += fmt::format("PagerGroup(description={}, alert_time={}, zel_prealert_id={})", g.description,
                           util::format_decimal(g.alert_time), g.zel_prealert_id());
    }
    return out + "])";
}

// A description that appears twice keeps only the paths of its later group, since the map is keyed
// by description.
std::map<std::string, std::map<std::string, std::string>> Alert::generate_filenames(
    const std::vector<PagerGroup>& groups) const {
    std::map<std::string, std::map<std::string, std::string>> names;
    for (const auto& g : groups) {
        names[g.description] = {{"wav", audio_path(g.description, g.alert_time, ".wav")},
                                {"mp3", audio_path(g.description, g.alert_time, ".mp3")}};
    }
    return names;
}

// Called under alert_list_lock_ from handle_tone_detection. Stores the group, starts a pre-alert
// and a text email on threads of their own when configured, and finally tells a running recording
// to restart with this record, unless the same unknown tone is simply still sounding.
void Alert::add_pager_group(const PagerGroup& group, const app::ToneRecord& record) {
    const auto& sv = manager_.services_;
    auto settings = manager_.runtime_.settings.get();
    // An unknown tone reported again is the same tone, still on the air: the
    // recording goes on rather than starting over with every report.
    const bool same_tone_on_air =
        record.unknown_tone &&
        std::any_of(pager_groups_.begin(), pager_groups_.end(),
                    [&](const PagerGroup& g) { return g.description == record.description; });
    // Pushed only after the same-tone check, so the new group cannot match itself.
    pager_groups_.push_back(group);
    if (asks_for_playback(record)) playback_during_record = true;

    // Stacked pages send a pre-alert whenever the record has a zel tone id, a key is set and the
    // service is wired, whether the tone is known or unknown.
    if (!record.zelToneId.empty() && !settings->zel_api_key.empty() && sv.zel_prealert) {
        try {
            PagerGroup stacked = group;  // shares the pre-alert id with the stored copy
            // On failure the id stays "0" and the error text goes out with the published pre-alert
            // event.
            manager_.spawn([&sv, &manager = manager_, stacked, record]() mutable {
                try {
                    stacked.set_zel_prealert_id(sv.zel_prealert(record.zelToneId, record.emailBody, stacked.alert_time));
                    publish_prealert(manager.runtime_, stacked, stacked.zel_prealert_id());
                    LOG_INFO("Sent prealert for stacked tone: {}", record.description);
                } catch (const std::exception& e) {
                    publish_prealert(manager.runtime_, stacked, "0", e.what());
                    LOG_EXCEPTION("Error sending prealert for stacked tone", e);
                }
            });
        } catch (const std::exception& e) {
            // This catch only covers a failure to start the thread, which spawn rethrows; errors
            // inside the thread are caught there.
            LOG_EXCEPTION("Error starting prealert thread for stacked tone", e);
        }
    }

    // Text mail goes out only for the "before record" or "both" settings and a non-blank recipient
    // list; an empty subject or body falls back to a default before template tags are applied.
    if ((record.textEmailSend == "before record" || record.textEmailSend == "both") &&
        !blank_trimmed(record.textEmails).empty()) {
        double now = manager_.runtime_.clock.now();
        std::string subject = record.emailSubject.empty() ? "Alert: " + record.description : record.emailSubject;
        std::string body = record.emailBody.empty()
                               ? record.description + " page received at " + format_alert_time(now)
                               : record.emailBody;
        auto [s, b] = apply_email_template_tags(subject, body, record.description, now);
        std::string to = record.textEmails;
        std::string description = record.description;
        manager_.spawn([&sv, group, to, s = s, b = b, description] {
            try {
                if (sv.send_text_mail) sv.send_text_mail(group, to, s, b);
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error sending text email for stacked tone", e);
            }
        });
        LOG_INFO("Sent text email for stacked tone: {}", record.description);
    }

    // A restart is only signalled while recording. The record is stored under restart_mutex_
    // before the flag is raised, so a recording thread that sees the flag finds the record.
    if (is_recording && same_tone_on_air) {
        LOG_INFO("Unknown tone still on the air, recording goes on: {}", record.description);
    } else if (is_recording) {
        LOG_INFO("Signaling recording thread to restart for stacked tone: {}", record.description);
        {
            std::scoped_lock lock(restart_mutex_);
            restart_tone_dict_ = record;
        }
        restart_recording = true;
    }
}

// Hands the pending restart record over once; a second call without a new stacked tone gets
// nullopt.
std::optional<app::ToneRecord> Alert::take_restart_record() {
    std::scoped_lock lock(restart_mutex_);
    auto r = std::move(restart_tone_dict_);
    restart_tone_dict_.reset();
    return r;
}

AlertManager::AlertManager(app::Runtime& runtime, AlertServices services)
    : runtime_(runtime), services_(std::move(services)) {}

// Blocks with no time limit until every spawned thread has ended, since those threads use this
// manager.
AlertManager::~AlertManager() { wait_idle(-1); }

// The thread is counted before it starts, so wait_idle cannot see zero while it is being launched.
// Exceptions from the body are logged, not propagated; the count drops and waiters wake after the
// body ends. If the thread cannot be created, the count is undone and the error is rethrown to the
// caller.
void AlertManager::spawn(std::function<void()> body) {
    {
        std::scoped_lock lock(threads_mutex_);
        ++running_threads_;
    }
    try {
        std::thread([this, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error in alert thread", e);
            }
            std::scoped_lock lock(threads_mutex_);
            --running_threads_;
            threads_cv_.notify_all();
        }).detach();
    } catch (...) {
        std::scoped_lock lock(threads_mutex_);
        --running_threads_;
        throw;
    }
}

// A negative timeout waits without limit; otherwise the result is false when threads are still
// running after timeout_seconds.
bool AlertManager::wait_idle(double timeout_seconds) const {
    std::unique_lock lock(threads_mutex_);
    auto idle = [this] { return running_threads_ == 0; };
    if (timeout_seconds < 0) {
        threads_cv_.wait(lock, idle);
        return true;
    }
    return threads_cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), idle);
}

void AlertManager::handle_tone_detection_async(app::ToneRecord record) {
    spawn([this, record = std::move(record)]() mutable { handle_tone_detection(std::move(record)); });
}

// Runs a whole page. It publishes and counts the detection, deactivates a known tone and schedules
// its reactivation, runs the alert command and updates the status line. Then, under
// alert_list_lock_, it stacks the page into a recent alert or starts a new one with its recording,
// redundancy check, pre-alert and before-emails. Any exception is logged here and ends the
// processing of this page.
void AlertManager::handle_tone_detection(app::ToneRecord record) {
    try {
        auto settings = runtime_.settings.get();
        const double alert_time = runtime_.clock.now();
        const bool known = !record.unknown_tone;
        const std::string kind = known ? record.toneType : "unknown";
        runtime_.metrics.pages.add({kind});
        LOG_INFO("Alert detected: {} at {}", record.description, format_alert_time(alert_time));
        const app::PageKey page{record.description, alert_time};
        {
            auto e = alert_event(runtime_, app::EventType::Detection, page);
            e.time = alert_time;
            e.tone_kind = known ? record.toneType : "unknown";
            e.detected_time = record.detected_time.value_or(0.0);
            e.tone_end_time = record.tone_end_time.value_or(0.0);
            runtime_.events.publish(e);
        }

        // An unknown tone gets a pager group only when the setting is on, a non-blank key is set
        // and the service is wired.
        if (!known && settings->create_zel_pager_group_on_unknown_tone != 0 &&
            !util::trim(settings->zel_api_key).empty() && services_.unknown_tone_pager_group) {
            spawn([this, record] { services_.unknown_tone_pager_group(record); });
        }

        std::string wav_path = audio_path(record.description, alert_time, ".wav");
        if (known) {
            // A known tone that is missing from the table, or a missing table service, throws and
            // skips everything after this point, including the alert itself.
            if (!services_.deactivate_tone || !services_.deactivate_tone(record.description)) {
                throw std::runtime_error("'" + record.description + "' is not in the tone table");
            }
            auto [subject, body] = apply_email_template_tags(record.emailSubject, record.emailBody,
                                                             record.description, alert_time,
                                                             wav_path.substr(std::string("./audio/").size()));
            record.emailSubject = subject;
            record.emailBody = body;
            try {
                // An ignoreAfter of -1 means no delay, so reactivation is scheduled after 0
                // seconds.
                double seconds = record.ignoreAfter != -1 ? record.ignoreAfter : 0.0;
                std::string description = record.description;
                if (services_.reset_tones) {
                    spawn([this, seconds, description] { services_.reset_tones(seconds, description); });
                }
                if (record.ignoreAfter != -1) {
                    LOG_INFO("Scheduled tone reactivation for '{}' after {} seconds", record.description,
                             util::format_decimal(record.ignoreAfter));
                } else {
                    LOG_DEBUG("Scheduled immediate tone reactivation for '{}'", record.description);
                }
            } catch (const std::exception& e) {
                LOG_EXCEPTION("Error in handle_tone_detection", e);
            }
        }

        try {
            // An empty command or the text "None" means no command is run.
            if (!record.alertCommand.empty() && record.alertCommand != "None") {
                std::string command =
                    apply_command_template_tags(record.alertCommand, record.description, alert_time, wav_path);
                LOG_INFO("Executing alert command: {} for {}", command, record.description);
                if (services_.run_shell) services_.run_shell(command);
                runtime_.events.publish(alert_event(runtime_, app::EventType::AlertCommand, page));
            }
            runtime_.emit("status_line",
                          "{\"message\": " +
                              util::json_string(record.description + " page received at " +
                                                format_alert_time(runtime_.clock.now()) + "\n") +
                              "}");
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Error in handle_tone_detection", e);
        }

        PagerGroup group(record.description, alert_time);

        // Without a redundancy service, the default settings leave redundancy off.
        RedundancySettings redundancy = services_.redundancy ? services_.redundancy() : RedundancySettings{};
        // With no delay the tracking file is updated at once, for stacked and new pages alike; a
        // delayed check runs only for a new alert, further below.
        if (redundancy.redundant && redundancy.redundant_delay == 0) {
            LOG_INFO("Adding tone {} to redundant tracking file {}", record.description,
                     redundancy.tone_tracking_file);
            if (services_.update_tracking_file) {
                services_.update_tracking_file(redundancy.tone_tracking_file, record.description, alert_time);
            }
        }

        // Held until the function returns, so stacking or creation is atomic against other
        // detections and the hand-off. The pre-alert start and the before-emails below also run
        // while it is held.
        std::scoped_lock lock(alert_list_lock_);
        double now = runtime_.clock.now();
        for (auto& alert : alert_list_) {
            // Only an alert that still takes pages (not yet handed off) and has a page in the last
            // 10 s takes the new group, and the first such alert in list order wins. Example: an
            // alert paged at 50.0 takes a page at 58.0 but not one at 61.0.
            if (alert->takes_pages_ && alert->is_recent(now, 10.0)) {
                LOG_INFO("found a new tone to add to an existing alert thread - killing this one");
                alert->add_pager_group(group, record);
                runtime_.events.publish(alert_event(runtime_, app::EventType::PageStacked, page,
                                                    page_key(alert->pager_groups().front())));
                return;
            }
        }
        LOG_INFO("starting new alert at {}", format_alert_time(now));
        // The creation time is read after the lock was taken, so it can be later than alert_time
        // if the lock was waited for.
        auto alert = std::make_shared<Alert>(*this, group, now);
        if (asks_for_playback(record)) alert->playback_during_record = true;
        alert_list_.push_back(alert);
        runtime_.events.publish(alert_event(runtime_, app::EventType::AlertStarted, page, page));
        runtime_.metrics.alerts.add({kind});
        // The recording thread holds a shared_ptr, so the alert stays alive after it leaves the
        // list until recording ends.
        spawn([alert, record] { alert->start_recording(record); });

        if (redundancy.redundant && redundancy.redundant_delay != 0 && services_.delayed_redundancy_check) {
            spawn([this, alert, group] { services_.delayed_redundancy_check(group, alert); });
        }
        // Unlike stacked pages, a new alert sends a pre-alert only for known tones.
        if (known && !settings->zel_api_key.empty() && !record.zelToneId.empty() && services_.zel_prealert) {
            spawn([this, group, record]() mutable {
                try {
                    group.set_zel_prealert_id(services_.zel_prealert(record.zelToneId, record.emailBody, group.alert_time));
                    publish_prealert(runtime_, group, group.zel_prealert_id());
                    LOG_INFO("Sent prealert for initial tone: {}", record.description);
                } catch (const std::exception& e) {
                    publish_prealert(runtime_, group, "0", e.what());
                    LOG_EXCEPTION("Error sending prealert for initial tone", e);
                }
            });
        }
        try {
            // Passes the alert's groups as they stand now, which is just the new group.
            if (known && services_.send_emails) services_.send_emails(alert->pager_groups(), record, "before");
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Error in handle_tone_detection", e);
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in alert processing", e);
    }
}

// Drops alerts whose newest page is 300 s or more old; e.g. an alert whose latest page was at
// 1000.0 is dropped from 1300.0 on.
void AlertManager::clear_stale_alerts() {
    std::scoped_lock lock(alert_list_lock_);
    double now = runtime_.clock.now();
    std::erase_if(alert_list_, [now](const auto& a) { return now - a->get_latest_time() >= 300.0; });
}

bool AlertManager::has_active_alerts() const {
    std::scoped_lock lock(alert_list_lock_);
    return !alert_list_.empty();
}

std::vector<std::vector<std::string>> AlertManager::alert_descriptions() const {
    std::scoped_lock lock(alert_list_lock_);
    std::vector<std::vector<std::string>> out;
    for (const auto& a : alert_list_) out.push_back(a->get_all_descriptions());
    return out;
}

// Under alert_list_lock_, no page can stack between the flag being cleared and the groups being
// copied. The caller gets a copy of the groups.
std::vector<PagerGroup> AlertManager::take_groups_for_hand_off(Alert& alert) {
    std::scoped_lock lock(alert_list_lock_);
    alert.takes_pages_ = false;
    return alert.pager_groups_;
}

// Matches by address, and an alert not in the list is ignored. The name is read before the erase.
void AlertManager::remove_from_alert_list(const Alert& alert) {
    try {
        std::scoped_lock lock(alert_list_lock_);
        auto it = std::find_if(alert_list_.begin(), alert_list_.end(),
                               [&](const auto& a) { return a.get() == &alert; });
        if (it != alert_list_.end()) {
            std::string name = alert.to_string();
            alert_list_.erase(it);
            LOG_INFO("Removed {} from alert list", name);
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION("Error in remove_from_alert_list", e);
    }
}

// Compares the newest detected frequency with the record's long and B tones, and a ratio within
// tolerance counts as present. Example: newest 1010 Hz against a longTone of 1000 Hz gives |1 −
// 1.01| = 0.01, below the 0.02 default. Readings of zero or below, or -99999, count as absent, as
// does any exception.
bool AlertManager::is_tone_still_present(const app::ToneRecord& record) const {
    try {
        double newest = services_.newest_frequency ? services_.newest_frequency() : 0.0;
        if (newest <= 0 || newest == -99999) return false;
        double tolerance = 0.02;
        // Unknown tones use the settings' tolerance. Known tones use the table's current value,
        // and a tone no longer in the table counts as absent.
        if (record.unknown_tone) {
            tolerance = runtime_.settings.get()->unknown_tone_tolerance;
        } else {
            auto current = services_.get_tone_record ? services_.get_tone_record(record.description)
                                                     : std::nullopt;
            if (!current) return false;
            tolerance = current->toneTolerance;
        }
        if (record.longTone > 0 && std::abs(1.0 - newest / record.longTone) < tolerance) return true;
        if (record.Btone > 0 && std::abs(1.0 - newest / record.Btone) < tolerance) return true;
        return false;
    } catch (const std::exception& e) {
        LOG_DEBUG("Error checking if tone is still present: {}", e.what());
        return false;
    }
}

}  // namespace hk::detect
