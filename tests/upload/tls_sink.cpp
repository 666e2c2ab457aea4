/*
 * Runs a one-connection HTTPS server on its own thread. The constructor opens the listener and
 * then starts the thread, which accepts a client, does the TLS handshake, stores the request and
 * sends the prepared answer. The certificate and key reach the thread as PEM file paths that are
 * opened only after a client connects, so the files must exist until then. Both threads share the
 * stored request without a lock, and it is read only after the thread has been joined.
 */
#include "tls_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Only the address matters to host verification: the URL names 127.0.0.1.
void AddAddressName(X509* cert) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  char value[] = "IP:127.0.0.1";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, value);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr MakeSelfSigned(EVP_PKEY* key) {
  CertPtr cert(X509_new(), &X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), getpid());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("upload test sink"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddAddressName(cert.get());
  // The signature covers every field set above, so it has to come last.
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

std::string TempPath(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  // mkstemp replaces the X characters in place and creates the file, which reserves the name until
  // it is reopened for writing.
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::size_t ContentLength(const std::string& head) {
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return 0;
  // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
  return std::strtoul(head.c_str() + at + 16, nullptr, 10);
}

// Reads the head, then exactly as many body bytes as it announced.
std::string ReadRequest(SSL* session) {
  std::string request;
  std::size_t wanted = 0;
  bool have_head = false;
  char chunk[16384];
  while (!have_head || request.size() < wanted) {
    int n = SSL_read(session, chunk, sizeof(chunk));
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    std::size_t head_end = request.find("\r\n\r\n");
    if (!have_head && head_end != std::string::npos) {
      have_head = true;
      // With the blank line at offset 200 and an announced length of 50, reading goes on until 254
      // bytes are held.
      wanted = head_end + 4 + ContentLength(request.substr(0, head_end));
    }
  }
  return request;
}

}  // namespace

int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the kernel choose, so the real port must be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  listen(fd, 1);
  *port = ntohs(address.sin_port);
  return fd;
}

TestCertificate::TestCertificate()
    : cert_path_(TempPath("upload-sink-cert")), key_path_(TempPath("upload-sink-key")) {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  CertPtr cert = MakeSelfSigned(key.get());
  FILE* cert_file = fopen(cert_path_.c_str(), "w");
  PEM_write_X509(cert_file, cert.get());
  fclose(cert_file);
  FILE* key_file = fopen(key_path_.c_str(), "w");
  PEM_write_PrivateKey(key_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(key_file);
}

TestCertificate::~TestCertificate() {
  std::remove(cert_path_.c_str());
  std::remove(key_path_.c_str());
}

TlsSink::TlsSink(const TestCertificate& certificate, int code, std::string body)
    : cert_path_(certificate.cert_path()),
      key_path_(certificate.key_path()),
      code_(code),
      body_(std::move(body)) {
  listener_ = ListenOnLoopback(&port_);
  // Started last, when the listener and the other members are ready for the thread to use.
  thread_ = std::thread([this] { Serve(); });
}

TlsSink::~TlsSink() {
  Stop();
  close(listener_);
}

const std::string& TlsSink::request() {
  Stop();
  return request_;
}

// A client that gave up before connecting must not leave the sink waiting:
// shutting the listener down wakes the accept.
void TlsSink::Stop() {
  // After the first join this returns at once, so the destructor may follow a call to request().
  if (!thread_.joinable()) return;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
}

void TlsSink::Serve() {
  int fd = accept(listener_, nullptr, nullptr);
  if (fd < 0) return;
  ContextPtr context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_use_certificate_file(context.get(), cert_path_.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(context.get(), key_path_.c_str(), SSL_FILETYPE_PEM);
  SessionPtr session(SSL_new(context.get()), &SSL_free);
  SSL_set_fd(session.get(), fd);
  // A client that rejects the certificate fails the handshake, which leaves the stored request
  // empty.
  if (SSL_accept(session.get()) == 1) {
    request_ = ReadRequest(session.get());
    std::string answer = "HTTP/1.1 " + std::to_string(code_) +
                         " Answer\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n" + body_;
    SSL_write(session.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(session.get());
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the session would not close it.
  close(fd);
}
