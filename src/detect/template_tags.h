#pragma once

// The tags "[d]", "[t]", "[mp3]" and "[wav]" in subjects, bodies and commands,
// replaced at alert time.

#include <optional>
#include <string>
#include <utility>

namespace hk::detect {

// "[d]" first, then "[t]" (when a time is given), then the audio names (when a
// file name is given). An empty text comes back unchanged.
std::string apply_template_tags(const std::string& text, const std::string& description,
                                std::optional<double> alert_time = std::nullopt,
                                const std::string& file_name = {});

std::pair<std::string, std::string> apply_email_template_tags(
    const std::string& subject, const std::string& body, const std::string& description,
    std::optional<double> alert_time = std::nullopt, const std::string& file_name = {});

// For command lines run through the shell: every value is cleaned of the
// characters the shell treats specially before it goes into the text.
std::string apply_command_template_tags(const std::string& text, const std::string& description,
                                        std::optional<double> alert_time = std::nullopt,
                                        const std::string& file_name = {});

std::string clean_for_shell(const std::string& value);

// "%H:%M:%S on %m/%d/%y" in local time.
std::string format_alert_time(double epoch_seconds);

}  // namespace hk::detect
