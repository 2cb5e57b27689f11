#include "core/win_path.h"
