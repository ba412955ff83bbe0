// livefir: filters live audio from the default input to the default output
// until the space bar is pressed. Arguments are ignored.
#include "pipeline/program.h"

int main() { return livefir::pipeline::RunProgram(); }
