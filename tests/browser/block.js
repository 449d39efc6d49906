(function () {
  'use strict';
  var __tavik = window.tavik;
  var doc = __tavik.document;
  var out = __tavik.out;
  var raw = __tavik.raw;
  var json = __tavik.json;
  var http = __tavik.http;
  var clipboard = __tavik.clipboard;
  var canvas = __tavik.canvas;

  function inc(el, tag, n) {
    let count = __tavik.method(el, "get_attribute")("data-count");
    __tavik.method(el, "set_attribute")("data-count", __tavik.add(__tavik.int(count), 1));
    __tavik.method(el, "set_attribute")("data-tag", __tavik.add(__tavik.add(tag, ":"), n));
  }

  function onready(el) {
    __tavik.method(el, "set_attribute")("data-ready", "yes");
    __tavik.method(__tavik.get(__tavik.method(doc, "get_element_by_id")("slot"), "html"), "set")(__tavik.raw("<button id=\"late\" @click=\"inc(this, 'late', 1)\">late<\/button>"));
  }

  function broken(el) {
    return __tavik.get(el, "nope");
  }

  __tavik.register({
    "inc": inc,
    "onready": onready,
    "broken": broken,
  });
})();
