#include "core/config.h"

namespace ombrexa {

Config conf;

}  // namespace ombrexa
