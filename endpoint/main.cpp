// Process entry of the endpoint; the command line is not read.
#include "endpoint/opsys.h"

int main() { opsys_run(); }
