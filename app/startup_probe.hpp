// A point between two start-up steps of main. The application's own build does nothing there;
// the process tests link a build that can fail or raise a signal at a chosen step.
#pragma once

namespace tavri::app {

void StartupProbe(int step);

}  // namespace tavri::app
