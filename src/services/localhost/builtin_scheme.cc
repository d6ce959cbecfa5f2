/*
 * Turns each built-in scheme request into a self-contained lookup job. The handler settles the
 * asking web view's origin first, then packs it with the URL, the responder and a share of the
 * table. The job refers to nothing in the request, so it may outlive the handler call.
 */
#include "services/localhost/builtin_scheme.h"

#include <utility>

#include "services/localhost/asset_lookup.h"
#include "support/url.h"

namespace folian::localhost {

std::string webview_origin(std::string_view creation_url) {
  const auto url = Url::parse(creation_url);
  // Browsers write an opaque origin as the text "null", so the reply's allowed origin can still
  // match such a page.
  if (!url || url->scheme() == "data" || !url->has_host() || url->hostname().empty()) return "null";
  std::string origin = url->scheme() + "://" + url->hostname();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

platform::SchemeHandler builtin_scheme_handler(std::shared_ptr<const assets::AssetTable> table,
                                               WebViewOrigin origin_of, LookupRunner run_lookup) {
  if (!table) table = std::make_shared<const assets::AssetTable>();
  return [table = std::move(table), origin_of = std::move(origin_of), run_lookup = std::move(run_lookup)](
             platform::SchemeRequest request, platform::SchemeResponder respond) {
    // The origin is asked on the delivering thread, where the web view lives.
    std::string origin =
        origin_of ? origin_of(request.webview_label) : webview_origin(request.webview_creation_url);
    // The table is shared, not moved, because later requests need it too.
    auto lookup = [table, url = std::move(request.url), origin = std::move(origin),
                   respond = std::move(respond)]() mutable {
      SchemeReply reply = answer_builtin_scheme(*table, url, origin);
      platform::SchemeResponse response;
      response.status = reply.status;
      response.headers = std::move(reply.headers);
      response.body = std::move(reply.body);
      respond(std::move(response));
    };
    // Without a runner, respond is called before the handler returns.
    if (run_lookup)
      run_lookup(std::move(lookup));
    else
      lookup();
  };
}

}  // namespace folian::localhost
