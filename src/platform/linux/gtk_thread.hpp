#pragma once
// The thread GTK runs on in this process: the application's own GTK main loop when it runs one,
// else a thread of the platform's own, started on first use. Dialogs of the platform services are
// shown there.
#include <functional>
#include <string>

namespace orbitane::platform::gtk {

// Whether GTK runs (started now on `display`, empty: DISPLAY, when nothing runs it yet). False
// when no display can be opened. Thread-safe.
bool ready(const std::string& display);

// Runs f on GTK's thread, later (never in the caller's stack). Thread-safe.
void invoke(std::function<void()> f);

// Ends the platform's own GTK loop, if it started one, and waits for it: for a program about to
// lose its display (GTK ends the process when its display goes away under a running loop). GTK
// cannot be started again afterwards.
void quit();

}  // namespace orbitane::platform::gtk
