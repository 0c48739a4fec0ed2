#include "app/startup_probe.hpp"

namespace tavri::app {

void StartupProbe(int /*step*/) {}

}  // namespace tavri::app
