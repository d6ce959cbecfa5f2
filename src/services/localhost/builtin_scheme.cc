/*
 * Answers the web view's requests for page files from a shared asset table: the label of the
 * asking view gives an origin, the lookup gives a reply for it, and the responder gets that reply
 * before the handler returns.
 */
#include "services/localhost/builtin_scheme.h"

#include <utility>

#include "services/localhost/asset_lookup.h"
#include "support/url.h"

namespace folian::localhost {

std::string webview_origin(std::string_view creation_url) {
  const auto url = Url::parse(creation_url);
  if (!url || url->scheme() == "data" || !url->has_host() || url->hostname().empty()) return "null";
  std::string origin = url->scheme() + "://" + url->hostname();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

platform::SchemeHandler builtin_scheme_handler(std::shared_ptr<const assets::AssetTable> table,
                                               WebViewOrigin origin_of) {
  // The handler dereferences the table on each request, so null is replaced once, before the
  // capture.
  if (!table) table = std::make_shared<const assets::AssetTable>();
  return [table = std::move(table), origin_of = std::move(origin_of)](platform::SchemeRequest request,
                                                                      platform::SchemeResponder respond) {
    // Calling an empty std::function would throw, hence the test.
    const std::string origin = origin_of ? origin_of(request.webview_label) : std::string("null");
    SchemeReply reply = answer_builtin_scheme(*table, request.url, origin);
    platform::SchemeResponse response;
    response.status = reply.status;
    response.headers = std::move(reply.headers);
    response.body = std::move(reply.body);
    respond(std::move(response));
  };
}

}  // namespace folian::localhost
