/*
 * Supplies what the updater's tests are put together from: throwaway folders, certificates made
 * with the openssl command, a web server on its own thread, minisign-format keys and signatures,
 * and archives built in memory. A Server takes one connection at a time, parses a single request,
 * records it under a mutex and sends back the Reply that the test's handler returns. Its
 * destructor wakes the thread through a pipe and joins it before any descriptor is closed. The
 * certificates are made at first use by test_pki() and stay on disk until the process ends.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace updater_test {

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp replaces the six X's in place, so the name goes into a writable buffer ended by a NUL,
  // and the path is read back from that buffer.
  std::string templ = (parent / "updater-test-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal instead of throwing, and an exception leaving
  // a destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int shell(const std::string& command) {
  int rc = std::system(command.c_str());
  // system() returns a wait status, not an exit code: a command ending with exit 3 gives 768,
  // which becomes 3 here. A shell ended by a signal gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const Pki& test_pki() {
  // The folder is a static of its own, made before the certificates, so their files outlast every
  // Server that loads them. Later calls return the same Pki without running openssl again.
  static TempDir dir;
  static Pki pki = [] {
    std::string d = dir.path().string();
    // The loop runs the same three steps for both names, so n=ca yields ca-ca.pem and
    // ca-server.pem. The address is listed as an IP subjectAltName because clients check a numeric
    // host against that field. With set -e a failing step gives a nonzero status, which is turned
    // into an exception below.
    std::string cmd =
        "set -e; cd '" + d + "';"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > ext.cnf;"
        "for n in ca rogue; do "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n-ca.key "
        "-out $n-ca.pem -days 3 -subj \"/CN=Updater test $n authority\" 2>/dev/null;"
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n-server.key "
        "-out $n-server.csr -subj /CN=127.0.0.1 2>/dev/null;"
        "openssl x509 -req -in $n-server.csr -CA $n-ca.pem -CAkey $n-ca.key -CAcreateserial "
        "-out $n-server.pem -days 3 -extfile ext.cnf 2>/dev/null;"
        "done";
    if (shell(cmd) != 0) throw std::runtime_error("could not make the test certificates");
    Pki p;
    p.ca = d + "/ca-ca.pem";
    p.server_cert = d + "/ca-server.pem";
    p.server_key = d + "/ca-server.key";
    p.rogue_cert = d + "/rogue-server.pem";
    p.rogue_key = d + "/rogue-server.key";
    return p;
  }();
  return pki;
}

Reply text_reply(int status, std::string reason, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  // The body sits behind a shared pointer, so copying a Reply does not copy a large archive.
  r.body = std::make_shared<const std::string>(std::move(body));
  r.headers = std::move(headers);
  return r;
}

Server::Server(Handler handler) : Server(std::move(handler), test_pki().server_cert, test_pki().server_key) {}

// The socket listens before the constructor returns, so a test can use url() and connect at once.
// SIGPIPE is ignored for the whole process because SSL_write has no flag like MSG_NOSIGNAL, and a
// client that hangs up would otherwise kill the test.
Server::Server(Handler handler, const std::string& cert, const std::string& key) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  tls_ = !cert.empty();
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("could not load the server certificate");
    }
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel test runs do not collide; getsockname
  // reads the choice back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("could not listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last because run() reads the descriptors and the TLS context without a lock.
  thread_ = std::thread([this] { run(); });
}

Server::~Server() {
  // One byte makes poll return in run(). The join then waits for the connection in hand, so the
  // descriptors and the context may only be released after it.
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string Server::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> Server::requests() const {
  // Returns a copy made under the lock, since the server's thread may be appending at the same
  // moment.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void Server::run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a time limit; a failed poll, such as one interrupted by a signal, is just
    // tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    // The pipe is looked at before the socket, so shutting down does not wait for clients still in
    // the queue.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each blocking read or write gives up after ten seconds, so a client that goes silent cannot
    // hold the thread, and with it the destructor's join.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(fd);
    ::close(fd);
  }
}

void Server::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends up here, so its attempt leaves no entry in
    // requests(). OpenSSL's error queue belongs to the thread and is emptied so that the next
    // connection does not see old errors.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  auto recv_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  };
  auto send_all = [&](const char* p, std::size_t n) -> bool {
    while (n > 0) {
      // SSL_write takes an int, so large bodies go out in pieces of at most 1 MiB. A short write
      // only advances the pointer, and the loop sends the rest.
      int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
      int w = ssl ? SSL_write(ssl, p, chunk) : static_cast<int>(::send(fd, p, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the head, or to about 64 KiB. If the blank line never
  // comes, nothing is recorded and the connection closes without a reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    Request req;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from
    // position 4, "/a".
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    // The last header line ends at `end` itself, so the search for a line break inside the loop
    // always finds one. Without headers, pos starts beyond `end` and the loop is skipped.
    while (pos < end) {
      std::size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t v = h.find_first_not_of(' ', colon + 1);
        // A header sent twice keeps its last value.
        req.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, and the lock is released first, so a handler may call
      // requests() and find the current request in it.
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // HTTP gives these two statuses no body, so the length, the body and the feed are all left
    // out.
    bool no_body = reply.status == 204 || reply.status == 304;
    if (!no_body && !reply.chunked) out += "Content-Length: " + std::to_string(reply.body->size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // The feed starts only if the head and the whole body went out; an empty body counts as sent.
    if (send_all(out.data(), out.size()) && !no_body && send_all(reply.body->data(), reply.body->size()) &&
        reply.feed) {
      reply.feed([&](const std::string& more) { return send_all(more.data(), more.size()); });
    }
  }
  if (ssl) {
    // Sends the TLS closing notice, by which a client can tell a finished body without a length
    // from one cut off.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  // A view, not a copy: the string must outlive it.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // The length libsodium reports includes the closing NUL: 3 bytes give 5, for four characters and
  // the NUL. The resize below drops it.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64(const std::string& text) { return base64(as_bytes(text)); }

Key::Key() {
  // A result of 1 means libsodium was already initialised, so only a negative one is a failure.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(id, sizeof id);
  crypto_sign_keypair(pk, sk);
}

std::string Key::public_key_file() const {
  // 42 bytes: two letters for the algorithm, 8 of key id and 32 of public key.
  std::uint8_t bin[42];
  bin[0] = 'E';
  bin[1] = 'd';
  std::memcpy(bin + 2, id, 8);
  std::memcpy(bin + 10, pk, 32);
  return "untrusted comment: minisign public key\n" + base64(std::span<const std::uint8_t>(bin, 42)) + "\n";
}

std::string Key::signature_file(std::span<const std::uint8_t> data, const std::string& alg,
                                const std::string& trusted_comment) const {
  // 74 bytes: two letters, 8 of key id and 64 of signature. The letters are copied from `alg` as
  // given, so it needs at least two characters.
  std::uint8_t bin[74];
  bin[0] = static_cast<std::uint8_t>(alg[0]);
  bin[1] = static_cast<std::uint8_t>(alg[1]);
  std::memcpy(bin + 2, id, 8);
  // "ED" signs the 64-byte BLAKE2b hash of the data; any other value signs the data itself.
  if (alg == "ED") {
    std::uint8_t hash[64];
    crypto_generichash(hash, 64, data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(bin + 10, nullptr, hash, 64, sk);
  } else {
    crypto_sign_detached(bin + 10, nullptr, data.data(), data.size(), sk);
  }
  // The second signature covers the first one followed by the trusted comment, so changing either
  // of them breaks it.
  std::vector<std::uint8_t> global(bin + 10, bin + 74);
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::uint8_t gsig[64];
  crypto_sign_detached(gsig, nullptr, global.data(), global.size(), sk);
  return "untrusted comment: signature from minisign secret key\n" + base64(std::span<const std::uint8_t>(bin, 74)) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(std::span<const std::uint8_t>(gsig, 64)) + "\n";
}

namespace {

la_ssize_t append_out(archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  // libarchive takes the result as the number of bytes consumed; a smaller number would not count
  // as a complete write.
  return static_cast<la_ssize_t>(size);
}

std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block of 1 byte means no padding, so the archive ends where its data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_out, nullptr);
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_mtime(e, t.mtime, 0);
    archive_entry_set_perm(e, t.mode);
    switch (t.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      // A hard link has no data of its own: it is a regular entry of size 0 that names an earlier
      // entry by its full path in the archive.
      case TarEntry::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        archive_entry_set_size(e, 0);
        break;
      case TarEntry::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case TarEntry::chardev:
        archive_entry_set_filetype(e, AE_IFCHR);
        // Major 1, minor 3 is /dev/null on Linux.
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    archive_write_header(a, e);
    if (t.kind == TarEntry::file && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor into `out`, so it has to come
  // before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) { return make_tar(entries, true); }
std::string make_plain_tar(const std::vector<TarEntry>& entries) { return make_tar(entries, false); }

}  // namespace updater_test
