#include "service/protocol.h"
