// The settings page's webhook list: one row per [WebhookN] section, saved as a whole.
(function () {
  var H = window.Harkwell;
  var el = function (id) { return document.getElementById(id); };
  var formats = [['json', 'JSON (every event)'], ['push', 'Push (title, priority, click)'], ['chat', 'Chat ({"content"})']];

  function row(hook) {
    var div = document.createElement('div');
    div.className = 'row g-2 align-items-end mb-2 webhook-row';
    div.innerHTML =
      '<div class="col-md-4"><label class="form-label small">Address</label>' +
      '<input class="form-control form-control-sm wh-url" placeholder="https://push.example.org/station"></div>' +
      '<div class="col-md-2"><label class="form-label small">Format</label><select class="form-select form-select-sm wh-format">' +
      formats.map(function (f) { return '<option value="' + f[0] + '">' + H.escapeHtml(f[1]) + '</option>'; }).join('') +
      '</select></div>' +
      '<div class="col-md-3"><label class="form-label small">Tone sets (empty: all)</label>' +
      '<input class="form-control form-control-sm wh-tone-sets" placeholder="Station 1, Station 2"></div>' +
      '<div class="col-md-2"><label class="form-label small">Links to</label>' +
      '<input class="form-control form-control-sm wh-link" placeholder="http://this-pc:8080"></div>' +
      '<div class="col-md-1"><button type="button" class="btn btn-outline-danger btn-sm wh-remove">Remove</button></div>';
    div.querySelector('.wh-url').value = hook.url || '';
    div.querySelector('.wh-format').value = hook.format || 'json';
    div.querySelector('.wh-tone-sets').value = hook.tone_sets || '';
    div.querySelector('.wh-link').value = hook.link_url || '';
    div.querySelector('.wh-remove').addEventListener('click', function () { div.remove(); });
    el('webhook-rows').appendChild(div);
  }

  function load() {
    el('webhook-rows').innerHTML = '';
    H.getJSON('api/webhooks').then(function (body) { body.webhooks.forEach(row); })
      .catch(function (e) { H.notify('Webhooks could not be read: ' + e.message, 'danger'); });
  }

  function save() {
    var hooks = Array.prototype.map.call(document.querySelectorAll('.webhook-row'), function (r) {
      return { url: r.querySelector('.wh-url').value, format: r.querySelector('.wh-format').value,
        tone_sets: r.querySelector('.wh-tone-sets').value, link_url: r.querySelector('.wh-link').value };
    }).filter(function (h) { return h.url.trim() !== ''; });
    H.postJSON('api/webhooks', { webhooks: hooks }).then(function (r) {
      H.notify(r.status === 'success' ? 'Webhooks saved.' : 'Webhooks not saved: ' + r.message, H.statusKind(r));
      if (r.status === 'success') load();
    }).catch(function (e) { H.notify('Webhooks not saved: ' + e.message, 'danger'); });
  }

  document.addEventListener('DOMContentLoaded', function () {
    if (!el('webhooks')) return;
    el('webhook-add').addEventListener('click', function () { row({}); });
    el('webhook-save').addEventListener('click', save);
    load();
  });
})();
