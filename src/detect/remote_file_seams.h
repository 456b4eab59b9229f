#pragma once

// The alerts' and the detection loop's seams served by the uploads and the
// redundant twin: the upload of an alert's files, the primary's tracking line,
// the delayed check of each new alert and the heartbeat checks.

#include "deliver/redundancy.h"
#include "deliver/uploader.h"
#include "detect/alert.h"
#include "detect/detection_loop.h"

namespace hk::detect {

// Fills upload_files: one upload per alert, and for each of its pages an
// "upload" delivery on record, sent when its file was stored. `uploader` must
// outlive every alert.
void connect_uploads(app::Runtime& runtime, AlertServices& services, deliver::Uploader& uploader);

// Fills redundancy, update_tracking_file and delayed_redundancy_check, and the
// loop's heartbeat hooks. The e-mails' own delay input (AlertMailer) takes
// `redundant_delay` of the same object.
void connect_redundancy(AlertServices& services, DetectionHooks& hooks,
                        deliver::Redundancy& redundancy);

}  // namespace hk::detect
