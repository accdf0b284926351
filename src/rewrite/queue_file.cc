#include "rewrite/queue_file.h"
