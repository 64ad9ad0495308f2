/* Starts a prefix's Wine: run once by the configure step (whether Wine can start this
 * build's programs here; a 32-bit one needs wine32) and by scripts/test.sh with its output on
 * /dev/null before the tests, so that Wine's services and desktop process, which a persistent
 * wineserver keeps alive, do not hold a test's output pipe open. The desktop window is asked
 * for, as the first window of a test would. */
#include <windows.h>

int main(void) {
  return GetDesktopWindow() != NULL ? 0 : 1;
}
