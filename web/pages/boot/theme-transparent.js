// Runs inline before any style sheet on the transparent pages: always light, so that a dark
// system scheme never paints the transparent canvas, and light again whenever anything changes
// the document element's style, class or theme.
(function () {
  var root = document.documentElement;
  function force() {
    if (root.getAttribute('data-theme') !== 'light') root.setAttribute('data-theme', 'light');
    if (root.classList.contains('dark')) root.classList.remove('dark');
    if (root.style.colorScheme !== 'light') root.style.colorScheme = 'light';
    if (root.style.backgroundColor !== 'transparent') root.style.backgroundColor = 'transparent';
  }
  force();
  new MutationObserver(force).observe(root, { attributes: true, attributeFilter: ['style', 'class', 'data-theme'] });
})();
