#pragma once
// A TLS front on 127.0.0.1 for a plain-HTTP stub, so the program reaches the stub at an https
// address as it reaches an outside service: the front's own certificate for 127.0.0.1 is
// written as a file the program is told to trust (CURL_CA_BUNDLE), and every connection's bytes
// go to and from the stub unchanged and as they come, a trickle included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qbl::testtls {

class TlsFront {
public:
  TlsFront(int backend_port, const std::filesystem::path &dir) : backend_(backend_port) {
    ::signal(SIGPIPE, SIG_IGN); // a client that hangs up mid-reply is no reason to end the test
    key_ = EVP_EC_gen("P-256");
    cert_ = self_signed(key_);
    ca_file_ = (dir / "tls_front_ca.pem").string();
    FILE *f = std::fopen(ca_file_.c_str(), "w");
    if (!f || !PEM_write_X509(f, cert_))
      throw std::runtime_error("cannot write " + ca_file_);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert_) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key_) != 1)
      throw std::runtime_error("cannot set up the TLS front");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("cannot listen for the TLS front");
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~TlsFront() {
    stopping_ = true;
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (auto &t : pumps_)
        t.join();
    }
    ::close(listen_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TlsFront(const TlsFront &) = delete;
  TlsFront &operator=(const TlsFront &) = delete;

  int port() const { return port_; }
  const std::string &ca_file() const { return ca_file_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
  static X509 *self_signed(EVP_PKEY *key) {
    X509 *c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), long(::getpid()));
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(c, key, EVP_sha256());
    return c;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, fd] { pump(fd); });
    }
  }

  int connect_backend() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(backend_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One client: its TLS ended here, its bytes carried to the backend and back until either
  // side hangs up or the front stops.
  void pump(int client) {
    // A client that stalls its handshake or stops reading cannot hold the front past its end.
    const timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    const int backend = SSL_accept(ssl) == 1 ? connect_backend() : -1;
    char buf[16384];
    while (backend >= 0 && !stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) <= 0)
        continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !send_all(backend, buf, std::size_t(n)))
          break;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, int(n)) != int(n))
          break;
      }
    }
    SSL_free(ssl);
    ::close(client);
    if (backend >= 0)
      ::close(backend);
  }

  static bool send_all(int fd, const char *data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += std::size_t(n);
    }
    return true;
  }

  int backend_;
  int port_ = 0;
  int listen_ = -1;
  EVP_PKEY *key_ = nullptr;
  X509 *cert_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  std::string ca_file_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread accepter_;
};

} // namespace qbl::testtls
