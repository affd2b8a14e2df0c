// Names the machine's time zone off the page's thread (time.ts says why).
postMessage(Intl.DateTimeFormat().resolvedOptions().timeZone ?? '');
