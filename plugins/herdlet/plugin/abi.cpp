// libherdlet.so: the ten family-B exports over the kit, from herdlet's identity.
#include "plugins/herdlet/herdlet.hpp"

QL_PLUGIN_KIT_EXPORTS(herdlet::kIdentity)
