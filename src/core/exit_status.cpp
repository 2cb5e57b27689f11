#include "core/exit_status.h"
