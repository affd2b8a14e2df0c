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

}  // namespace orbitane::platform::gtk
