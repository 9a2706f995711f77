/*
 * Hands the arguments to the application's Main and returns its status.
 */
#include "app/commands.h"

int main(int argc, char** argv) { return tavik::app::Main(argc, argv); }
