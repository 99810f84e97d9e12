// Element picker of the top-level document: enabled and disabled by window messages, it
// highlights the element under the mouse and reports the clicked one to the embedding window.
(function () {
  'use strict';
  if (window.__zephInspectorReady) return;
  window.__zephInspectorReady = true;

  var active = false;
  var overlay = null;
  var label = null;

  function classList(el) {
    var cls = el.getAttribute ? el.className : null;
    if (typeof cls !== 'string') return null;
    return cls.split(/\s+/).filter(function (c) { return c.length > 0; });
  }

  function selectorFor(el) {
    var parts = [];
    var node = el;
    while (node && node !== document.body && node !== document.documentElement) {
      var part = node.tagName.toLowerCase();
      if (node.id) {
        parts.unshift('#' + node.id);
        break;
      }
      var classes = classList(node);
      if (classes) {
        var kept = classes.filter(function (c) { return c.charAt(0) !== '_' && c.length < 30; }).slice(0, 3);
        if (kept.length) part += '.' + kept.join('.');
      }
      var parent = node.parentElement;
      if (parent && parent.children.length > 1) {
        var index = Array.prototype.indexOf.call(parent.children, node) + 1;
        part += ':nth-child(' + index + ')';
      }
      parts.unshift(part);
      node = parent;
    }
    return parts.join(' > ');
  }

  function onMove(e) {
    var t = e.target;
    if (!overlay || !label || !t || t === overlay || t === label) return;
    var r = t.getBoundingClientRect();
    overlay.style.left = r.left + 'px';
    overlay.style.top = r.top + 'px';
    overlay.style.width = r.width + 'px';
    overlay.style.height = r.height + 'px';
    overlay.style.display = 'block';
    var text = t.tagName.toLowerCase();
    if (t.id) text += '#' + t.id;
    var classes = classList(t);
    if (classes && classes.length) text += '.' + classes.slice(0, 2).join('.');
    label.textContent = text;
    label.style.left = r.left + 'px';
    label.style.top = Math.max(0, r.top - 18) + 'px';
    label.style.display = 'block';
  }

  function onClick(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    var t = e.target;
    if (!t || t === overlay || t === label) return;
    var r = t.getBoundingClientRect();
    var payload = {
      selector: selectorFor(t),
      tagName: t.tagName.toLowerCase(),
      classes: classList(t) || [],
      textContent: (t.textContent || '').trim().slice(0, 100),
      outerHtml: (t.outerHTML || '').slice(0, 300),
      rect: { x: r.x, y: r.y, width: r.width, height: r.height }
    };
    var receiver = null;
    if (window.top !== window) receiver = window.top;
    else if (window.parent !== window) receiver = window.parent;
    if (receiver) receiver.postMessage({ type: 'zeph-element-selected', payload: payload }, '*');
    disable();
  }

  function enable() {
    if (active) return;
    active = true;
    overlay = document.createElement('div');
    overlay.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;' +
      'border:2px solid #22c55e;background:rgba(34,197,94,0.08);border-radius:3px;' +
      'display:none;transition:none;';
    label = document.createElement('div');
    label.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;' +
      'background:#18181b;color:#a1a1aa;font:10px monospace;padding:2px 6px;' +
      'border-radius:3px;white-space:nowrap;display:none;';
    document.body.appendChild(overlay);
    document.body.appendChild(label);
    document.addEventListener('mousemove', onMove, true);
    document.addEventListener('click', onClick, true);
    document.body.style.cursor = 'crosshair';
  }

  function disable() {
    if (!active) return;
    active = false;
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    if (overlay && overlay.parentNode) overlay.parentNode.removeChild(overlay);
    if (label && label.parentNode) label.parentNode.removeChild(label);
    overlay = null;
    label = null;
    document.body.style.cursor = '';
  }

  window.addEventListener('message', function (e) {
    var data = e.data;
    if (!data) return;
    if (data.type === 'zeph-inspector-enable') enable();
    else if (data.type === 'zeph-inspector-disable') disable();
  });
})();
