// The page side of the desktop shell: window.__NORVU__ with invoke, Channel, listen and
// deepLink.getCurrent, and link opening for target="_blank" links. Injected before any page script of the top-level
// document. The shell replaces __NORVU_IPC_KEY__ with this run's key and
// __NORVU_PAGE_ORIGINS__ with the origins of the page's own documents; a document of any
// other origin gets neither the key nor window.__NORVU__.
(function () {
  'use strict';
  if (window.__NORVU__) return;
  var origins = __NORVU_PAGE_ORIGINS__;
  if (origins.indexOf(location.protocol + '//' + location.host) < 0) return;
  var key = '__NORVU_IPC_KEY__';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvu;
  var nextId = 1;
  var pending = new Map();
  var channels = new Map();
  var listeners = new Map();

  function post(message) {
    message.key = key;
    handler.postMessage(JSON.stringify(message));
  }

  function Channel() {
    this.id = nextId++;
    this.onmessage = null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () {
    return { __norvuChannel: this.id };
  };

  // Posts a message that the shell answers through __resolve with the message's id.
  function call(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      message.id = id;
      try {
        post(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function invoke(command, args) {
    return call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
  }

  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    var entry = { callback: callback };
    set.add(entry);
    return function () {
      set.delete(entry);
    };
  }

  // The links the program was started with: an array of URL texts, or null.
  function currentDeepLinks() {
    return call({ kind: 'deep-link-current' });
  }

  // Called by the shell.
  function resolveCall(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }
  function channelMessage(id, value) {
    var channel = channels.get(id);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(value);
  }
  function emitEvent(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.callback({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, '__NORVU__', {
    value: Object.freeze({
      invoke: invoke,
      Channel: Channel,
      listen: listen,
      deepLink: Object.freeze({ getCurrent: currentDeepLinks }),
      __resolve: resolveCall,
      __channel: channelMessage,
      __event: emitEvent
    }),
    writable: false,
    configurable: false
  });

  // Links with target="_blank" open in the desktop's default handler.
  function onClick(e) {
    var el = e.target;
    while (el && !(el.tagName && el.tagName.toLowerCase() === 'a')) el = el.parentElement;
    if (!el) return;
    var href = el.href;
    if (!href) return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    if (el.target !== '_blank') return;
    e.preventDefault();
    try {
      post({ kind: 'open', url: href });
    } catch (err) {
      console.error(err);
    }
  }
  function attach() {
    document.body.addEventListener('click', onClick);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') attach();
  else document.addEventListener('DOMContentLoaded', attach);
})();
