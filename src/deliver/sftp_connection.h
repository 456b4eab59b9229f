#pragma once

// SFTP over libssh with password login and the host-key policy of the
// known-hosts store: a host not in the store is accepted and, once logged in,
// stored; a stored host must present the stored key.

#include <memory>

#include "deliver/known_hosts.h"
#include "deliver/remote_connection.h"

namespace hk::deliver {

std::unique_ptr<RemoteConnection> open_sftp(const RemoteLogin& login, KnownHosts& known_hosts);

}  // namespace hk::deliver
