// One Socket.IO connection per page to the Harkwell server. The official
// client reconnects by itself; this wrapper keeps the page's handlers across
// reconnections and shows the connection state in any element with the class
// "conn-state".
(function () {
  var socket = io({ reconnection: true, reconnectionDelay: 500, reconnectionDelayMax: 5000 });

  function showState(up) {
    document.querySelectorAll('.conn-state').forEach(function (el) {
      el.innerHTML = '<span class="conn-dot' + (up ? ' up' : '') + '"></span>' + (up ? 'Live' : 'Reconnecting…');
    });
  }
  socket.on('connect', function () { showState(true); });
  socket.on('disconnect', function () { showState(false); });
  socket.io.on('reconnect_attempt', function () { showState(false); });
  showState(false);

  window.HarkwellSocket = {
    socket: socket,
    ready: function (fn) { fn(socket); },
    on: function (event, fn) { socket.on(event, fn); }
  };
})();
