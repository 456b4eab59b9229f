// Loads the official Socket.IO client and our wrapper, in that order, and
// hands the connection to the page: HarkwellSocket.ready(function (socket) {...}).
(function () {
  var waiting = [];
  window.HarkwellSocket = window.HarkwellSocket || {
    ready: function (fn) { waiting.push(fn); }
  };
  function load(src, next) {
    var s = document.createElement('script');
    s.src = src;
    s.onload = next;
    s.onerror = function () { console.error('Could not load ' + src); };
    document.head.appendChild(s);
  }
  load('lib/socket.io.min.js', function () {
    load('socketio-client.js', function () {
      var client = window.HarkwellSocket;
      waiting.forEach(function (fn) { client.ready(fn); });
      waiting = [];
    });
  });
})();
