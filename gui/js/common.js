// Shared by every page: navigation, JSON calls, messages, small conversions.
(function () {
  var pages = [
    ['index.html', 'Live'],
    ['editConfig.html', 'Settings'],
    ['editTones.html', 'Tone sets'],
    ['history.html', 'History'],
    ['listAudio.html', 'Recordings'],
    ['showLog.html', 'Logs'],
    ['adminMessage.html', 'Message'],
    ['FFTtest.html', 'Tone check']
  ];

  function nav() {
    var here = location.pathname.split('/').pop() || 'index.html';
    var links = pages.map(function (p) {
      var active = p[0] === here ? ' active" aria-current="page' : '';
      return '<li class="nav-item"><a class="nav-link' + active + '" href="' + p[0] + '">' + p[1] + '</a></li>';
    }).join('');
    var el = document.getElementById('nav');
    if (!el) return;
    el.innerHTML =
      '<nav class="navbar navbar-expand-md navbar-dark bg-dark mb-3"><div class="container-fluid">' +
      '<a class="navbar-brand" href="index.html">Harkwell <small id="instance-name" class="fw-normal text-secondary"></small></a>' +
      '<button class="navbar-toggler" type="button" data-bs-toggle="collapse" data-bs-target="#nav-links" aria-label="Menu">' +
      '<span class="navbar-toggler-icon"></span></button>' +
      '<div class="collapse navbar-collapse" id="nav-links"><ul class="navbar-nav me-auto">' + links + '</ul>' +
      '<span class="navbar-text conn-state small"></span></div></div></nav>';
    getJSON('api/version').then(function (v) {
      document.getElementById('instance-name').textContent = (v.instance_id ? v.instance_id + ' · ' : '') + 'v' + v.version;
      document.title = document.title + (v.instance_id ? ' – ' + v.instance_id : '');
    }).catch(function () {});
  }

  function getJSON(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error(url + ' answered HTTP ' + r.status);
      return r.json();
    });
  }

  // Answers encoded twice: a JSON string holding JSON text.
  function getDoubleJSON(url) {
    return getJSON(url).then(function (text) { return JSON.parse(text); });
  }

  function postJSON(url, value) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value)
    }).then(function (r) {
      return r.text().then(function (text) {
        var body = null;
        try { body = JSON.parse(text); } catch (e) { body = null; }
        if (!r.ok && (!body || typeof body !== 'object')) throw new Error(url + ' answered HTTP ' + r.status);
        return body || {};
      });
    });
  }

  // A dismissible message at the top of the page's #messages element.
  function notify(text, kind) {
    var box = document.getElementById('messages');
    if (!box) { console.log(text); return; }
    var div = document.createElement('div');
    div.className = 'alert alert-' + (kind || 'info') + ' alert-dismissible fade show';
    div.setAttribute('role', 'alert');
    div.textContent = text;
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close';
    close.setAttribute('data-bs-dismiss', 'alert');
    close.setAttribute('aria-label', 'Close');
    div.appendChild(close);
    box.prepend(div);
  }

  function statusKind(result) {
    if (!result) return 'danger';
    if (result.status === 'success' || result.ok === true) return 'success';
    if (result.status === 'info') return 'info';
    return 'danger';
  }

  // Passwords are stored as Base64 of their UTF-8 bytes.
  function b64encode(text) {
    var bytes = new TextEncoder().encode(text);
    var bin = '';
    bytes.forEach(function (b) { bin += String.fromCharCode(b); });
    return btoa(bin);
  }
  function b64decode(text) {
    try {
      var bin = atob(text || '');
      var bytes = Uint8Array.from(bin, function (c) { return c.charCodeAt(0); });
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (e) {
      return '';
    }
  }

  // 0..100 level scale of a peak sample value.
  function levelScale(level) {
    if (!(level > 0)) return 0;
    return Math.max(0, Math.min(100, Math.log10(level) / Math.log10(32768) * 100));
  }

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  window.Harkwell = {
    getJSON: getJSON, getDoubleJSON: getDoubleJSON, postJSON: postJSON, notify: notify, statusKind: statusKind,
    b64encode: b64encode, b64decode: b64decode, levelScale: levelScale, escapeHtml: escapeHtml
  };
  document.addEventListener('DOMContentLoaded', nav);
})();
