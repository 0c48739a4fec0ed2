// The configuration the build makes from the interface descriptions and the settings, which
// tdia-dm uses unless TDIA_DM_CONFIG names a file.
#pragma once

namespace tdia::dm {

extern const char* const kDefaultConfig;

}  // namespace tdia::dm
