// `traydebug` alone, for the tray's tests: the tray's own program, built
// beside the GUI module.
#include "tray/tray.h"

int main(int argc, char** argv) { return tavik::tray::cmdTrayDebug({argv + 1, argv + argc}) ? 0 : 1; }
