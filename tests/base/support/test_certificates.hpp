/*
 * Builds a certificate authority and a server certificate in memory and leaves them on disk as PEM
 * files. The authority comes first, because signing the server certificate needs both its
 * certificate and its key. The authority's key is never written out, so nothing more can be issued
 * once the constructor returns. One function makes both certificates, told apart by the issuer and
 * the authority flag.
 */
#pragma once

// A throw-away certificate authority and one server certificate it signed, made with OpenSSL when
// a test starts and written as PEM files to a temporary folder (removed with the object). Point
// the server at ca_file() (TOVIK_TEST_CA_FILE) and a TLS stand-in at cert_file() and key_file().
//
//   TestCertificates certs({"enclave-a.test", "api.giphy.com"});

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovik::testing {

class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& dns_names) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-certs-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    Key ca_key = make_key();
    // A null issuer makes it self-signed: the subject key and the signing key are the same.
    Cert ca = make_cert(ca_key.get(), nullptr, ca_key.get(), "Tovik Test CA", {}, true);
    Key leaf_key = make_key();
    // The first DNS name doubles as the common name; an empty list gives "localhost" and no
    // alternative names.
    Cert leaf = make_cert(leaf_key.get(), ca.get(), ca_key.get(), dns_names.empty() ? "localhost" : dns_names[0],
                          dns_names, false);
    write_cert(ca_file(), ca.get());
    write_cert(cert_file(), leaf.get());
    write_key(key_file(), leaf_key.get());
  }
  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server-key.pem").string(); }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static int& counter() {
    static int value = 0;
    return value;
  }

  // An elliptic-curve key is made much faster than an RSA key, which helps when each test builds
  // its own.
  static Key make_key() { return Key(EVP_EC_gen("P-256")); }

  static void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells OpenSSL whose keys the "hash" and "keyid" values refer to; a certificate
    // without an issuer stands as its own.
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension != nullptr) {
      // X509_add_ext stores a copy at the end of the list, so the local extension still has to be
      // freed.
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
  }

  static Cert make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::string& common_name,
                        const std::vector<std::string>& dns_names, bool authority) {
    // Counts across all objects in the process, so the authority and the server certificate, which
    // carry the same issuer name, never share a serial number.
    static long serial = 1;
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour in the past tolerates small clock differences; the end is seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate itself, so the entry added below changes the subject
    // directly. A self-signed certificate then copies the finished name as its issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (authority) {
      add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      // The server certificate's authority key identifier is taken from this one, so the authority
      // has to carry it before it signs others.
      add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    } else {
      std::string names;
      // Two names "a.test" and "b.test" become "DNS:a.test,DNS:b.test".
      for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
      if (!names.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, names);
      add_extension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
      add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
      add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    // Must come last, since the signature covers every field and extension set above.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
  }

  static void write_cert(const std::string& path, X509* cert) {
    FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
  static void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* out = std::fopen(path.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
  }

  std::filesystem::path dir_;
};

}  // namespace tovik::testing
