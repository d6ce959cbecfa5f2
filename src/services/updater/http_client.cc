/*
 * Runs one blocking GET through a libcurl easy handle and turns the outcome into a response or an
 * error text. http_get keeps a Transfer on its stack and passes its address to the callbacks,
 * which curl runs inside curl_easy_perform on the same thread, so they share it without a lock.
 * The callbacks count bytes for the stall bound, collect the body and can end the transfer by
 * their return value, leaving a flag that says why. http_get reads those flags before curl's own
 * result code, which shows such a stop only as a general write or abort error.
 */
#include "services/updater/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace folian::updater {

const char* const kUpdaterUserAgent = "folian-updater/1.0";

namespace {

// curl's global set-up must not run twice at once; call_once makes threads that arrive together
// wait until the first has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one http_get call, shared with curl's callbacks through their user pointer. It points
// into the caller's options and request, so it must not outlive the call.
struct Transfer {
  CURL* easy = nullptr;
  const GetRequest* request = nullptr;
  HttpResponse response;
  bool saw_body = false;
  bool refused_status = false;
  bool too_large = false;
  // Set at the first body chunk from Content-Length; stays empty when the server declares no
  // length.
  std::optional<std::uint64_t> total;

  // A request went out on a connection that was set up (TLS included).
  bool requested = false;

  // The stall bound: bytes received so far, and when the transfer last moved
  // by at least `stall_bytes` (the start counts as a move).
  platform::Clock* clock = nullptr;
  // Null when no stall bound is set; `clock` is set together with it and is used only behind this
  // check.
  const StallBound* stall = nullptr;
  std::uint64_t stall_bytes = 1;
  std::uint64_t received = 0;
  std::uint64_t moved_at_bytes = 0;
  platform::Clock::time_point moved_at{};
  bool stalled = false;

  // Restarts the stall window only after enough bytes have gathered since the last restart. With
  // stall_bytes at 60, 40 bytes leave the window running and 25 more restart it, with 65 as the
  // new base. A trickle below the rate therefore does not keep a transfer alive.
  void arrived(std::size_t n) {
    received += n;
    if (stall && received - moved_at_bytes >= stall_bytes) {
      moved_at_bytes = received;
      moved_at = clock->now();
    }
  }
};

// Called once a connection is set up (TLS included), before each request.
int on_prerequest(void* user, char*, char*, int, int) {
  // Stays true for the rest of the transfer, redirects included, so a later time-out is not
  // reported as a connection never set up.
  static_cast<Transfer*>(user)->requested = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  // Headers count as movement, those of redirects too. curl ends the transfer unless the full size
  // is returned.
  static_cast<Transfer*>(user)->arrived(n);
  return n;
}

// Called by the client about once a second while a transfer is silent, and
// often while it moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stall && t->clock->now() - t->moved_at >= t->stall->window) {
    t->stalled = true;
    return 1;  // ends the transfer
  }
  return 0;
}

// "60 seconds", "1 second", "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  const auto s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// Takes one body chunk. The status and the declared length are looked at once, at the first chunk,
// when the headers are complete; the size limit is checked at each chunk.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->arrived(n);
  if (!t->saw_body) {
    t->saw_body = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Stopping here keeps an error page out of the body and away from the observer. http_get sees
    // the flag and returns the status as a normal response.
    if (status < 200 || status > 299) {
      t->refused_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      t->total = static_cast<std::uint64_t>(length);
      // Space is reserved only for a length within the limit, so a huge declared length cannot
      // force a huge allocation.
      if (*t->total <= t->request->max_body) t->response.body.reserve(static_cast<std::size_t>(*t->total));
    }
  }
  // Checked against the bytes that really arrive, since the length may be undeclared. A body of
  // exactly max_body bytes passes; a chunk that would cross the limit is dropped whole, before the
  // observer or on_chunk hears of it.
  if (t->response.body.size() + n > t->request->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t->request->observer) t->request->observer(bytes, n);
  t->response.body.insert(t->response.body.end(), bytes, bytes + n);
  if (t->request->on_chunk) t->request->on_chunk(n, t->total);
  return n;
}

}  // namespace

// A code outside the table keeps its number: 599 gives "599 <unknown status code>".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + reason;
}

Result<HttpResponse> http_get(const HttpOptions& options, const GetRequest& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return error("error sending request for url (" + request.url + "): the HTTP client could not start");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const Header& header : request.headers) {
    // curl reads "Name:" with nothing after it as an order to leave that header out; "Name;" is
    // its form for sending a header with an empty value.
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    // On failure the old list is untouched and still owned by `headers`. On success the result is
    // the head of the same list, so ownership is released before the reset, which would otherwise
    // free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return error("error sending request for url (" + request.url + "): out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.easy = h;
  t.request = &request;
  if (options.stall) {
    t.clock = options.clock ? options.clock : &platform::system_clock();
    t.stall = &*options.stall;
    // The window is in milliseconds, hence the division: 1 byte per second over 60000 ms needs 60
    // bytes. A 500 ms window gives 0, which the next line raises to 1, as a need of 0 would let
    // silence count as movement.
    const auto needed = options.stall->bytes_per_second * static_cast<std::uint64_t>(options.stall->window.count()) / 1000;
    t.stall_bytes = std::max<std::uint64_t>(1, needed);
    t.moved_at = t.clock->now();
  }
  // Starts empty so that a failure without a detailed message can be told apart and gets curl's
  // general text instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.allow_insecure_http ? "https,http" : "https";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have their own protocol list; without it a redirect could lead to a protocol that
  // the first URL may not use.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.proxy) curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
  if (options.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  // 0 would be the client's own default of 300 s, not "no limit".
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   options.connect_timeout ? std::max<long>(1, static_cast<long>(options.connect_timeout->count()))
                                           : static_cast<long>(INT32_MAX));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // curl calls the progress callback only when this is 0; without it the stall bound would never
  // be checked.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Lets curl refuse a declared length over the limit before any body arrives; on_write covers the
  // bodies whose length is not known.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // Keeps curl from using signals for its time-outs, which is not workable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUpdaterUserAgent);
  // curl keeps the pointers to the header list, the Transfer and the error buffer without copying
  // what they point to, so all three must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Comes before the error checks because a status refused in on_write makes rc a write error. The
  // second half catches a refused status that came without a body, where on_write never ran.
  if (t.refused_status || (rc == CURLE_OK && (t.response.status < 200 || t.response.status > 299))) {
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return error("error reading response body from url (" + request.url + "): the body is larger than the limit of " +
                 std::to_string(request.max_body) + " bytes");
  }
  // Tells from the first body chunk whether the failure came while sending the request or while
  // reading the body.
  const char* stage = t.saw_body ? "error reading response body from url (" : "error sending request for url (";
  // Tested before rc, which would only say that a callback aborted the transfer.
  if (t.stalled) {
    const std::uint64_t rate = options.stall->bytes_per_second;
    return error(stage + request.url + "): the transfer stalled: less than " + std::to_string(rate) +
                 (rate == 1 ? " byte" : " bytes") + " per second arrived for " + duration_text(options.stall->window));
  }
  // A time-out before any request went out is the connection's, unless the
  // whole transfer's limit is the shorter one.
  if (rc == CURLE_OPERATION_TIMEDOUT && !t.requested && options.connect_timeout &&
      (!options.timeout || *options.connect_timeout <= *options.timeout)) {
    return error("error sending request for url (" + request.url + "): the connection was not set up within " +
                 duration_text(*options.connect_timeout));
  }
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return error(stage + request.url + "): " + message);
  }
  return std::move(t.response);
}

}  // namespace folian::updater
