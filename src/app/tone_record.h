#pragma once

// One tone set: the record built from a section of the tone-set file, and the
// copies of it that detections and alerts carry.

#include <optional>
#include <string>
#include <vector>

namespace hk::app {

struct ToneRecord {
    std::string description;
    std::string toneType;  // "abTone", "longTone", "fivetone"; empty for provisional entries
    double longTone = 0.0;
    double longToneLength = 0.0;
    std::string code;
    double Atone = 0.0;
    double Btone = 0.0;
    double AtoneLength = 0.0;
    double gapLength = 0.0;
    double BtoneLength = 0.0;
    std::string excludeFrom = "00:00";
    std::string excludeTo = "00:00";
    double ignoreAfter = 5.0;
    std::string alertCommand;
    std::string postEmailCommand;
    long long playbackDuringRecord = 0;
    double recordDelay = 0.0;
    std::string emailBody = "[d] Page Received at [t]";
    std::string emailSubject = "[d] Page Received at [t]";
    double recordSeconds = 15.0;
    double toneTolerance = 0.02;
    double releaseTime = 0.0;
    std::string zelToneId;
    std::string zelSubscriberId;
    std::string mp3Emails;
    std::string textEmails;
    std::string excludeEmails;
    std::string textEmailSend = "before record";
    std::vector<double> toneArray;
    bool Active = true;

    // Fields that only some records carry.
    bool unknown_tone = false;                // made by the unknown-tone detectors
    std::optional<double> alert_time;         // set on the copy handed over by a five-tone match
    bool zel_synthetic_bridge = false;        // provisional entry for a new Zel pager group
    std::optional<double> detected_time;      // when a detector reported it
    std::optional<double> tone_end_time;      // end of the frame that completed the match
};

}  // namespace hk::app
