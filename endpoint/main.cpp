// Process entry of the endpoint; the command line is not read.
#include "endpoint/process_entry.h"

int main() { process_entry_run(); }
