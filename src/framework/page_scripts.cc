#include "framework/page_scripts.h"

#include <utility>

#include "framework/bridge_codec.h"
#include "framework/names.h"

namespace folian {

namespace {

using bridge::js_quote;

// Replaces each $NAME$ placeholder of the template by its text, in one pass,
// so that a value holding a "$" (the invoke key may) is never read again.
std::string fill(const std::string& text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  // Output is built apart from the input, and i moves over the template alone, so inserted text is
  // not scanned.
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      bool replaced = false;
      for (const auto& [name, value] : values) {
        // The closing "$" is part of the match. At "$PATTERN_MEMBER$" the name PATTERN fits too,
        // but the next character is "_", so the search goes on to the longer name. A "$" at the
        // very end of the text compares against an empty rest and matches nothing.
        if (text.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < text.size() &&
            text[i + 1 + name.size()] == '$') {
          out += value;
          // Skips the name and both dollar signs: 4 characters for "$OS$".
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // A "$" that opens no known placeholder is copied as ordinary text, so a misspelt name shows
    // up unchanged in the script.
    out += text[i++];
  }
  return out;
}

// The values are already quoted, so a template writes window[$BRIDGE$] without quotes of its own.
// The keys are views of string literals and stay valid after the return.
std::vector<std::pair<std::string_view, std::string>> common_names() {
  return {
      {"BRIDGE", js_quote(kPageBridge)},
      {"PRESENCE", js_quote(kHostPresenceFlag)},
      {"HELPERS", js_quote(kPageEventHelpers)},
      {"PATTERN_MEMBER", js_quote(kPatternMember)},
      {"REGISTRY", js_quote(kListenerRegistry)},
      {"DELIVER", js_quote(kEventDeliveryFunction)},
      {"DRAG_ATTR", js_quote(kDragRegionAttribute)},
      {"KEY_FIELD", js_quote(kInvokeKeyField)},
      {"HOOK", js_quote(kSerializeHookKey)},
      {"SUCCESS_HEADER", js_quote(kSuccessCallbackHeader)},
      {"ERROR_HEADER", js_quote(kErrorCallbackHeader)},
      {"KEY_HEADER", js_quote(kInvokeKeyHeader)},
      {"STATUS_HEADER", js_quote(kReplyStatusHeader)},
      {"OS", js_quote(kPageOsName)},
  };
}

// Sets the presence flag and creates the bridge with an empty plugins object. An existing bridge
// is kept, since a second defineProperty with another value would throw on the fixed property. The
// later scripts read window[$BRIDGE$] without a check, so this one has to run first.
const char* const kBootstrap = R"JS((function () {
  Object.defineProperty(window, $PRESENCE$, { value: true });
  if (!Object.prototype.hasOwnProperty.call(window, $BRIDGE$)) {
    Object.defineProperty(window, $BRIDGE$, { value: { plugins: {} } });
  }
})();)JS";

