// The betting rules' numbers live in strategy/rules.hpp, beside the module's
// constants that are built from them (which every folder of the module may
// include); this name stays for the code that includes them from here.
#pragma once

#include "strategy/rules.hpp"
