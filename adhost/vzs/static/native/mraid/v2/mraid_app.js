// The MRAID 2.0 interface for ad pages shown by the app. Served as mraid_app_banner.js,
// mraid_app_interstitial.js and mraid_app_expanded_banner.js: the host writes the kind below.
// Commands go to the app as "vmsg" navigations (one hidden frame each, so none is lost); the
// app answers with VAZA_ReceiveMessage(name, parameters).
(function () {
  "use strict";
  if (window.mraid) return;
  var KIND = "{{kind}}";
  var placementType = KIND === "interstitial" ? "interstitial" : "inline";

  var state = "loading";
  var ready = false;
  var viewable = false;
  var listeners = {};
  var screenSize = { width: 0, height: 0 };
  var maxSize = { width: 0, height: 0 };
  var defaultPosition = { x: 0, y: 0, width: 0, height: 0 };
  var currentPosition = { x: 0, y: 0, width: 0, height: 0 };
  var features = { sms: false, tel: false, calendar: false, storePicture: false, inlineVideo: false };
  var expandProperties = { width: -1, height: -1, useCustomClose: false, isModal: true };
  var orientationProperties = { allowOrientationChange: true, forceOrientation: "none" };
  var resizeProperties = null;
  var CLOSE_POSITIONS = ["top-left", "top-right", "center", "bottom-left", "bottom-right", "top-center", "bottom-center"];

  function send(name, parameters) {
    var query = [];
    for (var key in parameters || {}) {
      if (Object.prototype.hasOwnProperty.call(parameters, key) && parameters[key] !== undefined && parameters[key] !== null) {
        query.push(encodeURIComponent(key) + "=" + encodeURIComponent(String(parameters[key])));
      }
    }
    var frame = document.createElement("iframe");
    frame.style.display = "none";
    frame.src = "vmsg://" + name + (query.length ? "?" + query.join("&") : "");
    (document.body || document.documentElement).appendChild(frame);
    setTimeout(function () { if (frame.parentNode) frame.parentNode.removeChild(frame); }, 100);
  }

  function fire(event, args) {
    (listeners[event] || []).slice().forEach(function (listener) {
      try { listener.apply(null, args); } catch (error) { console.log("mraid: listener failed: " + error); }
    });
  }

  function error(message, action) { fire("error", [message, action]); }

  function setState(next) {
    if (!next || next === state) return;
    state = next;
    fire("stateChange", [state]);
  }

  function number(value) { var n = Number(value); return isFinite(n) ? n : 0; }
  function flag(value) { return value === true || value === 1 || value === "1" || value === "true"; }
  function rect(p) { return { x: number(p.x), y: number(p.y), width: number(p.width), height: number(p.height) }; }

  var events = {
    onScreenInfoChanged: function (p) {
      screenSize = { width: number(p.width), height: number(p.height) };
      maxSize = { width: number(p.maxSizeWidth), height: number(p.maxSizeHeight) };
    },
    onDeviceFeaturesReceived: function (p) {
      for (var key in features) if (key in p) features[key] = flag(p[key]);
    },
    onReadyEventReceived: function () {
      if (ready) return;
      ready = true;
      setState(KIND === "expanded_banner" ? "expanded" : "default");
      fire("ready", []);
    },
    onAdVisibilityChanged: function (p) {
      var visible = flag(p.visible);
      if (visible === viewable) return;
      viewable = visible;
      fire("viewableChange", [viewable]);
    },
    onSizeChanged: function (p) {
      var next = rect(p);
      if (!("x" in p)) { next.x = currentPosition.x; next.y = currentPosition.y; }
      currentPosition = next;
      fire("sizeChange", [next.width, next.height]);
    },
    onDefaultPositionReceived: function (p) { defaultPosition = rect(p); },
    onStateChanged: function (p) { setState(p.state); },
    onError: function (p) { error(p.message, p.action); },
    onCalendarEventCanceled: function () { error("The calendar event was not created.", "createCalendarEvent"); }
  };

  var previous = window.VAZA_ReceiveMessage;
  window.VAZA_ReceiveMessage = function (name, parameters) {
    if (Object.prototype.hasOwnProperty.call(events, name)) events[name](parameters || {});
    if (typeof previous === "function") previous(name, parameters);
  };

  var mraid = {
    getVersion: function () { return "2.0"; },
    addEventListener: function (event, listener) {
      if (typeof listener !== "function") return error("A listener must be a function.", "addEventListener");
      (listeners[event] = listeners[event] || []).push(listener);
    },
    removeEventListener: function (event, listener) {
      if (!listeners[event]) return;
      listeners[event] = listener ? listeners[event].filter(function (l) { return l !== listener; }) : [];
    },
    getState: function () { return state; },
    getPlacementType: function () { return placementType; },
    isViewable: function () { return viewable; },
    getScreenSize: function () { return { width: screenSize.width, height: screenSize.height }; },
    getMaxSize: function () { return { width: maxSize.width, height: maxSize.height }; },
    getDefaultPosition: function () { return rect(defaultPosition); },
    getCurrentPosition: function () { return rect(currentPosition); },
    supports: function (feature) { return !!features[feature]; },

    open: function (url) {
      if (!url) return error("open needs a URL.", "open");
      send("open", { a: "browser", u: url });
    },
    close: function () {
      if (state === "hidden" || state === "loading") return;
      send("close", {});
    },
    unload: function () { send("close", {}); },
    useCustomClose: function (custom) {
      expandProperties.useCustomClose = !!custom;
      send("customClose", { custom_close: custom ? "1" : "0" });
    },
    expand: function (url) {
      if (placementType === "interstitial" || state === "expanded" || state === "hidden" || state === "loading") {
        return error("The ad cannot expand in state " + state + ".", "expand");
      }
      var parameters = { a: url ? "webapp" : "expand", custom_close: expandProperties.useCustomClose ? "1" : "0" };
      if (url) parameters.u = url;
      send("open", parameters);
    },
    getExpandProperties: function () {
      return { width: expandProperties.width, height: expandProperties.height, useCustomClose: expandProperties.useCustomClose, isModal: true };
    },
    setExpandProperties: function (properties) {
      if (!properties) return;
      if ("width" in properties) expandProperties.width = number(properties.width);
      if ("height" in properties) expandProperties.height = number(properties.height);
      if ("useCustomClose" in properties) mraid.useCustomClose(!!properties.useCustomClose);
    },
    getOrientationProperties: function () {
      return { allowOrientationChange: orientationProperties.allowOrientationChange, forceOrientation: orientationProperties.forceOrientation };
    },
    setOrientationProperties: function (properties) {
      if (!properties) return;
      if ("allowOrientationChange" in properties) orientationProperties.allowOrientationChange = !!properties.allowOrientationChange;
      if ("forceOrientation" in properties) orientationProperties.forceOrientation = String(properties.forceOrientation);
      send("mraid", {
        a: "setOrientationProperties",
        allowOrientationChange: orientationProperties.allowOrientationChange ? "true" : "false",
        forceOrientation: orientationProperties.forceOrientation
      });
    },
    getResizeProperties: function () { return resizeProperties ? JSON.parse(JSON.stringify(resizeProperties)) : undefined; },
    setResizeProperties: function (properties) {
      if (!properties || !("width" in properties) || !("height" in properties) || !("offsetX" in properties) || !("offsetY" in properties)) {
        return error("Resize properties need width, height, offsetX and offsetY.", "setResizeProperties");
      }
      var position = properties.customClosePosition || "top-right";
      if (CLOSE_POSITIONS.indexOf(position) < 0) return error("Unknown close position " + position + ".", "setResizeProperties");
      resizeProperties = {
        width: number(properties.width), height: number(properties.height),
        offsetX: number(properties.offsetX), offsetY: number(properties.offsetY),
        customClosePosition: position, allowOffscreen: properties.allowOffscreen !== false
      };
    },
    resize: function () {
      if (placementType === "interstitial" || state === "expanded" || state === "hidden" || state === "loading") {
        return error("The ad cannot resize in state " + state + ".", "resize");
      }
      if (!resizeProperties) return error("Set the resize properties before resizing.", "resize");
      send("mraid", {
        a: "resize",
        width: resizeProperties.width, height: resizeProperties.height,
        offsetX: resizeProperties.offsetX, offsetY: resizeProperties.offsetY,
        customClosePosition: resizeProperties.customClosePosition,
        allowOffscreen: resizeProperties.allowOffscreen ? "1" : "0"
      });
    },
    storePicture: function (url) {
      if (!url) return error("storePicture needs a URL.", "storePicture");
      send("mraid", { a: "storePicture", iurl: url });
    },
    createCalendarEvent: function (event) {
      if (!event) return error("createCalendarEvent needs an event.", "createCalendarEvent");
      send("mraid", {
        a: "createCalendarEvent", start: event.start, end: event.end,
        summary: event.summary, description: event.description, location: event.location
      });
    },
    playVideo: function (url) {
      if (!url) return error("playVideo needs a URL.", "playVideo");
      send("open", { a: "video", u: url });
    }
  };

  Object.defineProperty(window, "mraid", { value: mraid, writable: false, configurable: false });
  // After the page's own scripts had their chance to add listeners.
  setTimeout(function () { send("mraidLoaded", {}); }, 0);
})();
