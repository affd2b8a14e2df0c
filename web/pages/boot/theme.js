// Runs inline before any style sheet: the stored theme, else the system's colour scheme, on the
// document element, and the splash colour of that theme.
(function () {
  var root = document.documentElement;
  var theme = null;
  try {
    theme = localStorage.getItem('orbitane-theme');
  } catch (e) {}
  if (theme !== 'light' && theme !== 'dark') {
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  root.setAttribute('data-theme', theme);
  root.style.setProperty('--splash-bg', theme === 'dark' ? '#0f1117' : '#FAFCFD');
})();