// The transport: the command protocol while it works, the message channel for
// good once it has failed in this page load.
const char* const kTransport = R"JS((function () {
  const bridge = window[$BRIDGE$];
  const invokeKey = $INVOKE_KEY$;
  const serializeHook = $HOOK$;
  const successHeader = $SUCCESS_HEADER$;
  const errorHeader = $ERROR_HEADER$;
  const keyHeader = $KEY_HEADER$;
  const statusHeader = $STATUS_HEADER$;
  let protocolFailed = false;

  function replacer(key, value) {
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof Uint8Array) return Array.from(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (value !== null && typeof value === 'object' && typeof value[serializeHook] === 'function') {
      return value[serializeHook]();
    }
    return value;
  }
  function toJson(value) {
    return JSON.stringify(value, replacer);
  }
  // Most calls carry no arguments. An object that the replacer leaves alone
  // and that has no enumerable key is "{}" in any case, so the text is written
  // without the walk, as long as JSON.stringify is still the engine's own.
  const nativeStringify = JSON.stringify;
  const objectPrototype = Object.prototype;
  const prototypeOf = Object.getPrototypeOf;
  function isEmptyPlainObject(value) {
    if (value === null || typeof value !== 'object' || prototypeOf(value) !== objectPrototype) return false;
    for (const name in value) return false;
    return typeof value.toJSON !== 'function' && typeof value[serializeHook] !== 'function' &&
      JSON.stringify === nativeStringify;
  }
  function encode(payload) {
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      return { contentType: 'application/octet-stream', body: payload };
    }
    // A plain array of byte values travels as those bytes, not as its text.
    if (Array.isArray(payload)) {
      return { contentType: 'application/octet-stream', body: new Uint8Array(payload) };
    }
    return { contentType: 'application/json', body: isEmptyPlainObject(payload) ? '{}' : toJson(payload) };
  }
  function requestHeaders(message, contentType) {
    const extra = message.options && message.options.headers;
    if (!extra) {
      // No headers of the caller's: a plain record, which spares the Headers
      // object and its four set() calls.
      const record = { 'Content-Type': contentType };
      record[successHeader] = String(message.callback);
      record[errorHeader] = String(message.error);
      record[keyHeader] = invokeKey;
      return record;
    }
    // The caller's headers, with ours set over them whatever their case.
    const headers = new Headers(extra);
    headers.set('Content-Type', contentType);
    headers.set(successHeader, String(message.callback));
    headers.set(errorHeader, String(message.error));
    headers.set(keyHeader, invokeKey);
    return headers;
  }
  // A call that cannot be sent at all (a BigInt, a cycle, a string longer
  // than the engine can write) fails with the encoder's own message. It says
  // nothing about the transport, so it never moves the page to the message
  // channel; and there is nothing left to retry, so the call must not wait.
  function unsendable(message, e) {
    bridge.runCallback(message.error, e instanceof Error ? e.message : String(e));
  }
  function viaChannel(message) {
    try {
      const data = {
        cmd: message.cmd,
        callback: message.callback,
        error: message.error,
        options: Object.assign({}, message.options, { customProtocolIpcBlocked: true }),
        payload: message.payload
      };
      data[$KEY_FIELD$] = invokeKey;
      window.ipc.postMessage(toJson(data));
    } catch (e) {
      unsendable(message, e);
    }
  }
  function viaProtocol(message) {
    let encoded;
    try {
      encoded = encode(message.payload);
    } catch (e) {
      unsendable(message, e);
      return;
    }
    let id;
    let sent;
    try {
      sent = fetch(bridge.convertFileSrc(message.cmd, 'ipc'),
        { method: 'POST', body: encoded.body, headers: requestHeaders(message, encoded.contentType) });
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent
      .then(function (response) {
        const headers = response.headers;
        id = headers.get(statusHeader) === 'ok' ? message.callback : message.error;
        const contentType = headers.get('content-type') || '';
        const comma = contentType.indexOf(',');
        const type = comma < 0 ? contentType : contentType.slice(0, comma);
        return type === 'application/json' ? response.json()
          : type === 'text/plain' ? response.text() : response.arrayBuffer();
      })
      .then(function (data) {
        bridge.runCallback(id, data);
      }, function (e) {
        console.warn('the command protocol failed (' + e + '); this page now sends its calls over the message channel');
        protocolFailed = true;
        viaChannel(message);
      });
  }
  Object.defineProperty(bridge, 'postMessage', {
    value: function (message) {
      if (protocolFailed) viaChannel(message);
      else viaProtocol(message);
    }
  });
})();)JS";

// The labels are written into the text, so a set of scripts fits one web view and cannot be shared
// with another.
const char* const kMetadata = R"JS((function () {
  Object.defineProperty(window[$BRIDGE$], 'metadata', {
    value: { currentWindow: { label: $WINDOW_LABEL$ }, currentWebview: { label: $WEBVIEW_LABEL$ } }
  });
})();)JS";

