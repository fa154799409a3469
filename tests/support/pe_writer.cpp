// placeholder until the writer lands
#include "pe_writer.h"
