#pragma once

// What one outgoing mail is made of, and how its recipient text is split into
// the group transaction and the one-recipient transactions. No network here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::deliver {

// Domains of the carrier's e-mail-to-SMS and e-mail-to-MMS gateways. These
// gateways drop or delay mail with several recipients, so with
// email_send_sequential "Verizon" their addresses get a transaction each.
inline constexpr std::string_view kCarrierSmsGateway = "vtext.com";
inline constexpr std::string_view kCarrierMmsGateway = "vzwpix.com";

struct RecipientPlan {
    std::vector<std::string> entries;     // as written, in order
    std::vector<std::string> group;       // one shared transaction
    std::vector<std::string> sequential;  // a transaction each
};

// Drops every trailing comma.
std::string strip_trailing_commas(std::string_view to);

// Splits the recipient text (trailing commas already removed) by the
// email_send_sequential mode: "all", "Verizon", anything else = none.
RecipientPlan plan_recipients(std::string_view to, std::string_view sequential_mode);

// The bare address an entry stands for in the SMTP envelope: the text between
// the last "<" and a closing ">" at its end ("Chief <c@x.org>" gives
// "c@x.org"), otherwise the entry without surrounding blanks.
std::string envelope_address(std::string_view entry);

// "WAV" for a path ending exactly in ".wav", "MP3" for any other path, "Text"
// for none.
std::string mail_type_label(std::string_view attach);
// audio/x-wav for ".wav" exactly, audio/mpeg otherwise.
std::string attachment_media_type(std::string_view attach);

// RFC 5322 date in local time with numeric offset, English names whatever the
// locale: "Fri, 07 Mar 2025 14:05:09 -0500".
std::string rfc5322_date(double epoch_seconds);

struct MailContent {
    std::string from;
    std::string subject;
    std::string priority;
    std::string date;
    std::string body;
    // Present when the mail carries a file.
    std::optional<std::string> attachment_name;
    std::string attachment_type;
    std::string attachment_bytes;
};

// The whole message as sent, CRLF line ends; no To header when `to_header` is
// empty. Built anew per transaction because the MIME writer consumes its parts.
std::string render_mail(const MailContent& content, const std::optional<std::string>& to_header);

}  // namespace hk::deliver
