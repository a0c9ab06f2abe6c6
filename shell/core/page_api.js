(function () {
  "use strict";
  if (window.__SHELL__) return;
  var KEY = "@INVOKE_KEY@";
  var own = Object.prototype.hasOwnProperty;

  function invoke(cmd, payload, options) {
    var headers = {};
    var extra = options && options.headers;
    if (extra) for (var k in extra) if (own.call(extra, k)) headers[k] = String(extra[k]);
    var body;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      body = payload;
      headers["Content-Type"] = "application/octet-stream";
      // Lets the native side read the body into one buffer of the right size.
      headers["X-Shell-Body-Length"] = String(payload.byteLength);
    } else {
      body = JSON.stringify(payload === undefined ? {} : payload);
      headers["Content-Type"] = "application/json";
    }
    headers["X-Shell-Invoke-Key"] = KEY;
    return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), {
      method: "POST", body: body, headers: headers, cache: "no-store"
    }).then(function (r) {
      return r.text().then(function (t) {
        var v = t.length ? JSON.parse(t) : null;
        if (r.ok) return v;
        throw v;
      });
    });
  }

  var api = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, "__SHELL__", { value: api, enumerable: false });
  Object.defineProperty(window, "__SHELL_INTERNALS__", { value: api, enumerable: false });

  // Elements marked with data-shell-drag-region move the window when pressed with the left button, and
  // maximize or restore it on a double click. Their children (buttons) keep their own behaviour.
  document.addEventListener("mousedown", function (e) {
    var t = e.target;
    if (e.button !== 0 || !t || !t.hasAttribute || !t.hasAttribute("data-shell-drag-region")) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize", {});
    else invoke("plugin:window|start_dragging", {});
  }, true);
})();
