/*
 * Builds the JavaScript that gives a page its command and delivery functions, with the window's
 * label filled in. In the script, invoke posts a command to the ipc scheme and returns the decoded
 * answer, or throws it when the response is not ok. For the other direction, transformCallback
 * stores a function under a number in a shared map, and deliver looks those numbers up for each
 * item of a batch; an item whose number is no longer registered is dropped, and one that throws
 * does not stop the rest. A second run in the same document returns at once, keeping the callbacks
 * already registered.
 */
#include "ipc/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

namespace {

// The page's end of the command channel and of event and channel delivery. It runs
// first in the top frame of every window. Deliveries from the core arrive as one JSON
// text argument and are parsed here, so no payload is ever part of script source.
constexpr std::string_view bridge_source = R"JS(
(function () {
  "use strict";
  if (window.__TAVRIN_INTERNALS__) return;
  const metadata = Object.freeze({
    currentWindow: Object.freeze({ label: __LABEL__ }),
    currentWebview: Object.freeze({ windowLabel: __LABEL__, label: __LABEL__ }),
  });
  const callbacks = new Map();
  let nextCallback = 1 + Math.floor(Math.random() * 1000);

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      if (callback) callback(data);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
  }

  async function invoke(cmd, args, options) {
    const headers = {};
    const given = (options && options.headers) || {};
    const entries = given instanceof Headers ? Array.from(given.entries()) : Object.entries(given);
    for (const [name, value] of entries) headers[name] = String(value);
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
    }
    const response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), { method: "POST", body, headers });
    const type = response.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }

  // Answers once the page is about to draw what it took in, so that the core sends no
  // faster than the page shows and the page keeps time to draw. A window that draws no
  // frames (hidden) answers after a second.
  function drawn() {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, 1000);
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  function deliver(text) {
    const batch = JSON.parse(text);
    for (const item of batch) {
      try {
        if (item.kind === "event") {
          for (const [eventId, handler] of item.listeners) runCallback(handler, { event: item.event, id: eventId, payload: item.payload });
        } else if (item.kind === "callback") {
          runCallback(item.id, item.data);
        }
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
    return drawn();
  }

  function convertFileSrc(path, protocol) {
    return (protocol || "asset") + "://localhost/" + encodeURIComponent(path);
  }

  Object.defineProperty(window, "__TAVRIN_INTERNALS__", {
    value: Object.freeze({ metadata, invoke, transformCallback, unregisterCallback, runCallback, deliver, convertFileSrc }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}

std::string bridge_script(std::string_view window_label)
{
    // The label becomes a complete, quoted string literal, which is why the placeholders in the
    // script stand without quotes: a"b turns into "a\"b". ASCII-only output escapes every other
    // character, and the replace handler turns invalid UTF-8 into U+FFFD where the default would
    // throw.
    std::string label = nlohmann::json(std::string(window_label)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // Filled in on a copy, so each call starts from the untouched placeholders and can serve a
    // different window.
    std::string source(bridge_source);
    constexpr std::string_view placeholder = "__LABEL__";
    // The search resumes after the inserted text, not at its start. With the label main the
    // literal is 6 characters long, so a match at position p continues from p + 6. Resuming at p
    // would find a label that itself contains the placeholder again and never end.
    for (auto at = source.find(placeholder); at != std::string::npos; at = source.find(placeholder, at + label.size()))
        source.replace(at, placeholder.size(), label);
    return source;
}

}
