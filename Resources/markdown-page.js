// Renders the Markdown the view hands over and reports back through the web channel's "bridge".
(function () {
  'use strict';
  var md = window.markdownit({ html: false, linkify: true, breaks: false });
  var bridge = null;
  var latest = null;
  var frameRequested = false;
  var lastHeight = -1;

  function post(name, body) {
    if (bridge)
      bridge.post(name, body === undefined ? {} : body);
  }

  function content() { return document.getElementById('content'); }

  function addCopyButtons(root) {
    var blocks = root.querySelectorAll('pre > code');
    for (var i = 0; i < blocks.length; i++) {
      var pre = blocks[i].parentNode;
      var wrapper = document.createElement('div');
      wrapper.className = 'code-block';
      pre.parentNode.insertBefore(wrapper, pre);
      wrapper.appendChild(pre);
      var button = document.createElement('button');
      button.className = 'copy-code';
      button.type = 'button';
      button.textContent = 'Copy';
      (function (code) {
        button.addEventListener('click', function () { post('copyCode', { text: code.textContent }); });
      })(blocks[i]);
      wrapper.appendChild(button);
    }
  }

  // One render per animation frame, of the latest text only.
  function render() {
    frameRequested = false;
    if (latest === null)
      return;
    var root = content();
    root.innerHTML = md.render(latest);
    latest = null;
    addCopyButtons(root);
  }

  function reportHeight() {
    var h = Math.ceil(content().getBoundingClientRect().height);
    if (h !== lastHeight) {
      lastHeight = h;
      post('sizeChanged', { height: h });
    }
  }

  window.setMarkdown = function (text) {
    latest = typeof text === 'string' ? text : '';
    if (!frameRequested) {
      frameRequested = true;
      window.requestAnimationFrame(render);
    }
  };
  window.resetContent = function () {
    latest = null;
    content().textContent = '';
  };
  window.setCompact = function (on) { document.body.classList.toggle('compact', on === true); };
  window.setScrollable = function (on) { document.body.classList.toggle('not-scrollable', on !== true); };

  document.addEventListener('DOMContentLoaded', function () {
    new ResizeObserver(reportHeight).observe(content());
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      post('ready', {});
    });
  });
})();