// Once this has run, a plain assignment to a name inherited from Object.prototype, such as
// toString, no longer creates an own property on an ordinary object. Code running later has to use
// defineProperty or objects without a prototype for such names.
const char* const kFreezePrototype = "Object.freeze(Object.prototype);\n";

const char* const kCoreBlock = R"JS((function () {
  const bridge = window[$BRIDGE$];
  function deepFreeze(object) {
    Object.getOwnPropertyNames(object).forEach(function (name) {
      const value = object[name];
      if (value !== null && typeof value === 'object') deepFreeze(value);
    });
    return Object.freeze(object);
  }
  Object.defineProperty(bridge, $PATTERN_MEMBER$, { value: deepFreeze({ pattern: $PATTERN$ }) });
})();
(function () {
  const bridge = window[$BRIDGE$];
  const pattern = bridge[$PATTERN_MEMBER$].pattern;
  Object.defineProperty(bridge, 'ipc', {
    value: Object.freeze(function (message) {
      if (pattern === 'brownfield') bridge.postMessage(message);
      else console.error('unknown pattern `' + pattern + '`: the call was not sent');
    })
  });
})();
(function () {
  const bridge = window[$BRIDGE$];
  const osName = $OS$;
  const callbacks = new Map();
  const random = window.crypto;
  function drawId() {
    const ids = new Uint32Array(1);
    random.getRandomValues(ids);
    return ids[0];
  }
  // An id that is not in the table (nor the other id of the same pair).
  function freeId(id, taken) {
    while (callbacks.has(id) || id === taken) id = drawId();
    return id;
  }
  function transformCallback(callback, once) {
    const id = freeId(drawId());
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
    else console.warn('no callback with the id ' + id + '; the page may have been reloaded while it was on its way');
  }
  function convertFileSrc(filePath, protocol) {
    const scheme = protocol === undefined ? 'asset' : protocol;
    const path = encodeURIComponent(filePath);
    return osName === 'windows' || osName === 'android'
      ? 'http://' + scheme + '.localhost/' + path
      : scheme + '://localhost/' + path;
  }
  const waiting = [];
  const pair = new Uint32Array(2);
  function invoke(cmd, payload, options) {
    const args = payload === undefined ? {} : payload;
    return new Promise(function (resolve, reject) {
      // Both ids of the call in one draw. Each callback is a once-callback that
      // removes itself, and its sibling, before it settles the promise.
      random.getRandomValues(pair);
      const callback = freeId(pair[0]);
      const error = freeId(pair[1], callback);
      callbacks.set(callback, function (result) {
        callbacks.delete(callback);
        callbacks.delete(error);
        resolve(result);
      });
      callbacks.set(error, function (failure) {
        callbacks.delete(error);
        callbacks.delete(callback);
        reject(failure);
      });
      const message = { cmd: cmd, callback: callback, error: error, payload: args, options: options };
      if (bridge.ipc) {
        bridge.ipc(message);
        return;
      }
      waiting.push(message);
      if (waiting.length > 1) return;
      const timer = setInterval(function () {
        if (!bridge.ipc) return;
        clearInterval(timer);
        waiting.splice(0).forEach(function (m) { bridge.ipc(m); });
      }, 50);
    });
  }
  const members = {
    convertFileSrc: convertFileSrc,
    transformCallback: function (callback, once) { return transformCallback(callback, once === true); },
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    callbacks: callbacks,
    invoke: invoke
  };
  Object.keys(members).forEach(function (name) {
    Object.defineProperty(bridge, name, { value: members[name] });
  });
})();
(function () {
  const bridge = window[$BRIDGE$];
  Object.defineProperty(window, $DELIVER$, {
    value: function (eventData, ids) {
      const registry = window[$REGISTRY$];
      const listeners = registry && registry[eventData.event];
      if (!listeners) return;
      for (const id of ids) {
        const listener = listeners[id];
        if (!listener) continue;
        eventData.id = id;
        bridge.runCallback(listener.handlerId, eventData);
      }
    }
  });
})();)JS";

