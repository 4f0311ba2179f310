// The router's SSH host keys in the form the SSH library loads them.
#pragma once

#include <string>

#include "core/tls.h"

namespace nelvar {

// The private key as text for the SSH library's base64 import, or "" when the key does not
// read. The library mishandles Ed25519 keys in PKCS #8 form (every key exchange with them
// fails), so those are rewritten in the OpenSSH private-key format; RSA keys pass as they are.
std::string sshKeyText(const HostKey& key);

}  // namespace nelvar
