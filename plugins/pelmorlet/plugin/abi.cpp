// libpelmorlet.so: the ten family-B exports over the kit, from pelmorlet's identity.
#include "plugins/pelmorlet/pelmorlet.hpp"

QL_PLUGIN_KIT_EXPORTS(pelmorlet::kIdentity)
