// PEM text and the X.509 certificates it carries, as the certificate import reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

struct pemBlock {
    std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::string der;   // the decoded body
};

// The blocks of a text in order. Text between blocks is skipped, and so is a block that has
// no end line or whose body is no base64; the blocks after it still count.
std::vector<pemBlock> pemBlocks(std::string_view text);

// The PEM form of DER bytes: begin line, base64 in lines of 64, end line.
std::string pemEncode(std::string_view type, std::string_view der);

// What the router keeps of one certificate.
struct certInfo {
    std::string commonName;   // the subject's common name, "" when it has none
    std::string fingerprint;  // SHA-256 of the DER bytes, lower-case hexadecimal
    bool authority = false;   // a certificate authority by its basic constraints
    std::string notBefore;    // validity bounds in UTC, "2024-01-31 13:05:09"
    std::string notAfter;
};

// False when the bytes are not exactly one X.509 certificate.
bool parseCert(std::string_view der, certInfo& out);

}  // namespace nelvar
