// The project's one URL parser and serializer, after the WHATWG URL Standard:
// special schemes (http, https, ws, wss, ftp, file) with their hosts, IPv4 in
// every number form, IPv6, international names through UTS 46, and the other
// schemes with opaque hosts or opaque paths.
//
// Everything that takes a URL from outside (page URLs, origins, deep links,
// update endpoints) goes through here, so that every part of the host sees a
// URL the way the web view does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folian {

class Url {
 public:
  enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

  // Parses `input` against an optional base URL; nullopt on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `input` against the base URL text `base` (which must parse).
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialized URL.
  std::string href() const;

  // The scheme, lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  // The scheme with ":" appended.
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  // The serialized host ("[::1]" for IPv6); empty without a host.
  const std::string& hostname() const { return host_; }
  // hostname, then ":" and the port when there is a port.
  std::string host() const;
  // The port, absent when none is given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port as text, "" when absent.
  std::string port_text() const;
  // The path as serialized: the opaque path, or "/" + each segment.
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "?" + query, or "" when the query is absent or empty.
  std::string search() const;
  // "#" + fragment, or "" when the fragment is absent or empty.
  std::string hash() const;
  // The serialized origin: scheme://host[:port] for the special network schemes
  // (and blob: URLs around them), "null" for everything else.
  std::string origin() const;

  bool is_special() const { return special_port(scheme_) != -1; }

  // The default port of a special scheme, 0 for "file", -1 for any other scheme.
  static int special_port(std::string_view scheme);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element holding the opaque path when opaque_path_
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The project's one percent decoder: every "%XX" with two hex digits becomes its
// byte; a "%" without them stays as it is, and so does every other character
// ("+" too, unless plus_is_space, as in a form-encoded query). The bytes are
// not checked for UTF-8: callers that need text make it well formed.
std::string percent_decode(std::string_view in, bool plus_is_space = false);

}  // namespace folian
