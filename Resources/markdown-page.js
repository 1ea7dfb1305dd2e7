// Renders the Markdown the view hands over and reports back through the web channel's "bridge".
(function () {
  'use strict';
  var md = window.markdownit({ html: false, linkify: true, breaks: false });
  var bridge = null;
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

  // The text is shown as closed blocks, rendered once and kept, followed by the block still open
  // at its end (the tail), rendered again as text arrives. A block is closed once another one
  // starts after it, so a streamed text costs what each piece adds.
  var tail = '';
  var closedNodes = 0; // the first children of the content that hold the closed blocks
  var dirty = false;
  var restart = false; // the content goes at the next render: the text was replaced

  function fragmentOf(tokens, env) {
    var template = document.createElement('template');
    template.innerHTML = md.renderer.render(tokens, md.options, env);
    addCopyButtons(template.content);
    return template.content;
  }

  // Where line number line starts in text, counting line breaks as markdown-it does.
  function lineOffset(text, line) {
    var i = 0;
    for (var seen = 0; seen < line && i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c === 13 && text.charCodeAt(i + 1) === 10)
        i++;
      if (c === 10 || c === 13)
        seen++;
    }
    return i;
  }

  // One render per animation frame, of the tail only.
  function render() {
    frameRequested = false;
    if (!dirty)
      return;
    dirty = false;
    var root = content();
    if (restart) {
      restart = false;
      closedNodes = 0;
      root.textContent = '';
    }
    while (root.childNodes.length > closedNodes)
      root.removeChild(root.lastChild);
    var env = {};
    var tokens = md.parse(tail, env);
    var last = -1;
    var blocks = 0;
    for (var i = 0; i < tokens.length; i++) {
      if (tokens[i].level === 0 && tokens[i].nesting !== -1 && tokens[i].map) {
        last = i;
        blocks++;
      }
    }
    if (blocks >= 2) {
      var closed = fragmentOf(tokens.slice(0, last), env);
      closedNodes += closed.childNodes.length;
      root.appendChild(closed);
      tail = tail.slice(lineOffset(tail, tokens[last].map[0]));
      tokens = tokens.slice(last);
    }
    root.appendChild(fragmentOf(tokens, env));
  }

  function scheduleRender() {
    dirty = true;
    if (!frameRequested) {
      frameRequested = true;
      window.requestAnimationFrame(render);
    }
  }


  function reportHeight() {
    var h = Math.ceil(content().getBoundingClientRect().height);
    if (h !== lastHeight) {
      lastHeight = h;
      post('sizeChanged', { height: h });
    }
  }

  window.setMarkdown = function (text) {
    tail = typeof text === 'string' ? text : '';
    restart = true;
    scheduleRender();
  };
  window.appendMarkdown = function (text) {
    if (typeof text !== 'string' || text === '')
      return;
    tail += text;
    scheduleRender();
  };
  window.resetContent = function () {
    tail = '';
    closedNodes = 0;
    restart = false;
    dirty = false;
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
