// libwaypin.so: the ten family-B exports over the kit, from waypin's identity.
#include "plugins/waypin/waypin.hpp"

QL_PLUGIN_KIT_EXPORTS(waypin::kIdentity)
