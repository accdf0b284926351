#include "rewrite/match_patterns.h"
