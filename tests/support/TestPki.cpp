#include "TestPki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ov::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output file");
    const bool ok = cert ? PEM_write_X509(file, cert)
                         : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    check(ok, "write PEM");
}

bool isIpv4(const std::string& name) {
    in_addr address;
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& serverNames, Validity validity) {
    char pattern[] = "/tmp/orvela-pki-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "temporary directory");
    directory_ = pattern;
    caFile_ = directory_ + "/ca.pem";
    certFile_ = directory_ + "/server.pem";
    keyFile_ = directory_ + "/server.key";

    KeyPtr caKey = newKey();
    CertPtr ca = newCertificate(caKey.get(), "Orvela Test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

    KeyPtr serverKey = newKey();
    CertPtr server =
        newCertificate(serverKey.get(), serverNames.empty() ? "localhost" : serverNames[0], 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    if (validity == Validity::expired) {
        X509_gmtime_adj(X509_getm_notBefore(server.get()), -2L * 24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(server.get()), -24L * 3600);
    }
    std::string altNames;
    for (const auto& name : serverNames)
        altNames +=
            (altNames.empty() ? "" : ",") + std::string(isIpv4(name) ? "IP:" : "DNS:") + name;
    if (!altNames.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");

    writePem(caFile_, ca.get(), nullptr);
    writePem(certFile_, server.get(), nullptr);
    writePem(keyFile_, nullptr, serverKey.get());
}

TestPki::~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace ov::test
