// The browser runtime of javascript blocks: installs window.tavik, which gives compiled blocks the
// language's value rules and presents the page (elements, "@" events, requests, cookies,
// clipboard, canvas) in the language's terms. Kept free of constructs that a line-based
// minifier could misread (no regular expression right after ")" and no template literals).
(function () {
  'use strict';
  if (window.tavik && window.tavik.version) {
    return;
  }

  var RAW = '__tavik_raw__';
  var EVENTS = ['click', 'dblclick', 'change', 'input', 'submit', 'focus', 'blur', 'keydown',
    'keyup', 'keypress', 'mouseenter', 'mouseleave', 'mouseover', 'mouseout', 'mousedown',
    'mouseup', 'contextmenu', 'ready'];
  var hasOwn = Object.prototype.hasOwnProperty;
  var registry = Object.create(null);
  var readyQueue = [];
  var readyScheduled = false;

  function notice() {
    var args = Array.prototype.slice.call(arguments);
    args[0] = '[tavik] ' + args[0];
    console.error.apply(console, args);
  }

  // ---- values ----

  function isRaw(v) {
    return v !== null && typeof v === 'object' && v.kind === RAW;
  }

  function makeRaw(html) {
    return { kind: RAW, value: html };
  }

  function isNil(v) {
    return v === null || v === undefined;
  }

  function text(v) {
    if (isNil(v)) return '';
    if (isRaw(v)) return String(v.value);
    if (v instanceof Element) return v.node.outerHTML;
    if (Array.isArray(v)) return v.map(text).join(', ');
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function escapeText(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&#34;').replace(/'/g, '&#39;');
  }

  function html(v) {
    return isRaw(v) ? String(v.value) : escapeText(text(v));
  }

  function add(a, b) {
    if (typeof a === 'number' && typeof b === 'number') return a + b;
    if (isRaw(a) || isRaw(b)) return makeRaw(html(a) + html(b));
    return text(a) + text(b);
  }

  function concat(parts) {
    return makeRaw(parts.map(html).join(''));
  }

  function truthy(v) {
    if (isNil(v) || v === false) return false;
    if (v === true) return true;
    if (typeof v === 'number') return v !== 0;
    if (typeof v === 'string') return v.length > 0;
    if (isRaw(v)) return text(v).length > 0;
    if (Array.isArray(v)) return v.length > 0;
    if (v instanceof Element) return true;
    if (typeof v === 'object') return Object.keys(v).length > 0;
    return !!v;
  }

  function eq(a, b) {
    if (isNil(a)) return isNil(b);
    if (isNil(b)) return false;
    if (isRaw(a) || isRaw(b)) return text(a) === text(b);
    if (a instanceof Element || b instanceof Element) {
      return a instanceof Element && b instanceof Element && a.node === b.node;
    }
    if (typeof a === 'object' && typeof b === 'object') {
      return JSON.stringify(a) === JSON.stringify(b);
    }
    return a === b;
  }

  function includes(list, v) {
    if (!Array.isArray(list)) throw new Error("'case in' bir dizi bekler");
    return list.some(function (item) { return eq(item, v); });
  }

  function number(v) {
    if (typeof v === 'number') return v;
    if (isNil(v) || v === false) return 0;
    if (v === true) return 1;
    var n = Number(text(v));
    return isNaN(n) ? 0 : n;
  }

  function toInt(v) {
    return Math.trunc(number(v));
  }

  function codePoints(s) {
    return Array.from(s);
  }

  function iter(v) {
    if (isNil(v)) return [];
    if (Array.isArray(v)) return v;
    if (v instanceof ElementList) return v.items;
    if (typeof v === 'string' || isRaw(v)) return text(v).split('');
    if (typeof v === 'object') return Object.keys(v);
    return [];
  }

  function entries(v) {
    return iter(v).map(function (item, i) { return [i, item]; });
  }

  function caughtError(e) {
    return {
      type: (e && e.name) || 'RuntimeError',
      message: (e && e.message) || String(e),
      file: '',
      line: 0,
      column: 0
    };
  }

  // A negative index counts from the end; the result lies in 0..n.
  function clamp(i, n) {
    if (i < 0) i += n;
    if (i < 0) return 0;
    return i > n ? n : i;
  }

  // ---- members ----

  function get(obj, name) {
    if (isNil(obj)) throw new Error('null degeri uzerinde "' + name + '" alanina erisilemez');
    if ((typeof obj === 'string' || isRaw(obj)) && name === 'length') {
      return codePoints(text(obj)).length;
    }
    if (Array.isArray(obj)) {
      if (name === 'length') return obj.length;
      if (name === 'first') return obj.length ? obj[0] : null;
      if (name === 'last') return obj.length ? obj[obj.length - 1] : null;
    }
    var v = obj[name];
    if (v !== undefined) return v;
    if (typeof obj.get === 'function') return obj.get(name);
    throw new Error('"' + name + '" alani yok');
  }

  function set(obj, name, value) {
    if (isNil(obj)) throw new Error('null degeri uzerinde "' + name + '" alani ayarlanamaz');
    obj[name] = value;
    return value;
  }

  function at(obj, index) {
    if (isNil(obj)) return null;
    if (Array.isArray(obj)) {
      var i = toInt(index);
      return i < 0 || i >= obj.length ? null : obj[i];
    }
    var v = obj[index];
    return v === undefined ? null : v;
  }

  var textMethods = {
    upper: function (s) { return s.toUpperCase(); },
    lower: function (s) { return s.toLowerCase(); },
    trim: function (s) { return s.trim(); },
    split: function (s, sep) { return s.split(sep === undefined ? ' ' : text(sep)); },
    replace: function (s, from, to) { return s.split(text(from)).join(text(to)); },
    contains: function (s, needle) { return s.indexOf(text(needle)) !== -1; },
    starts_with: function (s, prefix) { return s.indexOf(text(prefix)) === 0; },
    ends_with: function (s, suffix) {
      var t = text(suffix);
      return t === '' || s.endsWith(t);
    },
    repeat: function (s, n) {
      var k = toInt(n);
      return k > 0 ? s.repeat(k) : '';
    },
    pad_start: function (s, width, fill) {
      var f = fill === undefined ? ' ' : text(fill);
      var w = toInt(width);
      if (f === '') return s;
      var len = codePoints(s).length;
      var step = codePoints(f).length;
      while (len < w) {
        s = f + s;
        len += step;
      }
      return s;
    },
    slice: function (s, start, end) {
      var cps = codePoints(s);
      var n = cps.length;
      var a = clamp(toInt(start), n);
      var b = end === undefined ? n : clamp(toInt(end), n);
      return a >= b ? '' : cps.slice(a, b).join('');
    }
  };

  var arrayMethods = {
    add: function (a, v) {
      a.push(v);
      return a;
    },
    first: function (a) { return a.length ? a[0] : null; },
    last: function (a) { return a.length ? a[a.length - 1] : null; },
    get: function (a, i) {
      var k = toInt(i);
      if (k < 0) k += a.length;
      return k < 0 || k >= a.length ? null : a[k];
    },
    contains: function (a, v) { return a.some(function (x) { return eq(x, v); }); },
    index_of: function (a, v) { return a.findIndex(function (x) { return eq(x, v); }); },
    join: function (a, sep) { return a.map(text).join(sep === undefined ? '' : text(sep)); },
    slice: function (a, start, end) {
      var n = a.length;
      var s = start === undefined ? 0 : clamp(toInt(start), n);
      var e = end === undefined ? n : clamp(toInt(end), n);
      return a.slice(s, e);
    },
    reverse: function (a) { return a.slice().reverse(); },
    remove: function (a, i) {
      var k = toInt(i);
      if (k < 0) k += a.length;
      if (k >= 0 && k < a.length) a.splice(k, 1);
      return a;
    }
  };

  function method(obj, name) {
    if (isNil(obj)) throw new Error('null uzerinde "' + name + '()" cagrilamaz');
    if ((typeof obj === 'string' || isRaw(obj)) && hasOwn.call(textMethods, name)) {
      var s = text(obj);
      return function () {
        return textMethods[name].apply(null, [s].concat(Array.prototype.slice.call(arguments)));
      };
    }
    if (Array.isArray(obj) && hasOwn.call(arrayMethods, name)) {
      return function () {
        return arrayMethods[name].apply(null, [obj].concat(Array.prototype.slice.call(arguments)));
      };
    }
    var fn = obj[name];
    if (typeof fn === 'function') return fn.bind(obj);
    throw new Error('"' + name + '()" diye bir metot yok');
  }

  // Plain data of a value: raw HTML and elements become their text, arrays item by item.
  function unwrap(v) {
    if (isRaw(v)) return String(v.value);
    if (v instanceof Element) return v.node.outerHTML;
    if (Array.isArray(v)) return v.map(unwrap);
    return v;
  }

  // ---- page ----

  function cssEscape(id) {
    if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(id);
    return id.replace(/[^A-Za-z0-9_-]/g, function (c) { return '\\' + c; });
  }

  function wrap(node) {
    return node ? new Element(node) : null;
  }

  function ElementList(nodes) {
    this.items = Array.prototype.map.call(nodes, function (n) { return new Element(n); });
    this.length = this.items.length;
  }
  ElementList.prototype.first = function () {
    return this.length ? this.items[0] : null;
  };
  ElementList.prototype.get = function (i) {
    var item = i >= 0 && i < this.length ? this.items[i] : undefined;
    return item === undefined ? null : item;
  };

  function Element(node) {
    var self = this;
    this.node = node;
    this.html = {
      set: function (v) {
        node.innerHTML = html(v);
        bind(node);
        return self;
      },
      get: function () { return makeRaw(node.innerHTML); }
    };
    this.text = {
      set: function (v) {
        node.textContent = text(v);
        return self;
      },
      get: function () { return node.textContent; }
    };
  }
  var ep = Element.prototype;
  ep.get_attribute = function (name) {
    var v = this.node.getAttribute(text(name));
    return v === null ? null : v;
  };
  ep.set_attribute = function (name, v) {
    this.node.setAttribute(text(name), text(v));
    return this;
  };
  ep.remove_attribute = function (name) {
    this.node.removeAttribute(text(name));
    return this;
  };
  ep.has_attribute = function (name) { return this.node.hasAttribute(text(name)); };
  ep.get_element_by_id = function (id) {
    return wrap(this.node.querySelector('#' + cssEscape(text(id))));
  };
  ep.query = function (selector) { return wrap(this.node.querySelector(text(selector))); };
  ep.query_all = function (selector) {
    return new ElementList(this.node.querySelectorAll(text(selector)));
  };
  ep.add_class = function (c) {
    this.node.classList.add(text(c));
    return this;
  };
  ep.remove_class = function (c) {
    this.node.classList.remove(text(c));
    return this;
  };
  ep.toggle_class = function (c) {
    this.node.classList.toggle(text(c));
    return this;
  };
  ep.has_class = function (c) { return this.node.classList.contains(text(c)); };
  ep.value = function () {
    var v = this.node.value;
    return v === undefined ? null : v;
  };
  ep.set_value = function (v) {
    this.node.value = text(v);
    return this;
  };
  ep.append = function (v) {
    this.node.insertAdjacentHTML('beforeend', html(v));
    bind(this.node);
    return this;
  };
  ep.prepend = function (v) {
    this.node.insertAdjacentHTML('afterbegin', html(v));
    bind(this.node);
    return this;
  };
  ep.remove = function () {
    if (this.node.parentNode) this.node.parentNode.removeChild(this.node);
    return null;
  };
  ep.on = function (event, fn) {
    var self = this;
    this.node.addEventListener(text(event), function (ev) { fn(self, ev); });
    return this;
  };
  ep.show = function () {
    this.node.style.display = '';
    return this;
  };
  ep.hide = function () {
    this.node.style.display = 'none';
    return this;
  };
  ep.focus = function () {
    this.node.focus();
    return this;
  };

  function TavikEvent(native) {
    this.native = native;
    this.key = (native && native.key) || '';
    this.type = (native && native.type) || '';
  }
  TavikEvent.prototype.target = function () {
    var t = this.native && this.native.target;
    return t && t.nodeType === 1 ? new Element(t) : null;
  };
  TavikEvent.prototype.prevent_default = function () {
    if (this.native && typeof this.native.preventDefault === 'function') {
      this.native.preventDefault();
    }
    return this;
  };
  TavikEvent.prototype.stop = function () {
    if (this.native && typeof this.native.stopPropagation === 'function') {
      this.native.stopPropagation();
    }
    return this;
  };

  function cookieSet(name, value, options) {
    var path = option(options, 'path');
    var samesite = option(options, 'samesite');
    var days = option(options, 'days');
    var parts = [
      encodeURIComponent(text(name)) + '=' + encodeURIComponent(text(value)),
      'path=' + (path === undefined ? '/' : text(path)),
      'samesite=' + (samesite === undefined ? 'Lax' : text(samesite))
    ];
    if (days !== undefined) {
      parts.push('expires=' + new Date(Date.now() + number(days) * 86400000).toUTCString());
    }
    if (location.protocol === 'https:') parts.push('secure');
    document.cookie = parts.join('; ');
    return doc;
  }

  function cookieGet(name) {
    var prefix = encodeURIComponent(text(name)) + '=';
    var all = document.cookie ? document.cookie.split(';') : [];
    for (var i = 0; i < all.length; i++) {
      var c = all[i].replace(/^\s+/, '');
      if (c.indexOf(prefix) === 0) {
        var v = c.slice(prefix.length);
        try {
          return decodeURIComponent(v);
        } catch (e) {
          return v;
        }
      }
    }
    return null;
  }

  var doc = {
    body: null,
    head: null,
    get_element_by_id: function (id) { return wrap(document.getElementById(text(id))); },
    query: function (selector) { return wrap(document.querySelector(text(selector))); },
    query_all: function (selector) {
      return new ElementList(document.querySelectorAll(text(selector)));
    },
    title: function () { return document.title; },
    set_title: function (v) {
      document.title = text(v);
      return doc;
    },
    cookie: { set: cookieSet, get: cookieGet }
  };

  // ---- json, requests, clipboard ----

  var json = {
    encode: function (v) { return JSON.stringify(unwrap(v)); },
    decode: function (t) {
      try {
        return JSON.parse(text(t));
      } catch (e) {
        throw new Error('gecersiz JSON: ' + e.message);
      }
    }
  };

  // The address resolved against the page when it names the page's own origin, else null.
  // Browsers read "/\host" as "//host", so a leading "/" alone does not prove the same site.
  function sameOriginURL(addr) {
    if (addr.charAt(0) !== '/' || addr.charAt(1) === '/') return null;
    var u;
    try {
      u = new URL(addr, location.href);
    } catch (e) {
      return null;
    }
    return u.origin === location.origin ? u : null;
  }

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') : null;
  }

  function errorText(e) {
    return (e && e.message) || String(e);
  }

  function request(verb, url, data, onOk, onError) {
    var addr = text(url);
    if (!sameOriginURL(addr)) {
      throw new Error('http.' + verb.toLowerCase() + '(): adres "/" ile baslamalidir, ' +
        'yalnizca ayni kaynaga istek atilabilir: ' + addr);
    }
    var params = new URLSearchParams();
    if (!isNil(data)) {
      Object.keys(data).forEach(function (key) {
        var v = unwrap(get(data, key));
        if (v !== null) params.append(key, text(v));
      });
    }
    var headers = { 'Accept': 'application/json' };
    var token = csrfToken();
    if (token !== null) headers['X-CSRF-Token'] = token;
    var init = { method: verb, credentials: 'same-origin', headers: headers };
    var query = params.toString();
    var target = addr;
    if (verb === 'GET') {
      if (query !== '') target += (addr.indexOf('?') === -1 ? '?' : '&') + query;
    } else {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      init.body = query;
    }
    var resolved = sameOriginURL(target);
    if (!resolved) {
      throw new Error('http.' + verb.toLowerCase() + '(): adres "/" ile baslamalidir, ' +
        'yalnizca ayni kaynaga istek atilabilir: ' + addr);
    }

    function fail(message, status) {
      if (typeof onError === 'function') {
        onError(message, status);
      } else {
        notice(verb + ' ' + addr + ' basarisiz:', message);
      }
      return null;
    }

    return fetch(resolved.href, init).then(function (res) {
      return res.text().then(function (body) {
        if (res.status < 200 || res.status > 299) {
          return fail(body || 'istek basarisiz (' + res.status + ')', res.status);
        }
        var value;
        try {
          value = JSON.parse(body);
        } catch (e) {
          return fail('sunucu JSON dondurmedi: ' + e.message, res.status);
        }
        if (typeof onOk === 'function') onOk(value);
        return value;
      }, function (e) {
        return fail(errorText(e), res.status);
      });
    }, function (e) {
      return fail(errorText(e), 0);
    });
  }

  var http = {
    post: function (url, data, onOk, onError) { return request('POST', url, data, onOk, onError); },
    get: function (url, data, onOk, onError) { return request('GET', url, data, onOk, onError); }
  };

  function clipboardWrite(value, onOk, onError) {
    var s = text(value);
    function ok() {
      if (typeof onOk === 'function') onOk();
    }
    function bad(reason) {
      var message = reason ? errorText(reason) : 'kopyalanamadi';
      if (typeof onError === 'function') {
        onError(message);
      } else {
        notice('panoya yazilamadi:', message);
      }
    }
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      return navigator.clipboard.writeText(s).then(ok, bad);
    }
    try {
      var area = document.createElement('textarea');
      area.value = s;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.left = '-9999px';
      area.style.top = '0';
      document.body.appendChild(area);
      area.select();
      var copied = document.execCommand('copy');
      document.body.removeChild(area);
      if (copied) {
        ok();
      } else {
        bad('execCommand reddetti');
      }
    } catch (e) {
      bad(e);
    }
    return Promise.resolve();
  }

  // ---- canvas ----

  // An option that was given: absent options, null and undefined count as not given.
  function option(options, key) {
    if (isNil(options) || typeof options !== 'object') return undefined;
    var v = options[key];
    return isNil(v) ? undefined : unwrap(v);
  }

  function optNumber(options, key, fallback) {
    var v = option(options, key);
    return v === undefined ? fallback : number(v);
  }

  function optText(options, key, fallback) {
    var v = option(options, key);
    return v === undefined ? fallback : text(v);
  }

  function Tuval(el, ctx) {
    this.el = el;
    this.ctx = ctx;
    this.scale = 1;
  }
  var tp = Tuval.prototype;
  tp.resize = function (height) {
    var el = this.el;
    var parent = el.parentElement;
    var w = el.clientWidth || (parent && parent.clientWidth) || 300;
    var h = (isNil(height) ? 0 : number(height)) || el.clientHeight || 300;
    var ratio = window.devicePixelRatio || 1;
    el.width = Math.floor(w * ratio);
    el.height = Math.floor(h * ratio);
    el.style.height = h + 'px';
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.scale = ratio;
    return { width: w, height: h };
  };
  tp.size = function () {
    return {
      width: this.el.clientWidth || 0,
      height: parseFloat(this.el.style.height) || this.el.clientHeight || 0
    };
  };
  tp.clear = function () {
    var s = this.size();
    this.ctx.clearRect(0, 0, s.width, s.height);
    return this;
  };
  tp.color = function (name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(text(name)).trim();
    if (v) return v;
    return isNil(fallback) ? '#888888' : text(fallback);
  };
  tp.paint = function (options) {
    var ctx = this.ctx;
    var fill = option(options, 'fill');
    var stroke = option(options, 'stroke');
    if (fill !== undefined) {
      ctx.fillStyle = text(fill);
      ctx.fill();
    }
    if (stroke !== undefined) {
      ctx.strokeStyle = text(stroke);
      ctx.lineWidth = optNumber(options, 'width', 1);
      ctx.stroke();
    }
  };
  tp.card = function (x, y, w, h, r, options) {
    x = number(x);
    y = number(y);
    w = number(w);
    h = number(h);
    r = Math.max(0, Math.min(number(r), w / 2, h / 2));
    var ctx = this.ctx;
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.lineTo(x + w - r, y);
    ctx.arcTo(x + w, y, x + w, y + r, r);
    ctx.lineTo(x + w, y + h - r);
    ctx.arcTo(x + w, y + h, x + w - r, y + h, r);
    ctx.lineTo(x + r, y + h);
    ctx.arcTo(x, y + h, x, y + h - r, r);
    ctx.lineTo(x, y + r);
    ctx.arcTo(x, y, x + r, y, r);
    ctx.closePath();
    this.paint(options);
    return this;
  };
  tp.circle = function (x, y, r, options) {
    var ctx = this.ctx;
    ctx.beginPath();
    ctx.arc(number(x), number(y), Math.max(0, number(r)), 0, Math.PI * 2);
    this.paint(options);
    return this;
  };
  tp.stroke = function (options) {
    var ctx = this.ctx;
    ctx.lineWidth = optNumber(options, 'width', 1);
    ctx.strokeStyle = optText(options, 'color', '#888888');
    ctx.stroke();
  };
  tp.line = function (x1, y1, x2, y2, options) {
    var ctx = this.ctx;
    ctx.beginPath();
    ctx.moveTo(number(x1), number(y1));
    ctx.lineTo(number(x2), number(y2));
    this.stroke(options);
    return this;
  };
  tp.curve = function (x1, y1, x2, y2, options) {
    var ctx = this.ctx;
    var ax = number(x1);
    var ay = number(y1);
    var bx = number(x2);
    var by = number(y2);
    var my = (ay + by) / 2;
    ctx.beginPath();
    ctx.moveTo(ax, ay);
    ctx.bezierCurveTo(ax, my, bx, my, bx, by);
    this.stroke(options);
    return this;
  };
  tp.text = function (value, x, y, options) {
    var ctx = this.ctx;
    var s = text(value);
    ctx.font = optText(options, 'weight', '400') + ' ' + optNumber(options, 'size', 12) + 'px ' +
      optText(options, 'font', 'system-ui, -apple-system, sans-serif');
    ctx.fillStyle = optText(options, 'color', '#000000');
    ctx.textAlign = optText(options, 'align', 'left');
    ctx.textBaseline = optText(options, 'baseline', 'middle');
    var max = optNumber(options, 'max', 0);
    if (max > 0 && ctx.measureText(s).width > max) {
      var cps = codePoints(s);
      while (cps.length > 0 && ctx.measureText(cps.join('') + '\u2026').width > max) {
        cps.pop();
      }
      s = cps.join('') + '\u2026';
    }
    ctx.fillText(s, number(x), number(y));
    return s;
  };
  tp.pointer = function (type, handler) {
    var el = this.el;
    el.addEventListener(type, function (ev) {
      var rect = el.getBoundingClientRect();
      handler(ev.clientX - rect.left, ev.clientY - rect.top);
    });
    return this;
  };
  tp.on_click = function (handler) { return this.pointer('click', handler); };
  tp.on_move = function (handler) { return this.pointer('mousemove', handler); };
  tp.cursor = function (value) {
    this.el.style.cursor = text(value);
    return this;
  };

  var canvas = {
    get: function (id) {
      var el = document.getElementById(text(id));
      if (!el || typeof el.getContext !== 'function') return null;
      var ctx = el.getContext('2d');
      return ctx ? new Tuval(el, ctx) : null;
    }
  };

  // ---- "@" event attributes ----

  // Splits an argument list at commas outside quotes; null when a quote is left open.
  function splitArgs(s) {
    var args = [];
    var cur = '';
    var quote = '';
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      if (quote) {
        cur += c;
        if (c === '\\' && i + 1 < s.length) {
          cur += s.charAt(++i);
        } else if (c === quote) {
          quote = '';
        }
      } else if (c === ',') {
        args.push(cur.trim());
        cur = '';
      } else {
        if (c === '"' || c === "'") quote = c;
        cur += c;
      }
    }
    if (quote) return null;
    args.push(cur.trim());
    if (args[args.length - 1] === '') args.pop();
    return args;
  }

  // Reads "name(arg, ...)" or a bare "name"; nothing in it is evaluated.
  function parseCall(value) {
    var s = String(value).trim();
    var m = /^([A-Za-z_][A-Za-z0-9_]*)\s*([\s\S]*)$/.exec(s);
    if (!m) return null;
    if (m[2] === '') return { name: m[1], args: ['this'] };
    var rest = m[2];
    if (rest.charAt(0) !== '(' || rest.charAt(rest.length - 1) !== ')') return null;
    var args = splitArgs(rest.slice(1, -1));
    return args ? { name: m[1], args: args } : null;
  }

  function argValue(arg, node, native) {
    if (arg === 'this') return new Element(node);
    if (arg === 'event') return new TavikEvent(native);
    if (arg === 'true') return true;
    if (arg === 'false') return false;
    if (arg === 'null') return null;
    var q = arg.charAt(0);
    if (arg.length >= 2 && (q === '"' || q === "'") && arg.charAt(arg.length - 1) === q) {
      return arg.slice(1, -1).replace(/\\([\s\S])/g, '$1');
    }
    if (/^-?[0-9]+$/.test(arg)) return parseInt(arg, 10);
    if (/^-?[0-9]*\.[0-9]+$/.test(arg)) return parseFloat(arg);
    return arg;
  }

  function runCall(node, call, native) {
    var fn = registry[call.name];
    if (typeof fn !== 'function') {
      notice('"' + call.name + '" diye bir fonksiyon kayitli degil. ' +
        'javascript blogunu $app.javascript.register(...) ile eklediniz mi?');
      return;
    }
    var args = call.args.map(function (a) { return argValue(a, node, native); });
    try {
      fn.apply(null, args);
    } catch (e) {
      notice(call.name + '() hata verdi:', e);
    }
  }

  function flushReady() {
    readyScheduled = false;
    var batch = readyQueue;
    readyQueue = [];
    batch.forEach(function (entry) { runCall(entry.node, entry.call, undefined); });
  }

  function bindEvent(node, event, value) {
    var marker = node.__tavikBound;
    if (!marker) {
      marker = {};
      node.__tavikBound = marker;
    }
    if (marker[event]) return;
    marker[event] = true;
    var call = parseCall(value);
    if (!call) {
      notice('"@' + event + '" cozulemedi: ' + value);
      return;
    }
    if (event === 'ready') {
      readyQueue.push({ node: node, call: call });
      if (!readyScheduled) {
        readyScheduled = true;
        setTimeout(flushReady, 0);
      }
      return;
    }
    node.addEventListener(event, function (ev) { runCall(node, call, ev); });
  }

  function bindNode(node) {
    var attrs = node.attributes;
    if (!attrs) return;
    for (var i = 0; i < attrs.length; i++) {
      var name = attrs[i].name;
      if (name.charAt(0) !== '@') continue;
      var event = name.slice(1);
      if (EVENTS.indexOf(event) !== -1) bindEvent(node, event, attrs[i].value);
    }
  }

  function bind(root) {
    if (!root) return;
    if (root.nodeType === 1) bindNode(root);
    if (typeof root.getElementsByTagName !== 'function') return;
    var all = Array.prototype.slice.call(root.getElementsByTagName('*'));
    all.forEach(bindNode);
  }

  function register(functions) {
    if (!isNil(functions)) {
      Object.keys(functions).forEach(function (name) { registry[name] = functions[name]; });
    }
    bind(document);
  }

  function out() {
    console.log(Array.prototype.map.call(arguments, text).join(' '));
  }

  window.tavik = {
    version: 1,
    document: doc,
    out: out,
    raw: function (v) { return makeRaw(text(v)); },
    json: json,
    http: http,
    clipboard: { write: clipboardWrite },
    canvas: canvas,
    register: register,
    bind: bind,
    add: add,
    concat: concat,
    truthy: truthy,
    eq: eq,
    includes: includes,
    number: number,
    int: toInt,
    float: number,
    bool: truthy,
    text: text,
    html: html,
    get: get,
    set: set,
    at: at,
    method: method,
    iter: iter,
    entries: entries,
    error: caughtError,
    Element: Element,
    Event: TavikEvent
  };

  function onReady() {
    doc.body = wrap(document.body);
    doc.head = wrap(document.head);
    bind(document);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', onReady);
  } else {
    onReady();
  }
})();
