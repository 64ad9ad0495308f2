#include "link/link_layer.h"

// Zero at load: linkDown false, no queues, no timers.
LinkLayer linkLayer{};
