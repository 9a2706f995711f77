// `tavik version` without the program: linked with the same libraries as
// the executable except the tray and the GUI layer, so its start-up cost is
// what every one-shot command pays when the GUI module stays unloaded.
#include <cstdio>

int main() {
  std::fputs("tavik baseline\n", stdout);
  return 0;
}
