(function () {
  "use strict";
  if (window.__SHELL__) return;
  var KEY = "@INVOKE_KEY@";
  var own = Object.prototype.hasOwnProperty;
  // Taken before any page script runs: the calls carry the invoke key, which a page that replaced fetch
  // or put setters on Object.prototype could otherwise read.
  var send = window.fetch.bind(window);

  // Raw bodies larger than this cross in parts of this size, written to a file on the native side as
  // they arrive: the web engine keeps two copies of every request body in the program while the request
  // lives, so parts keep that overhead small whatever the size of the file. The first part opens the
  // upload and the last one completes it; the parts between travel several at a time, which keeps both
  // processes busy instead of waiting on each other's turns.
  var PART = 8 * 1024 * 1024;
  var IN_FLIGHT = 2;
  var uploads = 0;
  var Prom = Promise;
  // Headers whose names begin with X-Shell- carry the bridge's own protocol (the invoke key, lengths, the
  // parts of an upload): a page cannot set them. What judges the names is taken now, the pattern with an
  // exec of its own, so a page that replaces RegExp methods later cannot change the judgement.
  var OWN_HEADER = /^x-shell-/i;
  Object.defineProperty(OWN_HEADER, "exec", { value: RegExp.prototype.exec });
  var test = RegExp.prototype.test;
  var apply = Reflect.apply;

  function post(cmd, body, headers) {
    return send("ipc://localhost/" + encodeURIComponent(String(cmd)), {
      method: "POST", body: body, headers: headers, cache: "no-store"
    });
  }

  function answer(r) {
    return r.text().then(function (t) {
      var v = t.length ? JSON.parse(t) : null;
      if (r.ok) return v;
      throw v;
    });
  }

  function sendParts(cmd, bytes, headers) {
    var id = Date.now().toString(36) + "-" + (++uploads) + "-" + Math.random().toString(36).slice(2);
    var total = bytes.byteLength;
    var last = Math.floor((total - 1) / PART) * PART;
    function part(offset) {
      var end = Math.min(offset + PART, total);
      var h = Object.create(null);
      for (var k in headers) if (own.call(headers, k)) h[k] = headers[k];
      h["X-Shell-Upload"] = id;
      h["X-Shell-Upload-Total"] = String(total);
      h["X-Shell-Upload-Offset"] = String(offset);
      h["X-Shell-Body-Length"] = String(end - offset);
      if (end < total) h["X-Shell-Upload-More"] = "1";
      return post(cmd, bytes.subarray(offset, end), h);
    }
    // Settles once every part between the first and the last has been taken, or with the first refusal.
    function middle() {
      return new Prom(function (resolve, reject) {
        var next = PART, active = 0, failed = false;
        function more() {
          if (failed) return;
          if (next >= last && active === 0) return resolve();
          while (active < IN_FLIGHT && next < last) {
            active++;
            part(next).then(function (r) {
              active--;
              if (r.ok) return more();
              failed = true;
              answer(r).then(reject, reject);
            }, function (e) {
              failed = true;
              reject(e);
            });
            next += PART;
          }
        }
        more();
      });
    }
    return part(0).then(function (r) {
      if (!r.ok) return answer(r);
      return middle().then(function () {
        return part(last).then(answer);
      });
    });
  }

  function invoke(cmd, payload, options) {
    var headers = Object.create(null);
    var extra = options && options.headers;
    if (extra) {
      for (var k in extra) {
        if (!own.call(extra, k)) continue;
        if (apply(test, OWN_HEADER, [k])) {
          var refusal = "header " + k + " cannot be set by a page";
          return new Prom(function (resolve, reject) { reject(refusal); });
        }
        headers[k] = String(extra[k]);
      }
    }
    headers["X-Shell-Invoke-Key"] = KEY;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      var bytes = payload instanceof ArrayBuffer ? new Uint8Array(payload)
          : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      headers["Content-Type"] = "application/octet-stream";
      if (bytes.byteLength > PART) return sendParts(cmd, bytes, headers);
      // Lets the native side read the body into one buffer of the right size.
      headers["X-Shell-Body-Length"] = String(bytes.byteLength);
      return post(cmd, bytes, headers).then(answer);
    }
    headers["Content-Type"] = "application/json";
    return post(cmd, JSON.stringify(payload === undefined ? {} : payload), headers).then(answer);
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
