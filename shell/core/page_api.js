(function () {
  "use strict";
  if (window.__SHELL__) return;
  var KEY = "@INVOKE_KEY@";
  // What the calls use is taken now, before any page script runs, and called through Reflect.apply: a page
  // may later replace or wrap any built-in (fetch, Function.prototype.call, String, Math, the getters of
  // typed arrays, the methods of promises and responses) or put getters on any prototype, and none of its
  // functions may run with an object that holds the invoke key, nor compute a value of the bridge's own
  // headers. The objects that hold the key have no prototype: fetch reads every member of its init and
  // of its headers through the prototype chain, and a getter found there would run with them as `this`.
  var apply = Reflect.apply;
  var create = Object.create;
  var own = Object.prototype.hasOwnProperty;
  var send = window.fetch.bind(window);
  var Prom = Promise;
  var then = Promise.prototype.then;
  var responseOk = Object.getOwnPropertyDescriptor(Response.prototype, "ok").get;
  var responseText = Response.prototype.text;
  var Str = String;
  var encode = encodeURIComponent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var floor = Math.floor;
  var min = Math.min;
  var random = Math.random;
  var now = Date.now;
  var numberText = Number.prototype.toString;
  var slice = String.prototype.slice;
  var AB = ArrayBuffer;
  var U8 = Uint8Array;
  var isView = ArrayBuffer.isView;
  var typed = Object.getPrototypeOf(Uint8Array.prototype);
  var subarray = typed.subarray;
  var byteLength = Object.getOwnPropertyDescriptor(typed, "byteLength").get;

  // Raw bodies larger than this cross in parts of this size, written to a file on the native side as
  // they arrive: the web engine keeps two copies of every request body in the program while the request
  // lives, so parts keep that overhead small whatever the size of the file. The first part opens the
  // upload and the last one completes it; the parts between travel several at a time, which keeps both
  // processes busy instead of waiting on each other's turns.
  var PART = 8 * 1024 * 1024;
  var IN_FLIGHT = 2;
  var uploads = 0;
  // Headers whose names begin with X-Shell- carry the bridge's own protocol (the invoke key, lengths, the
  // parts of an upload), and Content-Type tells the native side how to read the body: a page cannot set
  // them. What judges the names is taken now, the pattern with an exec of its own, so a page that
  // replaces RegExp methods later cannot change the judgement.
  var OWN_HEADER = /^(?:x-shell-|content-type$)/i;
  Object.defineProperty(OWN_HEADER, "exec", { value: RegExp.prototype.exec });
  var test = RegExp.prototype.test;

  function post(cmd, body, headers) {
    var init = create(null);
    init.method = "POST";
    init.body = body;
    init.headers = headers;
    init.cache = "no-store";
    return send("ipc://localhost/" + encode(Str(cmd)), init);
  }

  function answer(r) {
    return apply(then, apply(responseText, r, []), [function (t) {
      var v = t.length ? parse(t) : null;
      if (apply(responseOk, r, [])) return v;
      throw v;
    }]);
  }

  function sendParts(cmd, bytes, headers) {
    var id = apply(numberText, now(), [36]) + "-" + (++uploads) + "-" +
        apply(slice, apply(numberText, random(), [36]), [2]);
    var total = apply(byteLength, bytes, []);
    var last = floor((total - 1) / PART) * PART;
    function part(offset) {
      var end = min(offset + PART, total);
      var h = create(null);
      for (var k in headers) if (apply(own, headers, [k])) h[k] = headers[k];
      h["X-Shell-Upload"] = id;
      h["X-Shell-Upload-Total"] = Str(total);
      h["X-Shell-Upload-Offset"] = Str(offset);
      h["X-Shell-Body-Length"] = Str(end - offset);
      if (end < total) h["X-Shell-Upload-More"] = "1";
      return post(cmd, apply(subarray, bytes, [offset, end]), h);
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
            apply(then, part(next), [function (r) {
              active--;
              if (apply(responseOk, r, [])) return more();
              failed = true;
              apply(then, answer(r), [reject, reject]);
            }, function (e) {
              failed = true;
              reject(e);
            }]);
            next += PART;
          }
        }
        more();
      });
    }
    return apply(then, part(0), [function (r) {
      if (!apply(responseOk, r, [])) return answer(r);
      return apply(then, middle(), [function () {
        return apply(then, part(last), [answer]);
      }]);
    }]);
  }

  function invoke(cmd, payload, options) {
    var headers = create(null);
    var extra = options && options.headers;
    if (extra) {
      for (var k in extra) {
        if (!apply(own, extra, [k])) continue;
        if (apply(test, OWN_HEADER, [k])) {
          var refusal = "header " + k + " cannot be set by a page";
          return new Prom(function (resolve, reject) { reject(refusal); });
        }
        headers[k] = Str(extra[k]);
      }
    }
    headers["X-Shell-Invoke-Key"] = KEY;
    if (payload instanceof AB || isView(payload)) {
      var bytes = payload instanceof AB ? new U8(payload)
          : new U8(payload.buffer, payload.byteOffset, payload.byteLength);
      headers["Content-Type"] = "application/octet-stream";
      var n = apply(byteLength, bytes, []);
      if (n > PART) return sendParts(cmd, bytes, headers);
      // Lets the native side read the body into one buffer of the right size.
      headers["X-Shell-Body-Length"] = Str(n);
      return apply(then, post(cmd, bytes, headers), [answer]);
    }
    headers["Content-Type"] = "application/json";
    return apply(then, post(cmd, stringify(payload === undefined ? {} : payload), headers), [answer]);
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
