// End-of-run summary of a console run.
#include "rt_internal.h"

void print_runtime_summary(DepGraph *graph) { (void)graph; }
