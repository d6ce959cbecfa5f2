// The web view's built-in application scheme: the same lookup as the loopback
// server, answered on the thread that delivers the request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/assets/asset_table.h"
#include "platform/platform.h"

namespace folian::localhost {

// The origin a web view keeps from the URL it was created on: scheme + "://" +
// host, then ":" + port when the URL names one; "null" for a data URL, a URL
// without a host, or text that is no URL.
std::string webview_origin(std::string_view creation_url);

// Tells the handler which origin the asking web view has (by its label), in
// place of the origin of the URL that web view was created on.
using WebViewOrigin = std::function<std::string(const std::string& webview_label)>;

// Runs a lookup somewhere; the default (empty) runs it in place.
using LookupRunner = std::function<void(std::function<void()> lookup)>;

// A handler for platform::Platform::register_scheme(kBuiltInAssetScheme, ...):
// each request is looked up and answered inside run_lookup. A null table is
// the empty one. Without origin_of, a reply allows the origin of the URL the
// asking web view was created on (the request carries it).
platform::SchemeHandler builtin_scheme_handler(std::shared_ptr<const assets::AssetTable> table,
                                               WebViewOrigin origin_of, LookupRunner run_lookup = {});

}  // namespace folian::localhost
