/*
 * Builds the parts of an outgoing mail without any network: splitting recipient text into group
 * and one-by-one transactions, extracting envelope addresses, labelling attachments, formatting
 * the Date header and rendering the whole MIME message with Poco. Header values pass through
 * one_line before Poco sees them, and the To list is folded by fold_list. render_mail returns a
 * single string, so the transport can upload it as it stands.
 */
#include "deliver/mail_message.h"

#include <cmath>
#include <ctime>
#include <sstream>

#include <Poco/Net/MailMessage.h>
#include <Poco/Net/StringPartSource.h>
#include <fmt/format.h>

#include "util/text.h"

namespace hk::deliver {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A line break inside a header value would end the header block early.
std::string one_line(std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return value;
}

// Folds a list header at its ", " separators so that no line grows past 78
// characters where a break is possible.
std::string fold_list(const std::string& value, size_t name_length) {
    std::string out;
    // Counting starts after the header name and ": "; with name_length 2 ("To") the first address
    // starts at column 4.
    size_t line = name_length + 2;
    auto parts = util::split(value, ',');
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string piece = parts[i];
        if (i > 0) {
            if (line + 1 + piece.size() > 78 && !piece.empty() && piece.front() == ' ') {
                out += ",\r\n";
                line = 0;
            } else {
                out += ",";
                line += 1;
            }
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

}  // namespace

std::string strip_trailing_commas(std::string_view to) {
    while (!to.empty() && to.back() == ',') to.remove_suffix(1);
    return std::string(to);
}

RecipientPlan plan_recipients(std::string_view to, std::string_view sequential_mode) {
    RecipientPlan plan;
    plan.entries = util::split(to, ',');
    for (const auto& entry : plan.entries) {
        bool sequential = false;
        // Mode "all" sends every entry alone, the carrier mode only entries containing either
        // gateway domain, and any other mode puts every entry into the group; each list keeps the
        // written order.
        if (sequential_mode == "all") {
            sequential = true;
        } else if (sequential_mode == "Verizon") {
            sequential = entry.find(kCarrierSmsGateway) != std::string::npos ||
                         entry.find(kCarrierMmsGateway) != std::string::npos;
        }
        (sequential ? plan.sequential : plan.group).push_back(entry);
    }
    return plan;
}

std::string envelope_address(std::string_view entry) {
    std::string text = util::trim(entry);
    if (!text.empty() && text.back() == '>') {
        size_t open = text.rfind('<');
        if (open != std::string::npos)
            return util::trim(std::string_view(text).substr(open + 1, text.size() - open - 2));
    }
    return text;
}

std::string mail_type_label(std::string_view attach) {
    if (attach.empty()) return "Text";
    return ends_with(attach, ".wav") ? "WAV" : "MP3";
}

std::string attachment_media_type(std::string_view attach) {
    return ends_with(attach, ".wav") ? "audio/x-wav" : "audio/mpeg";
}

std::string rfc5322_date(double epoch_seconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fraction is dropped, so 1.9 seconds formats as second 1.
    std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_gmtoff is seconds east of UTC: -18000 gives -300 minutes, sign '-', then hours 05 and
    // minutes 00, i.e. "-0500"; -12600 gives "-0330".
    long offset_minutes = tm.tm_gmtoff / 60;
    char sign = offset_minutes < 0 ? '-' : '+';
    offset_minutes = std::labs(offset_minutes);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                       tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, sign, offset_minutes / 60, offset_minutes % 60);
}

std::string render_mail(const MailContent& content, const std::optional<std::string>& to_header) {
    using Poco::Net::MailMessage;
    using Poco::Net::StringPartSource;

    MailMessage message;
    message.setSender(one_line(content.from));
    // encodeWord lets a non-ASCII subject travel as an encoded word in the header.
    message.setSubject(MailMessage::encodeWord(one_line(content.subject)));
    message.set("X-Priority", one_line(content.priority));
    message.set("Date", content.date);
    // one_line runs first, so the CRLFs fold_list inserts are the only line breaks in the value.
    if (to_header) message.set("To", fold_list(one_line(*to_header), 2));

    // Base64 keeps the body's bytes and line ends exactly as written.
    const std::string text_type = "text/plain; charset=utf-8";
    // With a file the message becomes multipart: the text part, then the attachment under its
    // encoded file name; Poco's MailMessage takes ownership of the part sources it is given.
    if (content.attachment_name) {
        message.addContent(new StringPartSource(content.body, text_type),
                           MailMessage::ENCODING_BASE64);
        std::string name = MailMessage::encodeWord(*content.attachment_name);
        message.addAttachment(
            name, new StringPartSource(content.attachment_bytes, content.attachment_type, name),
            MailMessage::ENCODING_BASE64);
    } else {
        // Without attachments the body is the whole message, so the MIME version and content type
        // are set on the message itself.
        message.set("Mime-Version", "1.0");
        message.setContentType(text_type);
        message.setContent(content.body, MailMessage::ENCODING_BASE64);
    }
    std::ostringstream out;
    message.write(out);
    return out.str();
}

}  // namespace hk::deliver