// The bridge property is fixed but its plugins object is not, so namespaces can be added by plain
// assignment.
const char* const kPathNamespace = R"JS(window[$BRIDGE$].plugins.path = { sep: '/', delimiter: ':' };)JS";

// Drops the page callback behind one listener and leaves the registry entry in place; the host's
// record goes through the separate unlisten command. An unknown event or id does nothing.
const char* const kEventNamespace = R"JS(Object.defineProperty(window, $HELPERS$, {
  value: {
    unregisterListener: function (event, eventId) {
      const registry = window[$REGISTRY$];
      const listeners = registry && registry[event];
      const listener = listeners && listeners[eventId];
      if (listener) window[$BRIDGE$].unregisterCallback(listener.handlerId);
    }
  }
});)JS";

// The pressed element itself must carry the attribute; a child of a drag region does not start a
// drag. e.detail counts clicks: the first press starts dragging, the second of a double click
// toggles maximizing. A refused command is ignored, as nothing on the page waits for it.
const char* const kWindowNamespace = R"JS(document.addEventListener('mousedown', function (e) {
  const target = e.target;
  if (e.button !== 0 || !target || typeof target.hasAttribute !== 'function' || !target.hasAttribute($DRAG_ATTR$)) return;
  const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
  window[$BRIDGE$].invoke(cmd).catch(function () {});
});)JS";

// The top-level const declarations rely on the wrapping function to stay out of the page's global
// scope. Testing e.code as well as e.key keeps the shortcut working when the keyboard layout gives
// another character for that key. The listener is registered for the capture phase, so it runs
// before handlers on the elements inside.
const char* const kWebviewNamespace = R"JS(const bridge = window[$BRIDGE$];
const osName = $OS$;
window.print = function () {
  bridge.invoke('plugin:webview|print').catch(function () {});
};
window.addEventListener('keydown', function (e) {
  const combo = osName === 'macos' ? e.metaKey && e.altKey : e.ctrlKey && e.shiftKey;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if (combo && (key === 'i' || e.code === 'KeyI')) {
    bridge.invoke('plugin:webview|internal_toggle_devtools').catch(function () {});
  }
}, true);)JS";

}  // namespace

// Gives the script a scope of its own, so that two scripts may both declare a const named bridge.
// The closing part follows on the same line, so a script must not end in a // comment, which would
// swallow it.
std::string wrap_script(std::string_view script) { return "(function () { " + std::string(script) + " })();"; }

std::vector<std::string> build_page_scripts(const PageScriptOptions& options) {
  auto names = common_names();
  // These four differ from page to page and join the common names, so that one fill per template
  // covers both.
  names.emplace_back("INVOKE_KEY", js_quote(options.invoke_key));
  names.emplace_back("WINDOW_LABEL", js_quote(options.window_label));
  names.emplace_back("WEBVIEW_LABEL", js_quote(options.webview_label));
  names.emplace_back("PATTERN", js_quote(options.pattern));

  std::vector<std::string> out;
  out.push_back(fill(kBootstrap, names));
  // The transport comes before the core block although it uses convertFileSrc and runCallback from
  // there: it looks them up on the bridge when a message is sent, not when the script runs.
  out.push_back(fill(kTransport, names));
  out.push_back(fill(kMetadata, names));
  // With the option on, the freeze leads the core block within the same script, after the
  // bootstrap, transport and metadata have run.
  out.push_back((options.freeze_prototype ? std::string(kFreezePrototype) : std::string()) + fill(kCoreBlock, names));
  // Service scripts are wrapped but not filled, so a "$NAME$" in their text survives. They run
  // after the core block and can therefore call invoke at once.
  for (const auto& s : options.service_scripts) out.push_back(wrap_script(s));
  // Filled first and wrapped second; the wrapper adds no placeholders.
  for (const char* s : {kPathNamespace, kEventNamespace, kWindowNamespace, kWebviewNamespace})
    out.push_back(wrap_script(fill(s, names)));
  return out;
}

