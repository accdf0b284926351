#include "service/line_channel.h"
