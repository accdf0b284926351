#include "settings/rewrite_settings.h"
