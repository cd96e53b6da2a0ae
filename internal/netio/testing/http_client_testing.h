#pragma once

// Loopback servers, certificates and a task runner shared by the tests of the HTTP client and
// of the HTTP check. Test code only.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/lean_task.h"
#include "internal/runtime/loop.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::netio::testing {

// Runs a task on io until it finishes and returns its result.
template <typename T>
T RunTask(asio::io_context& io, runtime::Task<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.restart();
  while (!result) io.run_one();
  return std::move(*result);
}

template <typename T>
T RunTask(asio::io_context& io, runtime::LeanTask<T> task) {
  return RunTask(io, runtime::testing::AsTask(std::move(task)));
}

// --- certificates ---

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

struct TestCert {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;

  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for common_name, signed by issuer (or by itself when issuer is null). A CA
// certificate may sign others; a leaf carries the subject alternative names given.
inline TestCert MakeCert(const std::string& common_name, const TestCert* issuer, bool is_ca,
                         const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer_cert, NID_subject_alt_name, alt_names.c_str());
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_sign(cert, signer, EVP_sha256());
  return out;
}

// A file in the temporary folder that is removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("nimbora-http-test-" + std::to_string(std::random_device{}()) + "-" +
             std::to_string(counter++) + ".pem");
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// --- servers ---

// An httplib server on an ephemeral loopback port, served from its own thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}
  ~LoopbackServer() { Stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop that comes before the listen loop runs is lost and the join would hang for good.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A bare TCP server for the cases an HTTP server will not produce: one that never answers,
// closes after reading the request, resets at once, or writes a fixed reply (then closes its
// side, or holds the connection open). The last two modes answer the first request of a
// connection with the reply, which should keep the connection open, and drop the connection
// when the client reuses it: once the next request is read whole, with a plain close, or at
// its header block, with a reset.
class RawServer {
 public:
  enum class Mode {
    kSilent,
    kClose,
    kReset,
    kReply,
    kReplyAndHold,
    kReplyThenCloseOnReuse,
    kReplyThenResetOnReuse
  };

  explicit RawServer(Mode mode, std::string reply = {})
      : mode_(mode), reply_(std::move(reply)), acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The value of one header in each request read, in the order they came (empty where a
  // request had none).
  std::vector<std::string> HeaderValues(const std::string& name) {
    const std::string key = "\r\n" + Lower(name) + ":";
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& head : requests_) {
      auto at = Lower(head).find(key);
      if (at == std::string::npos) {
        out.emplace_back();
        continue;
      }
      at = head.find_first_not_of(' ', at + key.size());
      out.push_back(head.substr(at, head.find("\r\n", at) - at));
    }
    return out;
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  runtime::Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(runtime::kUseTuple);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, Serve(std::make_shared<asio::ip::tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  runtime::Task<void> Serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    asio::error_code ec;
    switch (mode_) {
      case Mode::kClose: {
        asio::streambuf request;
        co_await asio::async_read_until(*socket, request, "\r\n\r\n", runtime::kUseTuple);
        socket->close(ec);
        co_return;
      }
      case Mode::kReset:
        socket->set_option(asio::socket_base::linger(true, 0), ec);
        socket->close(ec);
        co_return;
      case Mode::kSilent:
        held_.push_back(socket);
        co_return;
      case Mode::kReply:
      case Mode::kReplyAndHold: {
        asio::streambuf request;
        if (!co_await ReadRequest(*socket, request, false)) co_return;
        co_await asio::async_write(*socket, asio::buffer(reply_), runtime::kUseTuple);
        if (mode_ == Mode::kReply) socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        held_.push_back(socket);
        co_return;
      }
      case Mode::kReplyThenCloseOnReuse:
      case Mode::kReplyThenResetOnReuse: {
        asio::streambuf requests;
        if (!co_await ReadRequest(*socket, requests, true)) co_return;
        co_await asio::async_write(*socket, asio::buffer(reply_), runtime::kUseTuple);
        const bool reset = mode_ == Mode::kReplyThenResetOnReuse;
        if (!co_await ReadRequest(*socket, requests, !reset)) co_return;
        if (reset) socket->set_option(asio::socket_base::linger(true, 0), ec);
        socket->close(ec);
        co_return;
      }
    }
  }

  // Reads one request's header block and records it; when whole, reads its body too (by
  // Content-Length). False when the connection ended first.
  runtime::Task<bool> ReadRequest(asio::ip::tcp::socket& socket, asio::streambuf& buffer,
                                  bool whole) {
    auto [ec, header_size] =
        co_await asio::async_read_until(socket, buffer, "\r\n\r\n", runtime::kUseTuple);
    if (ec) co_return false;
    std::string head(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<long>(header_size));
    buffer.consume(header_size);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    if (!whole) co_return true;
    const std::string lower = Lower(head);
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    if (buffer.size() < length) {
      auto [body_ec, n] = co_await asio::async_read(
          socket, buffer, asio::transfer_exactly(length - buffer.size()), runtime::kUseTuple);
      if (body_ec) co_return false;
    }
    buffer.consume(length);
    co_return true;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  Mode mode_;
  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  int port_ = 0;
};

// A loopback port on which nothing listens: bound, then closed.
inline int ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  return acceptor.local_endpoint().port();
}

}  // namespace nimbora::netio::testing
