// Placeholder page: shows that the bridge answers and offers the window buttons.
(function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrel;
  document.getElementById('platform').textContent = handler ? 'Running in the desktop window.' : 'Running in a browser.';
  if (!handler) return;
  var bar = document.querySelector('.window-drag');
  bar.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.target.closest('.window-no-drag')) return;
    handler.postMessage({ op: 'drag', x: e.screenX, y: e.screenY, button: 1 });
  });
  ['minimise', 'maximise', 'close'].forEach(function (op) {
    var b = document.createElement('button');
    b.textContent = op === 'close' ? '×' : op === 'maximise' ? '□' : '–';
    b.title = op;
    b.addEventListener('click', function () { handler.postMessage({ op: op }); });
    document.getElementById('buttons').appendChild(b);
  });
})();
