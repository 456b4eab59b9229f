#pragma once

// The diagnostic archive a user can send to the support endpoint with a
// ticket number: recent logs and recordings and the configuration files. The
// copy of the settings file has its secrets blanked; the service receives the
// API key in its own form field only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/route_table.h"
#include "app/runtime.h"

namespace hk::web {

// Settings whose values never leave the machine inside the archive.
inline constexpr const char* kSecretSettings[] = {"email_pwd", "upload_ftp_password", "zel_api_key"};

// The endpoint, taken afresh: HKW_ZENDESK_COMMENT_URL from the environment,
// else the build setting, else support_zendesk_ingress_url of the settings file.
std::string get_support_zendesk_ingress_url(const app::Runtime& rt);
bool support_upload_offered(const app::Runtime& rt);

// Full paths of the regular files of `dir` whose names pass `test`, newest
// first; empty when the directory does not exist.
std::vector<std::filesystem::path> files_in_dir_newest_first(
    const std::filesystem::path& dir, const std::function<bool(const std::string&)>& test);

void build_support_diagnostic_zip(const app::Runtime& rt, const std::filesystem::path& path);

// POST /api/support_upload.
app::HttpResponse support_upload(app::Runtime& rt, const nlohmann::ordered_json& body);

}  // namespace hk::web
