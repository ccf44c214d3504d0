// libglebeward.so: the ten family-B exports over the kit, from glebeward's identity.
#include "plugins/glebeward/glebeward.hpp"

QL_PLUGIN_KIT_EXPORTS(glebeward::kIdentity)
