#include "options.h"

Options g_opt;
