/*
 * Builds the alert manager and its mailer and connects them both ways with the rest of the
 * program. alert_services fills the services that alerts call out to: tone table, tone resets,
 * newest detected frequency, child processes and alert audio. wire_alerts then lets zel, the
 * upload and the redundancy seams add theirs before the services are moved into AlertParts, where
 * the mail seams go in last. The audio input, the detection reporter, tones and the loop's hooks
 * then get lambdas holding a raw pointer to the manager, so the returned AlertParts must outlive
 * them.
 */
#include "detect/wire_alerts.h"

#include <stdexcept>

#include "detect/alert_audio_input.h"
#include "detect/alert_mail.h"
#include "detect/remote_file_seams.h"
#include "detect/template_tags.h"
#include "util/process.h"

namespace hk::detect {

namespace {

// What alerts need from the tone table, the detection loop and the child
// processes.
AlertServices alert_services(app::Runtime& runtime, app::Tones& tones, DetectionState& detection,
                             input::InputParts& input) {
    AlertServices sv;
    sv.deactivate_tone = [&runtime](const std::string& d) {
        // Records are found by their description.
        return runtime.tone_table.set_active(d, false);
    };
    sv.get_tone_record = [&runtime](const std::string& d) { return runtime.tone_table.get(d); };
    sv.reset_tones = [&tones](double seconds, const std::string& d) {
        tones.reset_tones(seconds, d);
    };
    sv.newest_frequency = [&detection] { return detection.detection_buffer.newest(); };
    sv.run_and_wait = [](const std::vector<std::string>& argv, double limit) {
        return util::run_and_wait(argv, true, limit);
    };
    sv.run_shell = [](const std::string& command) {
        // Only the start is checked; a negative result from start_shell becomes an exception and
        // the command is not waited for.
        if (util::start_shell(command) < 0) throw std::runtime_error("could not start /bin/sh");
    };
    sv.open_audio = alert_audio_opener(runtime, input.audio, input.network);
    sv.network_source_active = network_source_activity(input.network);
    return sv;
}

// Takes the services by value and returns them with the mail seams added, so the AlertParts
// constructor can build them in its initializer list; mailer is declared before alerts, so it is
// already constructed when this runs.
AlertServices with_mail(AlertServices services, deliver::AlertMailer& mailer) {
    connect_alert_mail(services, mailer);
    return services;
}

}  // namespace

// The "before" e-mails heed the delay of a redundant instance.
AlertParts::AlertParts(app::Runtime& runtime, deliver::MailTransport& mail, deliver::Redundancy& redundancy,
                       AlertServices services)
    : mailer(runtime, mail, apply_email_template_tags,
             [&redundancy] { return static_cast<double>(redundancy.redundant_delay()); }),
      alerts(runtime, with_mail(std::move(services), mailer)) {}

std::unique_ptr<AlertParts> wire_alerts(app::Runtime& runtime, app::Tones& tones,
                                        DetectionParts& detection, input::InputParts& input,
                                        deliver::MailTransport& mail,
                                        deliver::RemoteFileParts& remote_files, ZelWiring& zel) {
    // Every seam has to be in the services before they are moved into AlertParts; anything added
    // to them afterwards would not reach the alerts.
    auto services = alert_services(runtime, tones, detection.state, input);
    zel.connect(services);
    connect_uploads(runtime, services, remote_files.uploader);
    connect_redundancy(services, detection.hooks, remote_files.redundancy);
    auto parts = std::make_unique<AlertParts>(runtime, mail, remote_files.redundancy, std::move(services));
    // The manager lives inside the heap-allocated AlertParts, so this pointer stays valid for as
    // long as that object exists.
    AlertManager* alerts = &parts->alerts;
    input.audio.set_active_alerts_hook([alerts] { return alerts->has_active_alerts(); });
    detection.state.reporter.handle_tone_detection = [alerts](app::ToneRecord record) {
        alerts->handle_tone_detection(std::move(record));
    };
    // Tones sees an empty list exactly when no alert is active.
    tones.alert_list_empty = [alerts] { return !alerts->has_active_alerts(); };
    detection.hooks.clear_stale_alerts = [alerts] { alerts->clear_stale_alerts(); };
    return parts;
}

}  // namespace hk::detect
