// Drops the splash when the page marks #app ready, and in any case after 8 seconds, so a page
// whose script failed is not left behind its splash.
(function () {
  var app = document.getElementById('app');
  var splash = document.getElementById('splash');
  if (!app || !splash) return;
  var gone = false;
  var watch;
  function drop() {
    if (gone) return;
    gone = true;
    if (watch) watch.disconnect();
    splash.style.transition = 'opacity 150ms';
    splash.style.opacity = '0';
    setTimeout(function () {
      splash.remove();
    }, 150);
  }
  function check() {
    if (app.getAttribute('data-app-ready') === 'true') drop();
  }
  watch = new MutationObserver(check);
  watch.observe(app, { attributes: true, attributeFilter: ['data-app-ready'] });
  check();
  setTimeout(drop, 8000);
})();
