#pragma once

// FTP over libcurl: passive, image mode, one control connection for the life
// of the object (later transfers reuse the login and skip a repeated CWD).

#include <memory>

#include "deliver/remote_connection.h"

namespace hk::deliver {

std::unique_ptr<RemoteConnection> open_ftp(const RemoteLogin& login);

}  // namespace hk::deliver