// Makes the page-side half of a listener, stored as registry[event][id] with its target and
// callback id. target_json goes in as an expression and must already be valid JSON text.
std::string listen_script(std::string_view event, std::uint32_t event_id, const std::string& target_json,
                          std::uint32_t handler_id) {
  // The registry and its event tables have no prototype, so an event named "constructor" finds no
  // inherited member and gets its own table. Both are created on first use and kept afterwards.
  // The entry is configurable, which leaves it open to deletion or redefinition.
  std::string script = R"JS((function () {
  const name = $REGISTRY$;
  if (window[name] === undefined) Object.defineProperty(window, name, { value: Object.create(null) });
  const registry = window[name];
  const event = $EVENT$;
  if (registry[event] === undefined) Object.defineProperty(registry, event, { value: Object.create(null) });
  Object.defineProperty(registry[event], $ID$, { value: { target: $TARGET$, handlerId: $HANDLER$ }, configurable: true });
})())JS";
  // ID is quoted because it is a property name, while HANDLER stays a bare number: the page's
  // callback table is a Map, where the key 7 and the key "7" differ.
  return fill(script, {{"REGISTRY", js_quote(kListenerRegistry)},
                                  {"EVENT", js_quote(event)},
                                  {"ID", js_quote(std::to_string(event_id))},
                                  {"TARGET", target_json},
                                  {"HANDLER", std::to_string(handler_id)}});
}

// Calls the page's delivery function once for all the ids. Event "tick" with payload 1 and ids 3
// and 8 gives fn({event: 'tick', payload: 1}, [3,8]).
std::string event_delivery_script(std::string_view event, const std::string& payload_json,
                                  const std::vector<std::uint32_t>& ids) {
  std::string list = "[";
  // The comma goes before each id but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  list += "]";
  // The event name goes in as it stands: the event-name rule leaves no
  // character that could end the literal.
  std::string out = "(function () { const fn = window['";
  // The fn && guard makes the script do nothing in a page where the delivery function is not
  // defined.
  out.append(kEventDeliveryFunction).append("']; fn && fn({event: '").append(event).append("', payload: ");
  // The payload is pasted as a JavaScript expression, so it has to be complete JSON text; an empty
  // string would be a syntax error.
  out.append(payload_json).append("}, ").append(list).append(") })()");
  return out;
}

// object_text is an expression pasted without quoting, so the caller must pass valid JavaScript or
// JSON. An id the page does not know leads to a warning there, not an exception.
std::string run_callback_script(std::uint32_t callback_id, std::string_view object_text) {
  std::string out = "window.";
  out.append(kPageBridge).append(".runCallback(").append(std::to_string(callback_id)).append(", ");
  out.append(object_text).append(")");
  return out;
}

// Used when the message body itself is not in the script: the page asks for it by data_id, then
// hands it to the callback together with index. Fetches may finish in another order than they
// began, and the index tells the callback where the message belongs.
std::string channel_fetch_script(std::uint32_t callback_id, std::uint32_t data_id, std::uint32_t index) {
  std::string bridge_ref = "window." + std::string(kPageBridge);
  // The null payload is sent as null, since invoke puts {} in place of undefined alone. data_id
  // travels as a header and so is quoted text, while the callback id and index stay numbers. A
  // failed fetch, or a callback that throws, ends in the page's console.
  std::string out = bridge_ref + ".invoke(" + js_quote(kChannelFetchCommand) + ", null, { headers: { " +
                    js_quote(kChannelIdHeader) + ": '" + std::to_string(data_id) + "' } }).then(function (r) { " +
                    bridge_ref + ".runCallback(" + std::to_string(callback_id) + ", { message: r, index: " +
                    std::to_string(index) + " }); }).catch(function (e) { console.error(e); })";
  return out;
}

}  // namespace folian
