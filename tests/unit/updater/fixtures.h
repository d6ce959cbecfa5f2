// Fixtures of the updater's tests and benchmark: a test certificate authority, a
// small HTTPS (or plain HTTP) server on loopback, minisign keys and signatures
// made with libsodium, and tar.gz archives made with libarchive.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Two certificate authorities, each with a server certificate for 127.0.0.1 and
// localhost: `ca` is the one the updater is told to trust, `rogue` is not.
struct Pki {
  std::string ca;            // CA certificate (PEM file)
  std::string server_cert;   // signed by ca
  std::string server_key;
  std::string rogue_cert;    // signed by another authority
  std::string rogue_key;
};
const Pki& test_pki();

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool chunked = false;  // no Content-Length, close-delimited body
  // Runs after the head and body went out, on the server's thread, to write
  // more at the test's pace; the connection ends when it returns. `send` is
  // false once the peer has gone.
  std::function<void(const std::function<bool(const std::string&)>& send)> feed;
};

Reply text_reply(int status, std::string reason, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {});

// Answers one connection at a time; every request is recorded.
class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // TLS with the given certificate and key; empty cert: plain HTTP.
  Server(Handler handler, const std::string& cert, const std::string& key);
  explicit Server(Handler handler);  // TLS with the trusted test certificate
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  void run();
  void serve(int fd);

  Handler handler_;
  bool tls_ = false;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(const std::string& text);
std::span<const std::uint8_t> as_bytes(const std::string& s);

// A minisign key pair.
struct Key {
  Key();
  std::uint8_t id[8];
  std::uint8_t pk[32];
  std::uint8_t sk[64];

  std::string public_key_file() const;
  std::string public_key_base64() const { return base64(public_key_file()); }
  // The signature file's text; `alg` is "Ed" or "ED".
  std::string signature_file(std::span<const std::uint8_t> data, const std::string& alg = "ED",
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const;
  std::string signature_base64(std::span<const std::uint8_t> data, const std::string& alg = "ED") const {
    return base64(signature_file(data, alg));
  }
};

struct TarEntry {
  enum Kind { file, dir, symlink, hardlink, fifo, chardev };
  std::string path;
  Kind kind = file;
  std::string data;
  std::string link;  // symlink target or hard-link target path
  mode_t mode = 0644;
  long mtime = 1700000000;
};
std::string make_tar_gz(const std::vector<TarEntry>& entries);
std::string make_plain_tar(const std::vector<TarEntry>& entries);

// Runs a shell command line of the test's own making; returns its exit status.
int shell(const std::string& command);

}  // namespace updater_test
