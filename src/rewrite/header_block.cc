#include "rewrite/header_block.h"
