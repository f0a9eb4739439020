#pragma once
// Throw-away certificate authority and server certificate for the local test services.

#include <QByteArray>

namespace mossgate::testsupport {

struct TestPki {
    QByteArray ca_cert_pem;      // the authority the tests trust
    QByteArray server_cert_pem;  // for 127.0.0.1 and localhost, signed by the authority
    QByteArray server_key_pem;
};

// Made once per process (key generation is the costly part) and shared by every service.
const TestPki& test_pki();

}  // namespace mossgate::testsupport
