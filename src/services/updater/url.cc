/*
 * Runs URL text through libcurl's URL parser and hands back the normalised text and the scheme it
 * reads out, or an error when a step fails.
 */
#include "services/updater/url.h"

#include <curl/curl.h>

#include <memory>

namespace folian::updater {

Result<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return error("out of memory");
  std::string input(text);
  // c_str() below ends at the first NUL, so without this test only the text before it would be
  // parsed.
  if (input.find('\0') != std::string::npos) return error("invalid URL: it holds a NUL character");
  // The flag lets through schemes libcurl cannot transfer; text without a scheme still fails.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return error(std::string("invalid URL `") + input + "`: " + curl_url_strerror(rc));
  ParsedUrl out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return error("invalid URL `" + input + "`");
  out.text = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return error("invalid URL `" + input + "`");
  out.scheme = part;
  curl_free(part);
  return out;
}

}  // namespace folian::updater
