// Alerts from the history routes, drawn the same way on the History and Live pages.
(function () {
  var H = window.Harkwell;
  var esc = function (t) { return H.escapeHtml(t == null ? '' : t); };

  var stateClass = { sent: 'text-bg-success', failed: 'text-bg-danger', pending: 'text-bg-secondary',
    completed: 'text-bg-success', aborted: 'text-bg-warning', recording: 'text-bg-primary' };

  function badge(state, extraClass) {
    return '<span class="badge ' + (stateClass[state] || 'text-bg-light') + ' ' + (extraClass || '') + '">' +
      esc(state) + '</span>';
  }

  function seconds(from, to) {
    if (from == null || to == null) return '–';
    return '+' + (to - from).toFixed(2) + ' s';
  }

  // Tone end → detection → command → recording end → MP3 → each delivery.
  function timeline(alert, page) {
    var t = page.timeline;
    var origin = t.tone_end != null ? t.tone_end : (t.detected != null ? t.detected : t.handled);
    var steps = [['detected', t.detected], ['handled', t.handled], ['command', t.command_started],
      ['recording ended', alert.recording.ended], ['MP3 ready', t.mp3_ready]];
    page.deliveries.forEach(function (d) {
      if (d.done != null) steps.push([d.channel + (d.kind ? ' ' + d.kind : '') + ' ' + d.state, d.done]);
    });
    return '<div class="small text-secondary timeline">' + (t.tone_end != null ? 'tone end' : 'detected') + ' → ' +
      steps.filter(function (s) { return s[1] != null; }).map(function (s) {
        return '<span class="text-nowrap">' + esc(s[0]) + ' ' + seconds(origin, s[1]) + '</span>';
      }).join(' · ') + '</div>';
  }

  function deliveries(page) {
    if (!page.deliveries.length) return '<div class="small text-secondary">No deliveries.</div>';
    return '<ul class="list-unstyled small mb-1 deliveries">' + page.deliveries.map(function (d) {
      return '<li class="delivery" data-state="' + esc(d.state) + '">' + badge(d.state) + ' ' + esc(d.channel) +
        (d.kind ? ' <span class="text-secondary">' + esc(d.kind) + '</span>' : '') +
        (d.target ? ' to ' + esc(d.target.replace(/,$/, '')) : '') +
        (d.reason ? ' <span class="text-danger">– ' + esc(d.reason) + '</span>' : '') + '</li>';
    }).join('') + '</ul>';
  }

  // One alert as a list item; `compact` leaves out deliveries and timings.
  function render(alert, compact) {
    var li = document.createElement('li');
    li.className = 'list-group-item history-alert';
    li.dataset.id = alert.id;
    var names = alert.pages.map(function (p) { return p.description; });
    if (!names.length) names = [alert.description];
    var html = '<div class="d-flex flex-wrap justify-content-between gap-2">' +
      '<span><strong class="alert-names">' + esc(names.join(', ')) + '</strong> ' +
      '<span class="text-secondary">' + esc(alert.time_text) + '</span></span>' +
      badge(alert.recording.state, 'recording-state') + '</div>';
    if (alert.recording_url) {
      html += '<audio class="w-100 mt-2" controls preload="none" src="' + esc(alert.recording_url.replace(/^\//, '')) +
        '"></audio>';
    }
    if (!compact) {
      alert.pages.forEach(function (p) {
        html += '<div class="mt-2 page"><div><strong>' + esc(p.description) + '</strong> <span class="text-secondary">' +
          esc(p.time_text) + (p.tone_kind ? ' · ' + esc(p.tone_kind) : '') + '</span>' +
          (p.recording ? ' · <a href="' + esc(p.recording_url.replace(/^\//, '')) + '" download>' + esc(p.recording) + '</a>' : '') +
          '</div>' + deliveries(p) + timeline(alert, p) + '</div>';
      });
    }
    li.innerHTML = html;
    return li;
  }

  // Fills `list` with the alerts of `query` (a query string without "?").
  function load(list, query, compact) {
    return H.getJSON('api/history' + (query ? '?' + query : '')).then(function (body) {
      list.innerHTML = '';
      body.alerts.forEach(function (a) { list.appendChild(render(a, compact)); });
      if (!body.alerts.length) list.innerHTML = '<li class="list-group-item text-secondary">No alerts.</li>';
      return body.alerts;
    });
  }

  // Calls `fn` when alerts are written to the history, at most every half second.
  function onUpdate(fn) {
    if (!window.HarkwellSocket) return;
    var timer = null;
    window.HarkwellSocket.ready(function (socket) {
      socket.on('history_update', function () {
        if (!timer) timer = setTimeout(function () { timer = null; fn(); }, 500);
      });
    });
  }

  window.HarkwellHistory = { render: render, load: load, onUpdate: onUpdate };
})();
