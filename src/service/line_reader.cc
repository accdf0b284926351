#include "service/line_reader.h"
