// An in-process API service on loopback for tests: an accept loop that hands every
// connection to handleAPI, plain or with a throwaway self-signed TLS context.
#pragma once

#include <openssl/types.h>

#include "proto/test_service.h"

namespace nelvar {

// A server context with a fresh self-signed ECDSA P-256 certificate, TLS 1.2 at least.
SSL_CTX* throwawayTLS();

class TestAPIServer : public TestService {
  public:
    explicit TestAPIServer(Router& r, SSL_CTX* tls = nullptr);
};

}  // namespace nelvar
