#include "rewrite/rewrite_rules.h"
