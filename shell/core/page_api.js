(function () {
  "use strict";
  if (window.__SHELL__) return;
  var KEY = "@INVOKE_KEY@";
  // Bounds the native side holds too (call_body.cpp, upload.cpp), written in when the script is made.
  var MAX_JSON_BODY = @MAX_JSON_BODY@;
  var MAX_BYTE_ARRAY_BODY = @MAX_BYTE_ARRAY_BODY@;
  var BYTE_ARRAY_COMMANDS = @BYTE_ARRAY_COMMANDS@;
  var UPLOADS_PER_PAGE = @UPLOADS_PER_PAGE@;
  // What the calls use is taken now, before any page script runs, and called through Reflect.apply: a page
  // may later replace or wrap any built-in (fetch, Function.prototype.call, String, Math, the getters of
  // typed arrays, the methods of promises and responses) or put getters on any prototype, and none of its
  // functions may run with an object that holds the invoke key, nor compute a value of the bridge's own
  // headers. The objects that hold the key have no prototype: fetch reads every member of its init and
  // of its headers through the prototype chain, and a getter found there would run with them as `this`.
  var apply = Reflect.apply;
  var create = Object.create;
  var own = Object.prototype.hasOwnProperty;
  var describe = Object.getOwnPropertyDescriptor;
  var send = window.fetch.bind(window);
  var Prom = Promise;
  var then = Promise.prototype.then;
  var responseOk = describe(Response.prototype, "ok").get;
  var responseText = Response.prototype.text;
  var HeaderList = Headers;
  var appendHeader = Headers.prototype.append;
  var Str = String;
  var encode = encodeURIComponent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var floor = Math.floor;
  var min = Math.min;
  var random = Math.random;
  var now = Date.now;
  var numberText = Number.prototype.toString;
  var later = window.setTimeout;
  var slice = String.prototype.slice;
  var U8 = Uint8Array;
  var transfer = ArrayBuffer.prototype.transfer;
  var Encoder = TextEncoder;
  var encodeInto = TextEncoder.prototype.encodeInto;
  var isView = ArrayBuffer.isView;
  // The page's bytes are read through the engine's own getters, taken now: a page may replace the
  // getters on the prototypes (buffer, byteOffset, byteLength) or the constructor its typed arrays make
  // copies with, and the bytes sent must still be the bytes of its view. Part views are made with the
  // captured constructor over the captured buffer, never with subarray, which asks the page's array for
  // its constructor.
  var typed = Object.getPrototypeOf(Uint8Array.prototype);
  function getter(proto, name) {
    var d = proto && describe(proto, name);
    return d ? d.get : undefined;
  }
  var typedBuffer = getter(typed, "buffer");
  var typedOffset = getter(typed, "byteOffset");
  var typedLength = getter(typed, "byteLength");
  var viewBuffer = getter(DataView.prototype, "buffer");
  var viewOffset = getter(DataView.prototype, "byteOffset");
  var viewLength = getter(DataView.prototype, "byteLength");
  var bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  var bufferResizable = getter(ArrayBuffer.prototype, "resizable");
  // Shared memory exists even where the page is not cross-origin isolated and SharedArrayBuffer is not
  // offered by name: WebAssembly's shared memory still makes one, so its prototype is found from that.
  var shared = window.SharedArrayBuffer && SharedArrayBuffer.prototype;
  try {
    var memory = { initial: 0, maximum: 0, shared: true };
    if (!shared) shared = Object.getPrototypeOf(new WebAssembly.Memory(memory).buffer);
  } catch (e) {
    // No shared memory in this engine.
  }
  var sharedLength = getter(shared, "byteLength");

  // Raw bodies larger than this cross in parts of this size, written to a file on the native side as
  // they arrive: the web engine keeps two copies of every request body in the program while the request
  // lives, so parts keep that overhead small whatever the size of the file. The first part opens the
  // upload and the last one completes it; the parts between travel several at a time, which keeps both
  // processes busy instead of waiting on each other's turns.
  var PART = 8 * 1024 * 1024;
  var IN_FLIGHT = 2;
  var uploads = 0;
  // The native side keeps at most UPLOADS_PER_PAGE unfinished uploads of one page (a window and an
  // origin) and refuses another while they are live. So this frame's calls in parts take a place each,
  // from their first part until they settle, and further ones wait here, in the order they were made,
  // until a place frees. Other frames of the same origin in the window share those places without this
  // frame knowing: a call refused for want of one while calls of this frame hold places waits again, at
  // the head of the line, until one of them settles. Their bytes were copied when invoke() was called, so
  // waiting changes nothing of what is sent.
  var placesTaken = 0;
  var placesFreed = 0;
  var waiting = create(null);
  var firstWaiting = 0, nextWaiting = 0;
  var NO_PLACE = "too many unfinished uploads";

  // The commands whose bytes may also come as a JSON array of byte values: that array may be larger than
  // named arguments.
  var byteArrayCommands = create(null);
  for (var c = 0; c < BYTE_ARRAY_COMMANDS.length; c++) byteArrayCommands[BYTE_ARRAY_COMMANDS[c]] = true;
  var TOO_LARGE = "the call's JSON payload is too large";
  // Headers whose names begin with X-Shell- carry the bridge's own protocol (the invoke key, lengths, the
  // parts of an upload), and Content-Type tells the native side how to read the body: a page cannot set
  // them. What judges the names is taken now, the pattern with an exec of its own, so a page that
  // replaces RegExp methods later cannot change the judgement.
  var OWN_HEADER = /^(?:x-shell-|content-type$)/i;
  Object.defineProperty(OWN_HEADER, "exec", { value: RegExp.prototype.exec });
  var test = RegExp.prototype.test;

  // Every failure reaches the page as a string. What the engine throws or rejects with is an error
  // object; its own message is read without asking the page's prototypes.
  function reason(e, what) {
    if (typeof e === "string") return e;
    var message = "unknown error";
    try {
      var d = describe(e, "message");
      if (d && apply(own, d, ["value"]) && typeof d.value === "string") message = d.value;
    } catch (x) {
      // Not an object, or a revoked proxy: the generic text stays.
    }
    return what + ": " + message;
  }

  // The engine may let go of a call's request without failing the page's fetch: when its network process
  // ends, the page lives on and the fetches it had on their way never settle. The native side then ends
  // the call and keeps its loss for this page to ask about. Every call carries an id; while calls are
  // open, this page asks every second which of them were lost, and settles those with the text it gets.
  // A call that the native side finds idle (none of its requests waits there) while it waits here has
  // lost an answer on the way (an acknowledgement the engine dropped); found so at IDLE_ASKS questions in
  // a row with no answer to any of its requests between them (an answer still on its way is here by
  // the next), it settles with the same text. A question
  // that is itself lost is simply followed by the next; questions go only from a timer, so every request
  // a call has made was sent before the question asking about it.
  var ASK_EVERY = 1000;
  var IDLE_ASKS = 3;
  var callPrefix = apply(numberText, now(), [36]) + "-" + apply(slice, apply(numberText, random(), [36]), [2]);
  var callCount = 0;
  var openCalls = create(null);
  var asking = false;

  function askLater() {
    if (asking) return;
    asking = true;
    apply(later, window, [askWhichLost, ASK_EVERY]);
  }

  function askWhichLost() {
    asking = false;
    var ids = "";
    for (var id in openCalls) ids += (ids ? " " : "") + id;
    if (!ids) return;
    var h = create(null);
    h["X-Shell-Invoke-Key"] = KEY;
    h["X-Shell-Lost"] = ids;
    var asked = create(null);
    for (var a in openCalls) asked[a] = true;
    function settleLost(t) {
      var answer = parse(t);
      var lost = answer.lost, idle = answer.idle, text = answer.text;
      var isIdle = create(null);
      for (var i = 0; i < idle.length; i++) isIdle[idle[i]] = true;
      for (var k in asked) {
        if (!apply(own, openCalls, [k])) continue;
        var call = openCalls[k];
        if (apply(own, lost, [k]) && typeof lost[k] === "string") {
          call.lost(lost[k]);
        } else if (isIdle[k] === true && !call.moved) {
          if (++call.idle >= IDLE_ASKS) call.lost(text);
        } else {
          call.idle = 0;
        }
        call.moved = false;
      }
    }
    try {
      var question = apply(then, post("", "", h), [function (r) {
        return apply(then, apply(responseText, r, []), [settleLost]);
      }]);
      // A question that fails (or whose answer is not JSON) is followed by the next one.
      apply(then, question, [undefined, function () {}]);
    } catch (e) {
      // The engine could not make the request now; the next question goes in a second.
    }
    askLater();
  }

  // Runs start(id, hooks), which sends the call's requests, each carrying the id; settles as they do, or
  // with the call's loss, after which hooks.lost() lets go of what the requests that never settle hold.
  function tracked(start) {
    var id = callPrefix + "-" + (++callCount);
    return new Prom(function (resolve, reject) {
      var over = false;
      function end() {
        if (over) return false;
        over = true;
        delete openCalls[id];
        return true;
      }
      var hooks = create(null);
      var call = create(null);
      call.idle = 0;
      call.moved = false;
      // A request of the call was answered: it is not stuck, whatever the native side saw.
      hooks.moved = function () {
        call.idle = 0;
        call.moved = true;
      };
      call.lost = function (text) {
        if (!end()) return;
        reject(text);
        if (hooks.lost) hooks.lost();
      };
      openCalls[id] = call;
      askLater();
      var sent;
      try {
        sent = start(id, hooks);
      } catch (e) {
        end();
        return reject(reason(e, "the call could not be sent"));
      }
      apply(then, sent, [function (v) {
        if (end()) resolve(v);
      }, function (e) {
        if (end()) reject(e);
      }]);
    });
  }

  function refused(text) {
    return new Prom(function (resolve, reject) { reject(text); });
  }

  function post(cmd, body, headers) {
    var init = create(null);
    init.method = "POST";
    init.body = body;
    init.headers = headers;
    init.cache = "no-store";
    return send("ipc://localhost/" + cmd, init);
  }

  function answer(r) {
    return apply(then, apply(responseText, r, []), [function (t) {
      var v = t.length ? parse(t) : null;
      if (apply(responseOk, r, [])) return v;
      throw typeof v === "string" ? v : stringify(v);
    }]);
  }

  function isBuffer(x, lengthOf) {
    if (!lengthOf) return false;
    try {
      apply(lengthOf, x, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The bytes of a raw payload as [buffer, offset, length], read once when the call starts; null for a
  // payload that is not raw bytes.
  function rawBytes(payload) {
    if (isView(payload)) {
      var typedView = isBuffer(payload, typedLength);
      return [apply(typedView ? typedBuffer : viewBuffer, payload, []),
              apply(typedView ? typedOffset : viewOffset, payload, []),
              apply(typedView ? typedLength : viewLength, payload, [])];
    }
    if (isBuffer(payload, bufferLength)) return [payload, 0, apply(bufferLength, payload, [])];
    if (isBuffer(payload, sharedLength)) return [payload, 0, apply(sharedLength, payload, [])];
    return null;
  }

  // The payload's bytes as a body fetch sends as those bytes, taken now. fetch copies a body when it is
  // called, so a body of one request is the page's own view, unless that view is over resizable or shared
  // memory, which fetch would send as its text ("1,2,3"): those bytes are copied into a plain buffer. A
  // body that crosses in parts is sent over many turns of the page's loop, while the page may write its
  // buffer again (a muxer writing its next clip): all of it is copied into a plain buffer now, as fetch
  // would copy it, and the parts are sent from that copy. The copy is the page's own plain copy,
  // new Uint8Array(view), made with the captured constructor: its memory is taken unfilled and may be
  // memory given back before. A new ArrayBuffer filled afterwards takes zeroed memory, fresh each time:
  // on a loaded machine its 256 MiB never took less than 1.6 s, where new Uint8Array(view) took from
  // 25 ms to 1.4 s (tools/bench.sh).
  function takeBytes(raw) {
    var buffer = raw[0], offset = raw[1], length = raw[2];
    var plain = isBuffer(buffer, bufferLength) && !(bufferResizable && apply(bufferResizable, buffer, []));
    var view = new U8(buffer, offset, length);
    if (plain && length <= PART) return view;
    return apply(typedBuffer, new U8(view), []);
  }

  // Gives the memory of a copy back as soon as its call has settled, rather than when the page's garbage
  // is next collected: a page saving one large file after another would otherwise hold several copies.
  function release(copy) {
    try {
      if (transfer) apply(transfer, copy, [0]);
    } catch (e) {
      // An engine that cannot detach it: the collector frees it.
    }
  }

  // Whether the text takes more than `bound` bytes as UTF-8, the form fetch sends it in (a lone surrogate
  // becomes U+FFFD, as here). Encoded into a buffer of the bound's size only when the count of its UTF-16
  // units leaves it open.
  function overBound(text, bound) {
    if (text.length > bound) return true;
    if (text.length * 3 <= bound) return false;
    var done = apply(encodeInto, new Encoder(), [text, new U8(bound)]);
    return done.read < text.length;
  }

  // Runs start(), which sends a call in parts, once this page has a place for its upload; settles as the
  // call does and then gives the place to the call that has waited longest. A call the native side
  // refuses for want of a place, taken by another frame, waits for a place this frame frees: one that
  // this frame holds now, or one it freed while the refused part was on its way. With none, nothing
  // of this frame would ever free a place, and the refusal is the call's answer.
  function inTurn(start) {
    return new Prom(function (resolve, reject) {
      function done() {
        placesTaken--;
        placesFreed++;
        if (firstWaiting !== nextWaiting) {
          var next = waiting[firstWaiting];
          delete waiting[firstWaiting];
          firstWaiting++;
          next();
        }
      }
      function go() {
        placesTaken++;
        var freedBefore = placesFreed;
        var sent;
        try {
          sent = start();
        } catch (e) {
          done();
          return reject(reason(e, "the call could not be sent"));
        }
        apply(then, sent, [function (v) {
          done();
          resolve(v);
        }, function (e) {
          if (e === NO_PLACE && placesTaken > 1) {
            placesTaken--;
            waiting[--firstWaiting] = go;
            return;
          }
          if (e === NO_PLACE && placesFreed !== freedBefore) {
            placesTaken--;
            return go();
          }
          done();
          reject(e);
        }]);
      }
      if (placesTaken < UPLOADS_PER_PAGE && firstWaiting === nextWaiting) go();
      else waiting[nextWaiting++] = go;
    });
  }

  function sendParts(cmd, copy, total, headers, hooks) {
    var id = apply(numberText, now(), [36]) + "-" + (++uploads) + "-" +
        apply(slice, apply(numberText, random(), [36]), [2]);
    var last = floor((total - 1) / PART) * PART;
    function part(offset) {
      var end = min(offset + PART, total);
      var body = new U8(copy, offset, end - offset);
      var h = create(null);
      for (var k in headers) if (apply(own, headers, [k])) h[k] = headers[k];
      h["X-Shell-Upload"] = id;
      h["X-Shell-Upload-Total"] = Str(total);
      h["X-Shell-Upload-Offset"] = Str(offset);
      h["X-Shell-Body-Length"] = Str(end - offset);
      if (end < total) h["X-Shell-Upload-More"] = "1";
      return post(cmd, body, h);
    }
    // A call that fails midway (a part could not be sent) ends its upload on the native side at once,
    // rather than leaving it and its file to the idle limit.
    function giveUp() {
      var h = create(null);
      h["X-Shell-Invoke-Key"] = headers["X-Shell-Invoke-Key"];
      h["X-Shell-Upload"] = id;
      h["X-Shell-Upload-Abort"] = "1";
      apply(then, post(cmd, "", h), [undefined, function () {}]);
    }
    function abandon(e) {
      giveUp();
      throw reason(e, "the call could not be sent");
    }
    // A lost call gives its copy back at once (its parts still to come then fail to be made) and its
    // upload too, which waits for parts whose answers were lost.
    hooks.lost = function () {
      release(copy);
      giveUp();
    };
    // Settles once every part between the first and the last has been taken, or with the first refusal.
    function middle() {
      return new Prom(function (resolve, reject) {
        var next = PART, active = 0, failed = false;
        function fail(e) {
          if (failed) return;
          failed = true;
          reject(e);
        }
        function more() {
          if (failed) return;
          if (next >= last && active === 0) return resolve();
          while (active < IN_FLIGHT && next < last) {
            active++;
            apply(then, part(next), [function (r) {
              hooks.moved();
              active--;
              if (apply(responseOk, r, [])) return more();
              apply(then, answer(r), [fail, fail]);
            }, fail]);
            next += PART;
          }
        }
        more();
      });
    }
    return apply(then, part(0), [function (r) {
      hooks.moved();
      if (!apply(responseOk, r, [])) return answer(r);
      return apply(then, middle(), [function () {
        return apply(then, part(last), [answer, abandon]);
      }, abandon]);
    }]);
  }

  // Reads the page's arguments into what the call sends; throws the text of the first that cannot be.
  function prepare(cmd, payload, options) {
    var call = create(null);
    var name;
    try {
      name = Str(cmd);
      call.cmd = encode(name);
    } catch (e) {
      throw reason(e, "the command key cannot be sent");
    }
    var headers = create(null);
    var extra;
    try {
      extra = options && options.headers;
    } catch (e) {
      throw reason(e, "the call's options cannot be read");
    }
    if (extra) {
      var check = new HeaderList();
      var k;
      try {
        for (k in extra) {
          if (!apply(own, extra, [k])) continue;
          if (apply(test, OWN_HEADER, [k])) throw "header " + k + " cannot be set by a page";
          var value = Str(extra[k]);
          apply(appendHeader, check, [k, value]);
          headers[k] = value;
        }
      } catch (e) {
        throw reason(e, k === undefined ? "the call's headers cannot be read"
                                        : "header " + k + " cannot be sent");
      }
    }
    headers["X-Shell-Invoke-Key"] = KEY;
    call.headers = headers;
    var raw;
    try {
      raw = rawBytes(payload);
      if (raw) {
        call.total = raw[2];
        call.body = takeBytes(raw);
      }
    } catch (e) {
      throw reason(e, "the payload's bytes cannot be read");
    }
    if (raw) {
      headers["Content-Type"] = "application/octet-stream";
      return call;
    }
    headers["Content-Type"] = "application/json";
    try {
      call.body = stringify(payload === undefined ? {} : payload);
    } catch (e) {
      throw reason(e, "the payload cannot be sent as JSON");
    }
    // The engine carries a whole body into the program before the native side can look at it, so a body
    // the native side would refuse is not sent at all.
    var bytes = apply(own, byteArrayCommands, [name]) && typeof call.body === "string" && call.body[0] === "[";
    var bound = bytes ? MAX_BYTE_ARRAY_BODY : MAX_JSON_BODY;
    if (typeof call.body === "string" && overBound(call.body, bound)) throw TOO_LARGE;
    return call;
  }

  function invoke(cmd, payload, options) {
    var call;
    try {
      call = prepare(cmd, payload, options);
    } catch (e) {
      return refused(reason(e, "the call cannot be sent"));
    }
    var sent;
    if (call.total > PART) {
      sent = inTurn(function () {
        return tracked(function (id, hooks) {
          call.headers["X-Shell-Call"] = id;
          return sendParts(call.cmd, call.body, call.total, call.headers, hooks);
        });
      });
      sent = apply(then, sent, [function (v) {
        release(call.body);
        return v;
      }, function (e) {
        release(call.body);
        throw e;
      }]);
    } else {
      sent = tracked(function (id) {
        call.headers["X-Shell-Call"] = id;
        // Lets the native side read a raw body into one buffer of the right size, and check that it came
        // whole.
        if (call.total !== undefined) call.headers["X-Shell-Body-Length"] = Str(call.total);
        return apply(then, post(call.cmd, call.body, call.headers), [answer]);
      });
    }
    return apply(then, sent, [undefined, function (e) {
      throw reason(e, "the call could not be sent");
    }]);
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
