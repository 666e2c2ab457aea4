#pragma once
// An HTTPS sink on loopback for the upload tests: it reads one whole request,
// answers it with a fixed code and body, and keeps the request bytes so a
// test can inspect the form exactly as libcurl sent it.
#include <string>
#include <thread>

// A self-signed certificate for 127.0.0.1, written to a temporary PEM file
// that the transfer trusts through QX_ENV_CA_BUNDLE. Removed when destroyed.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

 private:
  std::string cert_path_;
  std::string key_path_;
};

// A listening socket on an ephemeral loopback port; its port goes to `port`.
int ListenOnLoopback(int* port);

class TlsSink {
 public:
  TlsSink(const TestCertificate& certificate, int code, std::string body);
  ~TlsSink();
  TlsSink(const TlsSink&) = delete;
  TlsSink& operator=(const TlsSink&) = delete;

  int port() const { return port_; }
  // Stops waiting for a connection that never came, then hands over what
  // arrived. Call only once the client is done.
  const std::string& request();

 private:
  void Serve();
  void Stop();

  std::string cert_path_;
  std::string key_path_;
  int code_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};
